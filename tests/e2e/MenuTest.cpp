// The menu bar and the keyboard in the real window, under openbox: the Edit shortcuts on a
// focused text field of the page, reload, full screen (by keys, by the page, by the test
// hook), the bar opened with F10 and by mouse, minimise, hide and quit.

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <iterator>
#include <thread>

#include "Harness.h"

namespace morvane::e2e {
namespace {

using namespace std::chrono_literals;

// The test display's screen (see the harness's Xvfb).
constexpr int kScreenWidth = 1600;
constexpr int kScreenHeight = 1000;

// A text field that has the focus and a page that writes what a test needs to see into
// state.json in the library (through the bridge) whenever it changes: the field's text and
// selection, the Control shortcuts the page itself received, its size and whether an
// element of it is in full screen. F2 and F3 make the page ask for full screen and leave it.
const std::string kStatePage = std::string(kBridgeHelpers) + R"js(
    const field = document.createElement("input");
    field.id = "field";
    document.body.append(field);
    const keys = [];
    const report = () => pxfs({op: "write", path: "state.json", base64: btoa(JSON.stringify({
        value: field.value, start: field.selectionStart, end: field.selectionEnd, keys,
        width: innerWidth, height: innerHeight, fullScreen: document.fullscreenElement !== null}))});
    document.addEventListener("keydown", (event) => {
        if (event.ctrlKey && event.key.length === 1) keys.push(event.key);  // not the modifiers themselves
        if (event.key === "F2") document.documentElement.requestFullscreen();
        if (event.key === "F3") document.exitFullscreen();
    });
    for (const name of ["keyup", "input", "select"]) field.addEventListener(name, report);
    document.addEventListener("selectionchange", report);
    document.addEventListener("fullscreenchange", report);
    addEventListener("resize", report);
    field.focus();
    await report();
    return "ready";
)js";

struct PageState {
    std::string value;
    int start = -1;
    int end = -1;
    std::vector<std::string> keys;
    int width = 0;
    int height = 0;
    bool fullScreen = false;
};

std::optional<PageState> readState(const Library& library) {
    std::ifstream in(library.root() / "state.json");
    std::string text(std::istreambuf_iterator<char>(in), {});
    Json json = Json::parse(text, nullptr, false);
    if (!json.is_object()) return std::nullopt;
    PageState state;
    state.value = json.value("value", "");
    state.start = json.value("start", -1);
    state.end = json.value("end", -1);
    state.keys = json.value("keys", std::vector<std::string>{});
    state.width = json.value("width", 0);
    state.height = json.value("height", 0);
    state.fullScreen = json.value("fullScreen", false);
    return state;
}

std::string describeState(const std::optional<PageState>& state) {
    if (!state) return "no page state";
    std::string keys;
    for (const auto& k : state->keys) keys += " " + k;
    return "value \"" + state->value + "\", selection " + std::to_string(state->start) + ".." +
           std::to_string(state->end) + ", size " + std::to_string(state->width) + "x" +
           std::to_string(state->height) + (state->fullScreen ? ", page in full screen" : "") + ", keys:" + keys;
}

// Waits until the page's state satisfies done; returns the last state seen.
std::optional<PageState> waitForState(const Library& library, const std::function<bool(const PageState&)>& done,
                                      Clock::duration timeout = 15s) {
    auto deadline = Clock::now() + timeout;
    std::optional<PageState> state;
    for (;;) {
        state = readState(library);
        if ((state && done(*state)) || Clock::now() >= deadline) return state;
        std::this_thread::sleep_for(50ms);
    }
}

// Waits until the window has the given size; returns the last size seen.
std::pair<int, int> waitForSize(const std::string& window, std::pair<int, int> size, Clock::duration timeout = 15s) {
    auto deadline = Clock::now() + timeout;
    for (;;) {
        auto seen = windowSize(window);
        if (seen == size || Clock::now() >= deadline) return seen;
        std::this_thread::sleep_for(50ms);
    }
}

// A host showing the state page in a window managed by openbox, with the field focused.
class MenuTest : public ::testing::Test {
protected:
    void SetUp() override {
        startWindowManager();
        host = library.start(kStatePage, {{"PELLIX_TEST_EXIT", "0"}});
        ASSERT_TRUE(host->waitForLine(isHookLine, kHostTimeout)) << host->stderrText();
        ASSERT_EQ(host->stdoutLines().front(), "TEST RESULT: ready") << host->stderrText();
        std::vector<std::string> windows = visibleWindows("Morvane");
        ASSERT_EQ(windows.size(), 1u);
        window = windows.front();
        windowedSize = windowSize(window);
        ASSERT_TRUE(waitUntilDrawn(window));
        // openbox gives a new window the keyboard a moment after showing it.
        ASSERT_TRUE(waitForFocus(window)) << "the window never got the keyboard focus";
    }

    void TearDown() override {
        if (host && host->running()) host->kill();
    }

    Library library;
    std::unique_ptr<Child> host;
    std::string window;
    std::pair<int, int> windowedSize;
};

TEST_F(MenuTest, EditShortcutsActOnTheFocusedTextField) {
    struct Step {
        const char* name;
        std::vector<std::string> keys;  // xdotool key names; empty: type text
        const char* text;
        const char* value;        // the field's text afterwards
        int start = -1, end = -1;  // its selection afterwards, when checked
    };
    const Step steps[] = {
        {"typing", {}, "clip", "clip"},
        {"select all", {"ctrl+a"}, nullptr, "clip", 0, 4},
        {"copy", {"ctrl+c"}, nullptr, "clip", 0, 4},
        {"to the end", {"End"}, nullptr, "clip", 4, 4},
        {"paste the copy, once", {"ctrl+v"}, nullptr, "clipclip", 8, 8},
        {"select all again", {"ctrl+a"}, nullptr, "clipclip", 0, 8},
        {"cut", {"ctrl+x"}, nullptr, "", 0, 0},
        {"undo the cut", {"ctrl+z"}, nullptr, "clipclip"},
        {"redo the cut", {"ctrl+shift+z"}, nullptr, ""},
        {"paste the cut text", {"ctrl+v"}, nullptr, "clipclip", 8, 8},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.name);
        if (step.keys.empty()) {
            ToolRun run = runTool({"xdotool", "type", "--delay", "50", step.text});
            ASSERT_EQ(run.code, 0) << run.err;
        }
        for (const auto& key : step.keys) pressKey(key);
        auto state = waitForState(library, [&](const PageState& s) {
            return s.value == step.value && (step.start < 0 || (s.start == step.start && s.end == step.end));
        });
        ASSERT_TRUE(state && state->value == step.value) << describeState(state) << "\n" << host->stderrText();
        if (step.start >= 0) {
            EXPECT_EQ(state->start, step.start) << describeState(state);
            EXPECT_EQ(state->end, step.end) << describeState(state);
        }
        // The clipboard and the page's undo stack work asynchronously; let them settle.
        std::this_thread::sleep_for(200ms);
    }

    // Control+F is no shortcut of the host: it reaches the page, the shortcuts above do not.
    pressKey("ctrl+f");
    auto state = waitForState(library, [](const PageState& s) { return !s.keys.empty(); });
    ASSERT_TRUE(state);
    EXPECT_EQ(state->keys, std::vector<std::string>{"f"}) << describeState(state);
    EXPECT_TRUE(host->running());
}

// Waits until a window titled title other than the main window is shown (a menu's popover
// or a dialog); returns its id, or "" at the deadline.
std::string waitForOtherWindow(const std::string& title, const std::string& main, Clock::duration timeout = 10s) {
    auto deadline = Clock::now() + timeout;
    while (Clock::now() < deadline) {
        for (const auto& w : visibleWindows(title))
            if (w != main) return w;
        std::this_thread::sleep_for(100ms);
    }
    return {};
}

// Waits until a window is no longer shown; false at the deadline.
bool waitUntilGone(const std::string& window, Clock::duration timeout = 10s) {
    auto deadline = Clock::now() + timeout;
    for (;;) {
        std::vector<std::string> shown = visibleWindows("Morvane");
        if (std::find(shown.begin(), shown.end(), window) == shown.end()) return true;
        if (Clock::now() >= deadline) return false;
        std::this_thread::sleep_for(100ms);
    }
}

// Presses keys one at a time with a pause, as a user moves through a menu.
void pressSlowly(const std::vector<std::string>& keys) {
    for (const auto& key : keys) {
        pressKey(key);
        std::this_thread::sleep_for(400ms);
    }
}

TEST_F(MenuTest, FullScreenByKeysAndByThePage) {
    const std::pair<int, int> screen{kScreenWidth, kScreenHeight};
    struct Case {
        const char* name;
        std::vector<std::string> enter;  // keys that enter full screen
        std::vector<std::string> leave;  // keys that leave it
        bool pageInFullScreen;           // whether the page's own element is in full screen
    };
    const Case cases[] = {
        {"F11 both ways", {"F11"}, {"F11"}, false},
        {"Control+Super+F both ways", {"ctrl+super+f"}, {"ctrl+super+f"}, false},
        {"F11, then Control+Super+F", {"F11"}, {"ctrl+super+f"}, false},
        {"the page asks and leaves", {"F2"}, {"F3"}, true},
        {"the page asks, F11 leaves", {"F2"}, {"F11"}, true},
    };
    bool shot = false;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        pressSlowly(c.enter);
        EXPECT_EQ(waitForSize(window, screen), screen);
        auto state = waitForState(library, [&](const PageState& s) {
            return s.width == kScreenWidth && s.height == kScreenHeight && s.fullScreen == c.pageInFullScreen;
        });
        // Edge to edge: no bar and no frame around the page.
        ASSERT_TRUE(state && state->width == kScreenWidth && state->height == kScreenHeight &&
                    state->fullScreen == c.pageInFullScreen)
            << describeState(state) << "\n" << host->stderrText();
        if (!shot) {
            ASSERT_TRUE(waitUntilDrawn(window));
            screenshot("full-screen");
            shot = true;
        }

        pressSlowly(c.leave);
        EXPECT_EQ(waitForSize(window, windowedSize), windowedSize);
        state = waitForState(library, [](const PageState& s) {
            return s.width == 1440 && s.height == 900 && !s.fullScreen;
        });
        ASSERT_TRUE(state && state->width == 1440 && state->height == 900 && !state->fullScreen)
            << describeState(state) << "\n" << host->stderrText();
    }
}

TEST_F(MenuTest, ShortcutsWorkWhileTheBarIsHidden) {
    pressKey("F11");
    ASSERT_EQ(waitForSize(window, {kScreenWidth, kScreenHeight}), std::make_pair(kScreenWidth, kScreenHeight));
    ToolRun typed = runTool({"xdotool", "type", "--delay", "50", "goal"});
    ASSERT_EQ(typed.code, 0) << typed.err;
    ASSERT_TRUE(waitForState(library, [](const PageState& s) { return s.value == "goal"; }));
    pressKey("ctrl+a");
    auto state = waitForState(library, [](const PageState& s) { return s.start == 0 && s.end == 4; });
    ASSERT_TRUE(state);
    EXPECT_EQ(std::make_pair(state->start, state->end), std::make_pair(0, 4)) << describeState(state);
    pressKey("ctrl+x");
    state = waitForState(library, [](const PageState& s) { return s.value.empty(); });
    ASSERT_TRUE(state);
    EXPECT_EQ(state->value, "") << describeState(state);
}

TEST_F(MenuTest, MenuBarOpensWithF10AndByMouse) {
    // F10 opens the bar's first menu, the application menu; Escape closes it and the
    // keyboard is the page's again.
    pressKey("F10");
    std::string menu = waitForOtherWindow("Morvane", window);
    ASSERT_NE(menu, "") << "F10 opened no menu";
    ASSERT_TRUE(waitUntilDrawn(menu) && waitUntilDrawn(window));
    screenshot("menu-bar-application");
    pressKey("Escape");
    ASSERT_TRUE(waitUntilGone(menu)) << "Escape did not close the menu";
    ToolRun typed = runTool({"xdotool", "type", "--delay", "50", "ab"});
    ASSERT_EQ(typed.code, 0) << typed.err;
    auto state = waitForState(library, [](const PageState& s) { return s.value == "ab"; });
    ASSERT_TRUE(state);
    EXPECT_EQ(state->value, "ab") << describeState(state);

    // Return takes its first item, About.
    pressKey("F10");
    ASSERT_NE(waitForOtherWindow("Morvane", window), "") << "F10 opened no menu";
    pressSlowly({"Return"});
    ASSERT_TRUE(waitForVisibleWindow("About Morvane", 10s)) << host->stderrText();
    std::string about = visibleWindows("About Morvane").front();
    ASSERT_TRUE(waitUntilDrawn(about));
    screenshot("about");
    ASSERT_TRUE(waitForFocus(about));
    pressKey("Escape");
    auto deadline = Clock::now() + 10s;
    while (!visibleWindows("About Morvane").empty() && Clock::now() < deadline) std::this_thread::sleep_for(100ms);
    EXPECT_TRUE(visibleWindows("About Morvane").empty()) << "Escape did not close the About dialog";

    // A click on the application menu's title (the first, at the bar's left end) opens it;
    // a click on its last item quits.
    ASSERT_TRUE(waitForFocus(window));
    ToolRun click = runTool({"xdotool", "mousemove", "--window", window, "20", "11", "click", "1"});
    ASSERT_EQ(click.code, 0) << click.err;
    std::string popover = waitForOtherWindow("Morvane", window);
    ASSERT_NE(popover, "") << "the click opened no menu";
    int height = windowSize(popover).second;
    click = runTool({"xdotool", "mousemove", "--window", popover, "40", std::to_string(height - 20), "click", "1"});
    ASSERT_EQ(click.code, 0) << click.err;
    std::optional<int> code = host->waitExit(30s);
    ASSERT_TRUE(code) << "Quit in the menu did not quit";
    EXPECT_EQ(*code, 0) << host->stderrText();
}

bool waitUntilShown(const std::string& window, bool shown, Clock::duration timeout = 10s) {
    auto deadline = Clock::now() + timeout;
    for (;;) {
        std::vector<std::string> windows = visibleWindows("Morvane");
        bool isShown = std::find(windows.begin(), windows.end(), window) != windows.end();
        if (isShown == shown) return true;
        if (Clock::now() >= deadline) return false;
        std::this_thread::sleep_for(100ms);
    }
}

TEST_F(MenuTest, MinimiseHideAndQuit) {
    for (const char* key : {"ctrl+m", "ctrl+h"}) {
        SCOPED_TRACE(key);
        pressKey(key);
        EXPECT_TRUE(waitUntilShown(window, false)) << "the window is still shown";
        // Back, as from the desktop's task list.
        ToolRun activate = runTool({"xdotool", "windowactivate", "--sync", window});
        ASSERT_EQ(activate.code, 0) << activate.err;
        ASSERT_TRUE(waitUntilShown(window, true));
        std::this_thread::sleep_for(300ms);
    }
    EXPECT_TRUE(host->running());

    pressKey("ctrl+q");
    std::optional<int> code = host->waitExit(30s);
    ASSERT_TRUE(code) << "Control+Q did not quit";
    EXPECT_EQ(*code, 0) << host->stderrText();
    // A clean quit remembers the window's size.
    std::ifstream in(library.settingsFile());
    std::string settings(std::istreambuf_iterator<char>(in), {});
    EXPECT_NE(settings.find("width=" + std::to_string(windowedSize.first)), std::string::npos) << settings;
    EXPECT_NE(settings.find("height=" + std::to_string(windowedSize.second)), std::string::npos) << settings;
}

// Control+R reloads the page: the hook runs again in the new page, and a tool job started
// from the old page is still known to the bridge.
TEST(Reload, ControlRReloadsThePageAndKeepsTheJobs) {
    startWindowManager();
    Library library;
    auto host = library.start(std::string(kBridgeHelpers) + R"js(
        const job = sessionStorage.getItem("job");
        if (job === null) {
            const id = await pxfs({op: "run", tool: "ffmpeg", args: ["-nostdin", "-loglevel", "error", "-re",
                "-f", "lavfi", "-i", "testsrc=duration=600:rate=5", "-f", "null", "-"]});
            sessionStorage.setItem("job", id);
            return "started";
        }
        const status = await outcome(pxfs({op: "job", id: job}));
        await pxfs({op: "cancel", id: job});
        return {running: status.value ? status.value.running : status.error};
    )js",
                              {{"PELLIX_TEST_EXIT", "0"}});
    ASSERT_TRUE(host->waitForLine([](const std::string& l) { return l == "TEST RESULT: started"; }, kHostTimeout))
        << host->stdoutText() << host->stderrText();
    std::vector<std::string> windows = visibleWindows("Morvane");
    ASSERT_EQ(windows.size(), 1u);
    ASSERT_TRUE(waitUntilDrawn(windows.front()));
    pressKey("ctrl+r");
    bool reloaded = host->waitForLine([](const std::string& l) { return l.find("running") != std::string::npos; },
                                      kHostTimeout);
    ASSERT_TRUE(reloaded) << host->stdoutText() << host->stderrText();
    EXPECT_EQ(host->stdoutLines(),
              (std::vector<std::string>{"TEST RESULT: started", R"(TEST RESULT: {"running":true})"}));
    host->kill();
}

// The test hook's full screen is the menu's: the script runs in the full-screen page.
TEST(FullScreenHook, RunsTheScriptInFullScreen) {
    startWindowManager();
    Library library;
    HostRun run = library.run("return {width: innerWidth, height: innerHeight}", {{"PELLIX_TEST_FULLSCREEN", "1"}});
    EXPECT_EQ(run.exitCode, 0) << describe(run);
    EXPECT_EQ(resultJson(run), Json({{"width", kScreenWidth}, {"height", kScreenHeight}}));
}

}  // namespace
}  // namespace morvane::e2e
