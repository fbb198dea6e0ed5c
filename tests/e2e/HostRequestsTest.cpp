// "info", "openURL" and "reveal" from the real page, with the real GIO desktop services:
// the test installs a default handler for https links and folders that records what it is
// given, and runs without a session bus, so "reveal" falls back to opening the folder.

#include <gtest/gtest.h>

#include <fstream>

#include "Harness.h"

namespace morvane::e2e {
namespace {

// Makes a recording program the desktop's default for https links and for folders. It
// appends each URI it gets to opened.txt in the library, where the page can read it.
void installRecorder(const Library& library) {
    const fs::path home = library.outside() / "home";
    const fs::path recorder = library.outside() / "recorder.sh";
    test::writeFile(recorder, "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" + (library.root() / "opened.txt").string() +
                                  "'\n");
    fs::permissions(recorder, fs::perms::owner_all);
    test::writeFile(home / ".local/share/applications/morvane-test-recorder.desktop",
                    "[Desktop Entry]\nType=Application\nName=Recorder\nExec=" + recorder.string() +
                        " %u\nMimeType=x-scheme-handler/https;inode/directory;\nNoDisplay=true\n");
    test::writeFile(library.configHome() / "mimeapps.list",
                    "[Default Applications]\nx-scheme-handler/https=morvane-test-recorder.desktop\n"
                    "inode/directory=morvane-test-recorder.desktop\n");
}

TEST(HostRequests, RootInfoOpenURLAndRevealFromThePage) {
    Library library;
    installRecorder(library);
    test::writeFile(library.root() / "games/a.json", "{}");
    ToolRun font = runTool({"fc-match", "-f", "%{file}", "Arial"});
    ASSERT_EQ(font.code, 0) << font.err;

    std::string script = std::string(kBridgeHelpers) + R"js(
        const refused = [];
        for (const url of ["http://example.org/", "mailto:coach@example.org", "HTTPS://example.org/", undefined])
            refused.push(await outcome(pxfs(url === undefined ? {op: "openURL"} : {op: "openURL", url})));
        const opened = await outcome(pxfs({op: "openURL", url: "https://example.org/match?id=3#clip"}));
        // The folder opens after the link, so two lines mean both have arrived.
        await new Promise((resolve) => setTimeout(resolve, 300));
        const revealed = await outcome(pxfs({op: "reveal", path: "games/a.json"}));
        const missing = await outcome(pxfs({op: "reveal", path: "games/missing.json"}));
        const outside = await outcome(pxfs({op: "reveal", path: "../x"}));
        let lines = [];
        for (let i = 0; i < 200 && lines.length < 3; i++) {
            const read = await outcome(pxfs({op: "read", path: "opened.txt"}));
            if (read.value) lines = atob(read.value).split("\n").filter((l) => l);
            await new Promise((resolve) => setTimeout(resolve, 100));
        }
        return {root: await outcome(pxfs({op: "root"})), info: await outcome(pxfs({op: "info"})),
                refused, opened, revealed, missing, outside, lines};
    )js";
    HostRun run = library.run(script);
    EXPECT_EQ(run.exitCode, 0) << describe(run);
    Json result = resultJson(run);
    ASSERT_TRUE(result.is_object()) << describe(run);

    EXPECT_EQ(result["root"], Json({{"value",
                                     {{"name", "Morvane"},
                                      {"path", library.root().string()},
                                      {"url", "file://" + library.root().string() + "/"},
                                      {"edition", "club"},
                                      {"chooseLibrary", false}}}}));
    EXPECT_EQ(result["info"], Json({{"value",
                                     {{"os", "linux"},
                                      {"ffmpeg", fs::exists("/usr/bin/ffmpeg")},
                                      {"encoder", "libx264"},
                                      {"fontFile", font.out},
                                      {"pdf", true},
                                      {"addFiles", true},
                                      {"cards", true},
                                      {"machine", ""}}}}));
    for (const Json& refusal : result["refused"])
        EXPECT_EQ(refusal, Json({{"error", "SecurityError: not a website link"}}));
    EXPECT_EQ(result["refused"].size(), 4u);
    EXPECT_EQ(result["opened"], Json({{"value", true}}));
    EXPECT_EQ(result["revealed"], Json({{"value", true}}));
    EXPECT_EQ(result["missing"], Json({{"value", true}}));
    EXPECT_EQ(result["outside"], Json({{"error", "SecurityError: outside the Morvane folder"}}));
    // GIO hands a local folder to the handler as its path.
    const std::string games = (library.root() / "games").string();
    EXPECT_EQ(result["lines"], Json({"https://example.org/match?id=3#clip", games, games}));
}

}  // namespace
}  // namespace morvane::e2e
