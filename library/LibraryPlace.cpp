#include "library/LibraryPlace.h"

#include <fcntl.h>
#include <glib.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "files/FSError.h"
#include "files/Paths.h"
#include "platform/GLibPtr.h"
#include "platform/ReadFile.h"

namespace morvane::LibraryPlace {
namespace {

namespace fs = std::filesystem;

constexpr const char* kLibraryName = "Morvane";

// The last component folded with full Unicode case folding; nothing for a name that is
// not UTF-8 (no such name can be a library name).
std::optional<std::string> foldedName(const std::string& folder) {
    std::string name = itemName(folder);
    if (!g_utf8_validate(name.data(), static_cast<gssize>(name.size()), nullptr)) return std::nullopt;
    GCharPtr folded(g_utf8_casefold(name.data(), static_cast<gssize>(name.size())));
    return std::string(folded.get());
}

std::string child(const std::string& folder, const std::string& name) { return (fs::path(folder) / name).string(); }

// The names in folder, or nothing when it cannot be listed.
std::optional<std::vector<std::string>> listNames(const std::string& folder) {
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) return std::nullopt;
    std::vector<std::string> names;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) return std::nullopt;
        names.push_back(it->path().filename().string());
    }
    if (ec) return std::nullopt;
    return names;
}

// The whole file; throws SystemError naming it (a folder fails with "Is a directory").
std::string readWhole(const std::string& path) {
    int error = 0;
    std::optional<std::string> contents = readWholeFile(path, &error);
    if (!contents) throw SystemError(error, "couldn't read", path);
    return std::move(*contents);
}

void writeAtomically(const std::string& path, const std::string& contents) {
    GError* error = nullptr;
    // A temporary file in the same folder, flushed and renamed over the target.
    if (g_file_set_contents_full(path.c_str(), contents.data(), static_cast<gssize>(contents.size()),
                                 G_FILE_SET_CONTENTS_CONSISTENT, 0666, &error))
        return;
    std::string message = error->message;
    g_error_free(error);
    throw std::runtime_error("couldn't write \"" + path + "\": " + message);
}

}  // namespace

std::string key() { return "libraryPath"; }
std::string group() { return "Library"; }

std::string defaultURLFor(const std::optional<std::string>& videosFolder, const std::string& home) {
    // xdg-user-dirs marks a folder the user has switched off by setting it to the home folder.
    bool usable = videosFolder && !videosFolder->empty() &&
                  standardizePath(*videosFolder) != standardizePath(home);
    fs::path videos = usable ? fs::path(*videosFolder) : fs::path(home) / "Videos";
    return (videos / kLibraryName).string();
}

std::string defaultURL() {
    const char* videos = g_get_user_special_dir(G_USER_DIRECTORY_VIDEOS);
    return defaultURLFor(videos ? std::optional<std::string>(videos) : std::nullopt, g_get_home_dir());
}

namespace {

// The settings key of an unfinished copy to another file system.
constexpr const char* kMovingKey = "movingTo";

// The settings file holds UTF-8 text, while a folder's path on Linux may be any bytes. A
// path that is not UTF-8 is kept as its file URI (escaped ASCII) and turned back when read;
// a stored path always begins with "/", so the two cannot be confused. Empty means none.
std::optional<std::string> savedPath(const Settings& settings, const std::string& key) {
    std::optional<std::string> path = settings.string(group(), key);
    if (!path || path->empty()) return std::nullopt;
    if (path->starts_with("file://")) {
        GCharPtr decoded(g_filename_from_uri(path->c_str(), nullptr, nullptr));
        if (decoded) return std::string(decoded.get());
    }
    return path;
}

void savePath(Settings& settings, const std::string& key, const std::string& folder) {
    if (folder.empty() || g_utf8_validate(folder.data(), static_cast<gssize>(folder.size()), nullptr)) {
        settings.setString(group(), key, folder);
        return;
    }
    GCharPtr uri(g_filename_to_uri(folder.c_str(), nullptr, nullptr));
    settings.setString(group(), key, uri ? std::string(uri.get()) : folder);
}

}  // namespace

std::optional<std::string> saved(const Settings& settings) { return savedPath(settings, key()); }

void remember(Settings& settings, const std::string& folder) { savePath(settings, key(), folder); }

std::optional<std::string> unfinishedMove(const Settings& settings) { return savedPath(settings, kMovingKey); }

void rememberMove(Settings& settings, const std::optional<std::string>& to) {
    savePath(settings, kMovingKey, to.value_or(""));
}

bool hasLibraryName(const std::string& folder) {
    std::optional<std::string> name = foldedName(folder);
    return name == "morvane" || name == "pellix";
}

std::string library(const std::string& picked) {
    if (hasLibraryName(picked)) return picked;
    std::error_code ec;
    if (fs::exists(fs::path(picked) / "config.json", ec)) return picked;
    return child(picked, kLibraryName);
}

std::string newLibrary(const std::string& picked) {
    std::optional<std::vector<std::string>> names = listNames(picked);
    bool empty = names.has_value();
    if (names)
        for (const auto& name : *names)
            if (!isFinderLitter(name)) empty = false;
    if (foldedName(picked) == "morvane" && empty) return picked;
    return child(picked, kLibraryName);
}

namespace {

// Creates folder with its missing parents; an item in the way that is not a folder fails.
void makeFolder(const std::string& folder) {
    std::error_code ec;
    fs::create_directories(folder, ec);
    // create_directories reports success for an existing file in the way only on some
    // libraries; the folder must really be there.
    if (!ec && !fs::is_directory(folder, ec)) ec = std::make_error_code(std::errc::not_a_directory);
    if (ec) throw SystemError(ec.value(), "couldn't create folder", folder);
}

// One level of the page: files written when changed, folders copied the same way below.
// Links are not followed into folders, so a link loop in the page cannot recurse forever;
// a link to a file is read through.
void copyPageFolder(const std::string& from, const std::string& to) {
    makeFolder(to);
    std::vector<std::string> names;
    std::error_code listed;
    fs::directory_iterator it(from, listed);
    for (; !listed && it != fs::directory_iterator(); it.increment(listed))
        names.push_back(it->path().filename().string());
    if (listed) throw SystemError(listed.value(), "couldn't list folder", from);

    for (const auto& name : names) {
        if (name.empty() || name.front() == '.') continue;
        const std::string source = child(from, name);
        const std::string target = child(to, name);
        std::error_code ec;
        if (fs::symlink_status(source, ec).type() == fs::file_type::directory) {
            copyPageFolder(source, target);
            continue;
        }
        std::string contents = readWhole(source);
        // The library's copy is read no further than the page's own size: anything longer differs.
        if (readWholeFile(target, nullptr, contents.size()) == contents) continue;
        writeAtomically(target, contents);
    }
}

}  // namespace

void installPage(const std::string& from, const std::string& to) { copyPageFolder(from, child(to, "app")); }

void removeIfUnused(const std::string& folder) {
    std::optional<std::vector<std::string>> names = listNames(folder);
    if (!names) return;
    std::vector<std::string> left;
    for (const auto& name : *names)
        if (!isFinderLitter(name)) left.push_back(name);
    if (left.size() != 1 || left.front() != "app") return;
    std::error_code ignored;
    fs::remove_all(folder, ignored);
}

OpenPanelSpec folderPanel(const std::string& message) {
    OpenPanelSpec panel;
    panel.message = message;
    panel.prompt = "Use this folder";
    panel.canChooseFiles = false;
    panel.canChooseDirectories = true;
    panel.canCreateDirectories = true;
    panel.allowsMultipleSelection = false;
    // GTK would open on "Recent", which lists no folders to use.
    panel.initialFolder = g_get_home_dir();
    return panel;
}

namespace {

enum class Answer { libraryForPick, pick };

void showFolderPanel(Dialogs& dialogs, const std::string& message, PromptPresentation presentation,
                     std::function<void(std::optional<std::string>)> done, Answer kind) {
    auto answer = [done = std::move(done), kind](const OpenPanelResult& result) {
        if (result.response != kPanelOK || result.paths.empty() || result.paths.front().empty()) {
            done(std::nullopt);
            return;
        }
        const std::string& picked = result.paths.front();
        done(kind == Answer::libraryForPick ? library(picked) : picked);
    };
    if (presentation == PromptPresentation::modal) answer(dialogs.runOpenPanel(folderPanel(message)));
    else dialogs.beginOpenPanel(folderPanel(message), std::move(answer));
}

}  // namespace

void ask(Dialogs& dialogs, const std::string& message, PromptPresentation presentation,
         std::function<void(std::optional<std::string>)> done) {
    showFolderPanel(dialogs, message, presentation, std::move(done), Answer::libraryForPick);
}

void askFolder(Dialogs& dialogs, const std::string& message, PromptPresentation presentation,
               std::function<void(std::optional<std::string>)> done) {
    showFolderPanel(dialogs, message, presentation, std::move(done), Answer::pick);
}

}  // namespace morvane::LibraryPlace
