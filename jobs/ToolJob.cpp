#include "jobs/ToolJob.h"

#include <signal.h>
#include <sys/wait.h>

#include "platform/Utf8.h"

namespace morvane {

int exitCodeOf(int waitStatus) {
    if (waitStatus == -1) return -1;
    if (WIFEXITED(waitStatus)) return WEXITSTATUS(waitStatus);
    if (WIFSIGNALED(waitStatus)) return WTERMSIG(waitStatus);
    return -1;
}

void ToolJob::launch(const ChildOptions& options) {
    // The readers hold the job until its streams have ended, also after the bridge let go.
    std::shared_ptr<ToolJob> self = shared_from_this();
    ChildHandlers handlers;
    handlers.onStdout = [self](std::string_view bytes) { return self->appendOut(bytes); };
    handlers.onStderr = [self](std::string_view bytes) {
        self->appendErr(bytes);
        return true;
    };
    process_ = ChildProcess::start(options, std::move(handlers));
}

bool ToolJob::running() const { return process_ && process_->running(); }

std::optional<int> ToolJob::exitCode() const {
    if (!process_) return std::nullopt;
    std::optional<int> status = process_->waitStatus();
    if (!status) return std::nullopt;
    return exitCodeOf(*status);
}

void ToolJob::cancel() {
    if (process_) process_->signal(SIGTERM);
}

bool ToolJob::appendOut(std::string_view bytes) {
    std::lock_guard guard(lock_);
    if (out_.size() < kOutputBound) out_.append(bytes);
    return out_.size() < kOutputBound;
}

void ToolJob::appendErr(std::string_view bytes) {
    std::lock_guard guard(lock_);
    errTail_.append(bytes);
    if (errTail_.size() > kErrorLimit) errTail_.erase(0, errTail_.size() - kErrorKeep);
}

ToolJob::Snapshot ToolJob::snapshot() const {
    // Decoded straight from the buffers, without a raw copy of up to 4 MB; the readers
    // wait meanwhile, and the pipes hold what the tool writes in that time.
    std::lock_guard guard(lock_);
    return Snapshot{decodeUtf8Lossy(out_), decodeUtf8Lossy(errTail_)};
}

}  // namespace morvane
