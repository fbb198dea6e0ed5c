// Cost of installing the page into the library, which every "coach" start does before the
// window opens: into an empty library (first start) and over an identical copy (every
// later start, which compares and writes nothing). The page is the sample page that
// cmake --install ships.
//
// Usage: morvane_library_bench [Google Benchmark flags]

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "library/LibraryPlace.h"

namespace {

namespace fs = std::filesystem;

const fs::path kPage = fs::path(MORVANE_SAMPLE_PAGE_DIR);

fs::path freshFolder() {
    std::string pattern = (fs::temp_directory_path() / "morvane-bench-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    return pattern;
}

void InstallIntoEmptyLibrary(benchmark::State& state) {
    fs::path folder = freshFolder();
    int n = 0;
    for (auto _ : state) {
        fs::path library = folder / std::to_string(n++) / "Morvane";
        morvane::LibraryPlace::installPage(kPage.string(), library.string());
    }
    fs::remove_all(folder);
}
BENCHMARK(InstallIntoEmptyLibrary)->Unit(benchmark::kMicrosecond);

void InstallOverTheSamePage(benchmark::State& state) {
    fs::path folder = freshFolder();
    fs::path library = folder / "Morvane";
    morvane::LibraryPlace::installPage(kPage.string(), library.string());
    for (auto _ : state) morvane::LibraryPlace::installPage(kPage.string(), library.string());
    fs::remove_all(folder);
}
BENCHMARK(InstallOverTheSamePage)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
