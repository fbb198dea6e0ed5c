// Moving a library of about 2 GiB (one big video and many small files) to another file
// system with the host's move, against `cp -a` + `sync -f` + `rm -rf` of the same tree.
// Both sides end with the copy flushed to disk and the old tree gone (the bench gives the
// move a Trash that deletes, as rm -rf does). Prints wall times, their ratio and the
// peak RSS growth of the move.
//
// Usage: morvane_move_bench DISK_FOLDER TMPFS_FOLDER [repetitions=3] [MiB=2048] [small files=2000]
//   Both directions are measured: disk -> tmpfs and tmpfs -> disk. Within a repetition the
//   two contenders take turns in alternating order, each on a freshly written tree.

#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/ProcStatus.h"
#include "jobs/LibraryMove.h"
#include "jobs/MoveJob.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace morvane;
using bench::resetPeak;
using bench::statusKiB;
using Clock = std::chrono::steady_clock;


// The old library is deleted, as rm -rf does on the other side.
class DeletingTrash final : public Trash {
public:
    std::optional<std::string> moveToTrash(const std::string& path) override {
        std::error_code ec;
        fs::remove_all(path, ec);
        return ec ? std::optional<std::string>(ec.message()) : std::nullopt;
    }
};

// One video of `bytes` and `smallFiles` files of 1-16 KiB in 20 game folders, flushed.
void makeLibrary(const fs::path& library, std::size_t bytes, int smallFiles) {
    fs::create_directories(library / "videos");
    std::mt19937_64 random(42);
    std::vector<char> block(8 << 20);
    for (auto& c : block) c = static_cast<char>(random());
    {
        std::ofstream video(library / "videos/match.mp4", std::ios::binary);
        for (std::size_t left = bytes; left > 0;) {
            std::size_t n = std::min(left, block.size());
            video.write(block.data(), static_cast<std::streamsize>(n));
            left -= n;
        }
    }
    for (int i = 0; i < smallFiles; i++) {
        fs::path folder = library / ("games/" + std::to_string(i % 20));
        fs::create_directories(folder);
        std::ofstream file(folder / (std::to_string(i) + ".json"), std::ios::binary);
        file.write(block.data() + i, 1024 + (i * 7919) % (15 * 1024));
    }
    ::sync();
}

int run(const std::vector<std::string>& argv) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) return -1;
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

double seconds(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

double reference(const fs::path& from, const fs::path& to) {
    auto start = Clock::now();
    if (run({"cp", "-a", from.string(), to.string()}) != 0 || run({"sync", "-f", to.string()}) != 0 ||
        run({"rm", "-rf", from.string()}) != 0)
        throw std::runtime_error("cp/sync/rm failed");
    return seconds(start);
}

double host(const fs::path& from, const fs::path& to, long& peakGrowthKiB) {
    DeletingTrash trash;
    MoveOptions options;
    options.trash = &trash;
    MoveJob job;
    resetPeak();
    long before = statusKiB("VmRSS");
    auto start = Clock::now();
    if (std::optional<std::string> error = moveLibrary(from.string(), to.string(), job, options))
        throw std::runtime_error(*error);
    double time = seconds(start);
    peakGrowthKiB = std::max(peakGrowthKiB, statusKiB("VmHWM") - before);
    return time;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s DISK_FOLDER TMPFS_FOLDER [repetitions] [MiB] [small files]\n", argv[0]);
        return 2;
    }
    const fs::path disk = argv[1];
    const fs::path tmpfs = argv[2];
    const int repetitions = argc > 3 ? std::atoi(argv[3]) : 3;
    const std::size_t bytes = (argc > 4 ? std::strtoull(argv[4], nullptr, 10) : 2048) << 20;
    const int smallFiles = argc > 5 ? std::atoi(argv[5]) : 2000;

    struct Direction {
        const char* name;
        fs::path from;
        fs::path to;
    };
    const Direction directions[] = {{"disk -> tmpfs", disk / "bench-lib", tmpfs / "bench-lib"},
                                    {"tmpfs -> disk", tmpfs / "bench-src", disk / "bench-dst"}};
    std::printf("library: one video of %zu MiB + %d small files\n", bytes >> 20, smallFiles);
    std::printf("%-14s %4s %10s %10s %7s %12s\n", "direction", "rep", "move s", "cp+sync s", "speed", "peak RSS KiB");
    for (const auto& d : directions) {
        std::vector<double> ours, theirs;
        long peak = 0;
        for (int r = 0; r < repetitions; r++) {
            for (int turn = 0; turn < 2; turn++) {
                const bool hostTurn = (turn == 0) == (r % 2 == 0);
                fs::remove_all(d.from);
                fs::remove_all(d.to);
                makeLibrary(d.from, bytes, smallFiles);
                if (hostTurn) ours.push_back(host(d.from, d.to, peak));
                else theirs.push_back(reference(d.from, d.to));
            }
            std::printf("%-14s %4d %10.2f %10.2f %6.2fx %12ld\n", d.name, r + 1, ours.back(), theirs.back(),
                        theirs.back() / ours.back(), peak);
            std::fflush(stdout);
        }
        fs::remove_all(d.from);
        fs::remove_all(d.to);
        std::sort(ours.begin(), ours.end());
        std::sort(theirs.begin(), theirs.end());
        std::printf("%-14s %4s %10.2f %10.2f %6.2fx %12ld   (medians; speed = cp time / move time)\n", d.name,
                    "med", ours[ours.size() / 2], theirs[theirs.size() / 2],
                    theirs[theirs.size() / 2] / ours[ours.size() / 2], peak);
    }
    return 0;
}
