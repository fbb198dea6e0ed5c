#pragma once
// Runs the built morvane host for real: one Xvfb display per test process, a temporary
// "club" library holding a copy of the host beside the test page, the host's output
// captured in files, and xdotool/ImageMagick to press keys and take screenshots.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/TempDir.h"

namespace morvane::e2e {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using Json = nlohmann::json;
using EnvMap = std::map<std::string, std::string>;

// Generous: WebKit's first start under Xvfb takes a few seconds, more on a loaded machine.
constexpr std::chrono::seconds kHostTimeout{60};
constexpr std::chrono::seconds kWindowTimeout{30};

// The X display of this test process (":N"), started before the first test by the
// environment that the X11 test programs register (X11Display.cpp).
const std::string& display();
::testing::Environment* newXvfbEnvironment();

// Starts openbox on the display of this test process, once; it ends with the display.
// Full screen, minimising and maximising do nothing without a window manager.
void startWindowManager();

// A child process started by path with an exact argument list and environment (no
// shell), stdin from /dev/null, stdout and stderr into files, in a process group of its
// own so the helpers it starts (WebKit's web and network processes) end with it.
class Child {
public:
    Child(const std::vector<std::string>& argv, const std::vector<std::string>& environment,
          const fs::path& stdoutFile, const fs::path& stderrFile);
    ~Child();  // kills the group if it is still there
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    pid_t pid() const { return pid_; }
    bool running();
    // The exit code once the process has ended, nullopt when the deadline passes first.
    // A process killed by a signal gives 128 + the signal.
    std::optional<int> waitExit(Clock::duration timeout);
    // Waits until stdout holds a line for which done(line) is true.
    template <typename Predicate>
    bool waitForLine(Predicate done, Clock::duration timeout) {
        auto deadline = Clock::now() + timeout;
        for (;;) {
            for (const auto& line : stdoutLines())
                if (done(line)) return true;
            if (!running() || Clock::now() >= deadline) {
                for (const auto& line : stdoutLines())
                    if (done(line)) return true;
                return false;
            }
            pause();
        }
    }
    void kill();

    std::string stdoutText() const;
    std::string stderrText() const;
    std::vector<std::string> stdoutLines() const;

private:
    static void pause();
    void reap(bool killGroup);

    pid_t pid_ = -1;
    bool reaped_ = false;
    int status_ = 0;
    fs::path stdoutFile_;
    fs::path stderrFile_;
};

// The path of a program on PATH; throws when it is not installed.
std::string findProgram(const std::string& name);
// This process's environment without anything that would steer a host or a helper to the
// user's display, session, settings or library.
std::vector<std::string> cleanEnvironment();
// Sets name=value in env, replacing an earlier value.
void setVariable(std::vector<std::string>& env, const std::string& name, const std::string& value);

// A private D-Bus session bus (dbus-daemon) for one test.
class SessionBus {
public:
    SessionBus();
    ~SessionBus();
    SessionBus(const SessionBus&) = delete;
    SessionBus& operator=(const SessionBus&) = delete;
    bool ready() const;
    std::string address() const;
    std::string log() const;

private:
    test::TempDir folder_;
    fs::path socket_;
    std::unique_ptr<Child> daemon_;
};

// Runs a short helper program (xdotool, import) on the test display and collects its
// exit code (-1 when it does not finish in time) and output.
struct ToolRun {
    int code = -1;
    std::string out;
    std::string err;
};
ToolRun runTool(const std::vector<std::string>& argv, Clock::duration timeout = std::chrono::seconds(20));

// What a finished run of the host left behind.
struct HostRun {
    bool timedOut = false;
    int exitCode = -1;
    std::string out;
    std::string err;
    std::vector<std::string> lines;  // stdout, line by line
};

// A temporary "club" library: <tmp>/Morvane holds a copy of the built host, links to
// /usr/bin/ffmpeg and /usr/bin/ffprobe in tools/bin and, optionally, the test page as
// app/index.html. HOME and the XDG folders lie in <tmp>
// too, so no run touches the user's settings.
class Library {
public:
    enum class Page { fixture, none };
    explicit Library(Page page = Page::fixture);
    // The same in a fresh folder under base instead of the system's temporary folder.
    Library(Page page, const fs::path& base);

    // The "coach" edition instead: the host of an installed prefix (cmake --install of the
    // build, made once per test process), with HOME in the temporary folder. root() is the
    // default library, home + "Videos/Morvane", which the host itself creates.
    struct Installed {};
    explicit Library(Installed);
    // The installed prefix, shared by the tests of this process and never changed by them:
    // MORVANE_TEST_INSTALLED_PREFIX when set (an installed package), else a cmake --install.
    static const fs::path& installedPrefix();
    // The host this library starts.
    const fs::path& executable() const { return executable_; }
    const fs::path& home() const { return home_; }
    // XDG_CONFIG_HOME of the host: not home + ".config", so a host that ignored the variable
    // and wrote to the default place would be caught.
    fs::path configHome() const { return home_ / "xdg-config"; }
    fs::path settingsFile() const { return configHome() / "morvane/settings.ini"; }

    const fs::path& root() const { return root_; }      // the library folder
    fs::path outside() const { return temp_.path(); }   // the folder that holds it
    // Copies a library folder's contents (with its own app/) into the library.
    void copyIntoLibrary(const fs::path& folder);

    // Starts the host. With a script, PELLIX_TEST_JS names a file holding it and
    // PELLIX_TEST_EXIT defaults to "1"; extra overrides both.
    std::unique_ptr<Child> start(const std::optional<std::string>& script, const EnvMap& extra = {});

    // Starts the host, waits for it to end and collects its output. A host still running
    // at the deadline is killed and the test fails with what it printed.
    HostRun run(const std::optional<std::string>& script, const EnvMap& extra = {},
                Clock::duration timeout = kHostTimeout);

private:
    // The host's environment: this process's, minus anything that would steer the host
    // elsewhere, plus the test display and folders and extra on top.
    std::vector<std::string> environment(const EnvMap& extra) const;
    fs::path scriptFile() const;
    void makeFolders();

    test::TempDir temp_;
    fs::path root_;
    fs::path home_;
    fs::path executable_;
    int launches_ = 0;
};

// What a host started with Library::start has printed so far.
HostRun outputOf(const Child& host);

// Lines that the test hooks print.
bool isHookLine(const std::string& line);
// The one hook line of a run; fails the test (and returns "") unless there is exactly one.
std::string hookLine(const HostRun& run);
// The value behind the one "TEST RESULT: " line, parsed as JSON; fails the test and
// returns null when there is no such line or it is not JSON.
Json resultJson(const HostRun& run);

// Everything a run printed, for failure messages.
std::string describe(const HostRun& run);

// A window's place on the screen and its size, all 0 when they cannot be read.
struct WindowGeometry {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
};
WindowGeometry windowGeometry(const std::string& window);
// Width and height of a window, {0, 0} when it cannot be read.
std::pair<int, int> windowSize(const std::string& window);

// The ids of the shown windows titled title.
std::vector<std::string> visibleWindows(const std::string& title);
// Waits until a window titled title is shown; false at the deadline.
bool waitForVisibleWindow(const std::string& title, Clock::duration timeout = kWindowTimeout);

// Waits until the focus moves to a window titled title that is not in seen and is
// narrower than the main window's minimum width (an alert, not the main window).
// Returns its id, or "" at the deadline.
std::string waitForFocusedDialog(const std::set<std::string>& seen, const std::string& title,
                                 Clock::duration timeout = kWindowTimeout);

// Waits until window has the keyboard focus; false at the deadline.
bool waitForFocus(const std::string& window, Clock::duration timeout = kWindowTimeout);

// Presses keys (xdotool key names, several separated by spaces) on whatever has the
// focus, as a user would.
void pressKey(const std::string& keys);

// Presses keys for the focused dialog window and waits until it has lost the focus;
// presses again if it still has it a while later (the keys came too early).
bool answerDialog(const std::string& window, const std::string& keys, Clock::duration timeout = kWindowTimeout);

// Waits until window shows more than one colour (GTK maps a window before it paints it).
bool waitUntilDrawn(const std::string& window, Clock::duration timeout = kWindowTimeout);

// Saves the whole screen as a PNG under the build folder's screenshot folder; returns its path.
fs::path screenshot(const std::string& name);

// Standard base64 of bytes, as the bridge uses.
std::string base64(const std::string& bytes);
std::string unbase64(const std::string& text);

// Python's http.server serving folder on 127.0.0.1 (a port of its own), logging each
// request it gets to its stderr (logs/server.err).
class WebServer {
public:
    WebServer(const fs::path& folder, const fs::path& logs);
    int port() const { return port_; }  // 0 when it did not start
    std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
    std::string log() const { return child_.stderrText(); }

private:
    Child child_;
    int port_ = 0;
};

// JavaScript shared by the page scripts: pxfs(req) posts a request and outcome(promise)
// settles to {value} or {error: text}.
extern const char* const kBridgeHelpers;

}  // namespace morvane::e2e
