// The main window: one window titled Morvane at its default size, the page filling it below
// the menu bar.

#include <gtest/gtest.h>

#include "Harness.h"

namespace morvane::e2e {
namespace {

TEST(Window, ShowsThePageInOneWindowAtTheDefaultSize) {
    Library library;
    auto host = library.start("return {width: innerWidth, height: innerHeight}", {{"PELLIX_TEST_EXIT", "0"}});
    ASSERT_TRUE(host->waitForLine(isHookLine, kHostTimeout)) << host->stderrText();

    std::vector<std::string> windows = visibleWindows("Morvane");
    ASSERT_EQ(windows.size(), 1u);
    // The page's area is 1440 x 900; the window is as wide and holds the menu bar above it.
    auto [width, height] = windowSize(windows[0]);
    EXPECT_EQ(width, 1440);
    EXPECT_GT(height, 900);
    EXPECT_LT(height, 900 + 60) << "a menu bar is one line of text";
    host->kill();

    EXPECT_EQ(resultJson(outputOf(*host)), Json({{"width", 1440}, {"height", 900}}));
}

}  // namespace
}  // namespace morvane::e2e
