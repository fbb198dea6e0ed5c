/*
 * Runs a script from a file named in the environment in the loaded page and prints its outcome on
 * standard output. runTestHooks reads the script, may toggle full screen and wait, then passes it
 * to runScript, whose reply callback formats the line, writes it and may quit. The environment is
 * read again on each call.
 */
#include "shell/TestHooks.h"

#include <glib.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "platform/GLibPtr.h"

namespace morvane {
namespace {

bool envIsOne(const char* name) {
    const char* v = std::getenv(name);
    return v != nullptr && std::strcmp(v, "1") == 0;
}

bool readUtf8File(const char* path, std::string& text) {
    char* contents = nullptr;
    gsize length = 0;
    if (!g_file_get_contents(path, &contents, &length, nullptr)) return false;
    GCharPtr owned(contents);
    // GLib's check also fails on a NUL byte within the given length, so a script holding one
    // counts as unreadable.
    if (!g_utf8_validate(contents, static_cast<gssize>(length), nullptr)) return false;
    text.assign(contents, length);
    return true;
}

void runScript(WebView& webView, const std::string& script, std::function<void()> quit) {
    webView.callAsync(script, {}, [quit = std::move(quit)](ScriptResult result) {
        std::string line = testResultLine(result);
        std::fwrite(line.data(), 1, line.size(), stdout);
        // Standard output into a pipe is buffered in blocks, so without this a waiting reader
        // might see nothing while the application stays open.
        std::fflush(stdout);
        if (envIsOne("PELLIX_TEST_EXIT") && quit) quit();
    });
}

}  // namespace

std::string testResultLine(const ScriptResult& result) {
    std::string line = result.ok ? "TEST RESULT: " : "TEST ERROR: ";
    for (char c : result.text) {
        if (c == '\n') line += "\\n";
        else if (c == '\r') line += "\\r";
        else line += c;
    }
    line += '\n';
    return line;
}

void runTestHooks(WebView& webView, const TestHookActions& actions) {
    const char* path = std::getenv("PELLIX_TEST_JS");
    if (path == nullptr) return;
    std::string script;
    if (!readUtf8File(path, script)) return;

    if (!envIsOne("PELLIX_TEST_FULLSCREEN")) {
        runScript(webView, script, actions.quit);
        return;
    }
    if (actions.toggleFullScreen) actions.toggleFullScreen();
    struct Delayed {
        WebView* webView;
        std::string script;
        std::function<void()> quit;
    };
    // The web view is held by plain pointer and must still exist after 2.5 s. The last function
    // frees the data when the timer's source goes.
    g_timeout_add_full(
        G_PRIORITY_DEFAULT, 2500,
        [](gpointer data) -> gboolean {
            auto* d = static_cast<Delayed*>(data);
            runScript(*d->webView, d->script, d->quit);
            return G_SOURCE_REMOVE;
        },
        new Delayed{&webView, std::move(script), actions.quit},
        [](gpointer data) { delete static_cast<Delayed*>(data); });
}

}  // namespace morvane
