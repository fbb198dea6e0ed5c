#pragma once
// What the import benchmarks share: their source files (one large video, then many 10 MiB
// files, made in a folder on the disk under test), their command line and the standard tools
// they run as the anchor.
//
//   PROGRAM FOLDER [large MiB = 2048] [small files = 200] [runs = 3]

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace morvane::bench {

using Clock = std::chrono::steady_clock;

inline double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// A file of bytes pseudo-random bytes (different for each path), flushed to disk.
inline void makeFile(const std::filesystem::path& path, std::int64_t bytes) {
    std::vector<char> block(1 << 20);
    std::uint32_t state = static_cast<std::uint32_t>(std::hash<std::string>{}(path.string()));
    std::FILE* out = std::fopen(path.c_str(), "wb");
    if (out == nullptr) std::exit(1);
    for (std::int64_t left = bytes; left > 0; left -= static_cast<std::int64_t>(block.size())) {
        for (char& c : block) c = static_cast<char>((state = state * 1664525u + 1013904223u) >> 24);
        std::fwrite(block.data(), 1, static_cast<std::size_t>(std::min<std::int64_t>(left, block.size())), out);
    }
    std::fflush(out);
    ::fsync(fileno(out));
    std::fclose(out);
}

// Runs argv (no shell), its output to /dev/null, and waits for it; exits when it fails.
inline void run(const std::vector<std::string>& argv) {
    pid_t pid = ::fork();
    if (pid == 0) {
        int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, 1);
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        ::execvp(args[0], args.data());
        ::_exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "%s failed\n", argv[0].c_str());
        std::exit(1);
    }
}

// One measured case: its name, the source files, the work folder, their total size, the runs.
using ImportCase = std::function<void(const char* name, const std::vector<std::string>& sources,
                                      const std::filesystem::path& work, std::int64_t bytes, int runs)>;

// Reads the command line, makes the sources in FOLDER/folderName and measures both cases;
// everything made is removed again. The exit status of the program.
inline int runImportCases(int argc, char** argv, const char* folderName, const ImportCase& measure) {
    namespace fs = std::filesystem;
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s FOLDER [large MiB] [small files] [runs]\n", argv[0]);
        return 2;
    }
    const fs::path work = fs::path(argv[1]) / folderName;
    const std::int64_t largeMiB = argc > 2 ? std::atoll(argv[2]) : 2048;
    const int smallFiles = argc > 3 ? std::atoi(argv[3]) : 200;
    const int runs = argc > 4 ? std::atoi(argv[4]) : 3;
    fs::remove_all(work);
    fs::create_directories(work / "src");

    const std::int64_t large = largeMiB << 20;
    makeFile(work / "src/match.mov", large);
    measure("one large video", {(work / "src/match.mov").string()}, work, large, runs);
    fs::remove(work / "src/match.mov");

    std::vector<std::string> small;
    for (int i = 0; i < smallFiles; ++i) {
        fs::path path = work / "src" / ("clip" + std::to_string(i) + ".mp4");
        makeFile(path, 10 << 20);
        small.push_back(path.string());
    }
    measure("many 10 MiB files", small, work, static_cast<std::int64_t>(smallFiles) * (10 << 20), runs);
    fs::remove_all(work);
    return 0;
}

}  // namespace morvane::bench
