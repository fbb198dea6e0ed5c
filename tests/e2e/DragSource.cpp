/*
 * Runs the drag helper as a child process in an environment built from nothing, its output going
 * to files that are read back to learn how a drag ended.
 */
#include "DragSource.h"

#include "Wayland.h"

namespace morvane::e2e {

DragSource::DragSource(const fs::path& folder, const std::vector<std::string>& arguments) {
    std::vector<std::string> argv{MORVANE_DRAG_SOURCE};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    fs::create_directories(folder / "home");
    fs::create_directories(folder / "runtime");
    // Drops any group and other bits the umask left, giving mode 0700.
    fs::permissions(folder / "runtime", fs::perms::owner_all, fs::perm_options::replace);
    // Nothing is inherited from the test process, not even PATH.
    std::vector<std::string> environment{"NO_AT_BRIDGE=1", "HOME=" + (folder / "home").string()};
    if (const WaylandSession* wayland = WaylandSession::current()) {
        for (const auto& [name, value] : wayland->clientEnvironment(folder / "runtime"))
            environment.push_back(name + "=" + value);
    } else {
        environment.insert(environment.end(), {"DISPLAY=" + display(), "GDK_BACKEND=x11",
                                               "XDG_RUNTIME_DIR=" + (folder / "runtime").string(),
                                               "DBUS_SESSION_BUS_ADDRESS=unix:path=" + (folder / "no-bus").string()});
    }
    child_ = std::make_unique<Child>(argv, environment, folder / "source.out", folder / "source.err");
}

// Takes the helper's whole process group with it; does nothing once the helper is reaped.
DragSource::~DragSource() { child_->kill(); }

std::string DragSource::dragEnd(Clock::duration timeout) {
    std::string found;
    // The wait's own result is not needed: found stays empty unless a line matched.
    child_->waitForLine(
        [&found](const std::string& line) {
            if (!line.starts_with("drag-end")) return false;
            found = line;
            return true;
        },
        timeout);
    return found;
}

// All of stdout precedes stderr, whatever order they were written in.
std::string DragSource::output() const { return child_->stdoutText() + child_->stderrText(); }

}  // namespace morvane::e2e
