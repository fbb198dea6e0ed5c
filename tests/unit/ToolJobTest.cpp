// ToolJob: the output bounds, UTF-8 texts and exit codes, and real child processes started
// through it (pipes, cancel, grandchildren, reaping, inherited descriptors).

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "jobs/ToolJob.h"
#include "platform/ChildProcess.h"
#include "platform/FileDescriptor.h"
#include "platform/Utf8.h"
#include "support/TempDir.h"
#include "support/Wait.h"

namespace morvane {
namespace {

namespace fs = std::filesystem;
using test::TempDir;
using test::waitUntil;

// ---- bounds, without a process

struct Chunks {
    std::size_t size;
    std::size_t count;
};

// Bytes that differ from chunk to chunk and inside a chunk, so a wrong cut shows.
std::string streamOf(const std::vector<Chunks>& plan, std::vector<std::string>* pieces) {
    std::string all;
    for (const auto& [size, count] : plan) {
        for (std::size_t c = 0; c < count; ++c) {
            std::string piece(size, '\0');
            for (std::size_t i = 0; i < size; ++i) piece[i] = static_cast<char>('a' + (all.size() + i) % 26);
            all += piece;
            pieces->push_back(std::move(piece));
        }
    }
    return all;
}

TEST(ToolJobBounds, OutputKeepsTheBeginningUpToTheBoundPlusOneChunk) {
    struct Case {
        const char* name;
        std::vector<Chunks> plan;
        std::size_t kept;
    };
    const Case cases[] = {
        {"nothing", {}, 0},
        {"5,000,000 bytes in 65,536-byte chunks: 62 chunks", {{65536, 76}, {19264, 1}}, 4063232},
        {"exactly the bound, then more", {{4000000, 1}, {1, 3}}, 4000000},
        {"one byte short, then a chunk", {{3999999, 1}, {10, 1}, {10, 1}}, 4000009},
        {"one huge chunk is kept whole", {{4500000, 1}}, 4500000},
        {"small chunks", {{1000, 5}}, 5000},
    };
    for (const auto& c : cases) {
        ToolJob job;
        std::vector<std::string> pieces;
        std::string all = streamOf(c.plan, &pieces);
        for (const auto& piece : pieces) job.appendOut(piece);
        ToolJob::Snapshot snapshot = job.snapshot();
        EXPECT_EQ(snapshot.out.size(), c.kept) << c.name;
        EXPECT_TRUE(snapshot.out == all.substr(0, c.kept)) << c.name << ": not the beginning of the stream";
        EXPECT_EQ(snapshot.err, "") << c.name;
    }
}

TEST(ToolJobBounds, ErrorKeepsARecentTail) {
    struct Case {
        const char* name;
        std::vector<Chunks> plan;
        std::size_t kept;
    };
    const Case cases[] = {
        {"nothing", {}, 0},
        {"exactly 8,000 bytes in one chunk stay whole", {{8000, 1}}, 8000},
        {"8,001 bytes in one chunk leave the last 4,000", {{8001, 1}}, 4000},
        {"80 chunks of 100 bytes: 8,000, not cut", {{100, 80}}, 8000},
        {"81 chunks of 100 bytes: cut to 4,000", {{100, 81}}, 4000},
        {"100 chunks of 100 bytes: 5,900", {{100, 100}}, 5900},
        {"one big chunk", {{1000000, 1}}, 4000},
    };
    for (const auto& c : cases) {
        ToolJob job;
        std::vector<std::string> pieces;
        std::string all = streamOf(c.plan, &pieces);
        for (const auto& piece : pieces) job.appendErr(piece);
        ToolJob::Snapshot snapshot = job.snapshot();
        EXPECT_EQ(snapshot.err.size(), c.kept) << c.name;
        EXPECT_TRUE(snapshot.err == all.substr(all.size() - c.kept)) << c.name << ": not the end of the stream";
        EXPECT_EQ(snapshot.out, "") << c.name;
    }
}

TEST(ToolJobBounds, AppendOutSaysWhenMoreIsUnwanted) {
    ToolJob job;
    EXPECT_TRUE(job.appendOut(std::string(3999999, 'x')));
    EXPECT_FALSE(job.appendOut("yz"));
    EXPECT_FALSE(job.appendOut("dropped"));
    EXPECT_EQ(job.snapshot().out.size(), 4000001u);
}

TEST(ToolJobText, InvalidUtf8BecomesReplacementCharacters) {
    const std::string r = "\xEF\xBF\xBD";
    struct Case {
        std::string bytes;
        std::string text;
    };
    const Case cases[] = {
        {"", ""},
        {"plain", "plain"},
        {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x8E\xA5", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x8E\xA5"},
        {std::string("nul\0kept", 8), std::string("nul\0kept", 8)},
        {"a\xFF" "b", "a" + r + "b"},
        {"\x80\x80x", r + r + "x"},                    // stray continuation bytes, one each
        {"cut \xE2\x82", "cut " + r},                  // a sequence cut at the end is one
        {"\xE2\x82x", r + "x"},                        // ... also in the middle
        {"\xC0\xAF", r + r},                           // overlong form
        {"\xED\xA0\x80", r + r + r},                   // surrogate
        {"\xF4\x90\x80\x80", r + r + r + r},           // above U+10FFFF
        {"\xF0\x9F\x8E", r},                           // cut 4-byte sequence
    };
    for (const auto& c : cases) {
        EXPECT_EQ(decodeUtf8Lossy(c.bytes), c.text) << testing::PrintToString(c.bytes);
        EXPECT_EQ(isValidUtf8(c.bytes), c.bytes == c.text) << testing::PrintToString(c.bytes);

        ToolJob job;
        job.appendOut(c.bytes);
        job.appendErr(c.bytes);
        EXPECT_EQ(job.snapshot().out, c.text);
        EXPECT_EQ(job.snapshot().err, c.text);
    }
}

TEST(ToolJobText, ACutThroughACharacterShowsAsReplacement) {
    // The euro sign takes 3 bytes; 8,001 bytes of them cut to the last 4,000 start inside
    // one (8,001 - 4,000 = 4,001 = 3 * 1,333 + 2), leaving its last byte.
    std::string euros;
    while (euros.size() < 8001) euros += "\xE2\x82\xAC";
    euros.resize(8001);  // the last character is cut too: 8,001 = 3 * 2,667
    ToolJob job;
    job.appendErr(euros);
    std::string text = job.snapshot().err;
    std::string expected = "\xEF\xBF\xBD";
    for (int i = 0; i < 1333; ++i) expected += "\xE2\x82\xAC";
    EXPECT_EQ(text, expected);
}

TEST(ToolJobExit, StatusOrSignalNumber) {
    struct Case {
        int status;
        int code;
    };
    auto exited = [](int code) { return code << 8; };
    const Case cases[] = {
        {exited(0), 0}, {exited(3), 3}, {exited(255), 255}, {SIGTERM, 15}, {SIGKILL, 9}, {SIGSEGV | 0x80, 11}, {-1, -1},
    };
    for (const auto& c : cases) EXPECT_EQ(exitCodeOf(c.status), c.code) << c.status;
    EXPECT_EQ(ToolJob().exitCode(), std::nullopt) << "not launched";
    EXPECT_FALSE(ToolJob().running());
}

// ---- real processes

class ToolProcess : public ::testing::Test {
protected:
    std::shared_ptr<ToolJob> start(const std::string& executable, std::vector<std::string> arguments,
                                   std::string folder = {}) {
        auto job = std::make_shared<ToolJob>();
        job->launch(ChildOptions{executable, std::move(arguments), folder.empty() ? tmp.str() : folder, -1});
        return job;
    }
    std::shared_ptr<ToolJob> shell(const std::string& script) { return start("/bin/sh", {"-c", script}); }

    static void waitForEnd(const ToolJob& job) {
        ASSERT_TRUE(waitUntil([&] { return !job.running(); })) << "the job did not end";
    }

    // Gone from the process table: reaped, not a zombie. Only looks: a waitpid() here would
    // itself reap a zombie the watcher left behind and hide the fault.
    static bool reaped(pid_t pid) { return !fs::exists("/proc/" + std::to_string(pid)); }

    TempDir tmp;
};

TEST_F(ToolProcess, ExitCodesOfRealProcesses) {
    struct Case {
        const char* script;
        int code;
    };
    const Case cases[] = {
        {"exit 0", 0}, {"exit 3", 3}, {"kill -KILL $$", 9}, {"kill -TERM $$", 15}, {"exec /bin/false", 1},
    };
    for (const auto& c : cases) {
        auto job = shell(c.script);
        waitForEnd(*job);
        EXPECT_EQ(job->exitCode(), c.code) << c.script;
        EXPECT_TRUE(reaped(job->process()->pid())) << c.script;
    }
}

TEST_F(ToolProcess, ArgumentsEnvironmentFolderAndInputAreExact) {
    // No shell between: each argument arrives as one string, untouched.
    auto args = start("/usr/bin/printf", {"%s|", "a b", "", "$HOME", "*", ";ls", "'q'", "\xC3\xA9"});
    auto folder = start("/bin/pwd", {});
    auto input = start("/bin/cat", {});
    auto env = start("/usr/bin/env", {});
    for (const auto* job : {&args, &folder, &input, &env}) waitForEnd(**job);

    EXPECT_EQ(args->snapshot().out, "a b||$HOME|*|;ls|'q'|\xC3\xA9|");
    EXPECT_EQ(folder->snapshot().out, fs::canonical(tmp.path()).string() + "\n");
    EXPECT_EQ(input->snapshot().out, "") << "standard input reads nothing";
    EXPECT_EQ(input->exitCode(), 0);
    std::string path = std::string("PATH=") + ::getenv("PATH");
    std::istringstream lines(env->snapshot().out);
    std::set<std::string> variables;
    for (std::string line; std::getline(lines, line);) variables.insert(line);
    EXPECT_TRUE(variables.contains(path)) << "the host's environment reaches the tool";
}

TEST_F(ToolProcess, OutputArrivesCompleteAndInOrder) {
    // About 1.3 MB through a 64 KiB reader: many chunks that must line up.
    auto job = start("/usr/bin/seq", {"1", "200000"});
    auto err = shell("i=0; while [ $i -lt 2000 ]; do echo \"line $i\" >&2; i=$((i+1)); done; echo done");
    waitForEnd(*job);
    waitForEnd(*err);
    std::string expected;
    for (int i = 1; i <= 200000; ++i) expected += std::to_string(i) + "\n";
    EXPECT_TRUE(job->snapshot().out == expected) << "seq's output differs";
    EXPECT_EQ(job->exitCode(), 0);

    // Standard error: the end of the stream, within the bounds.
    ToolJob::Snapshot s = err->snapshot();
    EXPECT_EQ(s.out, "done\n");
    EXPECT_LE(s.err.size(), ToolJob::kErrorLimit);
    EXPECT_GE(s.err.size(), ToolJob::kErrorKeep);
    EXPECT_TRUE(s.err.ends_with("line 1998\nline 1999\n")) << s.err.substr(s.err.size() - 40);
}

TEST_F(ToolProcess, OutputBeyondTheBoundIsDrainedNotKept) {
    // 64 MB: the tool must be able to write it all and exit; only the beginning is kept.
    auto job = start("/usr/bin/head", {"-c", "64000000", "/dev/zero"});
    waitForEnd(*job);
    EXPECT_EQ(job->exitCode(), 0);
    std::string out = job->snapshot().out;
    EXPECT_GE(out.size(), ToolJob::kOutputBound);
    EXPECT_LE(out.size(), ToolJob::kOutputBound + 64 * 1024);
    EXPECT_EQ(out.find_first_not_of('\0'), std::string::npos);
}

TEST_F(ToolProcess, CancelSendsTerminateAndTheEndIsReported) {
    // A process that takes the default action dies by SIGTERM (15); one that handles it
    // ends with its own status.
    auto plain = start("/bin/sleep", {"60"});
    auto handling = shell("trap 'kill $!; exit 3' TERM; sleep 60 & echo ready; wait");
    ASSERT_TRUE(waitUntil([&] { return handling->snapshot().out == "ready\n"; }));
    EXPECT_TRUE(plain->running());
    EXPECT_EQ(plain->exitCode(), std::nullopt) << "no exit code while running";

    plain->cancel();
    handling->cancel();
    waitForEnd(*plain);
    waitForEnd(*handling);
    EXPECT_EQ(plain->exitCode(), SIGTERM);
    EXPECT_EQ(handling->exitCode(), 3);
    EXPECT_TRUE(reaped(plain->process()->pid()));
    // Cancelling an ended job does nothing (its pid may belong to someone else by now).
    EXPECT_FALSE(plain->process()->signal(SIGTERM));
    plain->cancel();
}

TEST_F(ToolProcess, AGrandchildHoldingThePipesDoesNotKeepTheJobRunning) {
    // The shell exits at once; its background sleep keeps both pipes open for a minute.
    auto job = shell("sleep 60 & echo $!; echo started >&2");
    waitForEnd(*job);
    ToolJob::Snapshot s = job->snapshot();
    pid_t grandchild = std::stoi(s.out);
    EXPECT_EQ(::kill(grandchild, 0), 0) << "the grandchild still runs";
    ::kill(grandchild, SIGKILL);
    EXPECT_EQ(s.err, "started\n");
    EXPECT_EQ(job->exitCode(), 0);
}

TEST_F(ToolProcess, OutputWrittenBeforeTheExitArrivesEvenWhenTheReaderIsSlow) {
    // The child has written everything and exited while most of it still sits in the pipe;
    // a reader slower than the grace period after the exit must still get all of it.
    std::atomic<std::size_t> delivered{0};
    std::atomic<bool> ended{false};
    ChildHandlers handlers;
    handlers.onStdout = [&](std::string_view block) {
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        delivered += block.size();
        return true;
    };
    handlers.onEnd = [&](int) { ended = true; };
    auto child = ChildProcess::start(ChildOptions{"/usr/bin/head", {"-c", "1000000", "/dev/zero"}, tmp.str(), -1},
                                     std::move(handlers));
    ASSERT_TRUE(waitUntil([&] { return ended.load(); })) << "the end was not reported";
    EXPECT_EQ(delivered.load(), 1000000u);
}

TEST_F(ToolProcess, NoZombieIsLeftWhenNobodyHoldsTheJob) {
    pid_t pid;
    {
        auto job = start("/bin/sh", {"-c", "sleep 0.2"});
        pid = job->process()->pid();
    }  // dropped while running, as the bridge drops a polled or forgotten job
    EXPECT_TRUE(waitUntil([&] { return reaped(pid); })) << "process " << pid << " was not reaped";
}

// The descriptor numbers a child has open, with what each points to.
std::map<int, std::string> descriptorsOf(const std::string& listing) {
    std::map<int, std::string> fds;
    std::istringstream lines(listing);
    for (std::string line; std::getline(lines, line);) {
        auto arrow = line.find(" -> ");
        if (arrow == std::string::npos) continue;
        auto space = line.rfind(' ', arrow - 1);
        std::string target = line.substr(arrow + 4);
        // ls's own handle on the folder it lists.
        if (target.rfind("/proc/", 0) == 0 && target.ends_with("/fd")) continue;
        fds[std::stoi(line.substr(space + 1, arrow - space - 1))] = target;
    }
    return fds;
}

TEST_F(ToolProcess, ChildrenInheritOnlyTheirStandardDescriptors) {
    // Descriptors the host holds: another job's pipes, a socket, and two opened without
    // close-on-exec, as a library might.
    auto other = start("/bin/sleep", {"60"});
    FileDescriptor socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    FileDescriptor leaky(::open("/dev/null", O_RDONLY));
    int pipeFds[2];
    ASSERT_EQ(::pipe(pipeFds), 0);
    FileDescriptor pipeRead(pipeFds[0]), pipeWrite(pipeFds[1]);
    ASSERT_TRUE(socket.valid() && leaky.valid());

    auto job = start("/bin/ls", {"-l", "/proc/self/fd"});
    waitForEnd(*job);
    other->cancel();
    std::map<int, std::string> fds = descriptorsOf(job->snapshot().out);
    ASSERT_EQ(fds.size(), 3u) << job->snapshot().out;
    EXPECT_EQ(fds[0], "/dev/null");
    EXPECT_TRUE(fds[1].starts_with("pipe:[")) << fds[1];
    EXPECT_TRUE(fds[2].starts_with("pipe:[")) << fds[2];
    EXPECT_NE(fds[1], fds[2]) << "standard output and error have pipes of their own";
    waitForEnd(*other);
}

TEST_F(ToolProcess, ChildrenStartWithDefaultSignalHandling) {
    // What the host ignores or blocks is not passed on.
    struct sigaction ignore {}, previous {};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGPIPE, &ignore, &previous);
    sigset_t block, previousMask;
    sigemptyset(&block);
    sigaddset(&block, SIGUSR1);
    ::pthread_sigmask(SIG_BLOCK, &block, &previousMask);
    auto job = start("/bin/grep", {"^Sig\\(Ign\\|Blk\\)", "/proc/self/status"});
    ::pthread_sigmask(SIG_SETMASK, &previousMask, nullptr);
    ::sigaction(SIGPIPE, &previous, nullptr);

    waitForEnd(*job);
    std::istringstream lines(job->snapshot().out);
    std::map<std::string, unsigned long long> masks;
    for (std::string name, hex; lines >> name >> hex;) masks[name] = std::stoull(hex, nullptr, 16);
    ASSERT_EQ(masks.size(), 2u) << job->snapshot().out;
    // The standard signals 1 to 31 (glibc keeps a few real-time ones for itself).
    EXPECT_EQ(masks["SigIgn:"] & 0x7FFFFFFFull, 0u) << "ignored: " << std::hex << masks["SigIgn:"];
    EXPECT_EQ(masks["SigBlk:"] & 0x7FFFFFFFull, 0u) << "blocked: " << std::hex << masks["SigBlk:"];
}

TEST_F(ToolProcess, LaunchFailuresAreReported) {
    fs::path garbage = tmp / "garbage";
    test::writeFile(garbage, "\x01\x02 not a program");
    fs::permissions(garbage, fs::perms::owner_all);
    struct Case {
        std::string executable;
        std::string folder;
        int err;
    };
    const Case cases[] = {
        {(tmp / "missing").string(), tmp.str(), ENOENT},
        {garbage.string(), tmp.str(), ENOEXEC},
        {"/bin/true", (tmp / "no-such-folder").string(), ENOENT},
    };
    for (const auto& c : cases) {
        auto job = std::make_shared<ToolJob>();
        try {
            job->launch(ChildOptions{c.executable, {}, c.folder, -1});
            ADD_FAILURE() << c.executable << " started";
        } catch (const std::system_error& e) {
            EXPECT_EQ(e.code().value(), c.err) << c.executable << ": " << e.what();
        }
        EXPECT_FALSE(job->running());
    }
}

}  // namespace
}  // namespace morvane
