/*
 * Derives the application folder, resource folder and display name from the executable's path, or
 * from the AppImage variables. currentAppPaths gathers the inputs from the process, and
 * appPathsFor does the rest, reading the disk only below the share folder. An empty variable
 * counts as unset.
 */
#include "platform/AppPaths.h"

#include <glib.h>

#include <cstdlib>
#include <filesystem>
#include <memory>

#include "platform/GLibPtr.h"

namespace morvane {
namespace {

namespace fs = std::filesystem;

std::optional<std::string> env(const char* name) {
    const char* v = std::getenv(name);
    if (v == nullptr || *v == '\0') return std::nullopt;
    return std::string(v);
}

bool isDirectory(const fs::path& p) {
    std::error_code ec;
    return fs::is_directory(p, ec);
}

// Name of the desktop entry, localized as the desktop would show it; empty when absent.
std::string desktopEntryName(const fs::path& file) {
    std::unique_ptr<GKeyFile, decltype(&g_key_file_free)> keys(g_key_file_new(), g_key_file_free);
    if (!g_key_file_load_from_file(keys.get(), file.c_str(), G_KEY_FILE_NONE, nullptr)) return {};
    // Without a locale given, GLib uses the current one and falls back to the untranslated Name.
    GCharPtr name(
        g_key_file_get_locale_string(keys.get(), "Desktop Entry", "Name", nullptr, nullptr));
    return name ? std::string(name.get()) : std::string();
}

}  // namespace

AppPaths appPathsFor(const std::string& executable, const std::optional<std::string>& appImage,
                     const std::optional<std::string>& appDir) {
    AppPaths paths;
    fs::path exe = fs::path(executable).lexically_normal();
    fs::path share;
    // Both are needed: appImage locates the file the user sees, appDir the tree with its contents.
    // With only one set, the executable's path decides.
    if (appImage && appDir) {
        paths.applicationFolder = fs::path(*appImage).lexically_normal().parent_path().string();
        share = fs::path(*appDir) / "usr" / "share";
    } else {
        paths.applicationFolder = exe.parent_path().string();
        // For /opt/m/bin/tool the application folder is /opt/m/bin and share is /opt/m/share.
        share = (exe.parent_path().parent_path() / "share").lexically_normal();
    }
    if (fs::path res = share / "morvane"; isDirectory(res)) paths.resourceFolder = res.string();
    std::string name = desktopEntryName(share / "applications" / (std::string(kAppId) + ".desktop"));
    paths.displayName = name.empty() ? kDefaultAppName : name;
    return paths;
}

AppPaths currentAppPaths() {
    std::error_code ec;
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    return appPathsFor(exe.string(), env("APPIMAGE"), env("APPDIR"));
}

}  // namespace morvane
