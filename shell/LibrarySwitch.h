#pragma once
// The "coach" edition's switch to another library: it wires the bridge, the web view and
// the settings together, so it lives with the shell rather than in a core folder.
// Main thread only.

#include <optional>
#include <string>

#include "platform/Dialogs.h"
#include "platform/Settings.h"
#include "platform/WebView.h"

namespace morvane {

class FSBridge;

// Makes another folder the library: creates it, installs the page, hands the new library to
// the bridge and the remote record, remembers it (unless MORVANE_HOME is set), removes the
// previous library when only the page is left in it, and loads the page from the new one.
// The previous library is the same one when it is the same folder, however the two paths
// are written (links, "..", a trailing "/"): then nothing is removed. A folder that cannot
// be created or set up leaves everything as it was, after an alert.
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
