// Moving the library of an installed "coach" edition to another file system from the
// page: progress seen while it copies, the page reloaded from the new place, the old
// library in the user's Trash, and a linked ffmpeg that still works.

#include <glib.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <thread>

#include "Harness.h"
#include "support/Mount.h"
#include "platform/GLibPtr.h"

namespace morvane::e2e {
namespace {

using namespace std::chrono_literals;

constexpr std::size_t kVideoSize = 160u << 20;

TEST(Move, TheLibraryMovesToAnotherFileSystemWithProgressAndTheOldOneGoesToTheTrash) {
    Library install{Library::Installed{}};
    test::TempDir drive(fs::path("/dev/shm"));
    const fs::path library = install.root();
    test::writeFile(library / "games/a.json", R"({"home":"Riverside"})");
    test::writeFile(library / "videos/match.mp4", std::string(kVideoSize, 'm'));
    fs::create_directories(library / "tools/bin");
    fs::create_symlink("/usr/bin/ffmpeg", library / "tools/bin/ffmpeg");
    const fs::path next = drive.path() / "Morvane";

    // The hook runs after every load: in the first library it moves it and follows the
    // move, in the new one it reports where it is and what it finds there.
    const std::string script = std::string(kBridgeHelpers) + R"js(
        const root = await pxfs({op: "root"});
        if (root.path !== )js" + Json(next.string()).dump() + R"js() {
            const started = await pxfs({op: "moveLibrary"});
            let status, polls = 0, midway = null;
            for (;;) {
                status = await pxfs({op: "moveStatus", id: started.id});
                polls++;
                if (!midway && status.copied > 0 && status.copied < status.total) midway = status;
                if (status.done) break;
                await new Promise((r) => setTimeout(r, 2));
            }
            return {phase: "first", path: started.path, midway, final: status, polls};
        }
        const info = await pxfs({op: "info"});
        const game = await outcome(pxfs({op: "read", path: "games/a.json"}));
        return {phase: "moved", root: root.path, href: location.href, ffmpeg: info.ffmpeg, game: atob(game.value)};
    )js";
    auto host = install.start(script, {{"MORVANE_TEST_LIBRARY", drive.str()}, {"PELLIX_TEST_EXIT", "0"}});
    auto moved = [](const std::string& line) { return line.find("\"phase\":\"moved\"") != std::string::npos; };
    bool done = host->waitForLine(moved, kHostTimeout);
    if (done) {
        std::this_thread::sleep_for(2s);
        screenshot("coach-after-library-move");
    }
    HostRun run = outputOf(*host);
    host->kill();
    ASSERT_TRUE(done) << describe(run);

    std::vector<Json> results;
    for (const auto& line : run.lines)
        if (line.rfind("TEST RESULT: ", 0) == 0) results.push_back(Json::parse(line.substr(13)));
    ASSERT_EQ(results.size(), 2u) << describe(run);
    const std::int64_t total = static_cast<std::int64_t>(kVideoSize) + 20;
    // The page installed into the library is counted too: the total covers everything.
    EXPECT_EQ(results[0]["path"], next.string());
    EXPECT_GT(results[0]["final"]["total"].get<std::int64_t>(), total);
    EXPECT_EQ(results[0]["final"]["copied"], results[0]["final"]["total"]);
    EXPECT_EQ(results[0]["final"]["done"], true);
    EXPECT_FALSE(results[0]["final"].contains("error")) << results[0];
    EXPECT_TRUE(results[0]["midway"].is_object()) << "no progress between 0 and the total was seen: " << results[0];

    EXPECT_EQ(results[1]["root"], next.string());
    EXPECT_EQ(results[1]["href"], "file://" + (next / "app/index.html").string());
    EXPECT_EQ(results[1]["game"], R"({"home":"Riverside"})");
    if (fs::exists("/usr/bin/ffmpeg")) {
        EXPECT_EQ(results[1]["ffmpeg"], true) << "found through the linked tool";
    }
    EXPECT_EQ(fs::read_symlink(next / "tools/bin/ffmpeg"), "/usr/bin/ffmpeg");
    EXPECT_EQ(fs::file_size(next / "videos/match.mp4"), kVideoSize);
    EXPECT_FALSE(fs::exists(drive.path() / ".Morvane.moving"));

    EXPECT_FALSE(fs::exists(library));
    const fs::path trashed = install.home() / ".local/share/Trash/files/Morvane";
    EXPECT_TRUE(fs::exists(trashed / "games/a.json")) << "the old library is in the Trash";
    EXPECT_TRUE(fs::is_regular_file(install.home() / ".local/share/Trash/info/Morvane.trashinfo"));
    std::string settings = test::readFile(install.settingsFile());
    EXPECT_NE(settings.find("libraryPath=" + next.string()), std::string::npos) << settings;
}


TEST(Move, AReportOrAToolAskedForWhileTheLibraryMovesIsRefusedAndNothingIsLeftInTheTrash) {
    Library install{Library::Installed{}};
    test::TempDir drive(fs::path("/dev/shm"));
    const fs::path library = install.root();
    test::writeFile(library / "videos/match.mp4", std::string(kVideoSize, 'm'));
    const fs::path next = drive.path() / "Morvane";

    // The report and the tool are asked for right behind the move, before its answer. The
    // move ends by reloading the page from the new place, which may come before the first
    // page's result is printed; so the first page also writes its findings through the
    // bridge: the write waits behind the move and lands in the moved library, where the
    // reloaded page reads it back.
    const std::string script = std::string(kBridgeHelpers) + R"js(
        const root = await pxfs({op: "root"});
        if (root.path !== )js" + Json(next.string()).dump() + R"js() {
            const move = outcome(pxfs({op: "moveLibrary"}));
            const pdf = outcome(pxfs({op: "pdf", path: "exports/during-move.pdf",
                                      html: "<div class=page>during the move</div>"}));
            const run = outcome(pxfs({op: "run", tool: "ffmpeg", args: ["-version"]}));
            const started = await move;
            const first = {pdf: await pdf, run: await run, started};
            await pxfs({op: "write", path: "first-page.json", base64: btoa(JSON.stringify(first))});
            return {phase: "first", ...first};
        }
        const first = JSON.parse(atob(await pxfs({op: "read", path: "first-page.json"})));
        return {phase: "moved", root: root.path, first};
    )js";
    auto host = install.start(script, {{"MORVANE_TEST_LIBRARY", drive.str()}, {"PELLIX_TEST_EXIT", "0"}});
    auto moved = [](const std::string& line) { return line.find("\"phase\":\"moved\"") != std::string::npos; };
    bool done = host->waitForLine(moved, kHostTimeout);
    HostRun run = outputOf(*host);
    host->kill();
    ASSERT_TRUE(done) << describe(run);

    Json result;
    for (const auto& line : run.lines)
        if (line.rfind("TEST RESULT: ", 0) == 0 && moved(line)) result = Json::parse(line.substr(13));
    ASSERT_TRUE(result.is_object()) << describe(run);
    EXPECT_EQ(result["root"], next.string()) << "the move ended and the page follows it";
    EXPECT_TRUE(result["first"]["started"].contains("value")) << result;
    EXPECT_EQ(result["first"]["pdf"], Json({{"error", "Error: the library is being moved"}}));
    EXPECT_EQ(result["first"]["run"], Json({{"error", "Error: the library is being moved"}}));

    const fs::path trashed = install.home() / ".local/share/Trash/files/Morvane";
    EXPECT_TRUE(fs::exists(trashed / "videos/match.mp4"));
    EXPECT_FALSE(fs::exists(trashed / "exports")) << "a report was written into the old library";
    EXPECT_FALSE(fs::exists(next / "exports"));
}

TEST(Move, ADestinationInsideTheLibraryThroughABindMountIsRefused) {
    Library install{Library::Installed{}};
    const fs::path library = install.root();
    test::writeFile(library / "games/a.json", R"({"home":"Riverside"})");
    // The library's folder seen a second time elsewhere.
    test::TempDir views;
    test::Mount bind = test::Mount::bind(library.parent_path(), views / "bind");
    if (!bind.mounted()) GTEST_SKIP() << bind.why();
    const fs::path inside = views / "bind" / library.filename() / "games";

    const std::string script = std::string(kBridgeHelpers) + R"js(
        return await outcome(pxfs({op: "moveLibrary"}));
    )js";
    HostRun run = install.run(script, {{"MORVANE_TEST_LIBRARY", inside.string()}});
    EXPECT_EQ(resultJson(run), Json({{"error", "Error: Choose a place outside the library itself."}}))
        << describe(run);
    EXPECT_EQ(test::readFile(library / "games/a.json"), R"({"home":"Riverside"})");
    EXPECT_FALSE(fs::exists(library / "games/Morvane"));
    EXPECT_FALSE(fs::exists(install.home() / ".local/share/Trash/files/Morvane"));
}

}  // namespace
}  // namespace morvane::e2e
