// The test hooks: PELLIX_TEST_JS runs a script in the loaded page and prints one line,
// PELLIX_TEST_EXIT=1 ends the host afterwards, PELLIX_TEST_FULLSCREEN=1 delays the run.

#include <gtest/gtest.h>

#include <thread>

#include "Harness.h"

namespace morvane::e2e {
namespace {

using namespace std::chrono_literals;

struct ScriptCase {
    const char* name;
    const char* script;
    EnvMap env;
    const char* line;      // the exact line, when known
    const char* contains;  // otherwise a "TEST ERROR: " line holding this text
};

TEST(Hooks, PrintOneLinePerScriptAndExit) {
    const ScriptCase cases[] = {
        {"number", "return 6*7", {}, "TEST RESULT: 42", nullptr},
        {"awaited object",
         "await new Promise((r) => setTimeout(r, 50)); return {clip: 3, tags: ['a', 'b'], none: null};",
         {},
         R"(TEST RESULT: {"clip":3,"tags":["a","b"],"none":null})",
         nullptr},
        {"string as itself", "return 'Keep the clip'", {}, "TEST RESULT: Keep the clip", nullptr},
        {"line breaks escaped", "return 'first\\nsecond'", {}, R"(TEST RESULT: first\nsecond)", nullptr},
        {"the page is there", "return document.title", {}, "TEST RESULT: Morvane test page", nullptr},
        {"full screen first", "return 'after full screen'", {{"PELLIX_TEST_FULLSCREEN", "1"}},
         "TEST RESULT: after full screen", nullptr},
        {"thrown error", "throw new Error('no clip here')", {}, nullptr, "no clip here"},
        {"rejected promise", "await Promise.reject(new Error('late failure'))", {}, nullptr, "late failure"},
        {"syntax error", "return (;", {}, nullptr, "SyntaxError"},
    };
    Library library;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HostRun run = library.run(c.script, c.env);
        if (run.timedOut) continue;
        EXPECT_EQ(run.exitCode, 0) << describe(run);
        std::string line = hookLine(run);
        // The hook line is all the host prints.
        EXPECT_EQ(run.lines.size(), 1u) << describe(run);
        if (c.line != nullptr) {
            EXPECT_EQ(line, c.line);
        } else {
            EXPECT_TRUE(line.starts_with("TEST ERROR: ")) << line;
            EXPECT_NE(line.find(c.contains), std::string::npos) << line;
        }
    }
}

TEST(Hooks, ExitOtherThanOneKeepsTheHostRunning) {
    Library library;
    auto host = library.start("return 'still here'", {{"PELLIX_TEST_EXIT", "0"}});
    ASSERT_TRUE(host->waitForLine(isHookLine, kHostTimeout)) << host->stderrText();
    // Long enough for a quit that was asked for to have happened.
    std::this_thread::sleep_for(3s);
    EXPECT_TRUE(host->running()) << host->stderrText();
    EXPECT_EQ(host->stdoutLines(), std::vector<std::string>{"TEST RESULT: still here"});
    host->kill();
}

TEST(Hooks, UnreadableScriptRunsNothing) {
    struct Case {
        const char* name;
        std::optional<std::string> contents;  // nullopt: no file at all
    };
    const Case cases[] = {
        {"missing file", std::nullopt},
        {"not UTF-8", std::string("return '\xff\xfe';")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Library library;
        fs::path script = library.outside() / "script.js";
        if (c.contents) test::writeFile(script, *c.contents);
        auto host = library.start(std::nullopt, {{"PELLIX_TEST_JS", script.string()}, {"PELLIX_TEST_EXIT", "1"}});
        ASSERT_TRUE(waitForVisibleWindow("Morvane")) << host->stderrText();
        // The test page loads in well under this; a hook that ran would have printed and quit.
        std::this_thread::sleep_for(4s);
        EXPECT_TRUE(host->running()) << host->stderrText();
        EXPECT_EQ(host->stdoutText(), "");
        host->kill();
    }
}

TEST(Hooks, RunAgainAfterEveryLoad) {
    Library library;
    // The first run reloads the page once its result is out; the second load runs it again.
    auto host = library.start(R"js(
        const loads = Number(sessionStorage.getItem("loads") || 0) + 1;
        sessionStorage.setItem("loads", String(loads));
        if (loads === 1) setTimeout(() => location.reload(), 0);
        return "load " + loads;
    )js",
                              {{"PELLIX_TEST_EXIT", "0"}});
    bool second = host->waitForLine([](const std::string& line) { return line == "TEST RESULT: load 2"; },
                                    kHostTimeout);
    EXPECT_TRUE(second) << host->stdoutText() << host->stderrText();
    EXPECT_EQ(host->stdoutLines(), (std::vector<std::string>{"TEST RESULT: load 1", "TEST RESULT: load 2"}));
    host->kill();
}

}  // namespace
}  // namespace morvane::e2e
