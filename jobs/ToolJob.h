#pragma once
// The record of one child process that the page polls: a media tool started by "run" or
// the playlist script started by "sendPlaylist".

#include <sys/types.h>

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/ChildProcess.h"

namespace morvane {

class ToolJob : public std::enable_shared_from_this<ToolJob> {
public:
    // Standard output is kept from the start until it holds this many bytes (the chunk
    // that crosses the bound is kept whole); standard error is kept as a recent tail: when
    // it passes kErrorLimit bytes it is cut to its last kErrorKeep bytes.
    static constexpr std::size_t kOutputBound = 4'000'000;
    static constexpr std::size_t kErrorLimit = 8'000;
    static constexpr std::size_t kErrorKeep = 4'000;

    struct Snapshot {
        std::string out;  // UTF-8, invalid bytes as U+FFFD
        std::string err;
    };

    ToolJob() = default;
    ToolJob(const ToolJob&) = delete;
    ToolJob& operator=(const ToolJob&) = delete;

    // Starts the process with standard output and error piped into this job. Call once,
    // on a job held by a shared_ptr. Throws std::system_error when it cannot be started.
    void launch(const ChildOptions& options);

    // The process; null before launch.
    const std::shared_ptr<ChildProcess>& process() const { return process_; }
    // True from launch until the process has exited and both streams have ended, so that
    // a snapshot taken after running() turned false holds all of the output.
    bool running() const;
    // Absent while running; then the exit code, or the number of the signal that ended it.
    std::optional<int> exitCode() const;
    // Asks the process to stop (SIGTERM); it may handle the signal and exit in its own time.
    void cancel();

    // Called by the readers with each block, in order. appendOut returns false once the
    // bound is reached (further output would be dropped).
    bool appendOut(std::string_view bytes);
    void appendErr(std::string_view bytes);

    // Both texts, taken at the same moment.
    Snapshot snapshot() const;

private:
    std::shared_ptr<ChildProcess> process_;  // set by launch, before the job is shared

    mutable std::mutex lock_;  // guards out_ and errTail_
    std::string out_;
    std::string errTail_;
};

// The exit code of a wait status: the exit status, or the signal number; -1 when unknown.
int exitCodeOf(int waitStatus);

}  // namespace morvane
