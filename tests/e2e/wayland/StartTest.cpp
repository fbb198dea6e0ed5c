// The host on GNOME's Wayland compositor (mutter, headless), as a GNOME user runs it: the
// start and the page in both editions, the page area whatever the decoration, the page's
// dialogs answered from the keyboard, and a second "coach" start bringing the window to the
// front with the launcher's activation token.

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <thread>

#include "Harness.h"
#include "Wayland.h"

namespace morvane::e2e {
namespace {

using namespace std::chrono_literals;

// The script comes last because test scripts end in a top-level return, which would cut off
// anything after it. A test that calls waitForProbe, or a script that uses writeProbe or
// window.probeMarks, has to be built through here.
std::string withProbe(const std::string& script) {
    return std::string(kBridgeHelpers) + kPageProbe + script;
}

// GTK and GLib complaints that mean the host got something wrong.
void expectNoCriticals(const std::string& err) {
    // Both checks are EXPECT, so one run reports either complaint or both, with the complete
    // stderr text as context.
    EXPECT_EQ(err.find("CRITICAL"), std::string::npos) << err;
    EXPECT_EQ(err.find("invalid unclassed pointer"), std::string::npos) << err;
}

TEST(WaylandGnome, BothEditionsStartWithThePageAreaTheWindowPromisesAndTheBridge) {
    // Declared before the library and the host runs, so it is destroyed after them and the
    // compositor outlives its clients. The other tests keep the same order.
    WaylandSession gnome(Compositor::mutter);
    ASSERT_TRUE(gnome.ready()) << gnome.log();
    // This script is passed without the bridge helpers, so it posts to the pxfs message handler
    // directly. File contents cross the bridge as base64 both ways, hence btoa on the write and
    // atob on the read.
    const char* script = R"js(
        const root = await window.webkit.messageHandlers.pxfs.postMessage({op: "root"});
        await window.webkit.messageHandlers.pxfs.postMessage({op: "write", path: "note.txt", base64: btoa("kept")});
        const back = await window.webkit.messageHandlers.pxfs.postMessage({op: "read", path: "note.txt"});
        return {width: innerWidth, height: innerHeight, edition: root.edition, path: root.path,
                title: document.title, back: atob(back)};
    )js";
    struct Case {
        const char* name;
        bool coach;
        const char* title;
    };
    // A null title means the page's title is not checked for that edition.
    for (const Case c : {Case{"club", false, "Morvane test page"}, Case{"coach", true, nullptr}}) {
        SCOPED_TRACE(c.name);
        // Each case gets a library of its own, so a note.txt written by the club case cannot
        // satisfy the coach case.
        std::unique_ptr<Library> library =
            c.coach ? std::make_unique<Library>(Library::Installed{}) : std::make_unique<Library>();
        HostRun run = library->run(script);
        EXPECT_EQ(run.exitCode, 0) << describe(run);
        Json result = resultJson(run);
        // GTK draws its own title bar here; the page keeps the whole 1440 x 900.
        EXPECT_EQ(result["width"], 1440) << describe(run);
        EXPECT_EQ(result["height"], 900) << describe(run);
        EXPECT_EQ(result["edition"], c.coach ? "coach" : "club");
        EXPECT_EQ(result["path"], library->root().string());
        EXPECT_EQ(result["back"], "kept");
        if (c.title) {
            EXPECT_EQ(result["title"], c.title);
        }
        // Reading the file from disk proves that the write reached the library folder; the page's
        // own read goes through the same host and could not show that alone.
        EXPECT_EQ(test::readFile(library->root() / "note.txt"), "kept");
        expectNoCriticals(run.err);
    }
}

TEST(WaylandGnome, PickedFilesAreImportedAndAReportIsPrintedToPdf) {
    WaylandSession gnome(Compositor::mutter);
    ASSERT_TRUE(gnome.ready()) << gnome.log();
    Library library;
    const fs::path outside = library.outside() / "outside";
    // 3 << 20 is 3,145,728 bytes. With the 6 bytes of "<xml/>" the import has to report 3,145,734
    // copied.
    test::writeFile(outside / "match.mp4", std::string(3 << 20, 'm'));
    test::writeFile(outside / "match.xml", "<xml/>");
    const std::string script = std::string(kBridgeHelpers) + R"js(
        const id = await pxfs({op: "addFiles", inbox: "incoming"});
        let status;
        do status = await pxfs({op: "addStatus", id}); while (!status.done);
        let pages = "";
        for (const n of [1, 2]) pages += `<div class="page" style="width:794px;height:1123px"><p>page ${n}</p></div>`;
        const pdf = await outcome(pxfs({op: "pdf", path: "exports/report.pdf",
                                        html: `<!DOCTYPE html><html><body style="margin:0">${pages}</body></html>`}));
        return {names: status.names, copied: status.copied, pdf: pdf.error || "made"};
    )js";
    // Both picked paths travel in one variable, separated by a colon. The page's addFiles request
    // names no files itself, just the inbox they go to.
    HostRun run = library.run(script, {{"MORVANE_TEST_PICK", (outside / "match.mp4").string() + ":" +
                                                                  (outside / "match.xml").string()}});
    // The names are compared in order, video first. The value "made" appears when the pdf request
    // came back without an error; otherwise the error text takes its place and shows up in the
    // failure.
    EXPECT_EQ(resultJson(run), Json({{"names", {"match.mp4", "match.xml"}}, {"copied", (3 << 20) + 6}, {"pdf", "made"}}))
        << describe(run);
    EXPECT_EQ(fs::file_size(library.root() / "incoming/video/match.mp4"), static_cast<std::uintmax_t>(3 << 20));
    ToolRun info = runTool({"pdfinfo", (library.root() / "exports/report.pdf").string()});
    // The match includes pdfinfo's column spacing and the line end, so a count such as 20 does not
    // pass for 2.
    EXPECT_NE(info.out.find("Pages:           2\n"), std::string::npos) << info.out << info.err;
    // The final "-" makes pdftotext write to standard output, where the test can search it.
    ToolRun text = runTool({"pdftotext", (library.root() / "exports/report.pdf").string(), "-"});
    EXPECT_NE(text.out.find("page 2"), std::string::npos) << "the PDF keeps its text";
}

TEST(WaylandGnome, PageConfirmAndAlertAreAnsweredFromTheKeyboard) {
    WaylandSession gnome(Compositor::mutter);
    ASSERT_TRUE(gnome.ready()) << gnome.log();
    // confirm and alert block the page's script until they are answered, so note(n) cannot run
    // before the nth dialog has gone. The marks 0 to 4 are therefore a reliable count of answers.
    Library library;
    // After each answer the page notes how many it has, so the user knows the dialog went.
    const std::string script = withProbe(R"js(
        const note = async (n) => { window.probeMarks.answered = n; await writeProbe(); };
        await new Promise((resolve) => setTimeout(resolve, 500));
        await note(0);
        const ok = confirm("Keep the clip?");
        await note(1);
        const cancelled = confirm("Keep the clip?");
        await note(2);
        const closed = confirm("Keep the clip?");
        await note(3);
        alert("Saved");
        await note(4);
        return {ok, cancelled, closed, after: "alert dismissed"};
    )js");
    // The host logs its Wayland events: the keyboard moving to a dialog shows there.
    auto host = library.start(script, {{"WAYLAND_DEBUG", "client"}});
    // The default of -1 keeps a probe without the mark apart from the mark 0, which the page sets
    // just before its first dialog.
    ASSERT_TRUE(waitForProbe(library, [](const Json& p) { return p["marks"].value("answered", -1) == 0; }, kHostTimeout))
        << host->stderrText();
    // One entry per dialog, in the page's order: Return accepts the first, Tab moves to the other
    // button before Return declines the second, Escape declines the third, and Return dismisses
    // the alert. A new dialog in the script needs an entry here.
    const std::vector<std::string> answers = {"Return", "Tab Return", "Escape", "Return"};
    for (std::size_t i = 0; i < answers.size(); ++i) {
        SCOPED_TRACE(answers[i]);
        // The i-th dialog is up and is the active window.
        auto dialogActive = [&] {
            // The count has to include windows already closed: the main window plus every dialog
            // so far. The first dialog (i = 0) needs 2, and the alert (i = 3) needs 5. Checking
            // for the active window as well keeps the keys from going to the main window.
            ToplevelLog log = toplevelLog(host->stderrText());
            return log.count >= static_cast<int>(i) + 2 && log.newestActive;
        };
        auto deadline = Clock::now() + kWindowTimeout;
        while (!dialogActive() && Clock::now() < deadline) std::this_thread::sleep_for(100ms);
        // The condition is tested once more after the loop, so a dialog that came up during the
        // last sleep still counts. On failure the protocol log is cut down to its xdg_toplevel
        // lines.
        ASSERT_TRUE(dialogActive()) << "no dialog came up to answer\n" << [&] {
            std::string windows;
            std::istringstream lines(host->stderrText());
            for (std::string line; std::getline(lines, line);)
                if (line.find("xdg_toplevel@") != std::string::npos) windows += line + "\n";
            return windows;
        }();
        gnome.pressKeys(answers[i]);
        const int expected = static_cast<int>(i) + 1;
        auto answered = [expected](const Json& p) { return p["marks"].value("answered", -1) >= expected; };
        // The next key waits for this mark; otherwise it could land in the dialog that is still
        // closing.
        ASSERT_TRUE(waitForProbe(library, answered)) << "the dialog stayed after " << answers[i];
    }
    std::optional<int> code = host->waitExit(kHostTimeout);
    ASSERT_TRUE(code.has_value()) << host->stderrText();
    HostRun run = outputOf(*host);
    EXPECT_EQ(*code, 0) << describe(run);
    EXPECT_EQ(resultJson(run), Json({{"ok", true}, {"cancelled", false}, {"closed", false}, {"after", "alert dismissed"}}));
    // Escape answers a dialog once; it is destroyed once.
    expectNoCriticals(run.err);
}

TEST(WaylandGnome, ASecondCoachStartBringsTheWindowToTheFrontWithTheLaunchersToken) {
    WaylandSession gnome(Compositor::mutter);
    ASSERT_TRUE(gnome.ready()) << gnome.log();
    struct Case {
        const char* name;
        bool minimised;
    };
    for (const Case c : {Case{"behind another window", false}, Case{"minimised", true}}) {
        SCOPED_TRACE(c.name);
        Library install{Library::Installed{}};
        auto focused = [](const Json& p) { return p["focus"] == true; };
        auto unfocused = [](const Json& p) { return p["focus"] == false; };
        // The desktop's launcher: a key pressed there starts Morvane again with a token for it.
        std::vector<std::string> env = cleanEnvironment();
        const fs::path launcherHome = install.outside() / "launcher";
        fs::create_directories(launcherHome / "runtime");
        // The runtime directory must belong to its user alone (mode 0700); replace clears whatever
        // group and other bits the umask left.
        fs::permissions(launcherHome / "runtime", fs::perms::owner_all, fs::perm_options::replace);
        for (const auto& [name, value] : gnome.clientEnvironment(launcherHome / "runtime"))
            setVariable(env, name, value);
        setVariable(env, "HOME", launcherHome.string());
        setVariable(env, "NO_AT_BRIDGE", "1");
        std::unique_ptr<Child> launcher;
        // Starting is deferred to a lambda because the moment differs by case: the launcher's new
        // window is what takes the focus after minimising. It returns false if "shown" is not
        // printed in time.
        auto startLauncher = [&] {
            launcher = std::make_unique<Child>(std::vector<std::string>{MORVANE_LAUNCHER}, env, launcherHome / "out",
                                               launcherHome / "err");
            return launcher->waitForLine([](const std::string& line) { return line == "shown"; }, kWindowTimeout);
        };

        auto host = install.start(withProbe("return 'ready'"), {{"PELLIX_TEST_EXIT", "0"}});
        // The window must have had the focus once, or the later waits for losing it could be met
        // by a page that was never focused.
        ASSERT_TRUE(waitForProbe(install, focused, kHostTimeout)) << "the window never had the focus\n"
                                                                  << host->stderrText();
        if (c.minimised) {
            // Morvane is minimised (Control+M); the launcher, started then, takes the focus.
            gnome.pressKeys("ctrl+m");
            ASSERT_TRUE(waitForProbe(install, unfocused)) << "Control+M left the window focused";
            ASSERT_TRUE(startLauncher()) << launcher->stderrText();
        } else {
            // The user switches to the launcher (Alt+Tab); Morvane stays on the screen behind it.
            ASSERT_TRUE(startLauncher()) << launcher->stderrText();
            auto deadline = Clock::now() + kWindowTimeout;
            bool switched = false;
            while (!switched && Clock::now() < deadline) {
                gnome.pressKeys("alt+Tab");
                // The wait before another Alt+Tab gives the page time to report the change, since
                // a second press could switch straight back.
                switched = waitForProbe(install, unfocused, 5s).has_value();
            }
            ASSERT_TRUE(switched) << "Alt+Tab left Morvane focused";
        }
        // A key pressed in the launcher gives a token (pressed again until the launcher has the
        // keyboard).
        auto tokens = [&] {
            std::vector<std::string> found;
            // "token " is 6 characters long, so "token abc" yields "abc" and a line with an empty
            // token is skipped.
            for (const auto& line : launcher->stdoutLines())
                if (line.starts_with("token ") && line.size() > 6) found.push_back(line.substr(6));
            return found;
        };
        // Counted before the first key press, so a token printed earlier is not taken for a new
        // one.
        const std::size_t before = tokens().size();
        auto deadline = Clock::now() + kWindowTimeout;
        while (tokens().size() == before && Clock::now() < deadline) {
            gnome.pressKeys("x");
            // The predicate ignores the line it is given and recounts all tokens; the loop
            // condition, not this call's result, decides whether to press again.
            launcher->waitForLine([&](const std::string&) { return tokens().size() > before; }, 3s);
        }
        ASSERT_GT(tokens().size(), before) << launcher->stdoutText() << launcher->stderrText();
        // Several presses may each have produced a token; the latest is used.
        const std::string token = tokens().back();
        // Morvane must be out of focus before the second start, or the focus check at the end
        // would prove nothing.
        EXPECT_TRUE(waitForProbe(install, unfocused).has_value());

        // This folder is deliberately not created: if it exists afterwards, the second copy made
        // it.
        const fs::path other = install.outside() / "Other";
        HostRun second = install.run(std::string("return 'second copy'"),
                                     {{"XDG_ACTIVATION_TOKEN", token}, {"MORVANE_HOME", other.string()}}, 30s);
        EXPECT_EQ(second.exitCode, 0) << describe(second);
        // Empty output shows that the second copy handed over without running its page script,
        // which would have printed a result.
        EXPECT_EQ(second.out, "") << describe(second);
        EXPECT_FALSE(fs::exists(other)) << "the second copy settled a library";

        std::optional<Json> front = waitForProbe(install, focused);
        EXPECT_TRUE(front.has_value()) << "the running window did not come to the front\n" << host->stderrText();
        // EXPECT_TRUE lets the test go on, so the optional is checked before it is dereferenced.
        if (front) {
            EXPECT_EQ((*front)["visibility"], "visible");
        }
        EXPECT_TRUE(host->running());
        // Exactly one result line is expected, because a reloaded page would run the script again
        // and print a second.
        EXPECT_EQ(host->stdoutLines(), std::vector<std::string>{"TEST RESULT: ready"}) << "the page loaded again";
        host->kill();
    }
}

}  // namespace
}  // namespace morvane::e2e
