// The real host killed with SIGKILL at random moments while it writes: the page writing and
// copying over existing names, an import, a report export, a library move to another drive.
// After each kill and the next start every final name holds its old or its new complete
// contents (checked by hash), no partial file stands under a final name, the library the
// host starts on holds all the data, and no hidden temporary or staging folder of the dead
// copy is left.
//
// The moments come from a seeded generator; the seed is printed so a failing run can be
// repeated: MORVANE_CRASH_SEED=<seed>. MORVANE_CRASH_RUNS sets the kills per test (default 3).

#include <glib.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <map>
#include <random>
#include <set>
#include <thread>

#include <sys/stat.h>

#include "Harness.h"
#include "platform/GLibPtr.h"

namespace morvane::e2e {
namespace {

using namespace std::chrono_literals;
using test::readFile;
using test::writeFile;

std::uint64_t envNumber(const char* name, std::uint64_t fallback) {
    const char* value = std::getenv(name);
    return value != nullptr && *value != '\0' ? std::strtoull(value, nullptr, 10) : fallback;
}

// One generator per test, seeded from MORVANE_CRASH_SEED or at random, the seed printed.
std::mt19937_64 seededGenerator(const char* test) {
    const std::uint64_t seed = envNumber("MORVANE_CRASH_SEED", std::random_device{}());
    std::cout << "[crash] " << test << ": MORVANE_CRASH_SEED=" << seed << std::endl;
    return std::mt19937_64(seed);
}

int runs() { return static_cast<int>(envNumber("MORVANE_CRASH_RUNS", 3)); }

std::string sha256(const std::string& bytes) {
    GCharPtr sum(g_compute_checksum_for_data(G_CHECKSUM_SHA256, reinterpret_cast<const guchar*>(bytes.data()),
                                              bytes.size()));
    return sum.get();
}

// size bytes that differ from every other version.
std::string contents(int version, std::size_t size) {
    std::mt19937 bytes(static_cast<unsigned>(version) * 7919u + 13u);
    std::string data(size, '\0');
    for (char& c : data) c = static_cast<char>(bytes());
    return data;
}

// The hidden temporaries of copies under folder, at any depth.
std::vector<std::string> temporariesUnder(const fs::path& folder) {
    std::vector<std::string> found;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(folder, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.starts_with(".") && (name.ends_with(".copying") || name.ends_with(".moving")))
            found.push_back(fs::relative(it->path(), folder).string());
    }
    return found;
}

// Waits until done() holds, or the deadline passes; false then.
template <typename Predicate>
bool waitUntil(Predicate done, Clock::duration timeout) {
    const auto deadline = Clock::now() + timeout;
    while (!done()) {
        if (Clock::now() >= deadline) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

// Starts the host on library once more and lets its page make one request: the work queue
// answers it behind whatever the host does with the library at start.
void startAgain(Library& library) {
    HostRun run = library.run(std::string(kBridgeHelpers) + R"js(
        await pxfs({op: "stat", path: ""});
        return "started";
    )js");
    ASSERT_EQ(hookLine(run), "TEST RESULT: started") << describe(run);
}

TEST(CrashConsistency, EveryNameHoldsOldOrNewContentsWhenTheHostIsKilledWhileThePageWrites) {
    auto random = seededGenerator("writes");
    Library library;
    constexpr int kNames = 6;
    const std::size_t size = 3u << 20;
    std::set<std::string> versions;
    for (int v = 0; v < 3; ++v) versions.insert(sha256(contents(v, size + static_cast<std::size_t>(v))));
    for (int i = 0; i < kNames; ++i)
        writeFile(library.root() / ("data/f" + std::to_string(i) + ".bin"), contents(0, size));
    writeFile(library.root() / "data/source.bin", contents(2, size + 2));

    // Forever: version 1 written over each name in turn, then version 2 copied over it.
    const std::string script = std::string(kBridgeHelpers) + "const v1 = " +
                               Json(base64(contents(1, size + 1))).dump() + ";" + R"js(
        for (let i = 0; ; i++) {
            const path = "data/f" + (i % 6) + ".bin";
            await pxfs(i % 2 ? {op: "copy", from: "data/source.bin", to: path} : {op: "write", path, base64: v1});
        }
    )js";
    for (int run = 0; run < runs(); ++run) {
        SCOPED_TRACE("run " + std::to_string(run));
        auto host = library.start(script, {{"PELLIX_TEST_EXIT", "0"}});
        // The kill comes at a random moment once the page has begun to write.
        const auto first = fs::last_write_time(library.root() / "data/f0.bin");
        ASSERT_TRUE(waitUntil([&] {
            return !temporariesUnder(library.root() / "data").empty() ||
                   fs::last_write_time(library.root() / "data/f0.bin") != first;
        }, kHostTimeout)) << describe(outputOf(*host));
        std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 1500)(random)));
        host->kill();

        for (int i = 0; i < kNames; ++i) {
            const fs::path file = library.root() / ("data/f" + std::to_string(i) + ".bin");
            ASSERT_TRUE(fs::is_regular_file(file)) << file;
            EXPECT_TRUE(versions.contains(sha256(readFile(file)))) << file << " holds neither version whole";
        }
        startAgain(library);
        EXPECT_EQ(temporariesUnder(library.root()), std::vector<std::string>{}) << "left after the next start";
    }
}

TEST(CrashConsistency, AnImportKilledAtAnyMomentLeavesOnlyWholeVideos) {
    auto random = seededGenerator("import");
    Library library;
    test::TempDir card;
    const std::string clip = contents(5, 48u << 20);
    const std::string clipHash = sha256(clip);
    writeFile(card.path() / "clip.mov", clip);
    const fs::path videos = library.root() / "incoming/video";

    const std::string script = std::string(kBridgeHelpers) + R"js(
        const id = await pxfs({op: "addFiles", inbox: "incoming"});
        for (;;) {
            const status = await pxfs({op: "addStatus", id});
            if (status.done) return status;
        }
    )js";
    for (int run = 0; run < runs(); ++run) {
        SCOPED_TRACE("run " + std::to_string(run));
        auto host = library.start(script, {{"PELLIX_TEST_EXIT", "0"}, {"MORVANE_TEST_PICK", (card.path() / "clip.mov").string()}});
        ASSERT_TRUE(waitUntil([&] { return fs::exists(videos); }, kHostTimeout)) << describe(outputOf(*host));
        std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 800)(random)));
        host->kill();

        std::error_code ec;
        for (const auto& entry : fs::directory_iterator(videos, ec)) {
            const std::string name = entry.path().filename().string();
            if (name.starts_with(".")) continue;  // a dead copy's temporary, cleared at the next start
            EXPECT_EQ(sha256(readFile(entry.path())), clipHash) << name << " is not the whole video";
        }
        startAgain(library);
        EXPECT_EQ(temporariesUnder(library.root()), std::vector<std::string>{}) << "left after the next start";
    }
}

TEST(CrashConsistency, AReportKilledAtAnyMomentIsWholeOrAbsent) {
    auto random = seededGenerator("export");
    Library library;
    const fs::path report = library.root() / "exports/report.pdf";
    const std::string script = std::string(kBridgeHelpers) + R"js(
        let body = "";
        for (let i = 1; i <= 60; i++)
            body += `<div class="page" style="width:794px;height:1123px"><h1>Page ${i}</h1><p>${"Pass. ".repeat(400)}</p></div>`;
        for (;;) await pxfs({op: "pdf", path: "exports/report.pdf", html: `<!doctype html><body style="margin:0">${body}</body>`});
    )js";
    for (int run = 0; run < runs(); ++run) {
        SCOPED_TRACE("run " + std::to_string(run));
        auto host = library.start(script, {{"PELLIX_TEST_EXIT", "0"}});
        ASSERT_TRUE(waitUntil([&] { return !temporariesUnder(library.root() / "exports").empty() || fs::exists(report); },
                              kHostTimeout))
            << describe(outputOf(*host));
        std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 4000)(random)));
        host->kill();

        if (fs::exists(report)) {
            const std::string pdf = readFile(report);
            EXPECT_TRUE(pdf.starts_with("%PDF-")) << "a report under its name that is not a PDF";
            EXPECT_NE(pdf.find("%%EOF", pdf.size() > 1024 ? pdf.size() - 1024 : 0), std::string::npos)
                << "a report under its name cut short";
        }
        startAgain(library);
        EXPECT_EQ(temporariesUnder(library.root()), std::vector<std::string>{}) << "left after the next start";
    }
}

// The library the installed host starts on: the remembered one, else the default place.
fs::path rememberedLibrary(const Library& install) {
    std::error_code ec;
    if (fs::exists(install.settingsFile(), ec)) {
        const std::string settings = readFile(install.settingsFile());
        const std::string key = "\nlibraryPath=";
        if (std::size_t at = ("\n" + settings).find(key); at != std::string::npos) {
            const std::size_t start = at + key.size() - 1;
            return settings.substr(start, settings.find('\n', start) - start);
        }
    }
    return install.root();
}

bool onAnotherFileSystem(const fs::path& a, const fs::path& b) {
    struct stat sa {}, sb {};
    return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev != sb.st_dev;
}

TEST(CrashConsistency, AMoveToAnotherDriveKilledAtAnyMomentLeavesTheLibraryWholeWhereTheHostStarts) {
    auto random = seededGenerator("move");
    for (int run = 0; run < runs(); ++run) {
        SCOPED_TRACE("run " + std::to_string(run));
        Library install{Library::Installed{}};
        test::TempDir drive(fs::path("/dev/shm"));
        if (!onAnotherFileSystem(install.home(), drive.path()))
            GTEST_SKIP() << "/dev/shm is not another file system here";
        // Many small files and one big one, so kills land in every step of the copy.
        std::map<std::string, std::string> hashes;
        for (int i = 0; i < 40; ++i) {
            const std::string name = "games/g" + std::to_string(i) + ".json";
            const std::string bytes = contents(100 + i, (1u << 20) + static_cast<std::size_t>(i));
            writeFile(install.root() / name, bytes);
            hashes[name] = sha256(bytes);
        }
        const std::string video = contents(7, 64u << 20);
        writeFile(install.root() / "videos/match.mp4", video);
        hashes["videos/match.mp4"] = sha256(video);
        const fs::path next = drive.path() / "Morvane";

        const std::string script = std::string(kBridgeHelpers) + R"js(
            const root = await pxfs({op: "root"});
            if (root.path === )js" + Json(next.string()).dump() + R"js() return "moved";
            const started = await pxfs({op: "moveLibrary"});
            for (;;) {
                const status = await pxfs({op: "moveStatus", id: started.id});
                if (status.done) return status;
            }
        )js";
        auto host = install.start(script, {{"MORVANE_TEST_LIBRARY", drive.str()}, {"PELLIX_TEST_EXIT", "0"}});
        ASSERT_TRUE(waitUntil([&] { return fs::exists(drive.path() / ".Morvane.moving") || fs::exists(next); },
                              kHostTimeout))
            << describe(outputOf(*host));
        std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 700)(random)));
        host->kill();

        const fs::path library = rememberedLibrary(install);
        std::cout << "[crash] move run " << run << ": the host starts on " << library << std::endl;
        for (const auto& [name, hash] : hashes) {
            ASSERT_TRUE(fs::is_regular_file(library / name)) << library / name << " is missing";
            EXPECT_EQ(sha256(readFile(library / name)), hash) << library / name << " is not whole";
        }
        startAgain(install);
        EXPECT_FALSE(fs::exists(drive.path() / ".Morvane.moving")) << "the dead copy's staging folder is left";
        EXPECT_EQ(temporariesUnder(library), std::vector<std::string>{}) << "left after the next start";
        EXPECT_EQ(rememberedLibrary(install), library) << "the next start changed the library";
    }
}

}  // namespace
}  // namespace morvane::e2e
