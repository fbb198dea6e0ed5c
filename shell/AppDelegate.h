#pragma once
// The application's delegate: the launch sequence, the main window (MainWindow), and the answers to
// the page's dialogs. Lives for the whole run; callbacks it installs hold it weakly.

#include <gtk/gtk.h>

#include <memory>
#include <optional>
#include <string>

#include "bridge/FSBridge.h"
#include "library/CoachLibrary.h"
#include "shell/LibrarySwitch.h"
#include "platform/AppPaths.h"
#include "platform/GLibMainThread.h"
#include "platform/KeyFileSettings.h"
#include "platform/GioDesktopServices.h"
#include "platform/GioDrives.h"
#include "platform/GioTrash.h"
#include "platform/WebView.h"
#include "platform/gtk/GtkDialogs.h"
#include "platform/gtk/WebKitPdfRenderer.h"
#include "platform/gtk/WebKitView.h"
#include "remote/RemoteServer.h"
#include "shell/MainWindow.h"
#include "shell/DropTarget.h"

namespace morvane {

class AppDelegate final : public WebViewDelegate, public std::enable_shared_from_this<AppDelegate> {
public:
    AppDelegate(GtkApplication* app, AppPaths paths);
    ~AppDelegate() override;

    // Runs once when the application has started: finds the page and the library (in the
    // "coach" edition settling the library and installing the page into it), creates the
    // remote record and the bridge, builds the window and loads the page. A launch that
    // cannot find or install the page shows an alert and quits; so does "Quit" in the
    // missing-library prompt, without an alert.
    void launch();
    // The application's "activate": the first one runs the launch; a later one (a second
    // start of the program handed to this copy) brings the window to the front.
    void activate();

    // WebViewDelegate
    void didFinishLoad() override;
    void openInBrowser(const std::string& url) override;
    void runOpenPanel(const OpenPanelParameters& parameters, OpenPanelCompletion done) override;
    void runAlert(const std::string& message, std::function<void()> done) override;
    void runConfirm(const std::string& message, std::function<void(bool)> done) override;
    Decision mediaCapturePermission(MediaType type) override;

private:
    void quit();

    GtkApplication* app_;
    AppPaths paths_;
    GLibMainThread mainThread_;
    gtk::GtkDialogs dialogs_;
    KeyFileSettings settings_{KeyFileSettings::defaultFile()};
    GioDesktopServices desktop_;
    gtk::WebKitPdfRenderer pdfRenderer_;
    GioTrash trash_;
    GioDrives drives_;

    bool launched_ = false;
    std::unique_ptr<gtk::WebKitView> webView_;
    std::unique_ptr<MainWindow> window_;
    std::unique_ptr<RemoteServer> remote_;
    std::unique_ptr<FSBridge> bridge_;
    std::unique_ptr<LibrarySwitch> librarySwitch_;  // "coach" only
    std::unique_ptr<DropTarget> dropTarget_;        // after the view and the bridge it uses
};

}  // namespace morvane
