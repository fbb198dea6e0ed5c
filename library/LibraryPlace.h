#pragma once
// Where the library is and how a folder becomes one: the default place, the remembered
// place, turning a picked folder into a library folder, installing the page into a
// library, cleaning away a former library that holds only the page, and the two folder
// prompts. Everything runs on the calling thread (the main thread in every use).

#include <functional>
#include <optional>
#include <string>

#include "platform/Dialogs.h"
#include "platform/Settings.h"

namespace morvane {

// How a folder prompt is shown: attached to the main window (it returns at once and its
// answer comes later on the main thread), or application-modal (it has answered when it
// returns), as at launch before any window exists.
enum class PromptPresentation { onMainWindow, modal };

namespace LibraryPlace {

// The settings key of the remembered library folder: "libraryPath".
std::string key();
// The settings group that holds it.
std::string group();

// The XDG videos folder + "Morvane", else home + "Videos" + "Morvane". Not created here.
std::string defaultURL();
// The same rule for given folders: videosFolder is what XDG reports (nothing, or the
// home folder itself when the user has switched the videos folder off).
std::string defaultURLFor(const std::optional<std::string>& videosFolder, const std::string& home);

// The remembered library folder, whether or not it exists.
std::optional<std::string> saved(const Settings& settings);
// Remembers folder as the library; throws std::runtime_error when the settings cannot be written.
void remember(Settings& settings, const std::string& folder);

// The place a library was being copied to on another file system, remembered while the
// copy runs so that the next start can clear what a copy that died left beside it (see
// clearDeadMove). Nothing when no copy was under way.
std::optional<std::string> unfinishedMove(const Settings& settings);
// Remembers to as the place of the copy under way, or that none is (nothing); throws
// std::runtime_error when the settings cannot be written.
void rememberMove(Settings& settings, const std::optional<std::string>& to);

// True when a folder's name alone makes it a library: "morvane" or "pellix" in any case.
bool hasLibraryName(const std::string& folder);

// The library folder for a folder the user picked: the folder itself when it has a
// library name or holds "config.json", else the folder + "Morvane" (which need not exist).
std::string library(const std::string& picked);

// Where a new library goes in a picked folder: the folder itself when it is named
// "morvane" (any case) and holds nothing but ".DS_Store" and "._" names, else the folder
// + "Morvane". A folder that cannot be listed counts as not empty.
std::string newLibrary(const std::string& picked);

// Copies the page folder (its subfolders too, names not beginning with "." skipped at every
// level) into library/app, creating it and the library with missing parents. A file whose
// bytes are already there is not touched; any other is written atomically. Throws
// SystemError naming the item on the first failure; what was copied so far stays.
void installPage(const std::string& from, const std::string& to);

// Removes a former library when nothing but "app" (and ".DS_Store" or "._" names) is left
// in it. Never reports: an unlistable folder is left alone, a failed removal ignored.
void removeIfUnused(const std::string& folder);

// The folder panel of both prompts: message at the top, "Use this folder" to accept,
// folders only, new folders allowed, one item.
OpenPanelSpec folderPanel(const std::string& message);

// Shows the folder panel; done gets library() of the pick, or nothing when cancelled.
void ask(Dialogs& dialogs, const std::string& message, PromptPresentation presentation,
         std::function<void(std::optional<std::string>)> done);
// The same, but done gets the picked folder itself.
void askFolder(Dialogs& dialogs, const std::string& message, PromptPresentation presentation,
               std::function<void(std::optional<std::string>)> done);

}  // namespace LibraryPlace
}  // namespace morvane
