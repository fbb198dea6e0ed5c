// The host under sway (wlroots), whose window list shows what mutter keeps to itself: the app
// id of every window, dialogs included, and the window's size, remembered between runs; the
// sample page as it looks on Wayland; and real drags with a mouse (wlroots' virtual pointer)
// from another GTK 4 program onto the page.

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <thread>

#include "DragSource.h"
#include "Harness.h"
#include "Wayland.h"
#include "support/Wait.h"

namespace morvane::e2e {
namespace {

using namespace std::chrono_literals;

// Waits until sway shows count windows (views) and they satisfy done; returns the last list seen.
template <typename Predicate>
std::vector<Json> waitForWindows(const WaylandSession& sway, Predicate done, Clock::duration timeout = kWindowTimeout) {
    auto deadline = Clock::now() + timeout;
    for (;;) {
        std::vector<Json> windows = sway.windows();
        if (done(windows) || Clock::now() >= deadline) return windows;
        std::this_thread::sleep_for(100ms);
    }
}

std::string describeWindows(const std::vector<Json>& windows) {
    std::string text;
    for (const auto& w : windows)
        text += w.value("app_id", "?") + " \"" + w.value("name", "") + "\" " + w["rect"].dump() + "\n";
    return text;
}

// The window titled title, or null.
Json windowTitled(const std::vector<Json>& windows, const std::string& title) {
    for (const auto& window : windows)
        if (window.value("name", "") == title) return window;
    return nullptr;
}

// Moves the window titled title to (x, y) of the output and waits until sway shows it there.
// Returns the window's rectangle, or null when it never got there.
Json placeWindow(const WaylandSession& sway, const std::string& title, int x, int y) {
    const std::string criteria = "[title=\"^" + title + "$\"] ";
    auto there = [&](const std::vector<Json>& windows) {
        Json window = windowTitled(windows, title);
        return !window.is_null() && window["rect"]["x"] == x && window["rect"]["y"] == y;
    };
    auto deadline = Clock::now() + kWindowTimeout;
    for (;;) {
        std::vector<Json> windows = sway.windows();
        if (there(windows)) return windowTitled(windows, title)["rect"];
        if (Clock::now() >= deadline) return nullptr;
        if (!windowTitled(windows, title).is_null())
            sway.command(criteria + "move position " + std::to_string(x) + " " + std::to_string(y));
        std::this_thread::sleep_for(100ms);
    }
}

// Makes the host's window 900 x 700, moves it to (x, y) and waits until the page has the new
// width (kPageProbe), so a drag meets the page as it will stay. Returns the window's rectangle,
// or null.
Json placeHost(const WaylandSession& sway, const Library& library, int x, int y) {
    if (!sway.command("[app_id=\"org.morvane.Morvane\"] resize set 900 700")) return nullptr;
    Json rect = placeWindow(sway, "Morvane", x, y);
    if (rect.is_null() || !waitForProbe(library, [](const Json& p) { return p["width"] == 900; })) return nullptr;
    return rect;
}

// How the mouse travels once its button is down: steps of stepMs each, then holdMs before
// the release.
struct Stroke {
    int steps;
    int stepMs;
    int holdMs;
};

struct Point {
    int x;
    int y;
};
Point middle(const Json& rect) {
    return {rect["x"].get<int>() + rect["width"].get<int>() / 2, rect["y"].get<int>() + rect["height"].get<int>() / 2};
}

// Presses the mouse's left button at from, moves to to and releases, with wlroots' virtual
// pointer (sway's own seat commands start no GTK drag).
bool dragWithMouse(Point from, Point to, const Stroke& stroke) {
    ToolRun run = runTool({MORVANE_WAYLAND_POINTER, "--steps", std::to_string(stroke.steps), "--step-ms",
                           std::to_string(stroke.stepMs), "--hold-ms", std::to_string(stroke.holdMs),
                           std::to_string(from.x), std::to_string(from.y), std::to_string(to.x),
                           std::to_string(to.y)});
    EXPECT_EQ(run.code, 0) << run.out << run.err;
    return run.code == 0;
}

TEST(WaylandSway, EveryWindowCarriesTheApplicationId) {
    WaylandSession sway(Compositor::sway);
    ASSERT_TRUE(sway.ready()) << sway.log();
    Library library;
    // The page asks a question and waits for it.
    auto host = library.start("confirm('Keep the clip?'); return 'answered'");
    std::vector<Json> windows = waitForWindows(sway, [](const std::vector<Json>& w) { return w.size() == 2; });
    ASSERT_EQ(windows.size(), 2u) << "no main window and dialog\n" << describeWindows(windows) << host->stderrText();
    for (const auto& window : windows) EXPECT_EQ(window["app_id"], "org.morvane.Morvane") << describeWindows(windows);
    EXPECT_EQ(windows[0]["name"], "Morvane");
    EXPECT_EQ(windows[1]["name"], "Morvane");
    host->kill();
}

TEST(WaylandSway, TheWindowSizeIsRememberedBetweenRuns) {
    WaylandSession sway(Compositor::sway);
    ASSERT_TRUE(sway.ready()) << sway.log();
    Library library;
    auto host = library.start(std::string(kBridgeHelpers) + kPageProbe + "return 'ready'", {{"PELLIX_TEST_EXIT", "0"}});
    ASSERT_TRUE(waitForProbe(library, [](const Json& p) { return p["width"] == 1440 && p["height"] == 900; },
                             kHostTimeout))
        << "the first page area is not 1440 x 900: " << pageProbe(library).value_or(nullptr).dump() << "\n"
        << host->stderrText();
    std::vector<Json> windows = sway.windows();
    ASSERT_EQ(windows.size(), 1u) << describeWindows(windows);
    const int bar = windows[0]["rect"]["height"].get<int>() - 900;
    EXPECT_GT(bar, 0) << "the window holds the menu bar above the page";

    // The user makes the window smaller and closes it.
    ASSERT_TRUE(sway.command("[app_id=\"org.morvane.Morvane\"] resize set 1100 750"));
    ASSERT_TRUE(waitForProbe(library, [&](const Json& p) { return p["width"] == 1100 && p["height"] == 750 - bar; })
                    .has_value())
        << pageProbe(library).value_or(nullptr).dump();
    ASSERT_TRUE(sway.command("[app_id=\"org.morvane.Morvane\"] kill"));
    std::optional<int> code = host->waitExit(kHostTimeout);
    ASSERT_TRUE(code.has_value()) << "closing the window did not quit";
    EXPECT_EQ(*code, 0) << host->stderrText();
    std::string settings = test::readFile(library.settingsFile());
    EXPECT_NE(settings.find("[PellixMain]\nwidth=1100\nheight=750\n"), std::string::npos) << settings;

    HostRun second = library.run("return [innerWidth, innerHeight]");
    EXPECT_EQ(resultJson(second), Json::array({1100, 750 - bar})) << describe(second);
}

TEST(WaylandSway, SamplePageScreenshot) {
    const fs::path sample = MORVANE_SAMPLE_DIR;
    if (!fs::exists(sample / "app/index.html")) GTEST_SKIP() << "no sample page at " << sample;
    WaylandSession sway(Compositor::sway);
    ASSERT_TRUE(sway.ready()) << sway.log();
    Library library(Library::Page::none);
    library.copyIntoLibrary(sample);
    // The page fills in its header and listing through the bridge after loading; the
    // screenshot waits for them and for the frames that draw them.
    auto host = library.start(R"js(
        const summary = document.getElementById("library-summary");
        while (summary.textContent.startsWith("Opening")) await new Promise((resolve) => setTimeout(resolve, 100));
        await new Promise((resolve) => setTimeout(resolve, 500));
        await new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve)));
        return summary.textContent;
    )js",
                              {{"PELLIX_TEST_EXIT", "0"}});
    ASSERT_TRUE(host->waitForLine(isHookLine, kHostTimeout)) << host->stdoutText() << host->stderrText();
    EXPECT_TRUE(std::regex_match(hookLine(outputOf(*host)), std::regex("TEST RESULT: [0-9]+ folders · [0-9]+ files")))
        << hookLine(outputOf(*host));
    fs::path shot = sway.screenshot("sample-page-wayland");
    EXPECT_GT(fs::file_size(shot), 0u);
    EXPECT_TRUE(host->running());
    host->kill();
}

// Files dragged from another program onto the page are imported, one drop after another,
// quick ones too; the source is told they were copied (COPY, never MOVE) and keeps them.
TEST(WaylandSway, FilesDraggedFromAnotherProgramAreCopiedIntoTheLibrary) {
    WaylandSession sway(Compositor::sway);
    ASSERT_TRUE(sway.ready()) << sway.log();
    Library library;
    const fs::path outside = library.outside() / "outside";
    test::writeFile(outside / "Match.MOV", "match video");
    test::writeFile(outside / "match.xml", "<xml/>");
    test::writeFile(outside / "notes.txt", "notes");
    for (const char* name : {"quick-1.mp4", "quick-2.mp4", "quick-3.mp4"})
        test::writeFile(outside / name, std::string("video ") + name);

    // Each drop is imported as it arrives, as the sample page does; seen-N.txt tells the test
    // that the Nth import has finished.
    const std::string script = std::string(kBridgeHelpers) + kPageProbe + R"js(
        const log = [];
        let imports = Promise.resolve();
        window.__morvaneDropped = (n) => {
            imports = imports.then(async () => {
                const id = await pxfs({op: 'addFiles', dropped: true, inbox: 'incoming'});
                let status = null;
                if (id !== null) do { status = await pxfs({op: 'addStatus', id}); } while (!status.done);
                log.push({n, names: status && status.names});
                await pxfs({op: 'write', path: 'seen-' + log.length + '.txt', base64: ''});
            });
        };
        await pxfs({op: 'write', path: 'ready.txt', base64: ''});
        const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
        const deadline = Date.now() + 200000;
        while (Date.now() < deadline && !(await outcome(pxfs({op: 'stat', path: 'go.txt'}))).value) await sleep(100);
        await imports;
        return log;
    )js";
    auto host = library.start(script);
    ASSERT_TRUE(test::waitUntil([&] { return fs::exists(library.root() / "ready.txt") || !host->running(); },
                                kHostTimeout))
        << host->stderrText();
    ASSERT_TRUE(host->running()) << describe(outputOf(*host));
    // The host on the right, smaller, so the source fits beside it.
    const Json page = placeHost(sway, library, 600, 150);
    ASSERT_FALSE(page.is_null()) << describeWindows(sway.windows()) << pageProbe(library).value_or(nullptr).dump();

    struct Drag {
        const char* what;
        std::vector<std::string> files;
        int holdMs;  // over the page before the release; quick when under 100
        Json names;  // what the import reports
    };
    // A slow drag, then quick ones released 20, 40 and 60 ms after the pointer entered the page.
    const std::vector<Drag> drags = {
        {"a video, notes and an XML",
         {(outside / "Match.MOV").string(), (outside / "notes.txt").string(), (outside / "match.xml").string()},
         300,
         {"Match.MOV", "match.xml"}},
        {"a video dropped at once", {(outside / "quick-1.mp4").string()}, 20, {"quick-1.mp4"}},
        {"a video dropped quickly", {(outside / "quick-2.mp4").string()}, 40, {"quick-2.mp4"}},
        {"another video dropped quickly", {(outside / "quick-3.mp4").string()}, 60, {"quick-3.mp4"}},
    };
    int n = 0;
    for (const Drag& drag : drags) {
        SCOPED_TRACE(drag.what);
        std::vector<std::string> arguments{"files"};
        arguments.insert(arguments.end(), drag.files.begin(), drag.files.end());
        DragSource source(library.outside() / ("drag-" + std::to_string(++n)), arguments);
        const Json from = placeWindow(sway, "drag source", 100, 300);
        ASSERT_FALSE(from.is_null()) << describeWindows(sway.windows()) << source.output();
        if (drag.holdMs >= 100) {
            ASSERT_TRUE(dragWithMouse(middle(from), middle(page), {12, 30, drag.holdMs}));
        } else {
            // Three long steps: the first two stay left of the page, the last lands in it.
            const Point start = middle(from);
            const Point inside{page["x"].get<int>() + 150, middle(page).y};
            ASSERT_LT(start.x + (inside.x - start.x) * 2 / 3, page["x"].get<int>());
            ASSERT_TRUE(dragWithMouse(start, inside, {3, 30, drag.holdMs}));
        }
        EXPECT_EQ(source.dragEnd(30s), "drag-end action=COPY delete=0") << source.output();
        const fs::path seen = library.root() / ("seen-" + std::to_string(n) + ".txt");
        ASSERT_TRUE(test::waitUntil([&] { return fs::exists(seen); }, 30s))
            << "the drop was not imported\n" << host->stderrText();
    }
    test::writeFile(library.root() / "go.txt", "");
    std::optional<int> code = host->waitExit(kHostTimeout);
    ASSERT_TRUE(code.has_value()) << host->stderrText();
    Json log = resultJson(outputOf(*host));
    ASSERT_EQ(log.size(), drags.size()) << log.dump();
    for (std::size_t i = 0; i < drags.size(); ++i) {
        SCOPED_TRACE(drags[i].what);
        EXPECT_EQ(log[i]["n"], drags[i].names.size()) << log.dump();
        EXPECT_EQ(log[i]["names"], drags[i].names) << log.dump();
    }
    EXPECT_EQ(test::readFile(library.root() / "incoming/video/Match.MOV"), "match video");
    EXPECT_EQ(test::readFile(library.root() / "incoming/xml-mirror/match.xml"), "<xml/>");
    for (const char* name : {"quick-1.mp4", "quick-2.mp4", "quick-3.mp4"})
        EXPECT_EQ(test::readFile(library.root() / "incoming/video" / name), std::string("video ") + name);
    // Nothing was taken from where it was dragged.
    for (const char* name : {"Match.MOV", "match.xml", "notes.txt", "quick-1.mp4", "quick-2.mp4", "quick-3.mp4"})
        EXPECT_TRUE(fs::exists(outside / name)) << name;
}

// A drag the page makes itself, naming a local file, stays the page's own on Wayland too:
// WebKit gets it and nothing reaches the import.
TEST(WaylandSway, ADragStartedInThePageImportsNothing) {
    WaylandSession sway(Compositor::sway);
    ASSERT_TRUE(sway.ready()) << sway.log();
    Library library;
    const fs::path secret = library.outside() / "outside/secret.xml";
    test::writeFile(secret, "<secret/>");
    // The left half of the page is a handle whose drag names the file.
    const std::string script = std::string(kBridgeHelpers) + kPageProbe + "const secretURL = " +
                               Json("file://" + secret.string()).dump() + ";\n" + R"js(
        const log = [];
        const record = (entry) => {
            log.push(entry);
            pxfs({op: 'write', path: 'seen.txt', base64: ''});
        };
        window.__morvaneDropped = (n) => record({host: n});
        const handle = document.createElement('div');
        handle.draggable = true;
        handle.textContent = 'drag me';
        handle.style.cssText = 'position:fixed;left:0;top:0;width:50%;height:100%;background:#c33;z-index:99';
        handle.addEventListener('dragstart', (e) => {
            e.dataTransfer.setData('text/uri-list', secretURL);
            e.dataTransfer.effectAllowed = 'copy';
            pxfs({op: 'write', path: 'started.txt', base64: ''});
        });
        handle.addEventListener('mousedown', () => pxfs({op: 'write', path: 'pressed.txt', base64: ''}));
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
        while (Date.now() < deadline && !(await outcome(pxfs({op: 'stat', path: 'go.txt'}))).value) await sleep(100);
        const dropped = await pxfs({op: 'addFiles', dropped: true, inbox: 'incoming'});
        return {log, dropped};
    )js";
    auto host = library.start(script);
    ASSERT_TRUE(test::waitUntil([&] { return fs::exists(library.root() / "ready.txt") || !host->running(); },
                                kHostTimeout))
        << host->stderrText();
    ASSERT_TRUE(host->running()) << describe(outputOf(*host));
    const Json page = placeHost(sway, library, 300, 150);
    ASSERT_FALSE(page.is_null()) << describeWindows(sway.windows()) << pageProbe(library).value_or(nullptr).dump();
    // From the handle (a quarter across) to the right half, within the page.
    // Should the press still miss the page (it saw no mousedown: sway passed a new pointer's
    // first events by, see wayland/pointer.c), the user tries again.
    const Point centre = middle(page);
    for (int attempt = 0; attempt < 3 && !fs::exists(library.root() / "pressed.txt"); ++attempt) {
        ASSERT_TRUE(dragWithMouse({centre.x - 225, centre.y}, {centre.x + 225, centre.y}, {12, 30, 300}));
        test::waitUntil([&] { return fs::exists(library.root() / "pressed.txt"); }, 5s);
    }
    EXPECT_TRUE(test::waitUntil([&] { return fs::exists(library.root() / "seen.txt"); }, 30s))
        << "the drop did not arrive; pressed on the handle: " << fs::exists(library.root() / "pressed.txt")
        << ", drag started: " << fs::exists(library.root() / "started.txt") << "\n"
        << host->stderrText() << describeWindows(sway.windows()) << sway.screenshot("page-drag-wayland");
    test::writeFile(library.root() / "go.txt", "");
    std::optional<int> code = host->waitExit(kHostTimeout);
    ASSERT_TRUE(code.has_value()) << host->stderrText();
    Json result = resultJson(outputOf(*host));
    // The page's own drop handling got it; the host did not.
    ASSERT_EQ(result["log"].size(), 1u) << result.dump();
    EXPECT_TRUE(result["log"][0].contains("page")) << result.dump();
    EXPECT_EQ(result["dropped"], nullptr);
    EXPECT_FALSE(fs::exists(library.root() / "incoming")) << "the page's own drag was imported";
}

}  // namespace
}  // namespace morvane::e2e
