#pragma once
// Alerts and open panels. Created, shown and answered on the main thread.

#include <functional>
#include <string>
#include <vector>

namespace morvane {

// Response numbers of an alert's buttons, in the order they were added.
inline constexpr int kAlertFirstButton = 1000;
inline constexpr int kAlertSecondButton = 1001;
inline constexpr int kAlertThirdButton = 1002;

// Responses of an open panel.
inline constexpr int kPanelOK = 1;
inline constexpr int kPanelCancel = 0;

struct AlertSpec {
    std::string message;                // the headline
    std::string informative;            // detail below it; line breaks kept
    std::vector<std::string> buttons;   // first is the default; none means one "OK"
};

struct OpenPanelSpec {
    bool canChooseFiles = true;
    bool canChooseDirectories = false;
    bool canCreateDirectories = false;
    bool allowsMultipleSelection = false;
    bool resolvesAliases = true;
    std::string message;                      // shown at the top of the panel
    std::string prompt;                       // label of the accepting button
    std::vector<std::string> allowedFileTypes;  // extensions without the dot; empty = any
    std::string initialFolder;                // where the panel opens; empty = the toolkit's choice
};

struct OpenPanelResult {
    int response = kPanelCancel;
    std::vector<std::string> paths;  // picked items in the panel's order, when response is kPanelOK
};

class Dialogs {
public:
    virtual ~Dialogs() = default;

    // Shows an application-modal alert and returns the pressed button's response number.
    virtual int runAlert(const AlertSpec& alert) = 0;

    // Shows an open panel attached to the main window when there is one, application-modal
    // otherwise, and calls done once with the result.
    virtual void beginOpenPanel(const OpenPanelSpec& panel, std::function<void(OpenPanelResult)> done) = 0;

    // Shows an open panel and waits for it in a nested main loop.
    virtual OpenPanelResult runOpenPanel(const OpenPanelSpec& panel) = 0;
};

}  // namespace morvane
