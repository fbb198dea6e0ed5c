/*
 * Keeps a job's byte counts, end and error under one lock, so a snapshot never shows a half-made
 * update.
 */
#include "jobs/JobProgress.h"

#include <utility>

namespace morvane {

void JobProgress::setTotal(std::int64_t total) {
    std::lock_guard guard(lock_);
    total_ = total;
}

void JobProgress::add(std::int64_t bytes) {
    std::lock_guard guard(lock_);
    copied_ += bytes;
}

void JobProgress::finish(std::optional<std::string> error) {
    std::lock_guard guard(lock_);
    done_ = true;
    error_ = std::move(error);
}

Value JobProgress::snapshot() const {
    std::lock_guard guard(lock_);
    Value snapshot{{"done", done_}, {"copied", copied_}, {"total", total_}};
    if (error_) snapshot["error"] = *error_;
    // Overrides run with lock_ held, after the common fields are set.
    addFields(snapshot);
    return snapshot;
}

void JobProgress::addFields(Value&) const {}

}  // namespace morvane
