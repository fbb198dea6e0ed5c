/*
 * Settles the library root for one launch, then copies the page into it. The first source that has
 * a value wins, and only a remembered folder is checked for existence, which can lead into the
 * prompt loop. Whichever root comes out goes through the same install step, whose failure ends the
 * launch.
 */
#include "library/CoachLibrary.h"

#include <glib.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <system_error>

#include "library/LibraryPlace.h"

namespace morvane {
namespace {

namespace fs = std::filesystem;

// An error while looking counts as missing, because this overload returns false instead of
// throwing.
bool exists(const std::string& path) {
    std::error_code ec;
    return fs::exists(path, ec);
}

}  // namespace

void rememberOrLog(Settings& settings, const std::string& folder) {
    try {
        LibraryPlace::remember(settings, folder);
    } catch (const std::exception& e) {
        g_log("morvane", G_LOG_LEVEL_WARNING, "couldn't remember the library folder %s: %s", folder.c_str(), e.what());
    }
}

std::optional<std::string> morvaneHome() {
    const char* value = std::getenv("MORVANE_HOME");
    if (value == nullptr || *value == '\0') return std::nullopt;
    // A relative value is taken from the folder Morvane was started in, as a shell user means it.
    std::error_code ec;
    // Works on the path alone, so the folder need not exist: "lib" started from /home/u gives
    // /home/u/lib.
    fs::path absolute = fs::absolute(value, ec);
    return ec ? std::string(value) : absolute.string();
}

std::optional<std::string> promptForMissingLibrary(Dialogs& dialogs, Settings& settings,
                                                   const std::string& remembered) {
    const AlertSpec alert{
        "Can't find your Morvane library",
        "It was at " + remembered +
            ".\n\nIf it's on a drive, plug the drive in and choose Try again. If you've moved the folder, choose "
            "where it is now.",
        {"Try again", "Choose…", "Quit"},
    };
    // Any response but the second and third buttons acts as "Try again". A cancelled panel also
    // reaches the check at the bottom, so a drive plugged in meanwhile ends the loop.
    for (;;) {
        int response = dialogs.runAlert(alert);
        if (response == kAlertThirdButton) return std::nullopt;
        if (response == kAlertSecondButton) {
            std::optional<std::string> chosen;
            // Modal, so the callback has run before ask returns and may write to a local by
            // reference.
            LibraryPlace::ask(dialogs, "Choose your Morvane library folder, or where to start a new one.",
                              PromptPresentation::modal,
                              [&chosen](std::optional<std::string> folder) { chosen = std::move(folder); });
            if (chosen) {
                rememberOrLog(settings, *chosen);
                return chosen;
            }
        }
        if (exists(remembered)) return remembered;
    }
}

std::optional<CoachLibrary> settleCoachLibrary(const CoachLaunch& launch, Dialogs& dialogs, Settings& settings) {
    CoachLibrary result;
    std::optional<std::string> pageFolder;
    if (launch.resourceFolder) {
        result.bundledTools = (fs::path(*launch.resourceFolder) / "bin").string();
        pageFolder = (fs::path(*launch.resourceFolder) / "app").string();
    }

    if (launch.morvaneHome) {
        result.root = *launch.morvaneHome;
    } else if (std::optional<std::string> saved = LibraryPlace::saved(settings)) {
        // installPage creates missing folders, so without this check an unplugged drive's path
        // could be filled with a new, empty library.
        if (exists(*saved)) {
            result.root = *saved;
        } else {
            std::optional<std::string> found = promptForMissingLibrary(dialogs, settings, *saved);
            if (!found) return std::nullopt;
            result.root = *found;
        }
    } else {
        result.root = launch.defaultPlace;
    }

    try {
        if (!pageFolder) throw std::runtime_error("the installation has no page folder");
        LibraryPlace::installPage(*pageFolder, result.root);
    } catch (const std::exception& e) {
        dialogs.runAlert(AlertSpec{launch.appName,
                                   "Couldn't set up the Morvane folder at " + result.root + ": " + e.what(),
                                   {}});
        // A folder chosen in the prompt was remembered before the install, so it normally stays
        // the saved one.
        return std::nullopt;
    }
    return result;
}

}  // namespace morvane
