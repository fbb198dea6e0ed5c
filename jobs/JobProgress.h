#pragma once
// The progress record of a long job of the bridge (an import, a library move), shared by
// the bridge's job table, which the page polls, and the job running on the work queue.

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "platform/Value.h"

namespace morvane {

class JobProgress {
public:
    JobProgress() = default;
    virtual ~JobProgress() = default;
    JobProgress(const JobProgress&) = delete;
    JobProgress& operator=(const JobProgress&) = delete;

    // Any thread; each takes the lock for its whole body.
    void setTotal(std::int64_t total);
    void add(std::int64_t bytes);
    // Ends the job for good: error is absent on success.
    void finish(std::optional<std::string> error);

    // {"done", "copied", "total"}, "error" only when the job failed, and the fields of the
    // kind of job, all taken at the same moment.
    Value snapshot() const;

protected:
    // Adds the fields of a kind of job to snapshot; called with the lock held.
    virtual void addFields(Value& snapshot) const;
    // Guards the fields of this record and those of the kinds of job.
    std::mutex& lock() const { return lock_; }

private:
    mutable std::mutex lock_;
    std::int64_t copied_ = 0;
    std::int64_t total_ = 0;
    bool done_ = false;
    std::optional<std::string> error_;
};

}  // namespace morvane
