#pragma once
// The "coach" edition's library: settling it at launch (MORVANE_HOME, else the remembered
// folder, else the default place; the page is installed into it every time), the prompt
// for a remembered library that has gone missing.
// Main thread only.

#include <optional>
#include <string>

#include "platform/Dialogs.h"
#include "platform/Settings.h"

namespace morvane {

// MORVANE_HOME when it is set and not empty. While it is, the remembered library is
// neither read nor written.
std::optional<std::string> morvaneHome();

// Remembers folder as the library; a choice that cannot be remembered still goes on, and
// the log says why it will be asked again.
void rememberOrLog(Settings& settings, const std::string& folder);

// Asks about a remembered library folder that does not exist, until it is back ("Try
// again"), another folder is chosen ("Choose…", which remembers the choice) or the user
// quits. Returns the library root, or nothing for "Quit".
std::optional<std::string> promptForMissingLibrary(Dialogs& dialogs, Settings& settings,
                                                   const std::string& remembered);

struct CoachLaunch {
    std::string appName;                        // titles the alerts
    std::optional<std::string> resourceFolder;  // share/morvane of the installation
    std::optional<std::string> morvaneHome;     // morvaneHome() of the run
    std::string defaultPlace;                   // LibraryPlace::defaultURL() of the user
};

struct CoachLibrary {
    std::string root;                          // the library, with the page installed
    std::optional<std::string> bundledTools;   // the installation's tools folder
};

// Settles the library root and installs the page from resourceFolder/app. Nothing when the
// launch must end: the user quit the missing-library prompt, or the page could not be
// installed (after an alert saying where and why).
std::optional<CoachLibrary> settleCoachLibrary(const CoachLaunch& launch, Dialogs& dialogs, Settings& settings);

}  // namespace morvane
