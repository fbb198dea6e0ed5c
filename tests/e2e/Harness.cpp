#include "Harness.h"

#include <fcntl.h>
#include <glib.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "Wayland.h"
#include "platform/GLibPtr.h"

extern char** environ;

namespace morvane::e2e {
namespace {

using namespace std::chrono_literals;

// The main window cannot be narrower than this; alerts are.
constexpr int kMainWindowMinimumWidth = 900;

std::string readAll(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

std::vector<std::string> splitLines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

std::string trim(std::string text) {
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.pop_back();
    std::size_t start = 0;
    while (start < text.size() && std::isspace(static_cast<unsigned char>(text[start]))) ++start;
    return text.substr(start);
}

// Variables that would point the host, GTK or WebKit at the user's session, settings or
// another library instead of the test's own.
bool steersHost(const std::string& name) {
    static const char* const exact[] = {"DISPLAY",    "WAYLAND_DISPLAY", "XAUTHORITY", "HOME",
                                        "DBUS_SESSION_BUS_ADDRESS", "APPIMAGE", "APPDIR", "NO_AT_BRIDGE"};
    static const char* const prefixes[] = {"PELLIX_", "MORVANE_", "XDG_", "GTK_", "GDK_", "WEBKIT_"};
    for (const char* e : exact)
        if (name == e) return true;
    for (const char* p : prefixes)
        if (name.rfind(p, 0) == 0) return true;
    return false;
}

// Scratch space of this process for helper output and the display's log.
const fs::path& scratch() {
    static test::TempDir dir;
    return dir.path();
}

fs::path scratchFile(const std::string& stem) {
    static std::atomic<int> counter{0};
    return scratch() / (stem + "-" + std::to_string(counter++));
}

struct DisplayState {
    std::string name;
    std::unique_ptr<Child> windowManager;  // started on demand by startWindowManager()
};
DisplayState& displayState() {
    static DisplayState state;
    return state;
}

// Helper programs run on the test's display: its Wayland session when it has one, else Xvfb.
std::vector<std::string> toolEnvironment() {
    std::vector<std::string> env = cleanEnvironment();
    if (const WaylandSession* wayland = WaylandSession::current()) {
        for (const auto& [name, value] : wayland->toolEnvironment()) setVariable(env, name, value);
    } else {
        setVariable(env, "DISPLAY", display());
    }
    return env;
}

// WebKit runs its web process inside bubblewrap. As root on Debian 12 that works as it
// does for users (root may create the namespaces), so the tests keep the sandbox on, as
// users have it. Only where bubblewrap cannot create namespaces at all (a container
// without that right) would the web process die at start; there, and only there, the
// sandbox is switched off so the host can run at all.
bool bubblewrapWorks() {
    GCharPtr bwrap(g_find_program_in_path("bwrap"));
    if (!bwrap) return false;
    Child probe({bwrap.get(), "--unshare-all", "--die-with-parent", "--ro-bind", "/", "/", "true"},
                cleanEnvironment(), scratchFile("bwrap.out"), scratchFile("bwrap.err"));
    return probe.waitExit(20s) == 0;
}

// Tried once per test process, before the first host starts.
bool sandboxUsable() {
    static const bool usable = [] {
        bool works = bubblewrapWorks();
        if (!works) std::fprintf(stderr, "note: bubblewrap cannot create namespaces here; WebKit's sandbox is off\n");
        return works;
    }();
    return usable;
}

// One Xvfb per test process, so test processes can run side by side.
class XvfbEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        fs::path out = scratch() / "xvfb.out";
        xvfb_ = std::make_unique<Child>(
            // -noreset: by default an X server resets when its last client leaves, and a host
            // that connects during the reset is told "cannot open display".
            std::vector<std::string>{findProgram("Xvfb"), "-displayfd", "1", "-screen", "0", "1600x1000x24",
                                     "-nolisten", "tcp", "-noreset"},
            cleanEnvironment(), out, scratch() / "xvfb.err");
        // Xvfb writes the display number it took once it accepts clients.
        bool ready = xvfb_->waitForLine([](const std::string& line) { return !trim(line).empty(); }, 30s);
        ASSERT_TRUE(ready) << "Xvfb did not start:\n" << xvfb_->stderrText();
        displayState().name = ":" + trim(xvfb_->stdoutLines().front());
        // Make sure clients really get through before any test starts a host on it.
        auto deadline = Clock::now() + 30s;
        while (runTool({"xdotool", "getdisplaygeometry"}).code != 0) {
            ASSERT_LT(Clock::now(), deadline) << "Xvfb on " << displayState().name << " accepts no clients:\n"
                                              << xvfb_->stderrText();
            std::this_thread::sleep_for(100ms);
        }
        sandboxUsable();
    }

    void TearDown() override {
        if (auto& wm = displayState().windowManager) {
            ::kill(wm->pid(), SIGTERM);
            if (!wm->waitExit(10s)) wm->kill();
            wm.reset();
        }
        if (!xvfb_) return;
        // SIGTERM lets Xvfb remove its lock file and socket.
        ::kill(xvfb_->pid(), SIGTERM);
        if (!xvfb_->waitExit(10s)) xvfb_->kill();
        xvfb_.reset();
    }

private:
    std::unique_ptr<Child> xvfb_;
};

}  // namespace

std::string findProgram(const std::string& name) {
    GCharPtr path(g_find_program_in_path(name.c_str()));
    if (!path) throw std::runtime_error(name + " is not installed (PATH has no " + name + ")");
    return path.get();
}

std::vector<std::string> cleanEnvironment() {
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
        std::string entry = *e;
        if (!steersHost(entry.substr(0, entry.find('=')))) env.push_back(std::move(entry));
    }
    return env;
}

void setVariable(std::vector<std::string>& env, const std::string& name, const std::string& value) {
    std::string prefix = name + "=";
    for (auto& entry : env) {
        if (entry.rfind(prefix, 0) == 0) {
            entry = prefix + value;
            return;
        }
    }
    env.push_back(prefix + value);
}

::testing::Environment* newXvfbEnvironment() { return new XvfbEnvironment; }

const std::string& display() {
    if (displayState().name.empty()) throw std::logic_error("no X display: Xvfb did not start");
    return displayState().name;
}

// ---- Child

Child::Child(const std::vector<std::string>& argv, const std::vector<std::string>& environment,
             const fs::path& stdoutFile, const fs::path& stderrFile)
    : stdoutFile_(stdoutFile), stderrFile_(stderrFile) {
    // Everything the child needs is prepared before fork: between fork and exec only
    // async-signal-safe calls are made (another thread may hold a malloc lock).
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    std::vector<char*> envp;
    for (const auto& e : environment) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);

    int in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    int out = ::open(stdoutFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    int err = ::open(stderrFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (in < 0 || out < 0 || err < 0) throw std::runtime_error("cannot open output files for " + argv.at(0));

    pid_ = ::fork();
    if (pid_ == 0) {
        ::setpgid(0, 0);
        ::dup2(in, 0);
        ::dup2(out, 1);
        ::dup2(err, 2);
        ::execve(args[0], args.data(), envp.data());
        ::_exit(127);
    }
    int forkErr = errno;
    ::close(in);
    ::close(out);
    ::close(err);
    if (pid_ < 0) throw std::runtime_error(std::string("fork failed: ") + std::strerror(forkErr));
    ::setpgid(pid_, pid_);  // also here, so the group exists before either side goes on
}

Child::~Child() { kill(); }

void Child::pause() { std::this_thread::sleep_for(20ms); }

// Collects the exit status. The process is still a zombie when its group is killed, so
// the group id cannot have been handed to anyone else yet.
void Child::reap(bool killGroup) {
    if (reaped_ || pid_ <= 0) return;
    if (killGroup) ::kill(-pid_, SIGKILL);
    while (::waitpid(pid_, &status_, 0) < 0 && errno == EINTR) {
    }
    reaped_ = true;
}

bool Child::running() {
    if (reaped_) return false;
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
        reaped_ = true;  // not ours to wait for any more: no exit status to report
        status_ = -1;
        return false;
    }
    if (info.si_pid == 0) return true;
    // Ended: whatever it left in its group (WebKit helpers) goes with it.
    reap(true);
    return false;
}

std::optional<int> Child::waitExit(Clock::duration timeout) {
    auto deadline = Clock::now() + timeout;
    while (running()) {
        if (Clock::now() >= deadline) return std::nullopt;
        pause();
    }
    if (WIFEXITED(status_)) return WEXITSTATUS(status_);
    if (WIFSIGNALED(status_)) return 128 + WTERMSIG(status_);
    return -1;
}

void Child::kill() { reap(true); }

std::string Child::stdoutText() const { return readAll(stdoutFile_); }
std::string Child::stderrText() const { return readAll(stderrFile_); }
std::vector<std::string> Child::stdoutLines() const { return splitLines(stdoutText()); }

// ---- helper programs

ToolRun runTool(const std::vector<std::string>& argv, Clock::duration timeout) {
    std::vector<std::string> args = argv;
    args.at(0) = findProgram(args[0]);
    fs::path out = scratchFile("tool.out");
    fs::path err = scratchFile("tool.err");
    ToolRun result;
    {
        Child child(args, toolEnvironment(), out, err);
        result.code = child.waitExit(timeout).value_or(-1);
    }
    result.out = readAll(out);
    result.err = readAll(err);
    std::error_code ec;
    fs::remove(out, ec);
    fs::remove(err, ec);
    return result;
}

namespace {

// The window that has the keyboard focus; "" when none has (the focus follows the pointer).
std::string focusedWindow() {
    ToolRun run = runTool({"xdotool", "getwindowfocus"});
    return run.code == 0 ? trim(run.out) : std::string();
}

std::string windowName(const std::string& window) {
    ToolRun run = runTool({"xdotool", "getwindowname", window});
    return run.code == 0 ? trim(run.out) : std::string();
}

}  // namespace

WindowGeometry windowGeometry(const std::string& window) {
    ToolRun run = runTool({"xdotool", "getwindowgeometry", "--shell", window});
    WindowGeometry geometry;
    if (run.code != 0) return geometry;
    for (const auto& line : splitLines(run.out)) {
        if (line.rfind("X=", 0) == 0) geometry.x = std::stoi(line.substr(2));
        if (line.rfind("Y=", 0) == 0) geometry.y = std::stoi(line.substr(2));
        if (line.rfind("WIDTH=", 0) == 0) geometry.width = std::stoi(line.substr(6));
        if (line.rfind("HEIGHT=", 0) == 0) geometry.height = std::stoi(line.substr(7));
    }
    return geometry;
}

std::pair<int, int> windowSize(const std::string& window) {
    WindowGeometry geometry = windowGeometry(window);
    return {geometry.width, geometry.height};
}

std::vector<std::string> visibleWindows(const std::string& title) {
    ToolRun run = runTool({"xdotool", "search", "--onlyvisible", "--name", "^" + title + "$"});
    std::vector<std::string> windows;
    for (const auto& line : splitLines(run.out))
        if (!trim(line).empty()) windows.push_back(trim(line));
    return windows;
}

bool waitForVisibleWindow(const std::string& title, Clock::duration timeout) {
    auto deadline = Clock::now() + timeout;
    while (Clock::now() < deadline) {
        if (!visibleWindows(title).empty()) return true;
        std::this_thread::sleep_for(100ms);
    }
    return false;
}

std::string waitForFocusedDialog(const std::set<std::string>& seen, const std::string& title,
                                 Clock::duration timeout) {
    auto deadline = Clock::now() + timeout;
    while (Clock::now() < deadline) {
        std::string window = focusedWindow();
        if (!window.empty() && !seen.contains(window) && windowName(window) == title) {
            int width = windowSize(window).first;
            if (width > 0 && width < kMainWindowMinimumWidth) return window;
        }
        std::this_thread::sleep_for(100ms);
    }
    return {};
}

bool waitForFocus(const std::string& window, Clock::duration timeout) {
    auto deadline = Clock::now() + timeout;
    while (focusedWindow() != window) {
        if (Clock::now() >= deadline) return false;
        std::this_thread::sleep_for(100ms);
    }
    return true;
}

void pressKey(const std::string& keys) {
    std::vector<std::string> argv = {"xdotool", "key"};
    std::istringstream names(keys);
    for (std::string name; names >> name;) argv.push_back(name);
    ToolRun run = runTool(argv);
    if (run.code != 0) ADD_FAILURE() << "xdotool key " << keys << " failed: " << run.err;
}

bool answerDialog(const std::string& window, const std::string& keys, Clock::duration timeout) {
    auto deadline = Clock::now() + timeout;
    while (Clock::now() < deadline) {
        pressKey(keys);
        auto retry = std::min(deadline, Clock::now() + 5s);
        while (Clock::now() < retry) {
            if (focusedWindow() != window) return true;
            std::this_thread::sleep_for(100ms);
        }
    }
    return false;
}

bool waitUntilDrawn(const std::string& window, Clock::duration timeout) {
    auto deadline = Clock::now() + timeout;
    fs::path picture = scratchFile("window");
    picture += ".png";  // import picks the format by the extension
    while (Clock::now() < deadline) {
        if (runTool({"import", "-window", window, picture.string()}).code == 0) {
            ToolRun colours = runTool({"identify", "-format", "%k", picture.string()});
            if (colours.code == 0 && std::atoi(colours.out.c_str()) > 1) return true;
        }
        std::this_thread::sleep_for(100ms);
    }
    return false;
}

fs::path screenshot(const std::string& name) {
    fs::path folder = MORVANE_E2E_SCREENSHOT_DIR;
    fs::create_directories(folder);
    fs::path file = folder / (name + ".png");
    ToolRun run = runTool({"import", "-window", "root", file.string()});
    if (run.code != 0) ADD_FAILURE() << "screenshot " << file << " failed: " << run.err;
    return file;
}

std::string base64(const std::string& bytes) {
    GCharPtr text(g_base64_encode(reinterpret_cast<const guchar*>(bytes.data()), bytes.size()));
    return text.get();
}

std::string unbase64(const std::string& text) {
    gsize size = 0;
    std::unique_ptr<guchar, decltype(&g_free)> bytes(g_base64_decode(text.c_str(), &size), g_free);
    return std::string(reinterpret_cast<const char*>(bytes.get()), size);
}

void startWindowManager() {
    auto& wm = displayState().windowManager;
    if (wm) return;
    // Its own HOME and XDG folders: openbox reads its settings from there, never the user's.
    fs::path home = scratch() / "wm-home";
    fs::create_directories(home);
    std::vector<std::string> env = toolEnvironment();
    setVariable(env, "HOME", home.string());
    setVariable(env, "XDG_CONFIG_HOME", (home / ".config").string());
    setVariable(env, "XDG_CACHE_HOME", (home / ".cache").string());
    auto start = [&] {
        wm = std::make_unique<Child>(std::vector<std::string>{findProgram("openbox"), "--sm-disable"}, env,
                                     scratch() / "openbox.out", scratch() / "openbox.err");
    };
    start();
    // openbox announces itself through the desktop properties of the root window. Under a
    // loaded CI machine it was once seen to quit at once without a word: it gets three tries.
    auto deadline = Clock::now() + 30s;
    int tries = 1;
    while (runTool({"xdotool", "get_num_desktops"}).code != 0) {
        if (!wm->running() && tries < 3 && Clock::now() < deadline) {
            ++tries;
            start();
            continue;
        }
        if (!wm->running() || Clock::now() >= deadline) {
            ADD_FAILURE() << "openbox did not start:\n" << wm->stderrText();
            return;
        }
        std::this_thread::sleep_for(100ms);
    }
}

// ---- session bus

SessionBus::SessionBus() {
    socket_ = folder_.path() / "bus";
    daemon_ = std::make_unique<Child>(
        std::vector<std::string>{findProgram("dbus-daemon"), "--session", "--nofork", "--nopidfile",
                                 "--address=unix:path=" + socket_.string()},
        std::vector<std::string>{"PATH=/usr/bin:/bin", "HOME=" + folder_.path().string()},
        folder_.path() / "daemon.out", folder_.path() / "daemon.err");
    const auto deadline = Clock::now() + 20s;
    while (!fs::exists(socket_) && daemon_->running() && Clock::now() < deadline) std::this_thread::sleep_for(20ms);
}

SessionBus::~SessionBus() = default;

bool SessionBus::ready() const { return fs::exists(socket_); }
std::string SessionBus::address() const { return "unix:path=" + socket_.string(); }
std::string SessionBus::log() const { return daemon_->stderrText(); }

// ---- the library and the host

Library::Library(Page page) : Library(page, fs::temp_directory_path()) {}

Library::Library(Page page, const fs::path& base)
    : temp_(base),
      root_(temp_.path() / "Morvane"), home_(temp_.path() / "home"), executable_(root_ / "morvane") {
    fs::create_directories(root_);
    // A copy, not a link: the host takes its folder from /proc/self/exe, which resolves links.
    fs::copy_file(MORVANE_HOST_BINARY, executable_);
    fs::permissions(executable_, fs::perms::owner_all, fs::perm_options::add);
    if (page == Page::fixture)
        fs::copy(fs::path(MORVANE_E2E_FIXTURE_DIR) / "app", root_ / "app", fs::copy_options::recursive);
    // The media tools the page runs, as a user installs them: links to the system's.
    fs::create_directories(root_ / "tools/bin");
    for (const char* tool : {"ffmpeg", "ffprobe"}) {
        fs::path system = fs::path("/usr/bin") / tool;
        if (fs::exists(system)) fs::create_symlink(system, root_ / "tools/bin" / tool);
    }
    makeFolders();
}

Library::Library(Installed)
    : root_(temp_.path() / "home/Videos/Morvane"),
      home_(temp_.path() / "home"),
      executable_(installedPrefix() / "bin/morvane") {
    makeFolders();
}

const fs::path& Library::installedPrefix() {
    static const fs::path prefix = [] {
        // An installation made outside the tests (the Debian package's /usr) is used as it is.
        if (const char* given = std::getenv("MORVANE_TEST_INSTALLED_PREFIX"); given != nullptr && *given != '\0')
            return fs::path(given);
        fs::path folder = scratch() / "prefix";
        // cmake --install rewrites the build folder's install manifest; test processes
        // running side by side take turns.
        fs::path lockFile = fs::path(MORVANE_BUILD_DIR) / "e2e-install.lock";
        int lock = ::open(lockFile.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        if (lock < 0 || ::flock(lock, LOCK_EX) != 0) throw std::runtime_error("cannot lock " + lockFile.string());
        Child install({MORVANE_CMAKE_COMMAND, "--install", MORVANE_BUILD_DIR, "--prefix", folder.string()},
                      cleanEnvironment(), scratch() / "install.out", scratch() / "install.err");
        std::optional<int> code = install.waitExit(120s);
        ::close(lock);
        if (code != 0)
            throw std::runtime_error("cmake --install failed:\n" + install.stdoutText() + install.stderrText());
        return folder;
    }();
    return prefix;
}

void Library::makeFolders() {
    for (const char* sub : {"xdg-config", ".cache", ".local/share"}) fs::create_directories(home_ / sub);
    fs::create_directories(temp_.path() / "runtime");
    // GLib and WebKit refuse a runtime folder that others can enter.
    fs::permissions(temp_.path() / "runtime", fs::perms::owner_all, fs::perm_options::replace);
    fs::create_directories(temp_.path() / "scripts");
    fs::create_directories(temp_.path() / "logs");
}

void Library::copyIntoLibrary(const fs::path& folder) {
    fs::remove_all(root_ / "app");
    fs::copy(folder, root_, fs::copy_options::recursive | fs::copy_options::overwrite_existing);
}

std::vector<std::string> Library::environment(const EnvMap& extra) const {
    std::vector<std::string> env = cleanEnvironment();
    // No accessibility bus: nothing outside the test is reached.
    setVariable(env, "NO_AT_BRIDGE", "1");
    if (const WaylandSession* wayland = WaylandSession::current()) {
        // The test's Wayland session, its compositor and its session bus, and no X display at
        // all, so GTK cannot fall back to X11 unseen.
        for (const auto& [name, value] : wayland->clientEnvironment(temp_.path() / "runtime"))
            setVariable(env, name, value);
    } else {
        setVariable(env, "DISPLAY", display());
        setVariable(env, "GDK_BACKEND", "x11");
        // No session bus: GLib does not try to start a bus of its own.
        setVariable(env, "DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (temp_.path() / "no-session-bus").string());
    }
    setVariable(env, "HOME", home_.string());
    setVariable(env, "XDG_CONFIG_HOME", configHome().string());
    setVariable(env, "XDG_CACHE_HOME", (home_ / ".cache").string());
    setVariable(env, "XDG_DATA_HOME", (home_ / ".local/share").string());
    setVariable(env, "XDG_RUNTIME_DIR", (temp_.path() / "runtime").string());
    if (!sandboxUsable()) setVariable(env, "WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS", "1");
    for (const auto& [name, value] : extra) setVariable(env, name, value);
    return env;
}

fs::path Library::scriptFile() const {
    return temp_.path() / "scripts" / ("run-" + std::to_string(launches_) + ".js");
}

std::unique_ptr<Child> Library::start(const std::optional<std::string>& script, const EnvMap& extra) {
    ++launches_;
    EnvMap vars;
    if (script) {
        test::writeFile(scriptFile(), *script);
        vars["PELLIX_TEST_JS"] = scriptFile().string();
        vars["PELLIX_TEST_EXIT"] = "1";
    }
    for (const auto& [name, value] : extra) vars[name] = value;
    fs::path logs = temp_.path() / "logs";
    std::string n = std::to_string(launches_);
    return std::make_unique<Child>(std::vector<std::string>{executable_.string()}, environment(vars),
                                   logs / ("host-" + n + ".out"), logs / ("host-" + n + ".err"));
}

HostRun Library::run(const std::optional<std::string>& script, const EnvMap& extra, Clock::duration timeout) {
    std::unique_ptr<Child> host = start(script, extra);
    std::optional<int> code = host->waitExit(timeout);
    if (!code) host->kill();
    HostRun result = outputOf(*host);
    result.timedOut = !code;
    result.exitCode = code.value_or(-1);
    if (result.timedOut)
        ADD_FAILURE() << "the host was still running after "
                      << std::chrono::duration_cast<std::chrono::seconds>(timeout).count() << " s and was killed\n"
                      << describe(result);
    return result;
}

// ---- output

HostRun outputOf(const Child& host) {
    HostRun run;
    run.out = host.stdoutText();
    run.err = host.stderrText();
    run.lines = splitLines(run.out);
    return run;
}

bool isHookLine(const std::string& line) {
    return line.rfind("TEST RESULT: ", 0) == 0 || line.rfind("TEST ERROR: ", 0) == 0;
}

std::string hookLine(const HostRun& run) {
    std::vector<std::string> found;
    for (const auto& line : run.lines)
        if (isHookLine(line)) found.push_back(line);
    if (found.size() != 1) {
        ADD_FAILURE() << "expected exactly one TEST RESULT/TEST ERROR line, got " << found.size() << "\n"
                      << describe(run);
        return {};
    }
    return found.front();
}

Json resultJson(const HostRun& run) {
    static const std::string prefix = "TEST RESULT: ";
    std::string line = hookLine(run);
    if (line.rfind(prefix, 0) != 0) {
        ADD_FAILURE() << "the page script did not return a result\n" << describe(run);
        return nullptr;
    }
    try {
        return Json::parse(line.substr(prefix.size()));
    } catch (const Json::exception& e) {
        ADD_FAILURE() << "the result is not JSON (" << e.what() << "): " << line;
        return nullptr;
    }
}

std::string describe(const HostRun& run) {
    constexpr std::size_t kTail = 6000;
    std::string err = run.err.size() > kTail ? "..." + run.err.substr(run.err.size() - kTail) : run.err;
    std::ostringstream text;
    text << "exit code " << run.exitCode << (run.timedOut ? " (killed)" : "") << "\n--- stdout ---\n"
         << run.out << "--- stderr ---\n"
         << err;
    return text.str();
}

WebServer::WebServer(const fs::path& folder, const fs::path& logs)
    : child_({"/usr/bin/python3", "-u", "-m", "http.server", "0", "--bind", "127.0.0.1", "--directory", folder.string()},
             {"PATH=/usr/bin:/bin"}, logs / "server.out", logs / "server.err") {
    child_.waitForLine(
        [this](const std::string& line) {
            auto at = line.find(" port ");
            if (at == std::string::npos) return false;
            port_ = std::stoi(line.substr(at + 6));
            return true;
        },
        std::chrono::seconds(30));
}

const char* const kBridgeHelpers = R"js(
// A body the page cannot even post still settles, as a rejection.
const pxfs = (request) => new Promise((resolve) => resolve(window.webkit.messageHandlers.pxfs.postMessage(request)));
// WebKitGTK rejects with an Error whose message is the host's error text; keep the text.
const outcome = (promise) => promise.then(
    (value) => ({value: value === undefined ? null : value}),
    (error) => ({error: error instanceof Error ? error.message : String(error)}));
)js";

}  // namespace morvane::e2e
