// A tool that writes 2 GiB to standard output, run as a ToolJob (output piped into the
// host and bounded) and, for reference, with its output going straight to /dev/null.
// Prints the wall times, their ratio and the host's peak RSS growth while the job runs.
//
// Usage: morvane_tool_job_bench WRITER [repetitions=5] [bytes=2147483648]
//   WRITER is the built tool_writer; /usr/bin/ffmpeg is measured as a further tool when
//   installed (raw video of a test pattern, about the same number of bytes). Each tool is
//   measured in a fresh process of its own, so memory left by one cannot hide another's.

#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/ProcStatus.h"
#include "jobs/ToolJob.h"
#include "platform/ChildProcess.h"
#include "platform/FileDescriptor.h"

namespace {

using namespace morvane;
using bench::resetPeak;
using bench::statusKiB;
using Clock = std::chrono::steady_clock;

struct Tool {
    std::string name;
    std::string executable;
    std::vector<std::string> arguments;
};


// Checks every 2 ms: late by at most that against runs of a second or more, and without
// competing with the tool and the reader for the CPUs.
void waitUntilEnded(const std::function<bool()>& running) {
    while (running()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
}

double toDevNull(const Tool& tool, const std::string& folder) {
    FileDescriptor devNull(::open("/dev/null", O_WRONLY | O_CLOEXEC));
    auto start = Clock::now();
    auto child = ChildProcess::start(ChildOptions{tool.executable, tool.arguments, folder, devNull.get()}, {});
    waitUntilEnded([&] { return child->running(); });
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (child->waitStatus() != 0) std::fprintf(stderr, "%s to /dev/null failed\n", tool.name.c_str());
    return seconds;
}

struct JobRun {
    double seconds;
    long peakGrowthKiB;
    std::size_t kept;
};

// The same tool through a shell pipeline into cat: what any pipe reader costs the tool.
double toPipe(const Tool& tool, const std::string& folder) {
    auto quote = [](const std::string& text) {
        std::string quoted = "'";
        for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
        return quoted + "'";
    };
    std::string command = quote(tool.executable);
    for (const auto& argument : tool.arguments) command += " " + quote(argument);
    command += " | cat";
    FileDescriptor devNull(::open("/dev/null", O_WRONLY | O_CLOEXEC));
    auto start = Clock::now();
    auto child = ChildProcess::start(ChildOptions{"/bin/sh", {"-c", command}, folder, devNull.get()}, {});
    waitUntilEnded([&] { return child->running(); });
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// The job is polled ten times a second, as the page does, and once more at the end.
JobRun throughJob(const Tool& tool, const std::string& folder) {
    // Memory freed by earlier runs goes back to the system first, so it cannot hide growth.
    ::malloc_trim(0);
    long before = statusKiB("VmRSS");
    resetPeak();
    auto start = Clock::now();
    auto job = std::make_shared<ToolJob>();
    job->launch(ChildOptions{tool.executable, tool.arguments, folder, -1});
    auto nextPoll = Clock::now();
    std::size_t kept = 0;
    for (;;) {
        bool running = job->running();
        if (!running || Clock::now() >= nextPoll) {
            kept = job->snapshot().out.size();
            nextPoll += std::chrono::milliseconds(100);
        }
        if (!running) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    long peak = statusKiB("VmHWM");
    if (job->exitCode() != 0) std::fprintf(stderr, "%s through a job failed\n", tool.name.c_str());
    return {seconds, peak - before, kept};
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s WRITER [repetitions=5] [bytes=2147483648]\n", argv[0]);
        return 2;
    }
    const int repetitions = argc > 2 ? std::atoi(argv[2]) : 5;
    const unsigned long long bytes = argc > 3 ? std::strtoull(argv[3], nullptr, 10) : (1ull << 31);
    const std::string folder = "/tmp";

    // Absolute: the child resolves the path after changing to its working folder.
    std::unique_ptr<char, decltype(&std::free)> writer(::realpath(argv[1], nullptr), &std::free);
    if (!writer) {
        std::perror(argv[1]);
        return 2;
    }
    std::vector<Tool> tools = {{"tool_writer (1 MiB writes)", writer.get(), {std::to_string(bytes)}},
                               {"tool_writer (64 KiB writes)", writer.get(), {std::to_string(bytes), "65536"}}};
    if (::access("/usr/bin/ffmpeg", X_OK) == 0) {
        // 1280x720 RGB frames of 2,764,800 bytes: as many as make the byte count.
        unsigned long long frames = bytes / 2764800;
        tools.push_back({"ffmpeg (raw 720p test pattern)", "/usr/bin/ffmpeg",
                         {"-nostdin", "-loglevel", "error", "-f", "lavfi", "-i", "testsrc2=size=1280x720:rate=25",
                          "-frames:v", std::to_string(frames), "-f", "rawvideo", "-pix_fmt", "rgb24", "pipe:1"}});
    }

    if (argc <= 4) {
        std::printf("%llu bytes per run, %d repetitions, medians (min)\n\n", bytes, repetitions);
        std::printf("| tool | to /dev/null s | piped into cat s | through a job s | job / null | job / cat "
                    "| peak RSS growth MiB | stdout text bytes |\n");
        std::printf("|---|---|---|---|---|---|---|---|\n");
        std::fflush(stdout);
        for (std::size_t i = 0; i < tools.size(); ++i) {
            auto one = ChildProcess::start(ChildOptions{"/proc/self/exe",
                                                     {writer.get(), std::to_string(repetitions),
                                                      std::to_string(bytes), std::to_string(i)},
                                                     folder, 1},
                                           {});
            waitUntilEnded([&] { return one->running(); });
        }
        return 0;
    }
    const std::size_t only = std::strtoul(argv[4], nullptr, 10);
    auto minOf = [](const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); };
    for (std::size_t index = 0; index < tools.size(); ++index) {
        if (index != only) continue;
        const Tool& tool = tools[index];
        toDevNull(tool, folder);  // warm-up: page cache, CPU frequency
        std::vector<double> plain, cat, piped;
        long growth = 0;
        std::size_t kept = 0;
        // Interleaved, so a change in the machine's load touches all three alike.
        for (int r = 0; r < repetitions; ++r) {
            plain.push_back(toDevNull(tool, folder));
            cat.push_back(toPipe(tool, folder));
            JobRun run = throughJob(tool, folder);
            piped.push_back(run.seconds);
            growth = std::max(growth, run.peakGrowthKiB);
            kept = run.kept;
        }
        std::printf("| %s | %.3f (%.3f) | %.3f (%.3f) | %.3f (%.3f) | %.2fx | %.2fx | %.1f | %zu |\n",
                    tool.name.c_str(), median(plain), minOf(plain), median(cat), minOf(cat), median(piped),
                    minOf(piped), median(piped) / median(plain), median(piped) / median(cat), growth / 1024.0, kept);
        std::fflush(stdout);
    }
    return 0;
}
