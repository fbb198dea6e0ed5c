#pragma once
// Alerts and open panels on GTK 4.

#include <gtk/gtk.h>

#include <functional>
#include <string>

#include "platform/Dialogs.h"

namespace morvane::gtk {

class GtkDialogs final : public Dialogs {
public:
    // title names the application on alerts; mainWindow gives the window that dialogs are
    // attached to, or nullptr when there is none yet.
    GtkDialogs(std::string title, std::function<GtkWindow*()> mainWindow);

    int runAlert(const AlertSpec& alert) override;
    void beginOpenPanel(const OpenPanelSpec& panel, std::function<void(OpenPanelResult)> done) override;
    OpenPanelResult runOpenPanel(const OpenPanelSpec& panel) override;

private:
    std::string title_;
    std::function<GtkWindow*()> mainWindow_;
};

}  // namespace morvane::gtk
