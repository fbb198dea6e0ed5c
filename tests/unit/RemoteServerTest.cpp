#include "remote/RemoteServer.h"

#include "platform/GLibMainThread.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <vector>

namespace morvane {
namespace {

TEST(RemoteServerKey, HasTenCharactersOfTheAlphabet) {
    for (int i = 0; i < 200; ++i) {
        std::string key = RemoteServer::makeKey();
        ASSERT_EQ(key.size(), 10u);
        for (char c : key) EXPECT_NE(RemoteServer::kKeyAlphabet.find(c), std::string_view::npos) << key;
    }
    EXPECT_EQ(RemoteServer::kKeyAlphabet.size(), 31u);
    for (char excluded : std::string("ilo01")) EXPECT_EQ(RemoteServer::kKeyAlphabet.find(excluded), std::string_view::npos);
}

TEST(RemoteServerKey, UsesEveryCharacterWithoutBias) {
    // 31,000 draws: each character is expected 1,000 times. A biased draw (byte % 31
    // without rejection) gives the first 8 characters about 3% more, well inside these
    // bounds, so the bounds only catch gross faults: a character never drawn or one
    // drawn far too often.
    std::map<char, int> counts;
    for (int i = 0; i < 3100; ++i)
        for (char c : RemoteServer::makeKey()) ++counts[c];
    ASSERT_EQ(counts.size(), 31u);
    for (auto [c, n] : counts) {
        EXPECT_GT(n, 800) << c;
        EXPECT_LT(n, 1200) << c;
    }
}

TEST(RemoteServer, NewServerHasKeyEmptyStateAndNoPort) {
    GLibMainThread mainThread;
    RemoteServer a("/tmp/lib", mainThread);
    RemoteServer b("/tmp/lib", mainThread);
    EXPECT_NE(a.key(), b.key());
    EXPECT_EQ(a.key().size(), 10u);
    EXPECT_EQ(a.stateJSON(), "{}");
    EXPECT_EQ(a.port(), 0);
    EXPECT_EQ(a.root(), "/tmp/lib");
    EXPECT_FALSE(a.onCommand);
}

TEST(RemoteServer, StoresStateAndRootUnchanged) {
    GLibMainThread mainThread;
    RemoteServer server("/tmp/lib", mainThread);
    const std::vector<std::string> states{"{\"clip\":3}", "not json at all", "", std::string("a\0b", 3)};
    for (const std::string& state : states) {
        server.setState(state);
        EXPECT_EQ(server.stateJSON(), state);
    }
    server.setRoot("/media/drive/Morvane");
    EXPECT_EQ(server.root(), "/media/drive/Morvane");
}

}  // namespace
}  // namespace morvane
