#include "remote/RemoteServer.h"

#include <sys/random.h>

#include <array>
#include <cerrno>
#include <system_error>

namespace morvane {
namespace {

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

}  // namespace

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

RemoteServer::RemoteServer(std::string root) : root_(std::move(root)), key_(makeKey()) {}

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

}  // namespace morvane
