// Video import in the real host: files dragged from another program onto the window, and
// files picked for "addFiles" imported with progress the page sees.

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <optional>
#include <tuple>
#include <string>
#include <thread>
#include <vector>

#include "DragSource.h"
#include "Harness.h"
#include "support/Wait.h"

namespace morvane::e2e {
namespace {

using namespace std::chrono_literals;

// Presses on the drag source's window (at the screen's top left), drags with moves (x, y,
// pause after it in seconds) and releases.
bool dragFromSource(const std::vector<std::tuple<int, int, double>>& moves, double hold) {
    // A press sent before the window is on screen would land on whatever lies at that spot, so a
    // source that doesn't show up within the default window timeout fails the drag.
    if (!waitForVisibleWindow("drag source")) return false;
    // Being shown doesn't yet mean that the program handles input, so the press waits a little
    // longer.
    std::this_thread::sleep_for(300ms);
    // The whole gesture goes into one xdotool command line, whose own sleep steps set the pace. A
    // separate run for each step would add the start of a process between moves and spoil the
    // timings of a few tens of milliseconds that the quick drags need.
    std::vector<std::string> argv{"xdotool", "mousemove", "60", "60", "mousedown", "1", "sleep", "0.1"};
    for (const auto& [x, y, pause] : moves) {
        argv.insert(argv.end(), {"mousemove", std::to_string(x), std::to_string(y)});
        argv.insert(argv.end(), {"sleep", std::to_string(pause)});
    }
    // The hold comes after the last move with the button still down, so it is the time the drag
    // rests over its target before the drop.
    argv.insert(argv.end(), {"sleep", std::to_string(hold), "mouseup", "1"});
    // True says that xdotool carried out each step, not that a target took the drop. Callers find
    // that out from the drag source and from the files the page writes.
    return runTool(argv).code == 0;
}

// From the helper's window to the middle of the host's page, in small steps.
std::vector<std::tuple<int, int, double>> slowDrag() {
    std::vector<std::tuple<int, int, double>> moves;
    // The steps run from (113, 93) to (696, 456), 30 ms apart, so the pointer takes about 0.4
    // seconds on its way and the target sees a stream of motion before the release.
    for (int i = 1; i <= 12; ++i) moves.emplace_back(60 + i * 53, 60 + i * 33, 0.03);
    return moves;
}
// Over the page and released within a few tens of milliseconds of entering it.
std::vector<std::tuple<int, int, double>> quickDrag() { return {{80, 80, 0.03}, {150, 110, 0.03}, {700, 450, 0.0}}; }

TEST(Drop, ImportableFilesGoToTheHostAndEveryOtherDragToThePage) {
    // Both folders lie in the same temporary folder, but the dragged files are outside the
    // library, so an import has to copy them in.
    Library library;
    const fs::path outside = library.outside() / "outside";
    // The upper-case ending checks that the kind of file is recognised without regard to case. The
    // contents are 11 bytes here and 6 in match.xml, which gives the 17 bytes expected in the
    // status below.
    test::writeFile(outside / "Match.MOV", "match video");
    test::writeFile(outside / "notes.txt", "notes");
    test::writeFile(outside / "match.xml", "<xml/>");
    test::writeFile(outside / "quick.mp4", "quick video");
    // A video inside a folder: dragging the folder has to go to the page, although there is
    // something importable in it.
    test::writeFile(outside / "Games/inside.mov", "in a folder");

    // The script logs arrivals until go.txt appears, then asks twice for the dropped files.
    // record() numbers its marker files by the length of the log, so seen-3.txt says that the
    // third arrival is in. The second addFiles shows whether the first one used up the drop. The
    // wait has a deadline of its own, 150 seconds, so the script ends even if go.txt is not
    // written.
    const std::string script = std::string(kBridgeHelpers) + R"js(
        window.__log = [];
        // Each arrival is also written to the library, so the test knows when to drag next.
        const record = (entry) => {
            __log.push(entry);
            pxfs({op: 'write', path: 'seen-' + __log.length + '.txt', base64: ''});
        };
        window.__morvaneDropped = (n) => record({host: n});
        document.addEventListener('dragover', (e) => e.preventDefault());
        document.addEventListener('drop', (e) => {
            e.preventDefault();
            record({page: Array.from(e.dataTransfer.types).sort()});
        });
        await pxfs({op: 'write', path: 'ready.txt', base64: ''});
        const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
        const deadline = Date.now() + 150000;
        // The test writes go.txt when its drags are done.
        while (Date.now() < deadline) {
            const go = await outcome(pxfs({op: 'stat', path: 'go.txt'}));
            if (go.value) break;
            await sleep(100);
        }
        const id = await pxfs({op: 'addFiles', dropped: true, inbox: 'incoming'});
        const again = await pxfs({op: 'addFiles', dropped: true, inbox: 'incoming'});
        let status;
        do { status = await pxfs({op: 'addStatus', id}); } while (!status.done);
        return {log: __log, again, status};
    )js";
    // With a script, PELLIX_TEST_EXIT defaults to "1", so the host ends by itself once the script
    // returns. That is why the test can later wait for its exit.
    auto host = library.start(script);
    // A host that ends early stops the wait too, so a crash at start is reported at once and not
    // after two minutes. The check after it tells the two outcomes apart.
    ASSERT_TRUE(test::waitUntil([&] { return fs::exists(library.root() / "ready.txt") || !host->running(); },
                                120s))
        << outputOf(*host).err;
    ASSERT_TRUE(host->running()) << describe(outputOf(*host));

    // toHost says who should get the drop: the host, which reports a count through
    // __morvaneDropped, or the page's own drop listener. quick picks the short path of the pointer
    // and also allows a cancelled drag.
    struct Drag {
        const char* what;
        std::vector<std::string> arguments;
        bool quick;
        bool toHost;
        double hold = 0.3;  // seconds over the page before the release
    };
    // The order matters. The four drags meant for the page come first because the checks below
    // pair log[0] to log[3] with drags[0] to drags[3]. The slow drag of several files comes last
    // because its files are the ones the import must find.
    const std::vector<Drag> drags = {
        {"text", {"text", "just some words"}, false, false},
        {"a web link", {"uris", "https://x/video.mp4"}, false, false},
        {"a folder of videos", {"files", (outside / "Games").string()}, false, false},
        {"a text file", {"files", (outside / "notes.txt").string()}, false, false},
        // Released before and just after WebKit sets the drag's action itself (about 40 ms).
        {"one video, dropped at once", {"files", (outside / "quick.mp4").string()}, true, true, 0.02},
        {"one video, dropped quickly", {"files", (outside / "quick.mp4").string()}, true, true, 0.06},
        {"a video, notes and an XML",
         {"files", (outside / "Match.MOV").string(), (outside / "notes.txt").string(),
          (outside / "match.xml").string()},
         false,
         true},
    };
    // n counts the drags started and gives each source a folder of its own. arrived counts the
    // drops that reached the window, in step with the numbering of the seen files, so a cancelled
    // drag raises n but not arrived.
    int n = 0;
    int arrived = 0;
    Json expectedHost = Json::array();
    for (const Drag& drag : drags) {
        SCOPED_TRACE(drag.what);
        DragSource source(library.outside() / ("drag-" + std::to_string(n++)), drag.arguments);
        ASSERT_TRUE(dragFromSource(drag.quick ? quickDrag() : slowDrag(), drag.hold)) << source.output();
        if (drag.toHost) {
            // The source is told the files were copied, never to delete them. On a loaded
            // machine a release within tens of milliseconds may come before the window has
            // answered the drag at all: then it is cancelled, and nothing was taken.
            std::string end = source.dragEnd(30s);
            // Leaving here skips both the expected entry and the increment of arrived. If the
            // first quick drag is cancelled, the second one is still awaited as seen-5.txt, the
            // number the page gives it.
            if (drag.quick && end == "drag-end action=NONE delete=0") continue;
            EXPECT_EQ(end, "drag-end action=COPY delete=0") << source.output();
            // Two arguments are "files" and one path, so one file is expected. The other case that
            // gets here has three paths, of which notes.txt is not importable, so the count is 2.
            expectedHost.push_back({{"host", drag.arguments.size() == 2 ? 1 : 2}});
        }
        // Waiting for the page's marker before the next drag keeps the log in the order of the
        // drags, which the checks by index depend on.
        const fs::path seen = library.root() / ("seen-" + std::to_string(++arrived) + ".txt");
        EXPECT_TRUE(test::waitUntil([&] { return fs::exists(seen); }, 30s)) << "the drop did not arrive";
    }
    screenshot("drop-after-drags");
    // Releases the script from its loop. It must come after the last arrival, since the script
    // then collects the dropped files.
    test::writeFile(library.root() / "go.txt", "");

    // A missing exit code is recorded as a failure but the output is still collected, so the
    // checks below can show what the host printed. An ASSERT can't be used here because the lambda
    // returns a value.
    HostRun run = [&] {
        std::optional<int> code = host->waitExit(kHostTimeout);
        EXPECT_TRUE(code.has_value());
        return outputOf(*host);
    }();
    Json result = resultJson(run);
    const Json& log = result["log"];
    // The size ranges from 5 to 7, depending on how many quick drags were cancelled. It has to be
    // right before the entries are read by index.
    ASSERT_EQ(log.size(), 4 + expectedHost.size()) << result.dump();
    for (std::size_t i = 0; i < 4; ++i) EXPECT_TRUE(log[i].contains("page")) << drags[i].what << ": " << log[i];
    // Everything after the four page entries must match the drops taken by the host, in order, so
    // an importable drop that also reached the page's listener would show up here.
    EXPECT_EQ(Json(std::vector<Json>(log.begin() + 4, log.end())), expectedHost);
    // The slow drag can't take the cancelled branch above, so the list has at least this one
    // entry.
    EXPECT_EQ(expectedHost.back(), Json({{"host", 2}})) << "the slow drop always arrives";
    // The last drop is the one imported, once.
    EXPECT_EQ(result["again"], nullptr);
    // Comparing the whole object also rules out extra fields such as "error" or "notImported". The
    // 17 bytes are 11 for the video and 6 for the XML; notes.txt is left out without a message.
    EXPECT_EQ(result["status"], Json({{"done", true},
                                      {"copied", 17},
                                      {"total", 17},
                                      {"checked", 17},
                                      {"names", {"Match.MOV", "match.xml"}},
                                      {"hashes",
                                       {{"Match.MOV", "38e5980d2344863b60fde2bfc43d1d9a"},
                                        {"match.xml", "d715ddea725819418a335b54829c1beb"}}},
                                      {"duplicates", Json::array()}}));
    // One drop is sorted into two folders of the inbox, videos into video and XML files into
    // xml-mirror.
    EXPECT_EQ(test::readFile(library.root() / "incoming/video/Match.MOV"), "match video");
    EXPECT_EQ(test::readFile(library.root() / "incoming/xml-mirror/match.xml"), "<xml/>");
    // The quick drops were reported earlier but replaced by the last one before the page asked for
    // its files.
    EXPECT_FALSE(fs::exists(library.root() / "incoming/video/quick.mp4"));
    // Nothing was taken from where it was dragged.
    for (const char* name : {"Match.MOV", "notes.txt", "match.xml", "quick.mp4", "Games/inside.mov"})
        EXPECT_TRUE(fs::exists(outside / name)) << name;
}

// A drag the page makes itself, naming a local file, is the page's own: WebKit gets it, and
// nothing reaches the import.
TEST(Drop, ADragStartedInThePageImportsNothing) {
    Library library;
    // The file exists and has an importable ending, so if nothing is imported it is because of
    // where the drag began and not because of the file.
    const fs::path secret = library.outside() / "outside/secret.xml";
    test::writeFile(secret, "<secret/>");
    // dump() turns the URL into a quoted and escaped JavaScript string. The script waits two
    // animation frames before it writes ready.txt, so the handle has been laid out before the test
    // presses on it. Both record({host}) and record({page}) write the same seen.txt; the log tells
    // which one it was.
    const std::string script = std::string(kBridgeHelpers) + "const secretURL = " +
                               Json("file://" + secret.string()).dump() + ";\n" + R"js(
        window.__log = [];
        const record = (entry) => {
            __log.push(entry);
            pxfs({op: 'write', path: 'seen.txt', base64: ''});
        };
        window.__morvaneDropped = (n) => record({host: n});
        const handle = document.createElement('div');
        handle.draggable = true;
        handle.textContent = 'drag me';
        handle.style.cssText = 'position:fixed;left:0;top:60px;width:400px;height:300px;background:#c33;z-index:99';
        handle.addEventListener('dragstart', (e) => {
            e.dataTransfer.setData('text/uri-list', secretURL);
            e.dataTransfer.effectAllowed = 'copy';
        });
        document.body.appendChild(handle);
        document.addEventListener('dragover', (e) => e.preventDefault());
        document.addEventListener('drop', (e) => {
            e.preventDefault();
            record({page: Array.from(e.dataTransfer.types).sort()});
        });
        await new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve)));
        await pxfs({op: 'write', path: 'ready.txt', base64: ''});
        const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
        const deadline = Date.now() + 90000;
        while (Date.now() < deadline) {
            const go = await outcome(pxfs({op: 'stat', path: 'go.txt'}));
            if (go.value) break;
            await sleep(100);
        }
        const dropped = await pxfs({op: 'addFiles', dropped: true, inbox: 'incoming'});
        return {log: __log, dropped};
    )js";
    auto host = library.start(script);
    // As in the test above, the end of the host also ends the wait, and the next check reports it.
    ASSERT_TRUE(test::waitUntil([&] { return fs::exists(library.root() / "ready.txt") || !host->running(); },
                                120s))
        << outputOf(*host).err;
    ASSERT_TRUE(host->running()) << describe(outputOf(*host));
    // Pressed on the handle, dragged within the page and released over it.
    std::vector<std::string> argv{"xdotool", "mousemove", "150", "220", "mousedown", "1", "sleep", "0.1"};
    // The pointer ends at (690, 520), beyond the 400 by 300 handle but still over the page, whose
    // dragover listener accepts the drop anywhere in the document.
    for (int i = 1; i <= 12; ++i)
        argv.insert(argv.end(), {"mousemove", std::to_string(150 + i * 45), std::to_string(220 + i * 25), "sleep",
                                 "0.03"});
    argv.insert(argv.end(), {"sleep", "0.3", "mouseup", "1"});
    ASSERT_EQ(runTool(argv).code, 0);
    // Waiting for the drop before writing go.txt makes sure that the page asks for dropped files
    // after there could have been some.
    EXPECT_TRUE(test::waitUntil([&] { return fs::exists(library.root() / "seen.txt"); }, 30s))
        << "the drop did not arrive";
    screenshot("drop-from-the-page");
    test::writeFile(library.root() / "go.txt", "");
    std::optional<int> code = host->waitExit(kHostTimeout);
    EXPECT_TRUE(code.has_value());
    Json result = resultJson(outputOf(*host));
    // The page's own drop handling got it; the host did not.
    ASSERT_EQ(result["log"].size(), 1u) << result.dump();
    // Together with the size of 1, this shows that the drop was not delivered a second time to the
    // host.
    EXPECT_TRUE(result["log"][0].contains("page")) << result.dump();
    // Null is also what the test above gets once a drop has been used up: there are no dropped
    // files to import.
    EXPECT_EQ(result["dropped"], nullptr);
    EXPECT_FALSE(fs::exists(library.root() / "incoming")) << "the page's own drag was imported";
}

TEST(Import, PickedFilesAreImportedWithProgressThePageSees) {
    Library library;
    const fs::path outside = library.outside() / "outside";
    fs::create_directories(outside);
    // 160 MiB, or 167772160 bytes: large enough for the page to poll the status several times
    // while the copy runs.
    const std::int64_t size = 160 << 20;
    {
        // Written as 160 blocks of 1 MiB, so the whole file isn't held in memory. The end of the
        // scope closes the stream, which flushes the last bytes before the host reads the file.
        std::string block(1 << 20, 'm');
        std::ofstream out(outside / "match.mp4", std::ios::binary);
        for (std::int64_t i = 0; i < size / (1 << 20); ++i) out.write(block.data(), block.size());
    }
    test::writeFile(outside / "match.xml", "<xml/>");
    // The picked paths are joined with colons. readme.txt is not created, yet no error is expected
    // for it: its kind is not imported, unlike gone.mov in the next test, which is reported as
    // unreadable.
    const std::string pick = (outside / "match.mp4").string() + ":" + (outside / "readme.txt").string() + ":" +
                             (outside / "match.xml").string();
    // Each status that isn't done adds its byte count to seen, and partWay counts those strictly
    // between 0 and the total. A progress that jumps from nothing to everything gives 0. The last
    // addStatus asks once more after the job has reported that it is done.
    const std::string script = std::string(kBridgeHelpers) + R"js(
        const id = await pxfs({op: 'addFiles', inbox: 'incoming'});
        const seen = [];
        let status;
        do {
            status = await pxfs({op: 'addStatus', id});
            if (!status.done) seen.push(status.copied);
        } while (!status.done);
        const after = await outcome(pxfs({op: 'addStatus', id}));
        return {idLength: id.length, partWay: seen.filter((c) => c > 0 && c < status.total).length, status, after};
    )js";
    HostRun run = library.run(script, {{"MORVANE_TEST_PICK", pick}});
    Json result = resultJson(run);
    EXPECT_EQ(result["idLength"], 36);
    EXPECT_GT(result["partWay"].get<int>(), 0) << "the page never saw the copy part way";
    // The extra 6 bytes are the XML file. Its hash is the one expected in the drop test because
    // the contents are the same.
    EXPECT_EQ(result["status"], Json({{"done", true},
                                      {"copied", size + 6},
                                      {"total", size + 6},
                                      {"checked", size + 6},
                                      {"names", {"match.mp4", "match.xml"}},
                                      {"hashes",
                                       {{"match.mp4", "e7c6d8052c3a67388355d14b10c9e1f0"},
                                        {"match.xml", "d715ddea725819418a335b54829c1beb"}}},
                                      {"duplicates", Json::array()}}));
    // Reporting the finished status once also forgets the job, so a page has to keep that answer
    // and can't ask for it again.
    EXPECT_EQ(result["after"], Json({{"error", "NotFoundError: no such job"}}));
    EXPECT_EQ(fs::file_size(library.root() / "incoming/video/match.mp4"), static_cast<std::uintmax_t>(size));
    EXPECT_EQ(test::readFile(library.root() / "incoming/xml-mirror/match.xml"), "<xml/>");
}

TEST(Import, ThePageGetsUsableNamesAndHearsWhatWasLeftAndLeftoversAreClearedAtStart) {
    Library library;
    const fs::path outside = library.outside() / "outside";
    // The byte E9 alone is not valid UTF-8, but Linux allows it in a file name. Such a name can't
    // go to the page in JSON as it is.
    test::writeFile(outside / std::string("caf\xE9.mp4"), "latin1");
    // A folder whose name ends like a video's, which must be passed over without an error.
    fs::create_directories(outside / "x.mov/inside");
    test::writeFile(outside / "c.xml", "<c/>");
    const fs::path video = library.root() / "incoming/video";
    // A dead copy's temporary, and one that another copy of the host is writing.
    test::writeFile(video / ".old.mov.a1b2c3.copying", "stale");
    // The two leftovers have names of the same form. What sets this one apart is the lock taken
    // below.
    test::writeFile(video / ".live.mov.d4e5f6.copying", "being written");
    // O_CLOEXEC keeps the descriptor out of the host started later, so the lock is held by this
    // process alone.
    const int held = ::open((video / ".live.mov.d4e5f6.copying").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    // The lock has to last for the whole run of the host, so the descriptor is closed after
    // library.run has returned.
    ASSERT_EQ(::flock(held, LOCK_EX), 0);

    std::string pick;
    // The loop leaves a colon at the end, so the list closes with an empty entry, which must not
    // show up in the status as a file.
    for (const char* name : {"caf\xE9.mp4", "x.mov", "gone.mov", "c.xml"}) pick += (outside / name).string() + ":";
    // The script reads the imported file back under the name it got in status.names, which proves
    // that the name the page hears can be used in a request.
    const std::string script = std::string(kBridgeHelpers) + R"js(
        const id = await pxfs({op: 'addFiles', inbox: 'incoming'});
        let status;
        do status = await pxfs({op: 'addStatus', id}); while (!status.done);
        const list = (await pxfs({op: 'list', path: 'incoming/video'})).map((e) => e[0]).sort();
        const read = await outcome(pxfs({op: 'read', path: 'incoming/video/' + status.names[0]}));
        return {status, list, read};
    )js";
    HostRun run = library.run(script, {{"MORVANE_TEST_PICK", pick}});
    ::close(held);
    Json result = resultJson(run);
    // EF BF BD is U+FFFD, the replacement character, in UTF-8. It takes the place of the invalid
    // byte.
    const std::string mended = "caf\xEF\xBF\xBD.mp4";
    // The total of 10 is 6 bytes of "latin1" and 4 of "<c/>". The import takes the files in order,
    // stops at gone.mov and keeps what it has copied, so 6 bytes are done and c.xml, which comes
    // later, is listed as not imported.
    EXPECT_EQ(result["status"], Json({{"done", true},
                                      {"copied", 6},
                                      {"total", 10},  // the folder is not counted
                                      {"checked", 6},
                                      {"names", {mended}},
                                      {"hashes", {{mended, "fa47539d7aeeebc7897e7b1bd413a094"}}},
                                      {"duplicates", Json::array()},
                                      {"error", "NotFoundError: couldn't read gone.mov (not imported: c.xml)"},
                                      {"notImported", {"c.xml"}}}));
    // The temporary without a lock was cleared and the locked one kept. The script sorts the list,
    // which puts the leading dot first.
    EXPECT_EQ(result["list"], Json({".live.mov.d4e5f6.copying", mended}));
    // "bGF0aW4x" is the base64 of "latin1".
    EXPECT_EQ(result["read"], Json({{"value", "bGF0aW4x"}}));
    // The file on disk has the mended name too, so the name is not merely changed on its way to
    // the page.
    EXPECT_EQ(test::readFile(video / mended), "latin1");
}

// Runs the ASC MHL reference tool (installed into the build folder by the helper script);
// nothing when it cannot be installed.
std::optional<ToolRun> ascmhl(const std::vector<std::string>& arguments) {
    // The setup script runs before each use of the tool. A setup that doesn't finish in time has
    // the code -1 and so also counts as not installed.
    if (runTool({"sh", MORVANE_ASCMHL_SETUP, MORVANE_ASCMHL_VENV, MORVANE_ASCMHL_WHEEL}, 120s).code != 0)
        return std::nullopt;
    // The first argument names the program in the tool's own bin folder, so the list must not be
    // empty. The rest is passed on unchanged.
    std::vector<std::string> argv{std::string(MORVANE_ASCMHL_VENV) + "/bin/" + arguments[0]};
    argv.insert(argv.end(), arguments.begin() + 1, arguments.end());
    return runTool(argv, 60s);
}

TEST(Import, TheHistoryVerifiesAfterImportsAndAMoveAndCopiesAreSkippedWhenAsked) {
    Library install{Library::Installed{}};
    // /dev/shm is usually a file system of its own, so the library's move has to copy the files
    // and can't just rename the folder.
    test::TempDir drive(fs::path("/dev/shm"));
    const fs::path outside = install.outside() / "card";
    // 3 MiB, 5 MiB and 7 bytes, which add up to the (8 << 20) + 7 bytes checked below.
    test::writeFile(outside / "A001.mov", std::string(3 << 20, 'a'));
    test::writeFile(outside / "A002.mov", std::string(5 << 20, 'b'));
    test::writeFile(outside / "A002.xml", "<clip/>");
    // The library is expected in a folder named Morvane inside the chosen one. The script compares
    // its root with this path to tell the second load from the first.
    const fs::path next = drive.path() / "Morvane";
    const std::string pick =
        (outside / "A001.mov").string() + ":" + (outside / "A002.mov").string() + ":" + (outside / "A002.xml").string();
    // In the first library: two imports of the same card, the second skipping copies, then
    // the move; in the moved one nothing.
    const std::string script = std::string(kBridgeHelpers) + R"js(
        const root = await pxfs({op: "root"});
        if (root.path === )js" + Json(next.string()).dump() + R"js() return {phase: "moved"};
        const wait = async (id) => {
            let status;
            do status = await pxfs({op: 'addStatus', id}); while (!status.done);
            return status;
        };
        const first = await wait(await pxfs({op: 'addFiles', inbox: 'incoming'}));
        const again = await wait(await pxfs({op: 'addFiles', inbox: 'incoming', skipCopies: true}));
        const started = await pxfs({op: "moveLibrary"});
        let moved;
        do moved = await pxfs({op: "moveStatus", id: started.id}); while (!moved.done);
        return {phase: "first", first, again, moved};
    )js";
    // After the move the page loads from the new place and the script runs again, so the host must
    // not quit after the first result. The second run sees the new root and returns at once,
    // without importing or moving again.
    auto host = install.start(script, {{"MORVANE_TEST_LIBRARY", drive.str()}, {"PELLIX_TEST_EXIT", "0"},
                                       {"MORVANE_TEST_PICK", pick}});
    auto moved = [](const std::string& line) { return line.find("\"phase\":\"moved\"") != std::string::npos; };
    // The line from the moved library comes last, so once it is there the result of the first
    // phase has been printed as well.
    bool done = host->waitForLine(moved, kHostTimeout);
    HostRun run = outputOf(*host);
    // The host is stopped before the checks, so nothing else works on the moved library while the
    // files are verified and changed.
    host->kill();
    ASSERT_TRUE(done) << describe(run);
    Json first;
    // resultJson can't be used because this run prints two results and it accepts exactly one. The
    // prefix "TEST RESULT: " has 13 characters, hence substr(13).
    for (const auto& line : run.lines)
        if (line.rfind("TEST RESULT: ", 0) == 0 && line.find("\"phase\":\"first\"") != std::string::npos)
            first = Json::parse(line.substr(13));
    ASSERT_TRUE(first.is_object()) << describe(run);
    EXPECT_FALSE(first["first"].contains("error")) << first;
    EXPECT_EQ(first["first"]["names"], Json({"A001.mov", "A002.mov", "A002.xml"}));
    EXPECT_EQ(first["first"]["checked"], (8 << 20) + 7);
    // With skipCopies, files that are already in the library are listed as duplicates and don't
    // count towards the total, so an import made up of copies ends at 0 of 0.
    EXPECT_EQ(first["again"], Json({{"done", true},
                                    {"copied", 0},
                                    {"total", 0},
                                    {"checked", 0},
                                    {"names", Json::array()},
                                    {"hashes", Json::object()},
                                    {"duplicates", {"A001.mov", "A002.mov", "A002.xml"}}}));
    EXPECT_FALSE(first["moved"].contains("error")) << first;

    // The history is checked in the new place, so it has to hold for the files after the move and
    // not just after the import.
    const fs::path inbox = next / "incoming";
    EXPECT_TRUE(fs::exists(inbox / "ascmhl/ascmhl_chain.xml"));
    std::optional<ToolRun> verify = ascmhl({"ascmhl-debug", "verify", inbox.string()});
    // Skipping ends the test here, but the checks above have already run and count without the
    // tool.
    if (!verify) GTEST_SKIP() << "the ASC MHL reference tool could not be installed (tests/tools/ascmhl-venv.sh)";
    EXPECT_EQ(verify->code, 0) << verify->out << verify->err;
    std::optional<ToolRun> diff = ascmhl({"ascmhl", "diff", inbox.string()});
    EXPECT_EQ(diff->code, 0) << diff->out << diff->err;
    {
        // Opening for both reading and writing keeps the contents, so one 'b' at offset 1000
        // becomes 'x' and the size stays the same. The end of the scope writes it out before the
        // tool runs.
        std::fstream video(inbox / "video/A002.mov", std::ios::in | std::ios::out | std::ios::binary);
        video.seekp(1000);
        video.put('x');
    }
    // The counterpart to the verification above: it shows that the tool compares contents and that
    // its success there meant something.
    std::optional<ToolRun> broken = ascmhl({"ascmhl-debug", "verify", inbox.string()});
    EXPECT_NE(broken->code, 0) << "a flipped byte passed: " << broken->out << broken->err;
}

TEST(SamplePage, ImportsWithAMovingProgressBarAndPlaysTheVideo) {
    const fs::path sample = MORVANE_SAMPLE_DIR;
    // The library starts without the test page because the sample folder brings its own app
    // folder, which the next line copies in.
    Library library(Library::Page::none);
    library.copyIntoLibrary(sample);
    const fs::path outside = library.outside() / "outside";
    fs::create_directories(outside);
    // A real H.264/AAC clip, and a large file so the progress is seen part way.
    ToolRun made = runTool({"ffmpeg", "-v", "error", "-f", "lavfi", "-i", "testsrc=size=320x180:rate=25:duration=3",
                            "-f", "lavfi", "-i", "sine=frequency=440:duration=3", "-c:v", "libx264", "-pix_fmt",
                            "yuv420p", "-c:a", "aac", "-shortest", (outside / "Kickoff.mp4").string()},
                           60s);
    ASSERT_EQ(made.code, 0) << made.err;
    {
        // 200 MiB of one letter under a video's name. It is not a playable video, so it is checked
        // for its import and its place in the lists, and the generated clip alone is played.
        std::string block(1 << 20, 'f');
        std::ofstream out(outside / "Second half.mov", std::ios::binary);
        for (int i = 0; i < 200; ++i) out.write(block.data(), block.size());
    }
    test::writeFile(outside / "Kickoff.xml", "<game/>");
    const std::string pick = (outside / "Kickoff.mp4").string() + ":" + (outside / "Kickoff.xml").string() + ":" +
                             (outside / "Second half.mov").string();

    // The script first waits for the summary to be filled in, so that the number of folders before
    // the import is a real one. It samples the progress bar every 5 ms while the import runs, and
    // then waits for the lists to follow. Playback settles on the first of three outcomes: a
    // decoded frame, an error with its code, or a timeout after 60 seconds, so a clip that won't
    // play still gives a result.
    auto host = library.start(R"js(
        const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
        while (!document.getElementById('import-add')) await sleep(50);
        await sleep(500);
        const summary = () => document.getElementById('library-summary').textContent;
        const picks = () => Array.from(document.getElementById('video-pick').options).map((o) => o.value);
        while (summary() === 'Opening…') await sleep(50);
        const summaryBefore = summary();
        const values = [];
        const watch = setInterval(() => values.push(document.getElementById('import-progress').value), 5);
        document.getElementById('import-add').click();
        const text = () => document.getElementById('import-progress-text').textContent;
        while (!text().includes('imported')) await sleep(20);
        clearInterval(watch);
        // The header and the video lists follow the import without a reload.
        for (let i = 0; i < 100 && (summary() === summaryBefore || !picks().includes('incoming/video/Kickoff.mp4')); i++)
            await sleep(100);
        while (document.querySelectorAll('#import-videos button').length < 2) await sleep(20);
        const buttons = Array.from(document.querySelectorAll('#import-videos button'));
        const player = document.getElementById('import-player');
        const played = new Promise((resolve) => {
            // The first frame decoded: the clip is found, demuxed and its H.264 decoded.
            player.addEventListener('loadeddata', () => resolve('decoded'));
            player.addEventListener('error', () => resolve('error ' + (player.error && player.error.code)));
            setTimeout(() => resolve('timeout'), 60000);
        });
        buttons.find((b) => b.textContent.includes('Kickoff.mp4')).click();
        const playback = await played;
        player.pause();
        await sleep(1000);
        await new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve)));
        return {partWay: values.filter((v) => v > 0 && v < 1).length > 0, text: text(),
                videos: buttons.map((b) => b.textContent), playback, summaryBefore, summaryAfter: summary(),
                picks: picks().filter((p) => p.startsWith('incoming/')),
                width: player.videoWidth};
    )js",
                              {{"PELLIX_TEST_EXIT", "0"}, {"MORVANE_TEST_PICK", pick}});
    // The host stays open after the result, so the page can still be seen in the screenshot taken
    // before it is killed.
    ASSERT_TRUE(host->waitForLine(isHookLine, 150s)) << host->stdoutText() << host->stderrText();
    std::this_thread::sleep_for(500ms);
    fs::path shot = screenshot("sample-page-import");
    host->kill();
    Json result = resultJson(outputOf(*host));
    EXPECT_EQ(result["partWay"], true) << result.dump();
    const std::string text = result["text"].get<std::string>();
    EXPECT_NE(text.find(" · 3 files imported"), std::string::npos) << text;
    // Compares the amounts on both sides of " of ". In a text such as "9 MB of 9 MB · 3 files
    // imported" the second amount starts 4 characters after the position of " of " and ends before
    // " · ".
    EXPECT_EQ(text.substr(0, text.find(" of ")), text.substr(text.find(" of ") + 4, text.find(" · ") - text.find(" of ") - 4))
        << "all of the bytes copied: " << text;
    // The XML file counts among the three imported files but gets no button, since it can't be
    // played.
    EXPECT_EQ(result["videos"], Json({"▶ Kickoff.mp4", "▶ Second half.mov"}));
    // One folder more: incoming/.
    auto folders = [](const Json& text) { return std::stoi(text.get<std::string>()); };
    // stoi reads the number at the start of the summary and ignores what follows, so the summary
    // must begin with the count of folders.
    EXPECT_EQ(folders(result["summaryAfter"]), folders(result["summaryBefore"]) + 1) << result.dump();
    EXPECT_EQ(result["picks"], Json({"incoming/video/Kickoff.mp4", "incoming/video/Second half.mov"}));
    EXPECT_EQ(result["playback"], "decoded") << result.dump();
    // The width given to ffmpeg's test picture above, which shows that the player opened the
    // generated clip.
    EXPECT_EQ(result["width"], 320);
    EXPECT_EQ(test::readFile(library.root() / "incoming/xml-mirror/Kickoff.xml"), "<game/>");
    EXPECT_GT(fs::file_size(shot), 0u);
}

}  // namespace
}  // namespace morvane::e2e
