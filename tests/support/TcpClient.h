#pragma once
// A plain TCP client on 127.0.0.1 for tests of the remote server: sends bytes as given
// (in as many pieces as the test wants) and reads what comes back until the server
// closes, with deadlines so no test can hang.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "platform/FileDescriptor.h"

namespace morvane::test {

class TcpClient {
public:
    // Connects to 127.0.0.1:port, from the loopback address from when given (another
    // device, as the server sees it: "127.0.0.2"); throws when the connection is refused.
    explicit TcpClient(std::uint16_t port, const char* from = nullptr) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd_ < 0) throw std::runtime_error("socket failed");
        if (from != nullptr) {
            sockaddr_in source{};
            source.sin_family = AF_INET;
            if (::inet_pton(AF_INET, from, &source.sin_addr) != 1 ||
                ::bind(fd_, reinterpret_cast<const sockaddr*>(&source), sizeof source) != 0) {
                ::close(fd_);
                fd_ = -1;
                throw std::runtime_error(std::string("can't send from ") + from);
            }
        }
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(port);
        if (::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
            int err = errno;
            ::close(fd_);
            fd_ = -1;
            throw std::runtime_error(std::string("connect failed: ") + std::strerror(err));
        }
    }
    ~TcpClient() {
        if (fd_ >= 0) ::close(fd_);
    }
    TcpClient(const TcpClient&) = delete;
    TcpClient& operator=(const TcpClient&) = delete;

    // Sends all bytes; false when the server has already closed the connection.
    bool send(std::string_view bytes) {
        while (!bytes.empty()) {
            ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return false;
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
        return true;
    }

    // Tells the server nothing more will be sent.
    void finishSending() { ::shutdown(fd_, SHUT_WR); }

    // Everything the server sends until it closes the connection (a reset also ends it);
    // nothing when it is still open at the deadline.
    std::optional<std::string> readToEnd(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            if (!waitReadable(deadline)) return std::nullopt;
            char chunk[65536];
            ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return std::move(received_);
            received_.append(chunk, static_cast<std::size_t>(n));
        }
    }

    // True when the server has closed the connection (or sent something): it is readable.
    bool closedByServer() {
        pollfd p{fd_, POLLIN, 0};
        return ::poll(&p, 1, 0) > 0;
    }

    // True when nothing at all arrives within the time (the connection stays open and silent).
    bool silentFor(std::chrono::milliseconds time) {
        pollfd p{fd_, POLLIN, 0};
        return ::poll(&p, 1, static_cast<int>(time.count())) == 0;
    }

private:
    bool waitReadable(std::chrono::steady_clock::time_point deadline) {
        for (;;) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                              std::chrono::steady_clock::now());
            if (left.count() <= 0) return false;
            pollfd p{fd_, POLLIN, 0};
            int n = ::poll(&p, 1, static_cast<int>(left.count()));
            if (n > 0) return true;
            if (n < 0 && errno != EINTR) return true;  // let recv report it
        }
    }

    int fd_ = -1;
    std::string received_;
};

// One request on a fresh connection (from the loopback address from, when given); the
// whole answer, or "(no answer)" at the deadline.
inline std::string exchange(std::uint16_t port, std::string_view request, const char* from = nullptr) {
    TcpClient client(port, from);
    client.send(request);
    return client.readToEnd().value_or("(no answer)");
}

// Another program listening on port, on every IPv4 address.
inline std::unique_ptr<FileDescriptor> occupy(std::uint16_t port) {
    auto socket = std::make_unique<FileDescriptor>(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    // Like the server, so connections of earlier tests still closing on the port do not
    // keep it from being taken; a listening socket still excludes every other one.
    int yes = 1;
    ::setsockopt(socket->get(), SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    address.sin_port = htons(port);
    if (::bind(socket->get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(socket->get(), 4) != 0)
        throw std::runtime_error("port " + std::to_string(port) + " is in use by something outside the test");
    return socket;
}

}  // namespace morvane::test
