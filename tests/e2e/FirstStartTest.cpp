// Starts in unusual places: a HOME that names no folder, and a library under /var/tmp
// (which WebKit's sandbox lays out itself). The page loads and reaches the bridge in both.

#include <gtest/gtest.h>

#include "Harness.h"

namespace morvane::e2e {
namespace {

const char* const kPageCheck = R"js(
    const listing = await pxfs({op: "list", path: "."});
    return {page: location.pathname.split("/").slice(-2).join("/"), listed: listing.some(([name]) => name === "app")};
)js";

TEST(FirstStart, AHomeFolderThatDoesNotExist) {
    Library library;
    const fs::path missing = library.outside() / "no-such-home";
    HostRun run = library.run(std::string(kBridgeHelpers) + kPageCheck, {{"HOME", missing.string()}});
    EXPECT_EQ(run.exitCode, 0) << describe(run);
    EXPECT_EQ(resultJson(run), Json({{"page", "app/index.html"}, {"listed", true}})) << describe(run);
    EXPECT_NE(run.err.find("the home folder " + missing.string() + " does not exist"), std::string::npos) << run.err;
}

TEST(FirstStart, ALibraryUnderVarTmp) {
    // Its runtime folder (XDG_RUNTIME_DIR) lies there too, beside it.
    Library library(Library::Page::fixture, "/var/tmp");
    HostRun run = library.run(std::string(kBridgeHelpers) + kPageCheck);
    EXPECT_EQ(run.exitCode, 0) << describe(run);
    EXPECT_NE(run.err.find("where WebKit's sandbox cannot be set up"), std::string::npos) << run.err;
    EXPECT_EQ(resultJson(run), Json({{"page", "app/index.html"}, {"listed", true}})) << describe(run);
}

}  // namespace
}  // namespace morvane::e2e
