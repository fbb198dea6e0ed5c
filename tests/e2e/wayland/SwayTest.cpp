// The host under sway (wlroots), whose window list shows what mutter keeps to itself: the app
// id of every window, dialogs included, and the window's size, remembered between runs; and
// the sample page as it looks on Wayland.

#include <gtest/gtest.h>

#include <regex>
#include <thread>

#include "Harness.h"
#include "Wayland.h"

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

}  // namespace
}  // namespace morvane::e2e
