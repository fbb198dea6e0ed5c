#pragma once
// The application's delegate: the launch sequence, the main window, and the answers to
// the page's dialogs. Lives for the whole run; callbacks it installs hold it weakly.

#include <gtk/gtk.h>

#include <memory>
#include <optional>
#include <string>

#include "bridge/FSBridge.h"
#include "platform/AppPaths.h"
#include "platform/GLibMainThread.h"
#include "platform/GioDesktopServices.h"
#include "platform/WebView.h"
#include "platform/gtk/GtkDialogs.h"
#include "platform/gtk/WebKitView.h"
#include "remote/RemoteServer.h"

namespace morvane {

class AppDelegate final : public WebViewDelegate, public std::enable_shared_from_this<AppDelegate> {
public:
    AppDelegate(GtkApplication* app, AppPaths paths);
    ~AppDelegate() override;

    // Runs once when the application has started: finds the page and the library, creates
    // the remote record and the bridge, builds the window and loads the page. A launch that
    // cannot find the page shows an alert and quits.
    void launch();

    // WebViewDelegate
    void didFinishLoad() override;
    void runOpenPanel(const OpenPanelParameters& parameters, OpenPanelCompletion done) override;
    void runAlert(const std::string& message, std::function<void()> done) override;
    void runConfirm(const std::string& message, std::function<void(bool)> done) override;
    Decision mediaCapturePermission(MediaType type) override;

private:
    void buildWindow();
    void toggleFullScreen();
    void quit();

    GtkApplication* app_;
    AppPaths paths_;
    GLibMainThread mainThread_;
    gtk::GtkDialogs dialogs_;
    GioDesktopServices desktop_;

    GtkWindow* window_ = nullptr;  // owned by the application once shown
    std::unique_ptr<gtk::WebKitView> webView_;
    std::unique_ptr<RemoteServer> remote_;
    std::unique_ptr<FSBridge> bridge_;
};

}  // namespace morvane
