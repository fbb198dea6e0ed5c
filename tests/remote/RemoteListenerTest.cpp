// Starting and stopping the remote's listener on the fixed ports 8765 to 8785. Other
// programs' use of a port is played by real listening sockets.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "files/FSError.h"
#include "platform/FileDescriptor.h"
#include "platform/GLibMainThread.h"
#include "remote/RemoteServer.h"
#include "support/PrivateNetwork.h"
#include "support/TcpClient.h"
#include "support/TempDir.h"

namespace morvane {
namespace {

using test::TcpClient;
using test::occupy;

bool accepts(std::uint16_t port) {
    try {
        TcpClient client(port);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

std::string stateAnswer(std::uint16_t port, const std::string& key) {
    return test::exchange(port, "GET /state?k=" + key + " HTTP/1.1\r\n\r\n");
}

const std::string kEmptyState =
    "HTTP/1.1 200 OK\r\nContent-Type: application/json; charset=utf-8\r\nContent-Length: 2\r\n"
    "Cache-Control: no-store\r\nConnection: close\r\n\r\n{}";

class RemoteListener : public ::testing::Test {
protected:
    void SetUp() override { MORVANE_REQUIRE_PRIVATE_NETWORK(); }

    test::TempDir tmp;
    GLibMainThread mainThread;
    RemoteServer server{tmp.str(), mainThread};
};

TEST_F(RemoteListener, ListensOnTheFirstFreePortOnce) {
    EXPECT_EQ(server.port(), 0);
    std::uint16_t port = server.start();
    EXPECT_EQ(port, 8765);
    EXPECT_EQ(server.port(), 8765);
    EXPECT_EQ(stateAnswer(port, server.key()), kEmptyState);
    // A second start opens no second listener.
    EXPECT_EQ(server.start(), 8765);
    EXPECT_FALSE(accepts(8766));
    EXPECT_EQ(stateAnswer(port, server.key()), kEmptyState);
}

TEST_F(RemoteListener, SkipsATakenPort) {
    auto taken = occupy(8765);
    EXPECT_EQ(server.start(), 8766);
    EXPECT_EQ(stateAnswer(8766, server.key()), kEmptyState);
}

TEST_F(RemoteListener, FailsWhenEveryPortIsTaken) {
    std::vector<std::unique_ptr<FileDescriptor>> taken;
    for (unsigned p = RemoteServer::kFirstPort; p <= RemoteServer::kLastPort; ++p)
        taken.push_back(occupy(static_cast<std::uint16_t>(p)));
    try {
        server.start();
        ADD_FAILURE() << "start succeeded with every port taken";
    } catch (const std::exception& e) {
        EXPECT_EQ(errorText(e), "Error: no free port for the iPad remote (8765\u20138785)");
    }
    EXPECT_EQ(server.port(), 0);
    // Nothing was left listening: once the ports are free, the scan starts at 8765 again.
    taken.clear();
    EXPECT_EQ(server.start(), 8765);
}

TEST_F(RemoteListener, StopsAndStartsAgainFromTheFirstPortWithTheSameKey) {
    const std::string key = server.key();
    server.stop();  // harmless when not listening
    auto taken = occupy(8765);
    ASSERT_EQ(server.start(), 8766);
    // A connection open when the server stops still gets its answer.
    TcpClient open(8766);
    ASSERT_TRUE(open.send("GET /state?k=" + key + " HTTP/1.1\r\n"));
    // Connections are accepted in order: once a later one is answered, this one is accepted.
    EXPECT_EQ(stateAnswer(8766, key), kEmptyState);
    server.stop();
    EXPECT_EQ(server.port(), 0);
    EXPECT_FALSE(accepts(8766));
    ASSERT_TRUE(open.send("\r\n"));
    EXPECT_EQ(open.readToEnd(), kEmptyState);

    taken.reset();
    EXPECT_EQ(server.start(), 8765);
    EXPECT_EQ(server.key(), key);
    EXPECT_EQ(stateAnswer(8765, key), kEmptyState);
    server.stop();
    server.stop();
    EXPECT_FALSE(accepts(8765));
}

TEST_F(RemoteListener, ServesOnAThreadNamedPellixRemote) {
    std::vector<std::string> names;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        if (std::getline(comm, name)) names.push_back(name);
    }
    EXPECT_NE(std::find(names.begin(), names.end(), "pellix.remote"), names.end());
}

}  // namespace
}  // namespace morvane
