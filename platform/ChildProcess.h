#pragma once
// Child processes of the host: tools and scripts started with an exact argument list,
// watched by a thread of their own until they have ended, and always reaped.

#include <sys/types.h>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace morvane {

struct ChildOptions {
    std::string executable;               // absolute path of the program (no shell, no PATH search)
    std::vector<std::string> arguments;   // argv[1...]; argv[0] is the executable's path
    std::string workingFolder;
    // -1: standard output and standard error each go to a pipe of their own, read by the
    // handlers. Otherwise both go to this descriptor (a log file opened for appending).
    int outputFile = -1;
};

// Called on the child's watcher thread, never at the same time as each other.
struct ChildHandlers {
    // Each block read from the stream, in order. Returning false says that no more of
    // this stream is wanted: the rest is drained and discarded without being copied.
    std::function<bool(std::string_view)> onStdout;
    std::function<bool(std::string_view)> onStderr;
    // Once, after the last block: the process has exited and both streams have ended.
    // waitStatus is waitpid()'s status; -1 when the status could not be collected.
    std::function<void(int waitStatus)> onEnd;
};

// A started child process. The environment is the host's; standard input is /dev/null;
// signal dispositions and mask are reset to their defaults; the child inherits no
// descriptor but its three standard ones.
//
// A watcher thread drains the pipes as fast as the child writes and reaps the child when
// it exits (it waits only for this pid: GLib and WebKit reap their own children). A
// grandchild that keeps the pipes open cannot hold the end back: streams still open
// kGraceAfterExit after the exit are closed. The watcher owns what it needs, so the
// object may be dropped at any time and the host may quit while children still run.
class ChildProcess {
public:
    static constexpr int kGraceAfterExitMs = 200;

    // Starts the child. Throws std::system_error when it cannot be started (the error's
    // code is the errno: ENOENT, EACCES, ENOEXEC, ...).
    static std::shared_ptr<ChildProcess> start(const ChildOptions& options, ChildHandlers handlers);

    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    ~ChildProcess();

    pid_t pid() const { return pid_; }
    // False once the process has exited and its streams have ended (onEnd has run).
    bool running() const;
    // The wait status once the end has been reported (see ChildHandlers::onEnd).
    std::optional<int> waitStatus() const;
    // Sends signal to the process unless it has already been reaped; false when it was not sent.
    bool signal(int signal);

private:
    explicit ChildProcess(pid_t pid, int pidfd);
    void watch(int outFd, int errFd, ChildHandlers handlers);
    // Collects the exit status if the process has exited; true once it is reaped.
    bool reapIfExited();

    const pid_t pid_;
    const int pidfd_;  // -1 where pidfd_open is not available

    // Guards the fields below. Reaping happens under it, so signal() can never reach
    // another process that was given the same pid after the reap.
    mutable std::mutex lock_;
    bool reaped_ = false;
    bool ended_ = false;
    int status_ = -1;
};

}  // namespace morvane
