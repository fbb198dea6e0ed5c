// The bridge's "remoteStart", "remoteStop" and "remoteState" with the real listener.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <filesystem>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "bridge/FSBridge.h"
#include "files/FSError.h"
#include "bridge/HostInfo.h"
#include "platform/FileDescriptor.h"
#include "platform/GLibMainThread.h"
#include "remote/RemoteServer.h"
#include "support/PrivateNetwork.h"
#include "support/BridgeCalls.h"
#include "support/TcpClient.h"
#include "support/TempDir.h"

namespace morvane {
namespace {

namespace fs = std::filesystem;
using test::describe;

// Sends bridge requests to an FSBridge that shares a RemoteServer with the test, then checks the
// effect from outside through a real socket. The replies are compared as text made by describe(),
// and the server's own port and key tell what the bridge should have reported. stateAt() fetches
// the published state and drops the head, or marks the result when no complete head came back, so
// that a failure shows what was received.
std::string stateAt(std::uint16_t port, const std::string& key) {
    std::string answer = test::exchange(port, "GET /state?k=" + key + " HTTP/1.1\r\n\r\n");
    std::size_t body = answer.find("\r\n\r\n");
    return body == std::string::npos ? "(no answer) " + answer : answer.substr(body + 4);
}

class RemoteOps : public ::testing::Test {
protected:
    void SetUp() override { MORVANE_REQUIRE_PRIVATE_NETWORK(); }

    Reply call(const Value& request) { return test::handleNow(bridge, request); }

    test::TempDir tmp;
    GLibMainThread mainThread;
    // bridge is built on remote and must stay below it, so that it is also destroyed first.
    RemoteServer remote{tmp.str(), mainThread};
    FSBridge bridge{tmp.str(), remote, mainThread};
};

TEST_F(RemoteOps, StartGivesPortKeyLinksAndHostAndStopEndsListening) {
    std::vector<std::string> links;
    for (const std::string& address : RemoteServer::lanAddresses())
        links.push_back("http://" + address + ":8765/?k=" + remote.key());
    // 8765 can be expected as a literal because the private network leaves the first port free.
    const Value started{{"port", 8765}, {"key", remote.key()}, {"urls", links}, {"host", computerName()}};
    EXPECT_FALSE(computerName().empty());

    EXPECT_EQ(describe(call({{"op", "remoteStart"}})), describe(Reply::success(started)));
    EXPECT_EQ(describe(call({{"op", "remoteStart"}})), describe(Reply::success(started))) << "started once only";
    // The state travels as JSON text inside a string and comes back from /state as the same text.
    EXPECT_EQ(describe(call({{"op", "remoteState"}, {"json", R"({"clip":"B"})"}})), "value true");
    EXPECT_EQ(stateAt(8765, remote.key()), R"({"clip":"B"})");

    EXPECT_EQ(describe(call({{"op", "remoteStop"}})), "value true");
    EXPECT_EQ(remote.port(), 0);
    // A client that can't connect throws from its constructor, which shows that the port is really
    // closed.
    EXPECT_THROW(test::TcpClient client(8765), std::runtime_error);
    // Stopping again while nothing listens still counts as success.
    EXPECT_EQ(describe(call({{"op", "remoteStop"}})), "value true");

    // The published state outlives the stop; the key is the same after a new start.
    EXPECT_EQ(describe(call({{"op", "remoteStart"}})), describe(Reply::success(started)));
    EXPECT_EQ(stateAt(8765, remote.key()), R"({"clip":"B"})");
}

TEST_F(RemoteOps, StartPassesOnTheNoFreePortError) {
    // The sockets hold their ports until the end of the test, so the scan finds none free.
    std::vector<std::unique_ptr<FileDescriptor>> taken;
    for (unsigned p = RemoteServer::kFirstPort; p <= RemoteServer::kLastPort; ++p) {
        taken.push_back(test::occupy(static_cast<std::uint16_t>(p)));
    }
    // The failure comes back as an error reply with the server's message, and the port stays 0.
    EXPECT_EQ(describe(call({{"op", "remoteStart"}})), "error Error: no free port for the iPad remote (8765\u20138785)");
    EXPECT_EQ(remote.port(), 0);
}

}  // namespace
}  // namespace morvane
