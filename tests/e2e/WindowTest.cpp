// The main window: one window titled Morvane at its default size, filled by the page.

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
    EXPECT_EQ(windowSize(windows[0]), std::make_pair(1440, 900));
    host->kill();

    // The web view takes the whole window.
    EXPECT_EQ(resultJson(outputOf(*host)), Json({{"width", 1440}, {"height", 900}}));
}

}  // namespace
}  // namespace morvane::e2e
