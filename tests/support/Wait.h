#pragma once
// Waiting for something another thread or process does. The deadline only keeps a broken
// build from hanging; it is far beyond any real wait.

#include <chrono>
#include <thread>

namespace morvane::test {

inline constexpr std::chrono::seconds kPatience{60};

template <typename Predicate>
bool waitUntil(Predicate done, std::chrono::steady_clock::duration timeout = kPatience) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) return done();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

}  // namespace morvane::test
