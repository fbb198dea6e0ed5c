#pragma once
// The "coach" edition's library: settling it at launch (MORVANE_HOME, else the remembered
// folder, else the default place; the page is installed into it every time), the prompt
// for a remembered library that has gone missing, and the switch to another library.
// Main thread only.

#include <optional>
#include <string>

#include "platform/Dialogs.h"
#include "platform/Settings.h"
#include "platform/WebView.h"

namespace morvane {

class FSBridge;

// MORVANE_HOME when it is set and not empty. While it is, the remembered library is
// neither read nor written.
std::optional<std::string> morvaneHome();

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

// Makes another folder the library: creates it, installs the page, hands the new root to
// the bridge and the remote record, remembers it (unless MORVANE_HOME is set), removes the
// previous library when only the page is left in it, and loads the page from the new one.
// A folder that cannot be created or set up leaves everything as it was, after an alert.
class LibrarySwitch {
public:
    LibrarySwitch(std::string pageFolder, std::optional<std::string> morvaneHome, FSBridge& bridge,
                  Dialogs& dialogs, Settings& settings, WebView& webView);

    void switchTo(const std::string& folder);

private:
    std::string pageFolder_;
    std::optional<std::string> morvaneHome_;
    FSBridge& bridge_;
    Dialogs& dialogs_;
    Settings& settings_;
    WebView& webView_;
};

}  // namespace morvane
