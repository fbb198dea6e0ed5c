#include "platform/ChildProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <memory>
#include <system_error>
#include <thread>

#include "platform/FileDescriptor.h"

extern char** environ;

namespace morvane {
namespace {

using Clock = std::chrono::steady_clock;

// Reads of up to this much per wake-up; a job's output grows by at most this beyond its bound.
constexpr std::size_t kReadBlock = 64 * 1024;
// Bigger pipes let a fast writer run ahead while the watcher is scheduled out. Linux
// allows up to /proc/sys/fs/pipe-max-size (1 MiB by default) without privileges.
constexpr int kPipeSize = 1 << 20;
// How often exit is checked where the kernel has no pidfd_open (before Linux 5.3).
constexpr int kExitPollMs = 50;

[[noreturn]] void throwErrno(int err) { throw std::system_error(err, std::generic_category()); }

int openPidfd(pid_t pid) {
#ifdef SYS_pidfd_open
    long fd = ::syscall(SYS_pidfd_open, pid, 0);
    if (fd >= 0) {
        ::fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
        return static_cast<int>(fd);
    }
#else
    (void)pid;
#endif
    return -1;
}

// posix_spawn's attributes and file actions, released on every path.
struct SpawnSetup {
    posix_spawn_file_actions_t actions{};
    posix_spawnattr_t attributes{};
    SpawnSetup() {
        posix_spawn_file_actions_init(&actions);
        posix_spawnattr_init(&attributes);
    }
    ~SpawnSetup() {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attributes);
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;
};

void check(int result) {
    if (result != 0) throwErrno(result);
}

// One stream of the child as the watcher sees it.
struct Stream {
    int fd = -1;
    bool wanted = true;  // false: discard the rest without copying it
    std::function<bool(std::string_view)>* handler = nullptr;
};

// Hands one block to the stream's handler while the stream is still wanted.
void deliver(Stream& stream, std::string_view block) {
    if (!stream.wanted || !*stream.handler) return;
    try {
        stream.wanted = (*stream.handler)(block);
    } catch (...) {
        stream.wanted = false;  // e.g. out of memory: keep draining so the child is not blocked
    }
}

// Delivers the bytes that sit in the pipe now, and no more: what the child wrote before it
// exited reaches the job even when the watcher was slow to read it, while a grandchild that
// keeps writing cannot hold the end back.
void deliverBuffered(Stream& stream, char* buffer) {
    int pending = 0;
    if (::ioctl(stream.fd, FIONREAD, &pending) != 0 || pending <= 0) return;
    std::size_t left = static_cast<std::size_t>(pending);
    while (left > 0) {
        ssize_t n = ::read(stream.fd, buffer, std::min(left, kReadBlock));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        left -= static_cast<std::size_t>(n);
        deliver(stream, std::string_view(buffer, static_cast<std::size_t>(n)));
    }
}

// Reads what is available now. Returns false when the stream has ended (or failed).
bool drain(Stream& stream, char* buffer, int devNull) {
    if (!stream.wanted && devNull >= 0) {
        // Empties the pipe without copying it, so a blocked writer goes on at once.
        for (;;) {
            ssize_t n = ::splice(stream.fd, nullptr, devNull, nullptr, kPipeSize, SPLICE_F_NONBLOCK | SPLICE_F_MOVE);
            if (n > 0) continue;
            if (n == 0) return false;
            if (errno == EAGAIN) return true;
            if (errno == EINTR) continue;
            if (errno != EINVAL) return false;
            break;  // no splice to /dev/null here: read and drop instead
        }
    }
    ssize_t n = ::read(stream.fd, buffer, kReadBlock);
    if (n > 0) {
        deliver(stream, std::string_view(buffer, static_cast<std::size_t>(n)));
        return true;
    }
    if (n == 0) return false;
    return errno == EAGAIN || errno == EINTR;
}

}  // namespace

ChildProcess::ChildProcess(pid_t pid, int pidfd) : pid_(pid), pidfd_(pidfd) {}

ChildProcess::~ChildProcess() {
    if (pidfd_ >= 0) ::close(pidfd_);
}

std::shared_ptr<ChildProcess> ChildProcess::start(const ChildOptions& options, ChildHandlers handlers) {
    const bool piped = options.outputFile < 0;
    int outPipe[2] = {-1, -1};
    int errPipe[2] = {-1, -1};
    if (piped) {
        if (::pipe2(outPipe, O_CLOEXEC) != 0) throwErrno(errno);
        if (::pipe2(errPipe, O_CLOEXEC) != 0) {
            int err = errno;
            ::close(outPipe[0]);
            ::close(outPipe[1]);
            throwErrno(err);
        }
    }
    FileDescriptor outRead(outPipe[0]), outWrite(outPipe[1]), errRead(errPipe[0]), errWrite(errPipe[1]);

    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(options.executable.c_str()));
    for (const auto& argument : options.arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);

    pid_t pid = -1;
    {
        SpawnSetup setup;
        check(posix_spawn_file_actions_addopen(&setup.actions, 0, "/dev/null", O_RDONLY, 0));
        check(posix_spawn_file_actions_adddup2(&setup.actions, piped ? outWrite.get() : options.outputFile, 1));
        check(posix_spawn_file_actions_adddup2(&setup.actions, piped ? errWrite.get() : options.outputFile, 2));
        // Everything above the standard three is closed in the child, including descriptors
        // that other libraries in the host opened without close-on-exec.
        check(posix_spawn_file_actions_addclosefrom_np(&setup.actions, 3));
        check(posix_spawn_file_actions_addchdir_np(&setup.actions, options.workingFolder.c_str()));

        // Signals the host's libraries block or ignore (SIGPIPE, for instance) would otherwise
        // stay blocked or ignored in the tool; it must see the defaults.
        sigset_t none, all;
        sigemptyset(&none);
        sigfillset(&all);
        check(posix_spawnattr_setsigmask(&setup.attributes, &none));
        check(posix_spawnattr_setsigdefault(&setup.attributes, &all));
        check(posix_spawnattr_setflags(&setup.attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF));

        check(posix_spawn(&pid, options.executable.c_str(), &setup.actions, &setup.attributes, argv.data(), environ));
    }
    if (piped) {
        // The child holds its own copies; the host keeps only the read ends.
        outWrite.close();
        errWrite.close();
    }

    std::shared_ptr<ChildProcess> child(new ChildProcess(pid, openPidfd(pid)));
    int outFd = -1, errFd = -1;
    if (piped) {
        // Best effort: the default size also works. Standard error carries little (progress,
        // messages) and keeps the default, which counts less against the per-user pipe quota.
        ::fcntl(outRead.get(), F_SETPIPE_SZ, kPipeSize);
        ::fcntl(outRead.get(), F_SETFL, O_NONBLOCK);
        ::fcntl(errRead.get(), F_SETFL, O_NONBLOCK);
        outFd = outRead.release();
        errFd = errRead.release();
    }
    try {
        std::thread([child, outFd, errFd, handlers = std::move(handlers)]() mutable {
            pthread_setname_np(pthread_self(), "child-watch");
            child->watch(outFd, errFd, std::move(handlers));
        }).detach();
    } catch (...) {
        // No thread for the watcher: the child runs on, but must not be left unreaped.
        if (outFd >= 0) ::close(outFd);
        if (errFd >= 0) ::close(errFd);
        ::kill(pid, SIGKILL);
        while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
        throw;
    }
    return child;
}

bool ChildProcess::reapIfExited() {
    std::lock_guard guard(lock_);
    if (reaped_) return true;
    int status = 0;
    pid_t result;
    do {
        result = ::waitpid(pid_, &status, WNOHANG);
    } while (result < 0 && errno == EINTR);
    if (result == 0) return false;
    // ECHILD: someone else collected it (SIGCHLD ignored process-wide); its status is lost.
    status_ = result == pid_ ? status : -1;
    reaped_ = true;
    return true;
}

void ChildProcess::watch(int outFd, int errFd, ChildHandlers handlers) {
    std::unique_ptr<char[]> buffer(new char[kReadBlock]);
    FileDescriptor devNull(::open("/dev/null", O_WRONLY | O_CLOEXEC));
    Stream streams[2] = {{outFd, true, &handlers.onStdout}, {errFd, true, &handlers.onStderr}};
    bool exited = false;
    Clock::time_point deadline{};

    for (;;) {
        pollfd fds[3];
        int count = 0;
        int streamAt[2] = {-1, -1};
        for (int s = 0; s < 2; ++s) {
            if (streams[s].fd < 0) continue;
            streamAt[s] = count;
            fds[count++] = {streams[s].fd, POLLIN, 0};
        }
        if (exited && count == 0) break;
        int pidAt = -1;
        if (!exited && pidfd_ >= 0) {
            pidAt = count;
            fds[count++] = {pidfd_, POLLIN, 0};
        }
        int timeout = -1;
        if (exited) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            if (left <= 0) break;
            timeout = static_cast<int>(left) + 1;
        } else if (pidfd_ < 0) {
            timeout = kExitPollMs;
        }
        if (::poll(fds, static_cast<nfds_t>(count), timeout) < 0) {
            // EINTR, or a shortage of kernel memory: look again shortly.
            if (errno != EINTR) std::this_thread::sleep_for(std::chrono::milliseconds(kExitPollMs));
            continue;
        }

        for (int s = 0; s < 2; ++s) {
            if (streamAt[s] < 0 || fds[streamAt[s]].revents == 0) continue;
            if (!drain(streams[s], buffer.get(), devNull.get())) {
                ::close(streams[s].fd);
                streams[s].fd = -1;
            }
        }
        if (!exited && (pidAt < 0 || fds[pidAt].revents != 0) && reapIfExited()) {
            exited = true;
            deadline = Clock::now() + std::chrono::milliseconds(kGraceAfterExitMs);
        }
    }
    // Whatever a grandchild still holds open is let go of, after what is already in the pipe
    // has been delivered; the grandchild's next write gets SIGPIPE.
    for (auto& stream : streams) {
        if (stream.fd < 0) continue;
        deliverBuffered(stream, buffer.get());
        ::close(stream.fd);
    }
    int status;
    {
        std::lock_guard guard(lock_);
        status = status_;
    }
    if (handlers.onEnd) {
        try {
            handlers.onEnd(status);
        } catch (...) {
        }
    }
    std::lock_guard guard(lock_);
    ended_ = true;
}

bool ChildProcess::running() const {
    std::lock_guard guard(lock_);
    return !ended_;
}

std::optional<int> ChildProcess::waitStatus() const {
    std::lock_guard guard(lock_);
    if (!ended_) return std::nullopt;
    return status_;
}

bool ChildProcess::signal(int signal) {
    std::lock_guard guard(lock_);
    if (reaped_) return false;
    return ::kill(pid_, signal) == 0;
}

}  // namespace morvane
