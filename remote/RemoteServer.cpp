#include "remote/RemoteServer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <unordered_map>

#include "platform/FileDescriptor.h"
#include "platform/ReadFile.h"
#include "remote/HttpExchange.h"

namespace morvane {
namespace {

using Clock = std::chrono::steady_clock;

void fillRandom(unsigned char* data, std::size_t size) {
    while (size > 0) {
        ssize_t n = getrandom(data, size, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw std::system_error(errno, std::generic_category(), "getrandom");
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
}

// After the response to a peer that may still be sending, the connection's write side is
// shut and whatever the peer still sends is read and dropped for at most this long before
// the socket is closed. Closing with unread bytes would reset the connection and could
// destroy the response on its way.
constexpr std::chrono::milliseconds kLingerTime{2000};

// How long the listener is left alone when a connection cannot be accepted for want of
// descriptors and none could be freed to turn it away.
constexpr std::chrono::milliseconds kAcceptPause{200};

}  // namespace

// The "pellix.remote" thread: one epoll loop serving the listening socket and every
// connection. Other threads hand it work through run(), which waits until it is done.
class RemoteServer::Loop {
public:
    explicit Loop(RemoteServer& server) : server_(server), epoll_(epoll_create1(EPOLL_CLOEXEC)),
                                          wake_(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {
        if (!epoll_.valid() || !wake_.valid()) throw std::system_error(errno, std::generic_category(), "epoll");
        epoll_event event{};
        event.events = EPOLLIN;
        event.data.fd = wake_.get();
        epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, wake_.get(), &event);
        thread_ = std::thread([this] { serve(); });
        // Named here as well as by the thread itself, so the name is there once the
        // server exists.
        pthread_setname_np(thread_.native_handle(), "pellix.remote");
    }

    ~Loop() {
        {
            std::lock_guard guard(tasksLock_);
            quitting_ = true;
        }
        signal();
        thread_.join();
    }

    // Runs work on the loop's thread and waits for it.
    void run(std::function<void()> work) {
        if (std::this_thread::get_id() == thread_.get_id()) {
            work();
            return;
        }
        std::mutex doneLock;
        std::condition_variable doneSignal;
        bool done = false;
        {
            std::lock_guard guard(tasksLock_);
            tasks_.push_back([&] {
                work();
                std::lock_guard doneGuard(doneLock);
                done = true;
                doneSignal.notify_one();
            });
        }
        signal();
        std::unique_lock wait(doneLock);
        doneSignal.wait(wait, [&] { return done; });
    }

    // Loop thread only.
    void listenOn(int fd) {
        listener_ = std::make_unique<FileDescriptor>(fd);
        listenerPaused_ = false;
        watch(fd, EPOLLIN, EPOLL_CTL_ADD);
    }
    void stopListening() {
        if (!listener_) return;
        if (!listenerPaused_) epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, listener_->get(), nullptr);
        listenerPaused_ = false;
        listener_.reset();
    }

private:
    enum class Phase { reading, sending, lingering };

    struct Connection {
        Connection(int fd, std::uint32_t peerAddress) : socket(fd), peer(peerAddress), accepted(Clock::now()) {}
        FileDescriptor socket;
        std::uint32_t peer;                 // the peer's IPv4 address, in network order
        Clock::time_point accepted;
        Phase phase = Phase::reading;
        http::RequestReader request{kMaxBuffer, kMaxDeclaredLength};  // the request received so far
        std::string out;                    // the response, while sending
        std::size_t sent = 0;
        bool watchingWrites = false;        // registered for EPOLLOUT while the socket is full
        Clock::time_point deadline;
    };

    void signal() {
        std::uint64_t one = 1;
        [[maybe_unused]] ssize_t n = ::write(wake_.get(), &one, sizeof one);
    }

    void watch(int fd, std::uint32_t events, int operation) {
        epoll_event event{};
        event.events = events;
        event.data.fd = fd;
        epoll_ctl(epoll_.get(), operation, fd, &event);
    }

    void serve() {
        pthread_setname_np(pthread_self(), "pellix.remote");
        std::array<epoll_event, 64> events{};
        for (;;) {
            int n = epoll_wait(epoll_.get(), events.data(), static_cast<int>(events.size()), waitTime());
            if (n < 0 && errno != EINTR) {
                std::perror("morvane: pellix.remote: epoll_wait");
                return;
            }
            resumeListenerWhenDue();
            for (int i = 0; i < n; ++i) {
                int fd = events[static_cast<std::size_t>(i)].data.fd;
                if (fd == wake_.get()) {
                    if (!runTasks()) {
                        connections_.clear();
                        listener_.reset();
                        return;
                    }
                } else if (listener_ && fd == listener_->get()) {
                    acceptAll();
                } else if (auto it = connections_.find(fd); it != connections_.end()) {
                    serveConnection(*it->second);
                }
            }
            closeExpired();
        }
    }

    // Runs queued work; false when the loop is to end.
    bool runTasks() {
        std::uint64_t count;
        [[maybe_unused]] ssize_t n = ::read(wake_.get(), &count, sizeof count);
        std::deque<std::function<void()>> tasks;
        bool quitting;
        {
            std::lock_guard guard(tasksLock_);
            tasks.swap(tasks_);
            quitting = quitting_;
        }
        for (auto& task : tasks) task();
        return !quitting;
    }

    // Milliseconds until the earliest connection deadline (or the end of a listener pause);
    // -1 (no limit) when there is none.
    int waitTime() const {
        if (connections_.empty() && !listenerPaused_) return -1;
        Clock::time_point earliest = listenerPaused_ ? listenerResumes_ : Clock::time_point::max();
        for (const auto& [fd, connection] : connections_) earliest = std::min(earliest, connection->deadline);
        auto left = std::chrono::ceil<std::chrono::milliseconds>(earliest - Clock::now()).count();
        return static_cast<int>(std::clamp<std::int64_t>(left, 0, 60 * 60 * 1000));
    }

    void closeExpired() {
        Clock::time_point now = Clock::now();
        for (auto it = connections_.begin(); it != connections_.end();) {
            if (it->second->deadline <= now) it = connections_.erase(it);
            else ++it;
        }
    }

    void close(Connection& connection) { connections_.erase(connection.socket.get()); }

    void acceptAll() {
        for (;;) {
            sockaddr_in address{};
            socklen_t length = sizeof address;
            int fd = accept4(listener_->get(), reinterpret_cast<sockaddr*>(&address), &length,
                             SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (fd < 0) {
                if ((errno == EMFILE || errno == ENFILE) && shedPendingConnection()) continue;
                return;  // EAGAIN: all taken; anything else: the peer is gone already
            }
            const std::uint32_t peer = address.sin_addr.s_addr;
            if (!makeRoomFor(peer)) {
                ::close(fd);
                continue;
            }
            auto connection = std::make_unique<Connection>(fd, peer);
            connection->deadline = Clock::now() + std::chrono::milliseconds(server_.requestTimeoutMs_.load());
            Connection& added = *connection;
            connections_.emplace(fd, std::move(connection));
            watch(fd, EPOLLIN | EPOLLRDHUP, EPOLL_CTL_ADD);
            // A client usually sends its request right after connecting: read it now
            // rather than after another round through epoll.
            receive(added);
        }
    }

    // Out of descriptors, a pending connection cannot be accepted, and the listener stays
    // readable (level-triggered) so the loop would spin. The spare descriptor is given up
    // to accept that connection and close it at once; true when that worked. Without a
    // spare the listener is left out of the loop for kAcceptPause.
    bool shedPendingConnection() {
        if (spare_.valid()) {
            spare_.close();
            int fd = accept4(listener_->get(), nullptr, nullptr, SOCK_CLOEXEC);
            if (fd >= 0) ::close(fd);
            spare_ = openSpare();
            if (fd >= 0 && spare_.valid()) return true;
        }
        if (!listenerPaused_) epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, listener_->get(), nullptr);
        listenerPaused_ = true;
        listenerResumes_ = Clock::now() + kAcceptPause;
        return false;
    }

    void resumeListenerWhenDue() {
        if (!listenerPaused_ || Clock::now() < listenerResumes_) return;
        listenerPaused_ = false;
        if (!spare_.valid()) spare_ = openSpare();
        if (listener_) watch(listener_->get(), EPOLLIN, EPOLL_CTL_ADD);
    }

    static FileDescriptor openSpare() { return FileDescriptor(::open("/dev/null", O_RDONLY | O_CLOEXEC)); }

    // Finds a place for a new connection from peer; false when there is none. A peer holds
    // at most kMaxConnectionsPerPeer places and all peers together kMaxConnections; when
    // the new connection's peer, or the whole server, is at its limit, one connection of
    // that peer, or of anyone, gives way (see giveWay). So a device that opens connections
    // and trickles bytes on them can hold only a share of the places, and when every
    // place is taken, the newest connection (a phone's) still gets one.
    bool makeRoomFor(std::uint32_t peer) {
        std::size_t fromPeer = 0;
        for (const auto& [fd, connection] : connections_)
            if (connection->peer == peer) ++fromPeer;
        if (fromPeer >= kMaxConnectionsPerPeer) return giveWay([peer](const Connection& c) { return c.peer == peer; });
        if (connections_.size() >= kMaxConnections) return giveWay([](const Connection&) { return true; });
        return true;
    }

    // Closes one of the connections that match: the answered one that has waited longest
    // for its peer to close (its response is already with the kernel, which still delivers
    // it), else the one accepted longest ago that is still reading its request. A
    // connection sending its response keeps its place. False when none can give way.
    template <typename Matches>
    bool giveWay(Matches matches) {
        auto chosen = connections_.end();
        auto rank = [](const Connection& c) { return c.phase == Phase::lingering ? 0 : 1; };
        for (auto it = connections_.begin(); it != connections_.end(); ++it) {
            const Connection& c = *it->second;
            if (c.phase == Phase::sending || !matches(c)) continue;
            if (chosen == connections_.end()) {
                chosen = it;
                continue;
            }
            const Connection& best = *chosen->second;
            if (rank(c) < rank(best) ||
                (rank(c) == rank(best) && (c.phase == Phase::lingering ? c.deadline < best.deadline
                                                                         : c.accepted < best.accepted)))
                chosen = it;
        }
        if (chosen == connections_.end()) return false;
        connections_.erase(chosen);
        return true;
    }

    void serveConnection(Connection& connection) {
        switch (connection.phase) {
        case Phase::reading: receive(connection); break;
        case Phase::sending: sendMore(connection); break;
        case Phase::lingering: drain(connection); break;
        }
    }

    void receive(Connection& connection) {
        ssize_t n = ::recv(connection.socket.get(), chunk_.data(), chunk_.size(), 0);
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
        // Ended or failed before the request was complete, or too much without one.
        if (n <= 0) {
            close(connection);
            return;
        }
        switch (connection.request.add(std::string_view(chunk_.data(), static_cast<std::size_t>(n)))) {
        case http::RequestReader::State::reading: return;
        case http::RequestReader::State::overflow: close(connection); return;
        case http::RequestReader::State::complete: respond(connection); return;
        }
    }

    void respond(Connection& connection) {
        std::optional<Value> command;
        connection.out = route(connection.request.head(), connection.request.body(), command);
        connection.request.release();  // the request is no longer needed
        connection.phase = Phase::sending;
        connection.deadline = Clock::now() + std::chrono::milliseconds(server_.requestTimeoutMs_.load());
        sendMore(connection);
        // The command goes to the page once its answer is on its way. Requests are answered
        // one at a time on this thread, so commands reach the main thread in request order.
        if (command) postCommand(std::move(*command));
    }

    std::string route(std::string_view head, std::string_view body, std::optional<Value>& command) {
        http::RequestLine request = http::parseRequestLine(head);
        if (!http::keysMatch(request.keyGiven, server_.key_))
            return http::response("403 Forbidden", http::kHtml, http::kExpiredPage);
        if (request.method == "GET" && (request.path == "/" || request.path == "/remote")) {
            int error = 0;
            if (std::optional<std::string> page = readWholeFile(server_.root() + "/app/remote.html", &error, kMaxPage))
                return http::response("200 OK", http::kHtml, *page);
            if (error == ENOENT || error == ENOTDIR)
                return http::response("404 Not Found", http::kPlainText, "remote.html is missing from Morvane/app");
            // A FIFO or a device in its place is never read; neither is a page beyond kMaxPage.
            const char* reason = error == EFBIG ? "it is larger than 16 MB" : error == EINVAL || error == EISDIR
                                                                                  ? "it is not a regular file"
                                                                                  : std::strerror(error);
            return http::response("500 Internal Server Error", http::kPlainText,
                                  std::string("remote.html in Morvane/app can't be served: ") + reason);
        }
        if (request.method == "GET" && request.path == "/state")
            return http::response("200 OK", http::kJson, server_.stateJSON());
        if (request.method == "POST" && request.path == "/cmd") {
            command = http::parseCommand(body);
            if (!command) return http::response("400 Bad Request", http::kJson, R"({"error":"bad command"})");
            return http::response("200 OK", http::kJson, R"({"ok":true})");
        }
        return http::response("404 Not Found", http::kJson, R"({"error":"not found"})");
    }

    void postCommand(Value command) {
        std::weak_ptr<RemoteServer*> alive = server_.self_;
        server_.mainThread_.post([alive, command = std::move(command)] {
            auto server = alive.lock();
            if (server && (*server)->onCommand) (*server)->onCommand(command);
        });
    }

    void sendMore(Connection& connection) {
        while (connection.sent < connection.out.size()) {
            ssize_t n = ::send(connection.socket.get(), connection.out.data() + connection.sent,
                               connection.out.size() - connection.sent, MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && errno == EAGAIN) {
                // The rest when the socket takes more.
                if (!connection.watchingWrites) watch(connection.socket.get(), EPOLLOUT, EPOLL_CTL_MOD);
                connection.watchingWrites = true;
                return;
            }
            if (n < 0) {
                close(connection);  // sending failed: the connection ends all the same
                return;
            }
            connection.sent += static_cast<std::size_t>(n);
        }
        // Sent. A peer that sent exactly one request is done: close at once, as nothing
        // unread is left to turn the close into a reset. Otherwise shut the write side so
        // the peer sees the end, then read off whatever it still sends until it closes too.
        if (!connection.request.peerMaySend()) {
            close(connection);
            return;
        }
        connection.out = std::string();
        ::shutdown(connection.socket.get(), SHUT_WR);
        connection.phase = Phase::lingering;
        connection.deadline = Clock::now() + kLingerTime;
        if (connection.watchingWrites) watch(connection.socket.get(), EPOLLIN | EPOLLRDHUP, EPOLL_CTL_MOD);
    }

    void drain(Connection& connection) {
        ssize_t n = ::recv(connection.socket.get(), chunk_.data(), chunk_.size(), 0);
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
        if (n <= 0) close(connection);
    }

    RemoteServer& server_;
    FileDescriptor epoll_;
    FileDescriptor wake_;

    std::mutex tasksLock_;
    std::deque<std::function<void()>> tasks_;
    bool quitting_ = false;

    // Loop thread only.
    std::unique_ptr<FileDescriptor> listener_;
    bool listenerPaused_ = false;  // out of the epoll set until listenerResumes_
    Clock::time_point listenerResumes_;
    FileDescriptor spare_{openSpare()};  // given up to turn away a connection when descriptors run out
    std::unordered_map<int, std::unique_ptr<Connection>> connections_;
    std::array<char, kReceiveSize> chunk_{};

    std::thread thread_;  // last: starts once everything above exists
};

std::string RemoteServer::makeKey() {
    constexpr unsigned alphabetSize = kKeyAlphabet.size();
    // Bytes at or above the largest multiple of the alphabet size are redrawn, so every
    // character is equally likely.
    constexpr unsigned limit = 256 - 256 % alphabetSize;
    std::string key;
    std::array<unsigned char, 32> pool{};
    std::size_t used = pool.size();
    while (key.size() < kKeyLength) {
        if (used == pool.size()) {
            fillRandom(pool.data(), pool.size());
            used = 0;
        }
        unsigned byte = pool[used++];
        if (byte < limit) key.push_back(kKeyAlphabet[byte % alphabetSize]);
    }
    return key;
}

RemoteServer::RemoteServer(std::string root, MainThread& mainThread)
    : root_(std::move(root)),
      key_(makeKey()),
      mainThread_(mainThread),
      self_(std::make_shared<RemoteServer*>(this)),
      loop_(std::make_unique<Loop>(*this)) {}

RemoteServer::~RemoteServer() {
    // Ends the loop first (closing the listener and every connection), then forgets the
    // commands still on their way to the main thread.
    loop_.reset();
    self_.reset();
}

std::string RemoteServer::root() const {
    std::lock_guard guard(lock_);
    return root_;
}

void RemoteServer::setRoot(std::string root) {
    std::lock_guard guard(lock_);
    root_ = std::move(root);
}

std::string RemoteServer::stateJSON() const {
    std::lock_guard guard(lock_);
    return stateJSON_;
}

void RemoteServer::setState(std::string_view json) {
    std::lock_guard guard(lock_);
    stateJSON_.assign(json);
}

void RemoteServer::setRequestTimeout(std::chrono::milliseconds timeout) { requestTimeoutMs_ = timeout.count(); }

std::uint16_t RemoteServer::start() {
    std::lock_guard guard(listenLock_);
    if (port_ != 0) return port_;
    for (unsigned p = kFirstPort; p <= kLastPort; ++p) {
        // Binding and listening on every IPv4 address is the listener being ready; a
        // failure of either means the port is not free.
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd < 0) continue;
        FileDescriptor socket(fd);
        int yes = 1;
        // Lets the listener bind a port that still has connections closing on it.
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_ANY);
        address.sin_port = htons(static_cast<std::uint16_t>(p));
        if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) continue;
        if (::listen(fd, SOMAXCONN) != 0) continue;
        loop_->run([this, &socket] { loop_->listenOn(socket.release()); });
        port_ = static_cast<std::uint16_t>(p);
        return port_;
    }
    throw std::runtime_error(std::string(kNoFreePort));
}

void RemoteServer::stop() {
    std::lock_guard guard(listenLock_);
    if (port_ == 0) return;
    loop_->run([this] { loop_->stopListening(); });
    port_ = 0;
}

std::vector<std::string> RemoteServer::lanAddressesOf(const std::vector<InterfaceEntry>& interfaces) {
    std::vector<std::string> result;
    for (const InterfaceEntry& entry : interfaces) {
        if (!entry.address || entry.address->ss_family != AF_INET) continue;
        if ((entry.flags & IFF_UP) == 0 || (entry.flags & IFF_LOOPBACK) != 0) continue;
        const std::string& name = entry.name;
        // Wired (en*, eth*) and wireless (wl*) Ethernet interfaces and bridges.
        if (!name.starts_with("en") && !name.starts_with("eth") && !name.starts_with("wl") &&
            !name.starts_with("bridge"))
            continue;
        std::array<char, 1025> text{};
        if (getnameinfo(reinterpret_cast<const sockaddr*>(&*entry.address), sizeof(sockaddr_in), text.data(),
                        text.size(), nullptr, 0, NI_NUMERICHOST) != 0)
            continue;
        std::string address = text.data();
        if (address.starts_with("169.254.")) continue;  // self-assigned link-local
        if (std::find(result.begin(), result.end(), address) != result.end()) continue;
        result.push_back(std::move(address));
    }
    return result;
}

std::vector<std::string> RemoteServer::lanAddresses() {
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return {};
    std::vector<InterfaceEntry> interfaces;
    for (ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
        InterfaceEntry copy;
        copy.name = entry->ifa_name != nullptr ? entry->ifa_name : "";
        copy.flags = entry->ifa_flags;
        if (entry->ifa_addr != nullptr && entry->ifa_addr->sa_family == AF_INET) {
            sockaddr_storage address{};
            std::memcpy(&address, entry->ifa_addr, sizeof(sockaddr_in));
            copy.address = address;
        }
        interfaces.push_back(std::move(copy));
    }
    freeifaddrs(list);
    return lanAddressesOf(interfaces);
}

}  // namespace morvane
