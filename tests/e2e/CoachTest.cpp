// The "coach" edition of an installed prefix: where the library goes on a first run,
// MORVANE_HOME, switching libraries from the page, and the missing-library prompt with the
// real alert and folder chooser, driven from the keyboard.

#include <glib.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <thread>

#include "Harness.h"
#include "platform/GLibPtr.h"

namespace morvane::e2e {
namespace {

using namespace std::chrono_literals;

// What the page sees of its library, as the page's script returns it.
const char* const kWhereScript = R"js(
    const root = await window.webkit.messageHandlers.pxfs.postMessage({op: "root"});
    return {root, href: location.href, placeName: document.getElementById("place-name").textContent};
)js";

// The order of directory_iterator is unspecified, so the names are sorted to let two folders be
// compared with ==. Only the top level is listed, hidden names included, and a folder that does
// not exist throws.
std::vector<std::string> namesIn(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

// libraryPath in the settings file, nothing when it is not there. The file also holds the
// window size, written whenever the host quits.
std::optional<std::string> rememberedLibrary(const Library& install) {
    // g_key_file_unref as the deleter frees the key file on each return path below.
    std::unique_ptr<GKeyFile, decltype(&g_key_file_unref)> keys(g_key_file_new(), g_key_file_unref);
    // No GError is asked for, so a file that is absent and one that cannot be parsed both come
    // back as nothing.
    if (!g_key_file_load_from_file(keys.get(), install.settingsFile().c_str(), G_KEY_FILE_NONE, nullptr))
        return std::nullopt;
    // GLib hands back a newly allocated string that the caller must free, or null when the group
    // or the key is missing.
    GCharPtr value(
        g_key_file_get_string(keys.get(), "Library", "libraryPath", nullptr));
    // An empty value is not null: "libraryPath=" gives an optional holding "", which differs from
    // nullopt.
    if (!value) return std::nullopt;
    return std::string(value.get());
}

// Compares the library's app folder with the installed one, first by names and then byte for byte.
// An ASSERT in here leaves only this function, so the calling test goes on with its own checks.
void expectPageInstalled(const fs::path& library) {
    const fs::path source = Library::installedPrefix() / "share/morvane/app";
    // Stops before namesIn, which would throw on a missing folder and hide which library it was.
    ASSERT_TRUE(fs::is_directory(library / "app")) << library;
    // Equal lists also catch a surplus file in the library, which the loop below would not see
    // because it walks the source names only.
    EXPECT_EQ(namesIn(library / "app"), namesIn(source));
    for (const auto& name : namesIn(source))
        EXPECT_EQ(test::readFile(library / "app" / name), test::readFile(source / name)) << name;
}

TEST(Coach, TheInstallationHasItsPageToolsFolderDesktopEntryAndIcon) {
    const fs::path prefix = Library::installedPrefix();
    EXPECT_TRUE(fs::is_regular_file(prefix / "bin/morvane"));
    EXPECT_TRUE(fs::is_regular_file(prefix / "share/morvane/app/index.html"));
    EXPECT_TRUE(fs::is_directory(prefix / "share/morvane/bin"));
    EXPECT_TRUE(fs::is_regular_file(prefix / "share/icons/hicolor/scalable/apps/org.morvane.Morvane.svg"));
    std::string entry = test::readFile(prefix / "share/applications/org.morvane.Morvane.desktop");
    // The line breaks on both sides make this match a whole line, so "GenericName=Morvane" or
    // "Name=Morvane Coach" would not pass.
    EXPECT_NE(entry.find("\nName=Morvane\n"), std::string::npos) << entry;
    // The program path must stand in double quotes with nothing after it: a prefix of /opt/m needs
    // the line Exec="/opt/m/bin/morvane".
    EXPECT_NE(entry.find("\nExec=\"" + (prefix / "bin/morvane").string() + "\"\n"), std::string::npos) << entry;
    EXPECT_NE(entry.find("\nIcon=org.morvane.Morvane\n"), std::string::npos) << entry;
}

TEST(Coach, FirstRunCreatesTheDefaultLibraryInTheVideosFolder) {
    struct Case {
        const char* name;
        std::optional<std::string> userDirs;  // user-dirs.dirs in XDG_CONFIG_HOME
        fs::path library;                     // relative to HOME
    };
    // $HOME is written literally into user-dirs.dirs, so the host has to expand it: with a home of
    // /tmp/h the first case must end in /tmp/h/Filme/Morvane. The second case writes no file and
    // expects the plain Videos folder.
    const Case cases[] = {
        {"XDG videos folder", "XDG_VIDEOS_DIR=\"$HOME/Filme\"\n", "Filme/Morvane"},
        {"no XDG videos folder", std::nullopt, "Videos/Morvane"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new installation for each case, since the library made by the first case would keep
        // the second from being a first run.
        Library install{Library::Installed{}};
        if (c.userDirs) test::writeFile(install.configHome() / "user-dirs.dirs", *c.userDirs);
        HostRun run = install.run(kWhereScript);
        EXPECT_EQ(run.exitCode, 0) << describe(run);
        const fs::path library = install.home() / c.library;
        Json result = resultJson(run);
        // The whole object is compared, so a missing or an added field fails too. The path has no
        // slash at its end, while the url has one.
        EXPECT_EQ(result["root"], Json({{"name", "Morvane"},
                                        {"path", library.string()},
                                        {"url", "file://" + library.string() + "/"},
                                        {"edition", "coach"},
                                        {"chooseLibrary", true}}));
        EXPECT_EQ(result["href"], "file://" + (library / "app/index.html").string());
        EXPECT_EQ(result["placeName"], "Morvane") << "the page shows the open library";
        expectPageInstalled(library);
        // A new library holds the page and nothing else; no data folders are made in advance.
        EXPECT_EQ(namesIn(library), std::vector<std::string>{"app"});
        EXPECT_EQ(rememberedLibrary(install), std::nullopt) << "nothing is remembered on a first run";
    }
}

TEST(Coach, MorvaneHomeWinsOverTheRememberedLibraryAndIsNotRemembered) {
    Library install{Library::Installed{}};
    const fs::path remembered = install.outside() / "Drive/Morvane";
    // The remembered folder must exist, because a missing one brings up the prompt instead of a
    // page. The folder for MORVANE_HOME is left for the host to create, with a space in its path.
    fs::create_directories(remembered);
    test::writeFile(install.settingsFile(), "[Library]\nlibraryPath=" + remembered.string() + "\n");
    const fs::path home = install.outside() / "From Env/Lib";

    HostRun run = install.run(kWhereScript, {{"MORVANE_HOME", home.string()}});
    EXPECT_EQ(resultJson(run)["root"]["path"], home.string()) << describe(run);
    expectPageInstalled(home);
    EXPECT_FALSE(fs::exists(remembered / "app")) << "the remembered library is not touched";
    // The run under MORVANE_HOME must leave the setting as it was, and the next run relies on that
    // to find its library.
    EXPECT_EQ(rememberedLibrary(install), remembered.string());

    // Set but empty counts as unset: the remembered library is used.
    HostRun empty = install.run(kWhereScript, {{"MORVANE_HOME", ""}});
    EXPECT_EQ(resultJson(empty)["root"]["path"], remembered.string()) << describe(empty);
    expectPageInstalled(remembered);
}

TEST(Coach, ChooseLibrarySwitchesReloadsThePageAndRemovesThePageOnlyLibrary) {
    Library install{Library::Installed{}};
    // The folder picked is the parent: choosing Footage must open Footage/Morvane, which does not
    // exist yet.
    const fs::path footage = install.outside() / "Footage";
    fs::create_directories(footage);
    const fs::path next = footage / "Morvane";
    // The hook runs after every load: in the first library it asks for the switch, in the
    // new one it reports where it is.
    const std::string script = std::string(R"js(
        const root = await window.webkit.messageHandlers.pxfs.postMessage({op: "root"});
        if (root.path !== )js") + Json(next.string()).dump() + R"js() {
            const chosen = await window.webkit.messageHandlers.pxfs.postMessage({op: "chooseLibrary"});
            return {phase: "first", root: root.path, chosen};
        }
        // The library bar fills in from its own request; wait for it (a loaded machine is slow).
        const shown = () => document.getElementById("place-path").textContent;
        for (let i = 0; i < 300 && shown() !== root.path; i++) await new Promise((r) => setTimeout(r, 50));
        await new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve)));
        return {phase: "switched", root: root.path, href: location.href, shown: shown()};
    )js";
    // The test needs two results from one process, one from each side of the reload, so the host
    // has to outlive the first result and is ended by kill() below.
    auto host = install.start(script, {{"MORVANE_TEST_LIBRARY", footage.string()}, {"PELLIX_TEST_EXIT", "0"}});
    auto switched = [](const std::string& line) { return line.find("\"phase\":\"switched\"") != std::string::npos; };
    // The outcome is kept rather than asserted here, so that the output is collected and the host
    // killed before a failure leaves the test.
    bool done = host->waitForLine(switched, kHostTimeout);
    if (done) {
        // For people to look at. The page is ready (the script waited for it), but on a
        // loaded machine the window may show it a moment later.
        std::this_thread::sleep_for(2s);
        screenshot("coach-after-library-switch");
    }
    HostRun run = outputOf(*host);
    host->kill();
    ASSERT_TRUE(done) << describe(run);

    std::vector<Json> results;
    // rfind with position 0 tests for the prefix only at the start of the line. "TEST RESULT: " is
    // 13 characters long, so substr(13) is the JSON alone.
    for (const auto& line : run.lines)
        if (line.rfind("TEST RESULT: ", 0) == 0) results.push_back(Json::parse(line.substr(13)));
    // Exactly two: a third result would mean one more load than the switch needs. It is an ASSERT
    // because both entries are indexed next.
    ASSERT_EQ(results.size(), 2u) << describe(run);
    // The answer to chooseLibrary has to reach the old page before the reload replaces it,
    // otherwise this first result would not be printed.
    EXPECT_EQ(results[0], Json({{"phase", "first"},
                                {"root", install.root().string()},
                                {"chosen", {{"path", next.string()}}}}));
    EXPECT_EQ(results[1], Json({{"phase", "switched"},
                                {"root", next.string()},
                                {"href", "file://" + (next / "app/index.html").string()},
                                {"shown", next.string()}}));
    expectPageInstalled(next);
    EXPECT_FALSE(fs::exists(install.root())) << "the first library held only the page";
    // The host was killed and did not quit normally, so the new path must have been saved at the
    // switch itself.
    EXPECT_EQ(rememberedLibrary(install), next.string());
}

// Compared as text, the two paths look like different libraries. This one holds only the page,
// just what a switch removes from the old place, so taking them for different would delete the
// library that was just opened.
TEST(Coach, ChoosingTheLibraryInUseThroughALinkReloadsAndRemovesNothing) {
    Library install{Library::Installed{}};
    // alias -> Lib: alias/Morvane is the library in use, reached by another path.
    const fs::path home = install.outside() / "Lib/Morvane";
    fs::create_directories(home);
    fs::create_directory_symlink(install.outside() / "Lib", install.outside() / "alias");
    // Here the library folder itself is picked, and the expected root is this path with no second
    // Morvane added, unlike the Footage case above.
    const fs::path throughLink = install.outside() / "alias/Morvane";
    const std::string script = std::string(R"js(
        const root = await window.webkit.messageHandlers.pxfs.postMessage({op: "root"});
        if (root.path !== )js") + Json(throughLink.string()).dump() + R"js() {
            const chosen = await window.webkit.messageHandlers.pxfs.postMessage({op: "chooseLibrary"});
            return {phase: "first", root: root.path, chosen};
        }
        return {phase: "switched", root: root.path, href: location.href};
    )js";
    auto host = install.start(script, {{"MORVANE_HOME", home.string()},
                                       {"MORVANE_TEST_LIBRARY", throughLink.string()},
                                       {"PELLIX_TEST_EXIT", "0"}});
    auto switched = [](const std::string& line) { return line.find("\"phase\":\"switched\"") != std::string::npos; };
    bool done = host->waitForLine(switched, kHostTimeout);
    HostRun run = outputOf(*host);
    host->kill();
    ASSERT_TRUE(done) << describe(run);

    std::vector<Json> results;
    for (const auto& line : run.lines)
        if (line.rfind("TEST RESULT: ", 0) == 0) results.push_back(Json::parse(line.substr(13)));
    ASSERT_EQ(results.size(), 2u) << describe(run);
    EXPECT_EQ(results[0]["root"], home.string());
    // The new root keeps the spelling that was chosen; the link is not resolved to Lib/Morvane.
    EXPECT_EQ(results[1], Json({{"phase", "switched"},
                                {"root", throughLink.string()},
                                {"href", "file://" + (throughLink / "app/index.html").string()}}));
    // Looks through the real path, so it shows that the folder behind both names still has its
    // complete page.
    expectPageInstalled(home);
}

TEST(Coach, AMissingLibraryIsAskedForAndAnotherFolderChosen) {
    Library install{Library::Installed{}};
    // Only the setting names this folder. It is not created, and that is what brings up the
    // prompt.
    const fs::path remembered = install.outside() / "Drive/Morvane";
    test::writeFile(install.settingsFile(), "[Library]\nlibraryPath=" + remembered.string() + "\n");
    const fs::path picked = install.outside() / "Footage";
    fs::create_directories(picked);

    // The user, at the keyboard: "Choose…" in the alert, then the folder typed into the
    // chooser's location field and "Use this folder" (Return).
    auto user = std::async(std::launch::async, [&picked] {
        // This runs on its own thread, where a step that later ones depend on returns at once with
        // its message, while lesser trouble is collected and the keyboard work goes on.
        std::vector<std::string> problems;
        std::string alert = waitForFocusedDialog({}, "Morvane");
        if (alert.empty()) return std::vector<std::string>{"no alert came up"};
        if (!waitUntilDrawn(alert)) problems.push_back("the alert stayed blank");
        screenshot("missing-library-alert");
        // One Tab moves from the button focused first to "Choose…"; the quit test below uses two
        // to reach the next one.
        if (!answerDialog(alert, "Tab Return")) return std::vector<std::string>{"the alert stayed after Choose…"};

        std::string chooser =
            waitForFocusedDialog({alert}, "Choose your Morvane library folder, or where to start a new one.");
        if (chooser.empty()) return std::vector<std::string>{"no folder chooser came up"};
        if (!waitUntilDrawn(chooser)) problems.push_back("the chooser stayed blank");
        // Ctrl+L opens the location field of the GTK chooser. The pauses before and after typing
        // give the field time to appear and the chooser time to take in the path.
        pressKey("ctrl+l");
        std::this_thread::sleep_for(500ms);
        ToolRun typed = runTool({"xdotool", "type", "--delay", "30", picked.string() + "/"});
        if (typed.code != 0) problems.push_back("typing failed: " + typed.err);
        std::this_thread::sleep_for(700ms);
        screenshot("library-folder-chooser");
        if (!answerDialog(chooser, "Return")) problems.push_back("the chooser stayed after Return");
        return problems;
    });

    // Blocks until the host exits, which it cannot do while the prompt is open; hence the user's
    // steps run beside it.
    HostRun run = install.run(kWhereScript);
    // get() waits for the user's thread and passes on its findings; an empty list means that each
    // step worked.
    EXPECT_EQ(user.get(), std::vector<std::string>{});
    EXPECT_EQ(run.exitCode, 0) << describe(run);
    const fs::path library = picked / "Morvane";
    EXPECT_EQ(resultJson(run)["root"]["path"], library.string());
    expectPageInstalled(library);
    EXPECT_EQ(rememberedLibrary(install), library.string());
}

TEST(Coach, QuitInTheMissingLibraryPromptEndsWithoutAWindow) {
    Library install{Library::Installed{}};
    const fs::path remembered = install.outside() / "Drive/Morvane";
    test::writeFile(install.settingsFile(), "[Library]\nlibraryPath=" + remembered.string() + "\n");
    // start() returns while the host is running, so this test can answer the alert from its own
    // thread.
    auto host = install.start(kWhereScript);
    std::string alert = waitForFocusedDialog({}, "Morvane");
    ASSERT_FALSE(alert.empty()) << host->stderrText();
    EXPECT_EQ(visibleWindows("Morvane"), std::vector<std::string>{alert}) << "no main window behind the alert";
    ASSERT_TRUE(answerDialog(alert, "Tab Tab Return"));
    // No value means the host was still running at the timeout, which is kept apart from a wrong
    // exit code.
    std::optional<int> code = host->waitExit(kHostTimeout);
    ASSERT_TRUE(code.has_value()) << host->stderrText();
    EXPECT_EQ(*code, 0);
    EXPECT_EQ(host->stdoutText(), "") << "the page never loaded";
    // Quitting must not create the missing folder, or the next start would find an empty library
    // there instead of asking again.
    EXPECT_FALSE(fs::exists(remembered));
}

TEST(Coach, TheWindowSizeIsRememberedBetweenRuns) {
    Library install{Library::Installed{}};
    // The page waits, so the window can be resized while it runs; the host saves the size
    // as it quits.
    const char* waitThenSize = R"js(
        await new Promise((resolve) => setTimeout(resolve, 4000));
        return [window.innerWidth, window.innerHeight];
    )js";
    // The resize has to land within the four seconds the page waits, since the page measures
    // itself only after that.
    auto first = install.start(waitThenSize);
    ASSERT_TRUE(waitForVisibleWindow("Morvane")) << first->stderrText();
    std::string window = visibleWindows("Morvane").front();
    // A first run shows the page at 1440 x 900 below the menu bar.
    auto [firstWidth, firstHeight] = windowSize(window);
    EXPECT_EQ(firstWidth, 1440) << "the size of a first run";
    // The bar is what the window has beyond the page's 900: a window 930 high gives 30, and after
    // the resize to 750 the page must then measure 720.
    const int bar = firstHeight - 900;
    EXPECT_GT(bar, 0) << "the window holds the menu bar above the page";
    ASSERT_EQ(runTool({"xdotool", "windowsize", window, "1100", "750"}).code, 0);
    ASSERT_TRUE(first->waitExit(kHostTimeout).has_value());
    EXPECT_EQ(resultJson(outputOf(*first)), Json::array({1100, 750 - bar}));
    std::string settings = test::readFile(install.settingsFile());
    // The file stores the size of the window, menu bar included, so the height is 750 and not the
    // page's smaller one.
    EXPECT_NE(settings.find("[PellixMain]\nwidth=1100\nheight=750\n"), std::string::npos) << settings;

    // This page measures at once, without waiting, so the saved size must already be in force when
    // the script runs.
    HostRun second = install.run("return [window.innerWidth, window.innerHeight];");
    EXPECT_EQ(resultJson(second), Json::array({1100, 750 - bar})) << describe(second);

    // A size below the window's minimum (a damaged or hand-edited file) is not used.
    test::writeFile(install.settingsFile(), "[PellixMain]\nwidth=50\nheight=40000\n");
    HostRun damaged = install.run("return [window.innerWidth, window.innerHeight];");
    // Width and height are dropped together and the first-run size comes back for both.
    EXPECT_EQ(resultJson(damaged), Json::array({1440, 900})) << describe(damaged);
}

}  // namespace
}  // namespace morvane::e2e
