/*
 * Reads and writes single values of a GLib key file, keeping no parsed copy between calls. Both
 * getters and change() go through load(), which sorts a failure into absent, unparsable or
 * unreadable and then hands back an empty key file. A getter answers nothing in these cases, while
 * change() starts empty, copies the file aside first, or refuses. The setters only supply the
 * edit; change() loads, applies it in memory and saves the whole file.
 */
#include "platform/KeyFileSettings.h"

#include <gio/gio.h>
#include <glib.h>

#include <cerrno>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <utility>

#include "platform/GLibPtr.h"

namespace morvane {
namespace {

using KeyFilePtr = std::unique_ptr<GKeyFile, decltype(&g_key_file_unref)>;

enum class LoadState { loaded, absent, unparsable, unreadable };

struct Loaded {
    KeyFilePtr keys{g_key_file_new(), g_key_file_unref};
    LoadState state = LoadState::loaded;
    std::string problem;  // why it is unparsable or unreadable
};

// The returned keys are never null, so callers can look up or set values whatever the state.
Loaded load(const std::string& file) {
    Loaded result;
    GError* raw = nullptr;
    // Keeping comments matters because change() writes this same object back; without the flag,
    // notes in the file would vanish at the next change.
    if (g_key_file_load_from_file(result.keys.get(), file.c_str(), G_KEY_FILE_KEEP_COMMENTS, &raw)) return result;
    GErrorPtr error(raw);
    result.problem = error->message;
    if (g_error_matches(error.get(), G_FILE_ERROR, G_FILE_ERROR_NOENT)) result.state = LoadState::absent;
    else if (error->domain == G_KEY_FILE_ERROR) result.state = LoadState::unparsable;
    else result.state = LoadState::unreadable;
    // Drops anything parsed before the error, so a half-read file never supplies some of its
    // values.
    result.keys.reset(g_key_file_new());
    return result;
}

void logProblem(const std::string& file, const Loaded& loaded) {
    g_log("morvane", G_LOG_LEVEL_WARNING, "settings file %s is ignored: %s", file.c_str(), loaded.problem.c_str());
}

// Copies an unparsable settings file to the first free name of file.broken, file.broken-2, ...
// and returns that name; throws when no copy could be made.
std::string keepCopy(const std::string& file) {
    auto source = std::unique_ptr<GFile, decltype(&g_object_unref)>(g_file_new_for_path(file.c_str()), g_object_unref);
    // Tries at most 999 names: n = 1 gives ".broken", n = 2 gives ".broken-2". Only a name already
    // taken leads to the next; any other copy error ends the search.
    for (int n = 1; n < 1000; ++n) {
        std::string name = file + ".broken" + (n == 1 ? std::string() : "-" + std::to_string(n));
        auto target =
            std::unique_ptr<GFile, decltype(&g_object_unref)>(g_file_new_for_path(name.c_str()), g_object_unref);
        GError* raw = nullptr;
        // Without G_FILE_COPY_OVERWRITE an existing copy is never replaced.
        if (g_file_copy(source.get(), target.get(), G_FILE_COPY_NONE, nullptr, nullptr, nullptr, &raw)) return name;
        GErrorPtr error(raw);
        if (!g_error_matches(error.get(), G_IO_ERROR, G_IO_ERROR_EXISTS))
            throw std::runtime_error("couldn't keep a copy of the settings file \"" + file + "\": " + error->message);
    }
    throw std::runtime_error("couldn't keep a copy of the settings file \"" + file + "\": too many copies");
}

}  // namespace

KeyFileSettings::KeyFileSettings(std::string file) : file_(std::move(file)) {}

std::string KeyFileSettings::defaultFile() {
    GCharPtr path(g_build_filename(g_get_user_config_dir(), "morvane", "settings.ini", nullptr));
    return path.get();
}

std::optional<std::string> KeyFileSettings::string(const std::string& group, const std::string& key) const {
    Loaded loaded = load(file_);
    // An absent file isn't logged: it is the normal state before the first change.
    if (loaded.state == LoadState::unparsable || loaded.state == LoadState::unreadable) logProblem(file_, loaded);
    GCharPtr value(g_key_file_get_string(loaded.keys.get(), group.c_str(), key.c_str(), nullptr));
    if (!value) return std::nullopt;
    return std::string(value.get());
}

std::optional<int> KeyFileSettings::integer(const std::string& group, const std::string& key) const {
    Loaded loaded = load(file_);
    if (loaded.state == LoadState::unparsable || loaded.state == LoadState::unreadable) logProblem(file_, loaded);
    GError* raw = nullptr;
    // GLib returns 0 on failure too, so only the error separates a stored 0 from a missing or
    // non-numeric value.
    int value = g_key_file_get_integer(loaded.keys.get(), group.c_str(), key.c_str(), &raw);
    if (raw != nullptr) {
        g_error_free(raw);
        return std::nullopt;
    }
    return value;
}

template <typename Change>
void KeyFileSettings::change(Change apply) {
    // One change at a time in this process, so two threads never lose each other's values.
    static std::mutex changing;
    std::lock_guard guard(changing);
    Loaded loaded = load(file_);
    if (loaded.state == LoadState::unreadable)
        // Writing now would lose whatever else the file holds.
        throw std::runtime_error("couldn't read the settings file \"" + file_ + "\": " + loaded.problem);
    if (loaded.state == LoadState::unparsable) {
        // The copy must exist before anything is saved: if keepCopy() throws, the change is
        // abandoned and the unparsable file stays untouched.
        std::string copy = keepCopy(file_);
        g_log("morvane", G_LOG_LEVEL_WARNING,
              "settings file %s could not be parsed (%s); kept it as %s and started afresh",
              file_.c_str(), loaded.problem.c_str(), copy.c_str());
    }
    // Edits memory only; the disk is unchanged until the save below.
    apply(loaded.keys.get());

    GCharPtr folder(g_path_get_dirname(file_.c_str()));
    // A folder that already exists counts as success; folders created here are open to their owner
    // alone.
    if (g_mkdir_with_parents(folder.get(), 0700) != 0)
        throw std::runtime_error("couldn't create the settings folder \"" + std::string(folder.get()) +
                                 "\": " + g_strerror(errno));
    GError* raw = nullptr;
    // g_key_file_save_to_file writes a temporary file and renames it over the old one.
    if (!g_key_file_save_to_file(loaded.keys.get(), file_.c_str(), &raw)) {
        GErrorPtr error(raw);
        throw std::runtime_error("couldn't write the settings file \"" + file_ + "\": " + error->message);
    }
}

void KeyFileSettings::setString(const std::string& group, const std::string& key, const std::string& value) {
    // Capturing by reference is sound because change() runs the lambda before it returns and
    // doesn't keep it.
    change([&](GKeyFile* keys) { g_key_file_set_string(keys, group.c_str(), key.c_str(), value.c_str()); });
}

void KeyFileSettings::setInteger(const std::string& group, const std::string& key, int value) {
    change([&](GKeyFile* keys) { g_key_file_set_integer(keys, group.c_str(), key.c_str(), value); });
}

}  // namespace morvane
