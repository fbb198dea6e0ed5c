// The remote under a hostile device on the network: peers that hold connections open and
// trickle bytes, and a host that runs out of descriptors. Other devices are played by
// other loopback addresses: 127.0.0.3 is the phone; 127.0.0.2, .4, .5 and .6 are hostile.

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/FileDescriptor.h"
#include "platform/GLibMainThread.h"
#include "remote/RemoteServer.h"
#include "support/TcpClient.h"
#include "support/TempDir.h"
#include "support/Wait.h"

namespace morvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::TcpClient;

const char* const kPhone = "127.0.0.3";

class RemotePeers : public ::testing::Test {
protected:
    void SetUp() override { port = server.start(); }

    std::string stateAnswer(const char* from = nullptr) {
        return test::exchange(port, "GET /state?k=" + server.key() + " HTTP/1.1\r\n\r\n", from);
    }

    test::TempDir tmp;
    GLibMainThread mainThread;
    RemoteServer server{tmp.str(), mainThread};
    std::uint16_t port = 0;
};

// Connections that never complete their request: each sends one byte every 100 ms, and a
// connection the server closes is opened again at once.
class Tricklers {
public:
    Tricklers(std::uint16_t port, std::vector<const char*> addresses, std::size_t perAddress)
        : port_(port), addresses_(std::move(addresses)), perAddress_(perAddress) {
        thread_ = std::thread([this] { run(); });
    }
    ~Tricklers() { stop(); }

    void stop() {
        running_ = false;
        if (thread_.joinable()) thread_.join();
    }

    // After stop(): how many connections from each address the server still keeps open.
    std::map<std::string, std::size_t> stillOpen() {
        std::map<std::string, std::size_t> open;
        for (auto& [address, clients] : clients_)
            for (auto& client : clients)
                if (!client->closedByServer()) ++open[address];
        return open;
    }

private:
    void run() {
        while (running_) {
            for (const char* address : addresses_) {
                auto& clients = clients_[address];
                std::erase_if(clients, [](const auto& client) { return client->closedByServer(); });
                try {
                    while (clients.size() < perAddress_)
                        clients.push_back(std::make_unique<TcpClient>(port_, address));
                } catch (const std::exception& e) {
                    ADD_FAILURE() << "couldn't connect from " << address << ": " << e.what();
                    running_ = false;
                }
                for (auto& client : clients) client->send("G");
            }
            std::this_thread::sleep_for(100ms);
        }
    }

    std::uint16_t port_;
    std::vector<const char*> addresses_;
    std::size_t perAddress_;
    std::map<std::string, std::vector<std::unique_ptr<TcpClient>>> clients_;
    std::atomic<bool> running_{true};
    std::thread thread_;
};

TEST_F(RemotePeers, TricklingPeersCannotKeepThePhoneOut) {
    // Four hostile addresses with twelve trickling connections each: more than the share of
    // one peer and, together, more than every place of the server.
    Tricklers tricklers(port, {"127.0.0.2", "127.0.0.4", "127.0.0.5", "127.0.0.6"}, 12);
    std::this_thread::sleep_for(500ms);
    int answered = 0;
    for (int i = 0; i < 20; ++i) {
        std::string answer = stateAnswer(kPhone);
        if (answer.starts_with("HTTP/1.1 200 OK\r\n")) ++answered;
        std::this_thread::sleep_for(50ms);
    }
    EXPECT_EQ(answered, 20);

    tricklers.stop();
    // Once the server has taken every pending connection, no peer holds more than its share.
    std::this_thread::sleep_for(300ms);
    std::map<std::string, std::size_t> open = tricklers.stillOpen();
    for (const auto& [address, count] : open)
        EXPECT_LE(count, RemoteServer::kMaxConnectionsPerPeer) << address;
}

TEST_F(RemotePeers, APeerAtItsShareGivesWayToItsOwnNewConnections) {
    std::vector<std::unique_ptr<TcpClient>> held;
    for (std::size_t i = 0; i < RemoteServer::kMaxConnectionsPerPeer; ++i) {
        held.push_back(std::make_unique<TcpClient>(port, kPhone));
        ASSERT_TRUE(held.back()->send("GET /state"));
    }
    // The same device asks once more: its connection that waited longest makes room.
    EXPECT_TRUE(stateAnswer(kPhone).starts_with("HTTP/1.1 200 OK\r\n"));
    EXPECT_TRUE(test::waitUntil([&] { return held.front()->closedByServer(); }));
    for (std::size_t i = 1; i < held.size(); ++i) EXPECT_FALSE(held[i]->closedByServer()) << i;
    // The others still complete their requests.
    ASSERT_TRUE(held.back()->send("?k=" + server.key() + " HTTP/1.1\r\n\r\n"));
    EXPECT_TRUE(held.back()->readToEnd().value_or("").starts_with("HTTP/1.1 200 OK\r\n"));
}

// CPU time (user + system, in clock ticks) the thread has used, read from its stat file
// through a descriptor opened beforehand.
long cpuTicks(int statFile) {
    char text[1024];
    ssize_t n = ::pread(statFile, text, sizeof text - 1, 0);
    if (n <= 0) return -1;
    text[n] = '\0';
    std::string stat(text);
    std::size_t end = stat.rfind(')');
    if (end == std::string::npos) return -1;
    // After the name: state is field 3, utime field 14 and stime field 15.
    std::vector<std::string> fields;
    std::size_t at = end + 2;
    while (at < stat.size()) {
        std::size_t space = stat.find(' ', at);
        fields.push_back(stat.substr(at, space - at));
        if (space == std::string::npos) break;
        at = space + 1;
    }
    if (fields.size() < 13) return -1;
    return std::stol(fields[11]) + std::stol(fields[12]);
}

std::string threadNamed(const std::string& name) {
    for (const auto& task : fs::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string line;
        if (std::getline(comm, line) && line == name) return task.path().filename().string();
    }
    return {};
}

// Takes every free descriptor of this process (under a limit lowered to at most 1024)
// until the end of its scope.
class DescriptorsUsedUp {
public:
    DescriptorsUsedUp() {
        ::getrlimit(RLIMIT_NOFILE, &previous_);
        rlimit lowered = previous_;
        lowered.rlim_cur = std::min<rlim_t>(previous_.rlim_cur, 1024);
        ::setrlimit(RLIMIT_NOFILE, &lowered);
        for (;;) {
            int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
            if (fd < 0) break;
            held_.push_back(fd);
        }
    }
    ~DescriptorsUsedUp() { end(); }
    // Gives one descriptor back, for the caller to take.
    void releaseOne() {
        ::close(held_.back());
        held_.pop_back();
    }
    void end() {
        for (int fd : held_) ::close(fd);
        held_.clear();
        ::setrlimit(RLIMIT_NOFILE, &previous_);
    }
    bool any() const { return !held_.empty(); }

private:
    rlimit previous_{};
    std::vector<int> held_;
};

TEST_F(RemotePeers, RunningOutOfDescriptorsNeitherSpinsNorLeavesAPeerWaiting) {
    const std::string thread = threadNamed("pellix.remote");
    ASSERT_FALSE(thread.empty());
    FileDescriptor stat(::open(("/proc/self/task/" + thread + "/stat").c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(stat.valid());

    std::optional<std::string> turnedAway;
    long ticks = -1;
    {
        DescriptorsUsedUp usedUp;
        ASSERT_TRUE(usedUp.any());
        usedUp.releaseOne();  // for the client's own socket; the server gets none for it
        TcpClient client(port);
        // The server cannot accept this connection for real: it is closed without an answer.
        turnedAway = client.readToEnd(5s);
        long before = cpuTicks(stat.get());
        std::this_thread::sleep_for(1s);
        ticks = cpuTicks(stat.get()) - before;
    }
    EXPECT_EQ(turnedAway, std::optional<std::string>("")) << "the peer was left waiting";
    // A spinning loop would use about a whole second (100 ticks); an idle one nearly nothing.
    EXPECT_GE(ticks, 0);
    EXPECT_LT(ticks, 30) << "the server's thread kept running without descriptors";
    // With descriptors again, requests are answered as before.
    EXPECT_TRUE(stateAnswer().starts_with("HTTP/1.1 200 OK\r\n"));
}

}  // namespace
}  // namespace morvane
