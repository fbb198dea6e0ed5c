// How Morvane meets the desktop: the command line, one running "coach" copy per session
// (a second start hands over to the first), "club" copies side by side, the portable club
// folder made by its script, and, when the tests run against an installed package, the
// package's tools.

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <thread>

#include "Harness.h"

namespace morvane::e2e {
namespace {

using namespace std::chrono_literals;

// This process's environment without any display: the host must answer without one.
std::vector<std::string> environmentWithoutDisplay(const fs::path& home) {
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
        std::string entry = *e;
        std::string name = entry.substr(0, entry.find('='));
        if (name == "DISPLAY" || name == "WAYLAND_DISPLAY" || name == "HOME" || name.starts_with("MORVANE_") ||
            name.starts_with("PELLIX_"))
            continue;
        env.push_back(std::move(entry));
    }
    env.push_back("HOME=" + home.string());
    return env;
}

HostRun runWithArguments(const fs::path& executable, const std::vector<std::string>& arguments,
                         const fs::path& folder) {
    std::vector<std::string> argv{executable.string()};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    static int runs = 0;
    const std::string n = std::to_string(++runs);
    Child child(argv, environmentWithoutDisplay(folder), folder / ("args-" + n + ".out"),
                folder / ("args-" + n + ".err"));
    HostRun run;
    std::optional<int> code = child.waitExit(20s);
    if (!code) {
        child.kill();
        run.timedOut = true;
    }
    run.exitCode = code.value_or(-1);
    run.out = child.stdoutText();
    run.err = child.stderrText();
    return run;
}

TEST(CommandLine, VersionHelpAndUsageErrorsNeedNoDisplay) {
    const std::string usageHint = "Try 'morvane --help' for more information.\n";
    struct Case {
        std::vector<std::string> arguments;
        int exitCode;
        const char* out;  // the exact standard output, or nullptr for the help text
        std::string err;
    };
    const Case cases[] = {
        {{"--version"}, 0, "morvane " MORVANE_EXPECTED_VERSION "\n", ""},
        {{"--version", "--bogus"}, 0, "morvane " MORVANE_EXPECTED_VERSION "\n", ""},
        {{"--help"}, 0, nullptr, ""},
        {{"-h"}, 0, nullptr, ""},
        {{"--bogus"}, 2, "", "morvane: unknown option '--bogus'\n" + usageHint},
        {{"-v"}, 2, "", "morvane: unknown option '-v'\n" + usageHint},
        // GApplication's own options are not taken either.
        {{"--gapplication-service"}, 2, "", "morvane: unknown option '--gapplication-service'\n" + usageHint},
        {{"games/a.json"}, 2, "", "morvane: unexpected argument 'games/a.json'\n" + usageHint},
    };
    Library club;
    Library installed{Library::Installed{}};
    for (const fs::path& executable : {club.executable(), installed.executable()}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(executable.string() + " " + c.arguments.front());
            HostRun run = runWithArguments(executable, c.arguments, club.outside());
            ASSERT_FALSE(run.timedOut) << "the host waited for something";
            EXPECT_EQ(run.exitCode, c.exitCode);
            EXPECT_EQ(run.err, c.err);
            if (c.out != nullptr) {
                EXPECT_EQ(run.out, c.out);
                continue;
            }
            EXPECT_TRUE(run.out.starts_with("Usage: morvane [--help | --version]\n")) << run.out;
            for (const char* needed : {"  club ", "  coach ", "MORVANE_HOME", "XDG_CONFIG_HOME", "--version"})
                EXPECT_NE(run.out.find(needed), std::string::npos) << needed;
        }
    }
}

// Width and height from a PNG file's header, {0, 0} when it is not a PNG.
std::pair<int, int> pngSize(const fs::path& file) {
    const std::string bytes = test::readFile(file);
    if (bytes.size() < 24 || bytes.compare(1, 3, "PNG") != 0) return {0, 0};
    auto at = [&](size_t i) {
        int value = 0;
        for (size_t k = i; k < i + 4; ++k) value = value * 256 + static_cast<unsigned char>(bytes[k]);
        return value;
    };
    return {at(16), at(20)};
}

// What a build folder made for a package builds, read from a dry run of the build tool:
// the installation's target brings every file "cmake --install" puts in place
// (scripts/run.sh builds only it before installing), and the package brings no test or
// benchmark.
TEST(Installation, TheInstallationTargetBuildsEveryInstalledFileAndThePackageNoTests) {
    test::TempDir build;
    ToolRun configure = runTool({MORVANE_CMAKE_COMMAND, "-S", MORVANE_SOURCE_DIR, "-B", build.path().string(), "-G",
                                 "Ninja", "-DCMAKE_BUILD_TYPE=RelWithDebInfo", "-DMORVANE_BUILD_TESTS=OFF"},
                                120s);
    ASSERT_EQ(configure.code, 0) << configure.out << configure.err;
    auto dryRun = [&](const std::string& target) {
        ToolRun run = runTool({MORVANE_CMAKE_COMMAND, "--build", build.path().string(), "--target", target, "--", "-n"});
        EXPECT_EQ(run.code, 0) << run.out << run.err;
        return run.out;
    };
    std::vector<std::string> built{"shell/morvane", "packaging/changelog.gz", "packaging/morvane.1.gz"};
    for (int size : {16, 24, 32, 48, 64, 128, 256, 512})
        built.push_back("icons/" + std::to_string(size) + "x" + std::to_string(size) + "/org.morvane.Morvane.png");
    const std::string installation = dryRun("morvane_installation");
    for (const std::string& file : built)
        EXPECT_NE(installation.find(file), std::string::npos) << file << " is not built for the installation";
    const std::string package = dryRun("package");
    EXPECT_NE(package.find("shell/morvane"), std::string::npos) << package;
    for (const char* test : {"morvane_unit_tests", "morvane_remote_tests", "morvane_e2e_tests", "bench"})
        EXPECT_EQ(package.find(test), std::string::npos) << test << " is built for the package";
}

TEST(Installation, IconSizesMetadataAndManualPageAreInPlaceAndValid) {
    const fs::path prefix = Library::installedPrefix();
    for (int size : {16, 24, 32, 48, 64, 128, 256, 512}) {
        const std::string folder = std::to_string(size) + "x" + std::to_string(size);
        EXPECT_EQ(pngSize(prefix / "share/icons/hicolor" / folder / "apps/org.morvane.Morvane.png"),
                  std::make_pair(size, size))
            << folder;
    }
    EXPECT_TRUE(fs::is_regular_file(prefix / "share/man/man1/morvane.1.gz"));
    const fs::path entry = prefix / "share/applications/org.morvane.Morvane.desktop";
    const fs::path metainfo = prefix / "share/metainfo/org.morvane.Morvane.metainfo.xml";
    EXPECT_NE(test::readFile(entry).find("\nStartupWMClass=org.morvane.Morvane\n"), std::string::npos);
    EXPECT_NE(test::readFile(metainfo).find("<release version=\"" MORVANE_EXPECTED_VERSION "\""), std::string::npos);
    ToolRun desktop = runTool({"desktop-file-validate", entry.string()});
    EXPECT_EQ(desktop.code, 0) << desktop.out << desktop.err;
    ToolRun appstream = runTool({"appstreamcli", "validate", "--no-net", metainfo.string()});
    EXPECT_EQ(appstream.code, 0) << appstream.out << appstream.err;
}

// A private session bus for one test, so copies of the host can find each other on it
// without reaching the user's session.
int countLines(const HostRun& run, const std::string& prefix) {
    return static_cast<int>(
        std::count_if(run.lines.begin(), run.lines.end(), [&](const std::string& l) { return l.starts_with(prefix); }));
}

std::string focusedWindow() {
    ToolRun focus = runTool({"xdotool", "getwindowfocus"});
    std::string id = focus.out;
    while (!id.empty() && std::isspace(static_cast<unsigned char>(id.back()))) id.pop_back();
    return id;
}

TEST(SingleInstance, ASecondCoachStartBringsTheRunningWindowToTheFront) {
    SessionBus bus;
    ASSERT_TRUE(bus.ready()) << bus.log();
    Library install{Library::Installed{}};
    const EnvMap onBus{{"DBUS_SESSION_BUS_ADDRESS", bus.address()}};
    EnvMap first = onBus;
    first["PELLIX_TEST_EXIT"] = "0";
    auto host = install.start(R"js(
        const root = await window.webkit.messageHandlers.pxfs.postMessage({op: "root"});
        return {edition: root.edition, path: root.path};
    )js",
                              first);
    auto isResult = [](const std::string& line) { return line.starts_with("TEST RESULT: "); };
    ASSERT_TRUE(host->waitForLine(isResult, kHostTimeout)) << describe(outputOf(*host));
    EXPECT_EQ(resultJson(outputOf(*host)), Json({{"edition", "coach"}, {"path", install.root().string()}}));
    ASSERT_TRUE(waitForVisibleWindow("Morvane"));
    const std::vector<std::string> windows = visibleWindows("Morvane");
    ASSERT_EQ(windows.size(), 1u);
    const std::string window = windows.front();
    // The desktop entry's StartupWMClass names the window's class.
    ToolRun wmClass = runTool({"xprop", "-id", window, "WM_CLASS"});
    EXPECT_NE(wmClass.out.find(", \"org.morvane.Morvane\"\n"), std::string::npos) << wmClass.out;

    // Someone else has the focus: the root window (there is no window manager).
    ToolRun root = runTool({"xdotool", "search", "--maxdepth", "0", ""});
    std::string rootId = root.out.substr(0, root.out.find('\n'));
    ASSERT_EQ(runTool({"xdotool", "windowfocus", "--sync", rootId}).code, 0);
    ASSERT_NE(focusedWindow(), window);

    // The second start hands itself to the first copy over the bus and ends at once,
    // without a window, a page or a library of its own.
    const fs::path other = install.outside() / "Other";
    HostRun second = install.run(std::string("return 'second copy'"), {{"DBUS_SESSION_BUS_ADDRESS", bus.address()},
                                                                       {"MORVANE_HOME", other.string()}},
                                 30s);
    EXPECT_FALSE(second.timedOut) << describe(second);
    EXPECT_EQ(second.exitCode, 0) << describe(second);
    EXPECT_EQ(second.out, "") << describe(second);
    EXPECT_FALSE(fs::exists(other)) << "the second copy settled a library";

    // The first copy shows its window again, and did not run its launch a second time.
    const auto deadline = Clock::now() + kWindowTimeout;
    while (focusedWindow() != window && Clock::now() < deadline) std::this_thread::sleep_for(100ms);
    EXPECT_EQ(focusedWindow(), window);
    EXPECT_TRUE(host->running());
    EXPECT_EQ(visibleWindows("Morvane"), windows);
    std::this_thread::sleep_for(1s);  // a reloaded page would print a second result by now
    HostRun firstRun = outputOf(*host);
    EXPECT_EQ(countLines(firstRun, "TEST RESULT: "), 1) << describe(firstRun);
    host->kill();
}

TEST(SingleInstance, ClubCopiesRunSideBySide) {
    SessionBus bus;
    ASSERT_TRUE(bus.ready()) << bus.log();
    Library drive;
    Library otherDrive;
    const EnvMap onBus{{"DBUS_SESSION_BUS_ADDRESS", bus.address()}};
    EnvMap stay = onBus;
    stay["PELLIX_TEST_EXIT"] = "0";
    const char* const whereScript =
        "return (await window.webkit.messageHandlers.pxfs.postMessage({op: 'root'})).path";
    auto first = drive.start(whereScript, stay);
    auto isResult = [](const std::string& line) { return line.starts_with("TEST RESULT: "); };
    ASSERT_TRUE(first->waitForLine(isResult, kHostTimeout)) << describe(outputOf(*first));

    // While the first drive's copy runs, the second drive's copy opens its own library.
    HostRun second = otherDrive.run(whereScript, onBus);
    EXPECT_EQ(second.exitCode, 0) << describe(second);
    EXPECT_EQ(hookLine(second), "TEST RESULT: " + otherDrive.root().string());
    EXPECT_TRUE(first->running());
    first->kill();
}

TEST(ClubFolder, TheScriptMakesAFolderThatStartsAsClubFromACopy) {
    test::TempDir made;
    ToolRun script = runTool({"bash", MORVANE_CLUB_FOLDER_SCRIPT, made.path().string(), MORVANE_BUILD_DIR}, 60s);
    ASSERT_EQ(script.code, 0) << script.out << script.err;
    const fs::path folder = made.path() / "Morvane";
    EXPECT_TRUE(fs::is_regular_file(folder / "morvane"));
    EXPECT_TRUE((fs::status(folder / "morvane").permissions() & fs::perms::owner_exec) != fs::perms::none);
    EXPECT_TRUE(fs::is_directory(folder / "tools/bin"));
    EXPECT_TRUE(fs::is_empty(folder / "tools/bin"));
    for (const auto& entry : fs::directory_iterator(fs::path(MORVANE_SAMPLE_DIR) / "app"))
        EXPECT_EQ(test::readFile(folder / "app" / entry.path().filename()), test::readFile(entry.path()))
            << entry.path().filename();

    // A second run never writes over a library; a missing build is named.
    ToolRun again = runTool({"bash", MORVANE_CLUB_FOLDER_SCRIPT, made.path().string(), MORVANE_BUILD_DIR});
    EXPECT_NE(again.code, 0);
    EXPECT_NE(again.err.find("already exists"), std::string::npos) << again.err;
    ToolRun noBuild = runTool({"bash", MORVANE_CLUB_FOLDER_SCRIPT, made.path().string() + "/x",
                               (made.path() / "no-build").string()});
    EXPECT_NE(noBuild.code, 0);
    EXPECT_NE(noBuild.err.find("no built host"), std::string::npos) << noBuild.err;
    EXPECT_FALSE(fs::exists(made.path() / "x/Morvane"));

    // A copy of the folder (a drive on another machine) is a "club" library of its own.
    Library drive{Library::Page::none};
    drive.copyIntoLibrary(folder);
    HostRun run = drive.run(std::string(kBridgeHelpers) + R"js(
        const root = await pxfs({op: "root"});
        const info = await pxfs({op: "info"});
        return {edition: root.edition, path: root.path, machine: info.machine};
    )js");
    EXPECT_EQ(run.exitCode, 0) << describe(run);
    Json result = resultJson(run);
    EXPECT_EQ(result["edition"], "club");
    EXPECT_EQ(result["path"], drive.root().string());
    EXPECT_EQ(result["machine"], "");
}

// Only against an installed package: its tools folder links the system's ffmpeg and
// ffprobe, so the "coach" edition runs them without any tools in the library.
TEST(InstalledPackage, CoachRunsTheSystemToolsThroughTheInstallationsToolsFolder) {
    if (std::getenv("MORVANE_TEST_INSTALLED_PREFIX") == nullptr)
        GTEST_SKIP() << "runs against an installed package (MORVANE_TEST_INSTALLED_PREFIX)";
    if (!fs::exists("/usr/bin/ffprobe")) GTEST_SKIP() << "ffmpeg is not installed";
    Library install{Library::Installed{}};
    HostRun run = install.run(std::string(kBridgeHelpers) + R"js(
        const info = await pxfs({op: "info"});
        const started = await pxfs({op: "run", tool: "ffprobe", args: ["-version"]});
        let end = null;
        do {
            await new Promise((resolve) => setTimeout(resolve, 50));
            end = await pxfs({op: "job", id: started});
        } while (end.running);
        return {ffmpeg: info.ffmpeg, exitCode: end.exitCode, first: end.stdout.split("\n")[0]};
    )js");
    Json result = resultJson(run);
    EXPECT_EQ(result["ffmpeg"], true) << describe(run);
    EXPECT_EQ(result["exitCode"], 0) << describe(run);
    EXPECT_TRUE(result.value("first", "").starts_with("ffprobe version")) << result;
    EXPECT_FALSE(fs::exists(install.root() / "tools")) << "the library got no tools of its own";
}

}  // namespace
}  // namespace morvane::e2e
