/*
 * Tracks a move's copied bytes, total and outcome, each call holding one mutex so the working and
 * polling threads can share the record.
 */
#include "jobs/MoveJob.h"

#include <utility>

namespace morvane {

void MoveJob::setTotal(std::int64_t total) {
    std::lock_guard guard(lock_);
    total_ = total;
}

void MoveJob::add(std::int64_t bytes) {
    std::lock_guard guard(lock_);
    copied_ += bytes;
}

void MoveJob::finish(std::optional<std::string> error) {
    std::lock_guard guard(lock_);
    done_ = true;
    error_ = std::move(error);
}

Value MoveJob::snapshot() const {
    std::lock_guard guard(lock_);
    Value snapshot{{"done", done_}, {"copied", copied_}, {"total", total_}};
    // Tests presence, not length, so even an empty error text is reported as a failure.
    if (error_) snapshot["error"] = *error_;
    return snapshot;
}

}  // namespace morvane
