#pragma once
// The remote-control server: a small HTTP/1.1 service on the local network through which
// a phone or tablet reads the state the page published and sends commands to the page,
// every request guarded by a random key.
//
// The listener and every connection are served on one thread named "pellix.remote".

#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/MainThread.h"
#include "platform/Value.h"

namespace morvane {

// One entry of the system's interface list, as lanAddresses() reads it.
struct InterfaceEntry {
    std::string name;                         // "eth0", "wlp2s0", "lo", ...
    unsigned flags = 0;                       // IFF_UP, IFF_LOOPBACK, ...
    std::optional<sockaddr_storage> address;  // absent for entries without an address
};

class RemoteServer {
public:
    // Letters and digits without i, l, o, 0 and 1, so a key can be read and typed.
    static constexpr std::string_view kKeyAlphabet = "abcdefghjkmnpqrstuvwxyz23456789";
    static constexpr std::size_t kKeyLength = 10;

    // The ports tried, in order.
    static constexpr std::uint16_t kFirstPort = 8765;
    static constexpr std::uint16_t kLastPort = 8785;

    // Limits of one connection. The request timeout and the connection cap keep a device
    // on the network from holding the host's memory or descriptors: at most
    // kMaxConnections x (kMaxBuffer + kReceiveSize) bytes of requests are ever held.
    static constexpr std::size_t kReceiveSize = 65536;        // bytes asked for per receive
    static constexpr std::int64_t kMaxDeclaredLength = 1000000;  // largest body waited for
    static constexpr std::size_t kMaxBuffer = 1100000;        // largest buffer still read into
    static constexpr std::size_t kMaxConnections = 32;        // open at once; when full, a new one makes room
    static constexpr std::size_t kMaxConnectionsPerPeer = 8;  // of those, from one peer address
    static constexpr std::chrono::milliseconds kRequestTimeout{30000};  // accept to complete request
    static constexpr std::size_t kMaxPage = 16 << 20;         // largest remote.html served

    // The text of the error start() throws when no port is free. The bridge turns it into
    // the page's "Error: ..." text.
    static constexpr std::string_view kNoFreePort = "no free port for the iPad remote (8765\u20138785)";

    // Not listening until start(). Commands are handed to onCommand through mainThread,
    // which must outlive the server.
    RemoteServer(std::string root, MainThread& mainThread);
    ~RemoteServer();
    RemoteServer(const RemoteServer&) = delete;
    RemoteServer& operator=(const RemoteServer&) = delete;

    // The library folder; the remote page is read from its app/remote.html. Replaced by the
    // library switch. Any thread.
    std::string root() const;
    void setRoot(std::string root);

    const std::string& key() const { return key_; }
    // The port listened on; 0 while not listening.
    std::uint16_t port() const { return port_.load(); }

    // The latest state published by the page, stored unchanged (not validated). Any thread.
    std::string stateJSON() const;
    void setState(std::string_view json);

    // Listens on the first free port from kFirstPort to kLastPort on every IPv4 address and
    // returns it; when already listening, returns the current port. Throws
    // std::runtime_error(kNoFreePort) when every port is taken. Any thread but the
    // server's own.
    std::uint16_t start();
    // Stops listening; open connections finish on their own. Harmless when not listening.
    void stop();

    // Receives each valid command from the remote, on the main thread, in the order the
    // requests were answered. Set once at launch, before start().
    std::function<void(const Value& command)> onCommand;

    // How long a connection may take from accept to a complete request (kRequestTimeout
    // unless changed; tests shorten it). Applies to connections accepted afterwards.
    void setRequestTimeout(std::chrono::milliseconds timeout);

    // The IPv4 addresses by which other devices on the local network reach this machine,
    // in the system's order: interfaces that are up, not loopback, named en*, eth*, wl* or
    // bridge*; no link-local 169.254.x.x address; no duplicates. Never fails.
    static std::vector<std::string> lanAddresses();
    // The same rule over a given interface list.
    static std::vector<std::string> lanAddressesOf(const std::vector<InterfaceEntry>& interfaces);

    // A fresh key: kKeyLength characters of kKeyAlphabet, each drawn uniformly from the
    // system's secure random source.
    static std::string makeKey();

private:
    class Loop;
    friend class Loop;

    mutable std::mutex lock_;  // guards root_ and stateJSON_
    std::string root_;
    const std::string key_;
    std::atomic<std::uint16_t> port_{0};
    std::string stateJSON_ = "{}";
    MainThread& mainThread_;
    std::atomic<std::int64_t> requestTimeoutMs_{kRequestTimeout.count()};
    // Commands posted to the main thread check this before calling onCommand, so a command
    // that arrives after the server is gone is dropped.
    std::shared_ptr<RemoteServer*> self_;

    std::mutex listenLock_;  // serializes start() and stop()
    // Declared last: destroyed first, it stops the thread while the fields above exist.
    std::unique_ptr<Loop> loop_;
};

}  // namespace morvane
