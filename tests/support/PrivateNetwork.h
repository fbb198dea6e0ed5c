#pragma once
// Moves the test process into a network namespace of its own with only the loopback
// interface up, so no other program on the machine can hold the ports a test binds. Root
// enters one directly; another user through a user namespace that maps only itself.

#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "platform/FileDescriptor.h"

namespace morvane::test {

namespace detail {

inline bool writeProcFile(const char* path, const std::string& text) {
    FileDescriptor fd(::open(path, O_WRONLY | O_CLOEXEC));
    return fd.valid() && ::write(fd.get(), text.data(), text.size()) == static_cast<ssize_t>(text.size());
}

inline std::string failure(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

}  // namespace detail

// Call while the process has one thread. "" once the process is in a private network
// with loopback up, else why that was impossible.
inline std::string enterPrivateNetwork() {
    if (::geteuid() == 0) {
        if (::unshare(CLONE_NEWNET) != 0) return detail::failure("unshare(CLONE_NEWNET)");
    } else {
        const uid_t uid = ::geteuid();
        const gid_t gid = ::getegid();
        if (::unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) return detail::failure("unshare(CLONE_NEWUSER | CLONE_NEWNET)");
        // The same user and group inside, so files keep their owner and permissions apply as before.
        if (!detail::writeProcFile("/proc/self/setgroups", "deny") ||
            !detail::writeProcFile("/proc/self/uid_map", std::to_string(uid) + " " + std::to_string(uid) + " 1") ||
            !detail::writeProcFile("/proc/self/gid_map", std::to_string(gid) + " " + std::to_string(gid) + " 1"))
            return detail::failure("mapping the user into its namespace");
    }
    FileDescriptor sock(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!sock.valid()) return detail::failure("socket");
    ifreq request{};
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    if (::ioctl(sock.get(), SIOCGIFFLAGS, &request) != 0) return detail::failure("reading the loopback's flags");
    request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP | IFF_RUNNING);
    if (::ioctl(sock.get(), SIOCSIFFLAGS, &request) != 0) return detail::failure("bringing the loopback up");
    return "";
}

// Defined by a test program that enters its private network before its tests run: ""
// when it did, else why it could not.
const std::string& privateNetworkProblem();

}  // namespace morvane::test

// Skips the current test unless the program has a network of its own.
#define MORVANE_REQUIRE_PRIVATE_NETWORK()                                                                 \
    do {                                                                                                   \
        if (!::morvane::test::privateNetworkProblem().empty()) {                                           \
            GTEST_SKIP() << "no network of its own for the remote's fixed ports ("                         \
                         << ::morvane::test::privateNetworkProblem() << "), so another program could hold them"; \
        }                                                                                                  \
    } while (false)
