#pragma once
// Hooks for automated runs, read from the environment after every finished load:
//   PELLIX_TEST_JS          file whose text runs in the page as an async function body
//   PELLIX_TEST_FULLSCREEN  "1": toggle full screen first and run the script 2.5 s later
//   PELLIX_TEST_EXIT        "1": quit once the result line is written
// The result goes to standard output as one line, "TEST RESULT: ..." or "TEST ERROR: ...".

#include <functional>
#include <string>

#include "platform/WebView.h"

namespace morvane {

struct TestHookActions {
    std::function<void()> toggleFullScreen;
    std::function<void()> quit;
};

// Does nothing when PELLIX_TEST_JS is unset or its file cannot be read as UTF-8 text.
void runTestHooks(WebView& webView, const TestHookActions& actions);

// The output line for a script's outcome, line breaks escaped so it stays one line.
std::string testResultLine(const ScriptResult& result);

}  // namespace morvane
