#pragma once
// The progress record of one library move, shared by the bridge's job table (which the
// page polls with "moveStatus") and the move running on the work queue.

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "platform/Value.h"

namespace morvane {

class MoveJob {
public:
    MoveJob() = default;
    MoveJob(const MoveJob&) = delete;
    MoveJob& operator=(const MoveJob&) = delete;

    // Any thread; each takes the lock for its whole body.
    void setTotal(std::int64_t total);
    void add(std::int64_t bytes);
    // Ends the job for good: error is absent on success.
    void finish(std::optional<std::string> error);

    // {"done", "copied", "total"} and "error" only when the move failed, all taken at
    // the same moment.
    Value snapshot() const;

private:
    mutable std::mutex lock_;
    std::int64_t copied_ = 0;
    std::int64_t total_ = 0;
    bool done_ = false;
    std::optional<std::string> error_;
};

}  // namespace morvane
