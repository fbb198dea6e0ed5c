// Video import against cp + sync on the same disk: one large video, then many 10 MiB files.
// Prints throughput of both (the flush to disk included on both sides), the peak memory
// growth of the import, and how often its progress advances.
//
//   morvane_import_bench FOLDER [large MiB = 2048] [small files = 200] [runs = 3]
//
// FOLDER is where the sources and copies are made (and removed again); it decides the disk.

#include <sys/resource.h>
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

#include "ImportSources.h"
#include "jobs/AddJob.h"

namespace fs = std::filesystem;
using morvane::bench::Clock;
using morvane::bench::run;
using morvane::bench::seconds;

namespace {

// Peak resident memory of this process so far, in KiB.
long peakKiB() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmHWM:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
    return 0;
}




struct Progress {
    std::int64_t reports = 0;
    std::int64_t largestStep = 0;
    double longestGap = 0;
};

struct Result {
    double importSeconds;
    double cpSeconds;
    Progress progress;
    long memoryGrowthKiB;
};

// One round: cp + sync of the files into one folder, then the import into another, each
// from a cold start of its own destination.
Result round(const std::vector<std::string>& sources, const fs::path& work, std::int64_t totalBytes) {
    fs::remove_all(work / "cp");
    fs::remove_all(work / "inbox");
    fs::create_directories(work / "cp");

    // cp, then sync of each copy (an fsync per file, as the import does).
    std::vector<std::string> cp{"cp"};
    cp.insert(cp.end(), sources.begin(), sources.end());
    cp.push_back((work / "cp").string());
    std::vector<std::string> sync{"sync"};
    for (const auto& s : sources) sync.push_back((work / "cp" / fs::path(s).filename()).string());
    sync.push_back((work / "cp").string());
    auto start = Clock::now();
    run(cp);
    run(sync);
    double cpSeconds = seconds(Clock::now() - start);
    fs::remove_all(work / "cp");

    long before = peakKiB();
    morvane::AddJob job;
    Progress progress;
    auto last = Clock::now();
    std::int64_t lastCopied = 0;
    start = Clock::now();
    // The same copy as the bridge's job, with a watcher on each report.
    std::int64_t copied = 0;
    fs::create_directories(work / "inbox/video");
    for (const auto& source : sources) {
        morvane::importFile(source, (work / "inbox/video").string(), [&](std::int64_t bytes) {
            copied += bytes;
            job.add(bytes);
            auto now = Clock::now();
            progress.reports++;
            progress.largestStep = std::max(progress.largestStep, copied - lastCopied);
            progress.longestGap = std::max(progress.longestGap, seconds(now - last));
            lastCopied = copied;
            last = now;
        });
    }
    double importSeconds = seconds(Clock::now() - start);
    if (copied != totalBytes) std::fprintf(stderr, "copied %lld of %lld\n", (long long)copied, (long long)totalBytes);
    long growth = peakKiB() - before;
    fs::remove_all(work / "inbox");
    return {importSeconds, cpSeconds, progress, growth};
}

void report(const char* name, const std::vector<std::string>& sources, const fs::path& work, std::int64_t bytes,
            int runs) {
    std::vector<double> imports, cps;
    Result last{};
    long growth = 0;
    for (int i = 0; i < runs; ++i) {
        last = round(sources, work, bytes);
        imports.push_back(last.importSeconds);
        cps.push_back(last.cpSeconds);
        growth = std::max(growth, last.memoryGrowthKiB);
    }
    std::sort(imports.begin(), imports.end());
    std::sort(cps.begin(), cps.end());
    double mib = static_cast<double>(bytes) / (1 << 20);
    double importMedian = imports[imports.size() / 2];
    double cpMedian = cps[cps.size() / 2];
    std::printf("%-22s import %7.3f s (%7.1f MiB/s)   cp+sync %7.3f s (%7.1f MiB/s)   ratio %.2fx\n", name, importMedian,
                mib / importMedian, cpMedian, mib / cpMedian, cpMedian / importMedian);
    std::printf("%-22s peak memory growth %ld KiB; progress: %lld reports, largest step %.1f MiB, longest gap %.3f s\n",
                "", growth, (long long)last.progress.reports, static_cast<double>(last.progress.largestStep) / (1 << 20),
                last.progress.longestGap);
}

}  // namespace

int main(int argc, char** argv) {
    return morvane::bench::runImportCases(argc, argv, "morvane-import-bench", report);
}
