#pragma once
// A Trash for tests: records what it was given and, as told, moves it into a folder of the
// test's own, fails, or holds the caller until released (to look at the bridge meanwhile).

#include <filesystem>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/Trash.h"

namespace morvane::test {

class RecordingTrash final : public Trash {
public:
    // Trashed items go into folder (created when needed).
    explicit RecordingTrash(std::filesystem::path folder) : folder_(std::move(folder)) {}

    // From now on every call fails with this text.
    void failWith(std::string text) { failure_ = std::move(text); }
    // The next call waits until release() before it does its work.
    void holdNext() { held_ = true; }
    void release() { release_.set_value(); }
    // Becomes ready when a held call has begun waiting.
    std::future<void> heldCall() { return waiting_.get_future(); }

    std::optional<std::string> moveToTrash(const std::string& path) override {
        if (held_) {
            held_ = false;
            waiting_.set_value();
            release_.get_future().wait();
        }
        {
            std::lock_guard guard(lock_);
            items_.push_back(path);
        }
        if (failure_) return failure_;
        std::error_code ec;
        std::filesystem::create_directories(folder_, ec);
        std::filesystem::rename(path, folder_ / std::filesystem::path(path).filename(), ec);
        if (ec) return ec.message();
        return std::nullopt;
    }

    std::vector<std::string> items() const {
        std::lock_guard guard(lock_);
        return items_;
    }

private:
    std::filesystem::path folder_;
    std::optional<std::string> failure_;
    bool held_ = false;
    std::promise<void> waiting_;
    std::promise<void> release_;
    mutable std::mutex lock_;
    std::vector<std::string> items_;
};

}  // namespace morvane::test
