// The bundled sample library, opened by the real host, with a screenshot for people to
// look at.

#include <gtest/gtest.h>

#include <regex>

#include "Harness.h"

namespace morvane::e2e {
namespace {

TEST(SamplePage, LoadsInTheHost) {
    const fs::path sample = MORVANE_SAMPLE_DIR;
    if (!fs::exists(sample / "app/index.html")) GTEST_SKIP() << "no sample page at " << sample;
    std::smatch title;
    std::string html = test::readFile(sample / "app/index.html");
    ASSERT_TRUE(std::regex_search(html, title, std::regex("<title>([^<]*)</title>"))) << "the sample page has no title";

    Library library(Library::Page::none);
    library.copyIntoLibrary(sample);
    // The page fills in its listing through the bridge after loading; give it a moment
    // so the screenshot shows it.
    auto host = library.start(R"js(
        await new Promise((resolve) => setTimeout(resolve, 1000));
        await new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve)));
        return {title: document.title, readyState: document.readyState};
    )js",
                              {{"PELLIX_TEST_EXIT", "0"}});
    ASSERT_TRUE(host->waitForLine(isHookLine, kHostTimeout)) << host->stdoutText() << host->stderrText();
    fs::path shot = screenshot("sample-page");
    EXPECT_TRUE(host->running());
    host->kill();

    EXPECT_EQ(resultJson(outputOf(*host)), Json({{"title", title[1].str()}, {"readyState", "complete"}}))
        << "the page's own title and a finished load";
    EXPECT_GT(fs::file_size(shot), 0u);
}

}  // namespace
}  // namespace morvane::e2e
