// Verified import against the same work done by standard tools, interleaved in one run:
// cp + sync, the copies' pages dropped from the cache, then `xxhsum -H2` of the copies,
// against importFiles (source hashed while read, copy flushed, dropped from the cache, read
// back and hashed, ASC MHL generation written). One large video, then many 10 MiB files.
// Before each side the sources' pages are dropped too, so both read them from the disk.
//
//   morvane_verify_bench FOLDER [large MiB = 2048] [small files = 200] [runs = 3]
//
// As root the caches are dropped with /proc/sys/vm/drop_caches, else with
// posix_fadvise(DONTNEED) on each file. FOLDER decides the disk.

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "ProcStatus.h"
#include "ImportSources.h"
#include "jobs/AddJob.h"

namespace fs = std::filesystem;
using morvane::bench::Clock;
using morvane::bench::run;
using morvane::bench::seconds;

namespace {



bool dropAllCaches() {
    std::ofstream drop("/proc/sys/vm/drop_caches");
    drop << "3";
    drop.flush();
    return static_cast<bool>(drop);
}

// Drops the clean cached pages of files (all of them when the system lets us).
void dropCaches(const std::vector<std::string>& files) {
    ::sync();
    if (dropAllCaches()) return;
    for (const auto& file : files) {
        int fd = ::open(file.c_str(), O_RDONLY);
        if (fd < 0) continue;
        ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
        ::close(fd);
    }
}


struct Result {
    double importSeconds;
    double toolsSeconds;
    long growthKiB;
};

Result round(const std::vector<std::string>& sources, const fs::path& work, std::int64_t totalBytes) {
    fs::remove_all(work / "cp");
    fs::remove_all(work / "inbox");
    fs::create_directories(work / "cp");

    // Standard tools: cp, sync of each copy and the folder, caches dropped, xxhsum of the copies.
    std::vector<std::string> copies;
    for (const auto& s : sources) copies.push_back((work / "cp" / fs::path(s).filename()).string());
    std::vector<std::string> cp{"cp"};
    cp.insert(cp.end(), sources.begin(), sources.end());
    cp.push_back((work / "cp").string());
    std::vector<std::string> sync{"sync"};
    sync.insert(sync.end(), copies.begin(), copies.end());
    sync.push_back((work / "cp").string());
    std::vector<std::string> xxhsum{"xxhsum", "-H2"};
    xxhsum.insert(xxhsum.end(), copies.begin(), copies.end());
    dropCaches(sources);
    auto start = Clock::now();
    run(cp);
    run(sync);
    dropCaches(copies);
    run(xxhsum);
    const double toolsSeconds = seconds(Clock::now() - start);
    fs::remove_all(work / "cp");

    dropCaches(sources);
    morvane::bench::resetPeak();
    const long before = morvane::bench::statusKiB("VmRSS");
    morvane::AddJob job;
    start = Clock::now();
    morvane::importFiles(sources, (work / "inbox").string(), job);
    const double importSeconds = seconds(Clock::now() - start);
    const long growth = morvane::bench::statusKiB("VmHWM") - before;
    morvane::Value snapshot = job.snapshot();
    if (snapshot.contains("error") || snapshot["checked"] != totalBytes) {
        std::fprintf(stderr, "import failed: %s\n", snapshot.dump().c_str());
        std::exit(1);
    }
    fs::remove_all(work / "inbox");
    return {importSeconds, toolsSeconds, growth};
}

void report(const char* name, const std::vector<std::string>& sources, const fs::path& work, std::int64_t bytes,
            int runs) {
    std::vector<double> imports, tools;
    long growth = 0;
    for (int i = 0; i < runs; ++i) {
        Result r = round(sources, work, bytes);
        imports.push_back(r.importSeconds);
        tools.push_back(r.toolsSeconds);
        growth = std::max(growth, r.growthKiB);
        std::printf("  run %d: import %.3f s, tools %.3f s\n", i + 1, r.importSeconds, r.toolsSeconds);
        std::fflush(stdout);
    }
    std::sort(imports.begin(), imports.end());
    std::sort(tools.begin(), tools.end());
    const double mib = static_cast<double>(bytes) / (1 << 20);
    const double importMedian = imports[imports.size() / 2];
    const double toolsMedian = tools[tools.size() / 2];
    std::printf("%-20s verified import %7.3f s (%6.1f MiB/s)  cp+sync+drop+xxhsum %7.3f s (%6.1f MiB/s)  "
                "import/tools %.2fx  peak memory growth %ld KiB\n",
                name, importMedian, mib / importMedian, toolsMedian, mib / toolsMedian, importMedian / toolsMedian,
                growth);
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    std::printf("caches dropped with %s\n", dropAllCaches() ? "/proc/sys/vm/drop_caches" : "posix_fadvise per file");
    return morvane::bench::runImportCases(argc, argv, "morvane-verify-bench", report);
}
