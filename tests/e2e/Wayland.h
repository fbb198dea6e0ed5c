#pragma once
// A Wayland desktop for one test: its own runtime folder, session bus and compositor, and the
// means to drive it as a user would. While a session lives, every host a Library starts runs
// on it: GDK_BACKEND=wayland, WAYLAND_DISPLAY naming the compositor's socket, the session's
// bus, and no DISPLAY, so nothing falls back to X11 unseen.
//
//   mutter (GNOME's compositor, headless): what GNOME users see. Keys go through its
//     remote-desktop D-Bus interface. It lists no windows and takes no screenshots, so a test
//     learns size, focus and state from the page itself (kPageProbe).
//   sway (wlroots, headless, run as an unprivileged user when the tests run as root): window
//     state through its IPC (swaymsg -t get_tree), screenshots with grim, the pointer through
//     its seat commands.

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "Harness.h"

namespace morvane::e2e {

enum class Compositor { mutter, sway };

class WaylandSession {
public:
    explicit WaylandSession(Compositor compositor);
    ~WaylandSession();
    WaylandSession(const WaylandSession&) = delete;
    WaylandSession& operator=(const WaylandSession&) = delete;

    // The session of the running test, nullptr when there is none.
    static const WaylandSession* current();

    Compositor compositor() const { return compositor_; }
    // True once the compositor accepts clients (and, for mutter, its remote-desktop session
    // has started); log() says why not.
    bool ready() const { return ready_; }
    std::string log() const;

    // What a Wayland client of this session gets in its environment, with runtime (a folder
    // of mode 0700) as its XDG_RUNTIME_DIR.
    EnvMap clientEnvironment(const fs::path& runtime) const;
    // The same for helper programs (swaymsg, grim), with a runtime folder of the session.
    EnvMap toolEnvironment() const;
    std::string busAddress() const { return bus_.address(); }

    // mutter: presses keys on whatever has the focus, as xdotool names them ("Return",
    // "ctrl+q", "F11"), several separated by spaces; types text as a keyboard would.
    void pressKeys(const std::string& keys);
    void typeText(const std::string& text);

    // sway: the window tree, the windows (views) in it, a command for sway, a screenshot of
    // the whole output as a PNG under the build folder's screenshot folder.
    Json tree() const;
    std::vector<Json> windows() const;
    bool command(const std::string& command) const;
    fs::path screenshot(const std::string& name) const;

private:
    void startMutter();
    void startSway();
    void startRemoteDesktop();
    void notifyKeysym(unsigned keysym, bool pressed);
    ToolRun swaymsg(const std::vector<std::string>& arguments) const;

    Compositor compositor_;
    test::TempDir folder_;
    SessionBus bus_;
    fs::path runtime_;
    fs::path socket_;      // the compositor's Wayland socket
    fs::path swaySocket_;  // sway's IPC socket
    std::unique_ptr<Child> compositorProcess_;
    bool ready_ = false;
    std::string problem_;
    struct RemoteDesktop;
    std::unique_ptr<RemoteDesktop> remote_;
};

// The windows (xdg toplevels) a client made, from its log when run with WAYLAND_DEBUG=client:
// how many, and whether the newest is the active one (its last configure carries a state while
// the others' carry none; none of them maximised or full screen). On mutter, which lists no
// windows, this is how a test learns that a dialog has come up and has the keyboard.
struct ToplevelLog {
    int count = 0;
    bool newestActive = false;
    int popups = 0;  // menus shown (xdg popups made)
};
ToplevelLog toplevelLog(const std::string& waylandDebugLog);

// JavaScript for the page: every 100 ms, and whenever the page script awaits writeProbe(),
// it writes what the page sees of its window (size, focus, visibility, full screen) to
// probe.json in the library, with window.probeMarks for the page script's own notes. Needs
// kBridgeHelpers.
extern const char* const kPageProbe;

// The last probe the page wrote, nullopt before the first one.
std::optional<Json> pageProbe(const Library& library);
// Waits until the page's probe satisfies done; the last probe seen, or nullopt at the deadline.
template <typename Predicate>
std::optional<Json> waitForProbe(const Library& library, Predicate done, Clock::duration timeout = kWindowTimeout) {
    auto deadline = Clock::now() + timeout;
    for (;;) {
        std::optional<Json> probe = pageProbe(library);
        if (probe && done(*probe)) return probe;
        if (Clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

}  // namespace morvane::e2e
