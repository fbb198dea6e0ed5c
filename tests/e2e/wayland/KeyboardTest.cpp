// The keyboard in the real window on GNOME's Wayland compositor: typing and the Edit
// shortcuts on the page's focused field, F10 and the View menu, full screen by F11, by
// Control+Super+F and by the page, and Control+Q, after which a maximised window is
// maximised again at the next start.

#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "Harness.h"
#include "Wayland.h"

namespace morvane::e2e {
namespace {

using namespace std::chrono_literals;

// mutter's virtual monitor (see WaylandSession).
constexpr int kMonitorWidth = 1920;
constexpr int kMonitorHeight = 1200;

// A focused text field whose text and selection the probe reports, with the Control
// shortcuts the page itself received; F2 and F3 make the page ask for full screen and leave it.
const std::string kFieldPage = std::string(kBridgeHelpers) + kPageProbe + R"js(
    const field = document.createElement("input");
    document.body.append(field);
    window.probeMarks.keys = [];
    const note = () => {
        Object.assign(window.probeMarks, {value: field.value, start: field.selectionStart, end: field.selectionEnd});
    };
    document.addEventListener("keydown", (event) => {
        if (event.ctrlKey && event.key.length === 1) window.probeMarks.keys.push(event.key);
        if (event.key === "F2") document.documentElement.requestFullscreen();
        if (event.key === "F3") document.exitFullscreen();
    });
    for (const name of ["keyup", "input", "select"]) field.addEventListener(name, note);
    document.addEventListener("selectionchange", note);
    field.focus();
    note();
    return "ready";
)js";

class WaylandKeyboard : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(gnome.ready()) << gnome.log();
        host = library.start(kFieldPage, {{"PELLIX_TEST_EXIT", "0"}, {"WAYLAND_DEBUG", "client"}});
        ASSERT_TRUE(waitForProbe(library, [](const Json& p) { return p["focus"] == true; }, kHostTimeout))
            << "the window never had the keyboard\n"
            << host->stderrText();
    }
    void TearDown() override {
        if (host && host->running()) host->kill();
    }

    std::optional<Json> waitForMarks(const std::function<bool(const Json&)>& done) {
        return waitForProbe(library, [&](const Json& p) { return done(p["marks"]); });
    }
    // Waits until count menus have been shown.
    bool waitForMenus(int count) {
        auto deadline = Clock::now() + kWindowTimeout;
        while (toplevelLog(host->stderrText()).popups < count) {
            if (Clock::now() >= deadline) return false;
            std::this_thread::sleep_for(100ms);
        }
        return true;
    }
    int resultLines() {
        int n = 0;
        for (const auto& line : host->stdoutLines()) n += line == "TEST RESULT: ready";
        return n;
    }

    WaylandSession gnome{Compositor::mutter};
    Library library;
    std::unique_ptr<Child> host;
};

TEST_F(WaylandKeyboard, TypingAndTheEditShortcutsActOnTheFocusedField) {
    struct Step {
        const char* name;
        const char* keys;  // nullptr: type text
        const char* text;
        const char* value;         // the field's text afterwards
        int start = -1, end = -1;  // its selection afterwards, when checked
    };
    const Step steps[] = {
        {"typing", nullptr, "clip", "clip"},
        {"select all", "ctrl+a", nullptr, "clip", 0, 4},
        {"copy", "ctrl+c", nullptr, "clip", 0, 4},
        {"to the end", "End", nullptr, "clip", 4, 4},
        {"paste the copy, once", "ctrl+v", nullptr, "clipclip", 8, 8},
        {"select all again", "ctrl+a", nullptr, "clipclip", 0, 8},
        {"cut", "ctrl+x", nullptr, "", 0, 0},
        {"undo the cut", "ctrl+z", nullptr, "clipclip"},
        {"redo the cut", "ctrl+shift+z", nullptr, ""},
        {"paste the cut text", "ctrl+v", nullptr, "clipclip", 8, 8},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.name);
        if (step.keys) gnome.pressKeys(step.keys);
        else gnome.typeText(step.text);
        auto state = waitForMarks([&](const Json& m) {
            return m.value("value", "") == step.value &&
                   (step.start < 0 || (m.value("start", -1) == step.start && m.value("end", -1) == step.end));
        });
        ASSERT_TRUE(state.has_value()) << pageProbe(library).value_or(nullptr).dump() << "\n" << host->stderrText();
    }
    // Control+F is no shortcut of the host: it reaches the page, the shortcuts above do not.
    gnome.pressKeys("ctrl+f");
    auto state = waitForMarks([](const Json& m) { return !m["keys"].empty(); });
    ASSERT_TRUE(state.has_value());
    EXPECT_EQ((*state)["marks"]["keys"], Json::array({"f"}));
}

TEST_F(WaylandKeyboard, F10OpensTheMenusAndViewReloadReloadsThePage) {
    // F10 opens the application menu, Right moves to Edit, then View; Return takes Reload.
    // The log shows a menu's surface as soon as it is made, which can be a moment before
    // the menu has the keyboard; a person sees the menu first. So a Return that the menu did
    // not get yet is answered by trying the whole walk again, after Escape has closed what
    // is open (Escape in the page itself does nothing here).
    int menus = 0;
    for (int attempt = 0; attempt < 3 && resultLines() < 2; ++attempt) {
        SCOPED_TRACE("attempt " + std::to_string(attempt + 1));
        if (attempt > 0) gnome.pressKeys("Escape Escape Escape");
        gnome.pressKeys("F10");
        ASSERT_TRUE(waitForMenus(menus + 1)) << "F10 opened no menu";
        gnome.pressKeys("Right");
        ASSERT_TRUE(waitForMenus(menus + 2)) << "Right opened no Edit menu";
        gnome.pressKeys("Right");
        ASSERT_TRUE(waitForMenus(menus + 3)) << "Right opened no View menu";
        menus = toplevelLog(host->stderrText()).popups;
        gnome.pressKeys("Return");
        auto deadline = Clock::now() + std::chrono::seconds(15);
        while (resultLines() < 2 && Clock::now() < deadline) std::this_thread::sleep_for(100ms);
    }
    // At least once more: a reload slower than the wait above may be followed by another.
    EXPECT_GE(resultLines(), 2) << "the page did not load again\n" << host->stdoutText();
}

TEST_F(WaylandKeyboard, FullScreenByKeysAndByThePage) {
    auto size = [](int width, int height, bool page) {
        return [=](const Json& p) { return p["width"] == width && p["height"] == height && p["fullScreen"] == page; };
    };
    struct Step {
        const char* keys;
        int width, height;
        bool pageFullScreen;
    };
    const Step steps[] = {
        {"F11", kMonitorWidth, kMonitorHeight, false},
        {"F11", 1440, 900, false},
        {"ctrl+super+f", kMonitorWidth, kMonitorHeight, false},
        {"ctrl+super+f", 1440, 900, false},
        {"F2", kMonitorWidth, kMonitorHeight, true},  // the page asks
        {"F3", 1440, 900, false},                     // and leaves
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.keys);
        gnome.pressKeys(step.keys);
        EXPECT_TRUE(waitForProbe(library, size(step.width, step.height, step.pageFullScreen)).has_value())
            << pageProbe(library).value_or(nullptr).dump();
    }
}

TEST_F(WaylandKeyboard, ControlQQuitsAndAMaximisedWindowStartsMaximised) {
    // Super+Up is GNOME's key for maximising a window.
    gnome.pressKeys("super+Up");
    ASSERT_TRUE(waitForProbe(library, [](const Json& p) { return p["width"] == kMonitorWidth; }).has_value())
        << pageProbe(library).value_or(nullptr).dump();
    gnome.pressKeys("ctrl+q");
    std::optional<int> code = host->waitExit(kHostTimeout);
    ASSERT_TRUE(code.has_value()) << "Control+Q did not quit";
    EXPECT_EQ(*code, 0) << host->stderrText();
    std::string settings = test::readFile(library.settingsFile());
    EXPECT_NE(settings.find("maximized=1"), std::string::npos) << settings;

    HostRun again = library.run("return innerWidth");
    EXPECT_EQ(resultJson(again), kMonitorWidth) << describe(again);
}

}  // namespace
}  // namespace morvane::e2e
