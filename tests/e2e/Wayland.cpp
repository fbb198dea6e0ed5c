/*
 * Starts a headless compositor on a private session bus and drives it for one test. The
 * constructor launches mutter or sway, waits for its sockets and sets ready_ as the last step; a
 * start that fails leaves its reason in problem_ for log(). Keys reach mutter as D-Bus calls on a
 * remote-desktop session, while sway is queried and commanded through swaymsg. The free functions
 * at the end learn about windows from the client's side, by reading its protocol log or a file the
 * page keeps writing.
 */
#include "Wayland.h"

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <unistd.h>
#include <xkbcommon/xkbcommon.h>

#include <signal.h>

#include <cctype>
#include <functional>
#include <map>
#include <sstream>
#include <thread>

#include "platform/GLibPtr.h"

namespace morvane::e2e {
namespace {

using namespace std::chrono_literals;

// Set by the constructor and cleared by the destructor. It does not own the session.
const WaylandSession* currentSession = nullptr;

// The user sway runs as when the tests run as root, which it refuses.
constexpr uid_t kUnprivileged = 65534;

// The Wayland socket a compositor made in its runtime folder ("wayland-0", "wayland-1", ...).
std::optional<fs::path> waylandSocket(const fs::path& runtime) {
    // With an error code, a folder that cannot be opened gives an empty loop instead of an
    // exception, so the caller simply polls again.
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(runtime, ec)) {
        std::string name = entry.path().filename();
        // A lock file such as "wayland-0.lock" lies beside the socket and shares its prefix. The
        // socket test also passes over other kinds of file with that prefix.
        if (name.starts_with("wayland-") && !name.ends_with(".lock") && entry.is_socket(ec)) return entry.path();
    }
    return std::nullopt;
}

// Matches by prefix, since the rest of the name differs from one sway process to the next.
std::optional<fs::path> swayIpcSocket(const fs::path& runtime) {
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(runtime, ec)) {
        std::string name = entry.path().filename();
        if (name.starts_with("sway-ipc.") && entry.is_socket(ec)) return entry.path();
    }
    return std::nullopt;
}

// The condition is tested before the clock, so it is checked at least once even with a zero
// timeout. The wait can overrun by one check and one 50 ms sleep.
template <typename Predicate>
bool waitFor(Predicate done, Clock::duration timeout) {
    auto deadline = Clock::now() + timeout;
    while (!done()) {
        if (Clock::now() >= deadline) return false;
        std::this_thread::sleep_for(50ms);
    }
    return true;
}

// Turns a key name into a keysym, or XKB_KEY_NoSymbol when there is none. "Ctrl" is lowered to
// "ctrl" and becomes "Control_L"; "F11" is no modifier and is looked up as written.
unsigned keysymFor(const std::string& name) {
    static const std::map<std::string, std::string> modifiers = {
        {"ctrl", "Control_L"}, {"control", "Control_L"}, {"shift", "Shift_L"},
        {"alt", "Alt_L"},      {"super", "Super_L"},     {"meta", "Meta_L"}};
    std::string lower;
    // tolower is undefined for negative values, which a plain char can hold, hence the cast to
    // unsigned char.
    for (char c : name) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    auto modifier = modifiers.find(lower);
    const std::string& keyName = modifier != modifiers.end() ? modifier->second : name;
    xkb_keysym_t sym = xkb_keysym_from_name(keyName.c_str(), XKB_KEYSYM_NO_FLAGS);
    // The exact spelling goes first because "q" and "Q" are different keysyms. The looser lookup
    // then catches names such as "return".
    if (sym == XKB_KEY_NoSymbol) sym = xkb_keysym_from_name(keyName.c_str(), XKB_KEYSYM_CASE_INSENSITIVE);
    return sym;
}

}  // namespace

// mutter's remote-desktop session: a D-Bus connection of this process (mutter ends the
// session when its caller leaves the bus) and the session's object.
struct WaylandSession::RemoteDesktop {
    GObjectPtr<GDBusConnection> connection;
    std::string session;
    // Taken once Start has succeeded; pressKeys counts its waiting time from here.
    Clock::time_point started;
};

// A second session while one lives throws. A bus or compositor that does not come up mostly just
// leaves ready_ false, so a test must check ready() before it uses the session.
WaylandSession::WaylandSession(Compositor compositor) : compositor_(compositor) {
    if (currentSession != nullptr) throw std::logic_error("one Wayland session per test");
    currentSession = this;
    if (!bus_.ready()) {
        problem_ = "the session bus did not start:\n" + bus_.log();
        return;
    }
    if (compositor_ == Compositor::mutter) startMutter();
    else startSway();
}

// The remote-desktop connection goes first, then the compositor. The bus and the folder are
// members and are destroyed after this body, so both still exist while the compositor shuts down.
WaylandSession::~WaylandSession() {
    currentSession = nullptr;
    remote_.reset();
    if (compositorProcess_) {
        ::kill(compositorProcess_->pid(), SIGTERM);
        // A compositor that ignores SIGTERM for ten seconds is killed, so a hung one cannot hold
        // up the tests.
        if (!compositorProcess_->waitExit(10s)) compositorProcess_->kill();
    }
}

const WaylandSession* WaylandSession::current() { return currentSession; }

std::string WaylandSession::log() const {
    std::string text = problem_;
    if (compositorProcess_) text += "\n--- compositor ---\n" + compositorProcess_->stderrText();
    return text;
}

// Needs socket_, so call it only after the compositor has come up. Calling it again with the same
// folder keeps the link already there.
EnvMap WaylandSession::clientEnvironment(const fs::path& runtime) const {
    // Each client keeps a runtime folder of its own, where the compositor's socket appears
    // under a plain name: WebKit hands its web process $XDG_RUNTIME_DIR/$WAYLAND_DISPLAY and
    // cannot take a full path there.
    const fs::path link = runtime / "wayland-0";
    std::error_code ec;
    if (!fs::exists(link, ec)) {
        // A hard link cannot cross file systems; when it fails a symbolic link takes its place.
        // That second call has no error code, so its failure throws.
        fs::create_hard_link(socket_, link, ec);
        if (ec) fs::create_symlink(socket_, link);
    }
    return {{"XDG_RUNTIME_DIR", runtime.string()},
            {"WAYLAND_DISPLAY", "wayland-0"},
            {"GDK_BACKEND", "wayland"},
            {"DBUS_SESSION_BUS_ADDRESS", bus_.address()}};
}

EnvMap WaylandSession::toolEnvironment() const {
    fs::path runtime = folder_.path() / "tools-runtime";
    std::error_code ec;
    // create_directories returns true only when it made the folder, so the mode is set once and
    // later calls leave it alone.
    if (fs::create_directories(runtime, ec)) fs::permissions(runtime, fs::perms::owner_all, fs::perm_options::replace);
    return clientEnvironment(runtime);
}

void WaylandSession::startMutter() {
    runtime_ = folder_.path() / "runtime";
    fs::create_directories(runtime_);
    fs::permissions(runtime_, fs::perms::owner_all, fs::perm_options::replace);
    // A home inside the temporary folder keeps the user's own settings out of the test and the
    // compositor's files out of the user's home.
    fs::create_directories(folder_.path() / "home");
    std::vector<std::string> env = cleanEnvironment();
    setVariable(env, "HOME", (folder_.path() / "home").string());
    setVariable(env, "XDG_CONFIG_HOME", (folder_.path() / "home/.config").string());
    setVariable(env, "XDG_RUNTIME_DIR", runtime_.string());
    setVariable(env, "DBUS_SESSION_BUS_ADDRESS", bus_.address());
    // 1920 x 1200 leaves a 1440-wide window at its own size; on a smaller monitor mutter
    // maximises it at the start.
    compositorProcess_ = std::make_unique<Child>(
        std::vector<std::string>{findProgram("mutter"), "--headless", "--wayland", "--no-x11", "--virtual-monitor",
                                 "1920x1200"},
        env, folder_.path() / "mutter.out", folder_.path() / "mutter.err");
    // The wait also ends when mutter exits, so a crash at the start is reported at once instead of
    // after a minute. The socket is therefore checked again afterwards.
    if (!waitFor([&] { return waylandSocket(runtime_).has_value() || !compositorProcess_->running(); }, 60s) ||
        !waylandSocket(runtime_)) {
        problem_ = "mutter made no Wayland socket";
        return;
    }
    socket_ = *waylandSocket(runtime_);
    startRemoteDesktop();
}

// Runs in a fixed order: connect, create the session, start it, wake the keyboard, then set
// ready_. Each early return records a problem and leaves ready_ false.
void WaylandSession::startRemoteDesktop() {
    GError* error = nullptr;
    // A connection made by address has to be told that it talks to a message bus; the second flag
    // makes GLib do the bus's opening handshake, without which calls to named services fail.
    auto connection = GObjectPtr<GDBusConnection>::adopt(g_dbus_connection_new_for_address_sync(
        bus_.address().c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error));
    if (!connection) {
        problem_ = std::string("cannot connect to the session bus: ") + error->message;
        g_error_free(error);
        return;
    }
    // mutter takes its remote-desktop name a moment after its socket.
    std::string session;
    auto deadline = Clock::now() + 60s;
    // CreateSession is tried again every 100 ms until it answers, mutter exits or 60 seconds are
    // over.
    while (session.empty()) {
        GVariant* reply = g_dbus_connection_call_sync(
            connection.get(), "org.gnome.Mutter.RemoteDesktop", "/org/gnome/Mutter/RemoteDesktop",
            "org.gnome.Mutter.RemoteDesktop", "CreateSession", nullptr, G_VARIANT_TYPE("(o)"),
            G_DBUS_CALL_FLAGS_NONE, 20000, nullptr, &error);
        if (reply) {
            const char* path = nullptr;
            // The & makes path point into the reply, so it has to be copied into session before
            // the reply is released.
            g_variant_get(reply, "(&o)", &path);
            session = path;
            g_variant_unref(reply);
            break;
        }
        // The text is copied before the error is freed. Clearing also resets the pointer to null,
        // which GLib requires before the next call may report through it.
        std::string message = error->message;
        g_clear_error(&error);
        if (Clock::now() >= deadline || !compositorProcess_->running()) {
            problem_ = "mutter's remote desktop did not answer: " + message;
            return;
        }
        std::this_thread::sleep_for(100ms);
    }
    // CreateSession only makes the object; it takes no input until Start is called on it.
    GVariant* started =
        g_dbus_connection_call_sync(connection.get(), "org.gnome.Mutter.RemoteDesktop", session.c_str(),
                                    "org.gnome.Mutter.RemoteDesktop.Session", "Start", nullptr, nullptr,
                                    G_DBUS_CALL_FLAGS_NONE, 20000, nullptr, &error);
    if (!started) {
        problem_ = std::string("mutter's remote-desktop session did not start: ") + error->message;
        g_error_free(error);
        return;
    }
    g_variant_unref(started);
    // Stored before the Shift tap below, because notifyKeysym sends through remote_.
    remote_ = std::make_unique<RemoteDesktop>(RemoteDesktop{std::move(connection), session, Clock::now()});
    // The seat has no keyboard until the first key arrives, and that key is lost: a Shift
    // tap at once, while no window is there to take it.
    notifyKeysym(XKB_KEY_Shift_L, true);
    notifyKeysym(XKB_KEY_Shift_L, false);
    ready_ = true;
}

// Sends one press or one release and waits for mutter's reply, so events arrive in the order of
// the calls. Failures are recorded in the running test, not thrown.
void WaylandSession::notifyKeysym(unsigned keysym, bool pressed) {
    if (!remote_) {
        ADD_FAILURE() << "no remote-desktop session to send keys with";
        return;
    }
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(
        remote_->connection.get(), "org.gnome.Mutter.RemoteDesktop", remote_->session.c_str(),
        "org.gnome.Mutter.RemoteDesktop.Session", "NotifyKeyboardKeysym", g_variant_new("(ub)", keysym, pressed),
        nullptr, G_DBUS_CALL_FLAGS_NONE, 20000, nullptr, &error);
    if (!reply) {
        ADD_FAILURE() << "NotifyKeyboardKeysym failed: " << error->message;
        g_error_free(error);
        return;
    }
    g_variant_unref(reply);
}

// Splits at spaces into chords and at "+" into keys. "ctrl+q Return" sends Control down, q down, q
// up, Control up, then Return down and up.
void WaylandSession::pressKeys(const std::string& keys) {
    if (!remote_) {
        ADD_FAILURE() << "keys need mutter's remote desktop";
        return;
    }
    // mutter drops the keys of the first moments after a session starts (measured: about
    // 1.5 s); keys come well after that.
    auto usable = remote_->started + 3s;
    // Sleeps only for what is left of the three seconds: a call one second after the start waits
    // two more, and later calls do not wait.
    if (Clock::now() < usable) std::this_thread::sleep_until(usable);
    std::istringstream chords(keys);
    for (std::string chord; chords >> chord;) {
        // The whole chord is looked up before its first key is sent, so an unknown name cannot
        // leave a modifier held down. Chords before it have already been typed.
        std::vector<unsigned> syms;
        std::istringstream parts(chord);
        // A "+" is always a separator, so the plus key itself has to be written by name, as
        // "plus".
        for (std::string part; std::getline(parts, part, '+');) {
            unsigned sym = keysymFor(part);
            if (sym == XKB_KEY_NoSymbol) {
                ADD_FAILURE() << "no key named " << part;
                return;
            }
            syms.push_back(sym);
        }
        for (unsigned sym : syms) notifyKeysym(sym, true);
        // Released in reverse order, as a hand would, so the modifier is still down when the main
        // key comes up.
        for (auto it = syms.rbegin(); it != syms.rend(); ++it) notifyKeysym(*it, false);
    }
}

void WaylandSession::typeText(const std::string& text) {
    // Broken UTF-8 is replaced first, because the two GLib calls in the loop are defined only for
    // valid text.
    GCharPtr valid(g_utf8_make_valid(text.c_str(), static_cast<gssize>(text.size())));
    for (const char* p = valid.get(); *p != '\0'; p = g_utf8_next_char(p)) {
        // The character itself becomes the keysym, so a capital needs no Shift from here.
        unsigned sym = xkb_utf32_to_keysym(g_utf8_get_char(p));
        notifyKeysym(sym, true);
        notifyKeysym(sym, false);
    }
}

void WaylandSession::startSway() {
    // sway refuses to run as root: as root the tests run it as an unprivileged user, in a
    // folder that user owns, behind one it may pass through.
    const bool root = ::geteuid() == 0;
    fs::path swayHome = folder_.path() / "sway";
    runtime_ = swayHome / "runtime";
    fs::create_directories(runtime_);
    fs::permissions(runtime_, fs::perms::owner_all, fs::perm_options::replace);
    const fs::path config = swayHome / "config";
    // Windows float at their own size, as on a desktop, without borders; the output is as
    // large as the test display of the X11 tests. No Xwayland: nothing may fall back to X11
    // here, and its display socket would compete with the X11 tests' Xvfb for a number.
    test::writeFile(config,
                    "xwayland disable\n"
                    "output HEADLESS-1 resolution 1600x1000\n"
                    "default_border none\n"
                    "default_floating_border none\n"
                    "for_window [app_id=\".*\"] floating enable\n");
    if (root) {
        // This gives mode 0711: others may pass through to a path they know but cannot list the
        // folder.
        fs::permissions(folder_.path(), fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec,
                        fs::perm_options::replace);
        // Ownership is changed one path at a time and does not reach into folders, so the config
        // file has to be listed too.
        for (const auto& path : {swayHome, runtime_, config})
            if (::chown(path.c_str(), kUnprivileged, kUnprivileged) != 0)
                throw std::runtime_error("cannot hand " + path.string() + " to the unprivileged user");
    }
    // Built from nothing, unlike mutter's. The last three lines let wlroots start without a
    // screen, without input devices and without a graphics card.
    std::vector<std::string> env = {"PATH=/usr/bin:/bin",
                                    "HOME=" + swayHome.string(),
                                    "XDG_RUNTIME_DIR=" + runtime_.string(),
                                    "WLR_BACKENDS=headless",
                                    "WLR_LIBINPUT_NO_DEVICES=1",
                                    "WLR_RENDERER=pixman"};
    std::vector<std::string> argv = {findProgram("sway"), "-c", config.string()};
    // setpriv changes the user and then becomes sway in the same process, so the pid that the
    // destructor signals is sway's own.
    if (root)
        argv.insert(argv.begin(), {findProgram("setpriv"), "--reuid=" + std::to_string(kUnprivileged),
                                   "--regid=" + std::to_string(kUnprivileged), "--clear-groups"});
    compositorProcess_ =
        std::make_unique<Child>(argv, env, folder_.path() / "sway.out", folder_.path() / "sway.err");
    // Both sockets are needed: one for clients, one for swaymsg.
    auto up = [&] { return waylandSocket(runtime_).has_value() && swayIpcSocket(runtime_).has_value(); };
    if (!waitFor([&] { return up() || !compositorProcess_->running(); }, 60s) || !up()) {
        problem_ = "sway made no sockets";
        return;
    }
    socket_ = *waylandSocket(runtime_);
    swaySocket_ = *swayIpcSocket(runtime_);
    // A socket file can exist before sway answers on it, so a harmless query is repeated until it
    // succeeds. It uses swaySocket_, which is why that is set just above.
    if (!waitFor([&] { return swaymsg({"-t", "get_outputs"}).code == 0; }, 30s)) {
        problem_ = "sway does not answer on its IPC socket";
        return;
    }
    ready_ = true;
}

ToolRun WaylandSession::swaymsg(const std::vector<std::string>& arguments) const {
    // The socket is named outright, so swaymsg does not depend on SWAYSOCK being set.
    std::vector<std::string> argv = {"swaymsg", "-s", swaySocket_.string()};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return runTool(argv);
}

// A failed query or unreadable output gives JSON null, which windows() then treats as a tree
// without windows.
Json WaylandSession::tree() const {
    ToolRun run = swaymsg({"-r", "-t", "get_tree"});
    if (run.code != 0) return nullptr;
    try {
        return Json::parse(run.out);
    } catch (const Json::exception&) {
        return nullptr;
    }
}

// Walks the tree depth first and keeps the nodes with an app_id; workspaces and outputs have none.
// Floating windows hang under a key of their own, and the config floats every window with an
// app_id, so leaving out "floating_nodes" would miss them.
std::vector<Json> WaylandSession::windows() const {
    std::vector<Json> found;
    std::function<void(const Json&)> visit = [&](const Json& node) {
        if (node.contains("app_id") && !node["app_id"].is_null()) found.push_back(node);
        for (const char* key : {"nodes", "floating_nodes"})
            if (node.contains(key))
                for (const auto& child : node[key]) visit(child);
    };
    visit(tree());
    return found;
}

bool WaylandSession::command(const std::string& command) const {
    ToolRun run = swaymsg({command});
    return run.code == 0;
}

// A later picture with the same name replaces the earlier one. If grim fails the test is marked
// failed but the path is still returned, so the file may not exist.
fs::path WaylandSession::screenshot(const std::string& name) const {
    fs::path folder = MORVANE_E2E_SCREENSHOT_DIR;
    fs::create_directories(folder);
    fs::path file = folder / (name + ".png");
    ToolRun run = runTool({"grim", file.string()});
    if (run.code != 0) ADD_FAILURE() << "grim " << file << " failed: " << run.err;
    return file;
}

// Reads the log once from top to bottom, keeping the last known state of each window, and judges
// the newest one at the end.
ToplevelLog toplevelLog(const std::string& waylandDebugLog) {
    // Requests read as "[1234.567]  -> xdg_surface@29.get_toplevel(new id xdg_toplevel@30)",
    // events as "[1234.567] xdg_toplevel@30.configure(1440, 963, array[4])" (the array's size
    // in bytes: 4 per state).
    std::vector<std::string> toplevels;        // in the order they were made
    std::map<std::string, bool> hasState;       // by object, from its last configure
    int popups = 0;
    std::istringstream lines(waylandDebugLog);
    for (std::string line; std::getline(lines, line);) {
        if (line.find(".get_popup(new id xdg_popup@") != std::string::npos) ++popups;
        if (std::size_t made = line.find(".get_toplevel(new id xdg_toplevel@"); made != std::string::npos) {
            std::size_t id = line.find("xdg_toplevel@", made);
            // Cuts from the object's name up to the bracket: "get_toplevel(new id
            // xdg_toplevel@30)" gives "xdg_toplevel@30".
            std::string name = line.substr(id, line.find(')', id) - id);
            toplevels.push_back(name);
            // Wayland reuses object ids, so a new window may carry the name of a destroyed one and
            // must not inherit its state.
            hasState[name] = false;
            continue;
        }
        // A destroyed window is no longer active.
        if (std::size_t gone = line.find("-> xdg_toplevel@"); gone != std::string::npos &&
                                                                line.find(".destroy()", gone) != std::string::npos) {
            hasState[line.substr(gone + 3, line.find('.', gone) - gone - 3)] = false;
            continue;
        }
        std::size_t configure = line.find(".configure(");
        std::size_t object = line.find("] xdg_toplevel@");
        // Passes over other objects' configures and the client's own requests, which have an arrow
        // between the bracket and the name.
        if (configure == std::string::npos || object == std::string::npos || object > configure) continue;
        std::string name = line.substr(object + 2, configure - object - 2);
        std::size_t array = line.find("array[", configure);
        // Eight characters are enough to tell an empty array: "array[0]" means no state, while
        // "array[4]" and "array[12]" both differ from it.
        if (array != std::string::npos) hasState[name] = line.compare(array, 8, "array[0]") != 0;
    }
    ToplevelLog log;
    log.popups = popups;
    log.count = static_cast<int>(toplevels.size());
    if (toplevels.empty()) return log;
    log.newestActive = hasState[toplevels.back()];
    // One other window that still has a state is enough to deny that the newest is active. Names
    // are compared because a reused id can stand in the list twice; count includes both.
    for (std::size_t i = 0; i + 1 < toplevels.size(); ++i)
        if (toplevels[i] != toplevels.back() && hasState[toplevels[i]]) log.newestActive = false;
    return log;
}

// Marks that the page script set earlier are kept. A failed write is swallowed, as the next one
// follows within 100 ms. btoa takes only characters up to U+00FF, so marks must stay within that
// range.
const char* const kPageProbe = R"js(
window.probeMarks = window.probeMarks || {};
window.writeProbe = () => {
    const state = {
        width: innerWidth, height: innerHeight, focus: document.hasFocus(),
        visibility: document.visibilityState, fullScreen: document.fullscreenElement !== null,
        marks: window.probeMarks, at: Date.now(),
    };
    return pxfs({op: "write", path: "probe.json", base64: btoa(JSON.stringify(state))}).catch(() => {});
};
setInterval(writeProbe, 100);
)js";

// A missing file and a half-written one both give nullopt, so a caller should ask again, as
// waitForProbe does, and not take it as a failure.
std::optional<Json> pageProbe(const Library& library) {
    std::error_code ec;
    fs::path file = library.root() / "probe.json";
    if (!fs::exists(file, ec)) return std::nullopt;
    try {
        return Json::parse(test::readFile(file));
    } catch (const std::exception&) {
        return std::nullopt;  // read while it was being written
    }
}

}  // namespace morvane::e2e
