#include "shell/AppDelegate.h"

#include <filesystem>

#include "library/LibraryPlace.h"
#include "library/PagePlace.h"
#include "shell/TestHooks.h"

namespace morvane {
namespace {

constexpr int kWindowWidth = 1440;
constexpr int kWindowHeight = 900;
constexpr int kMinimumWidth = 900;
constexpr int kMinimumHeight = 600;
// Sizes beyond this are not taken from the settings (a hand-edited or damaged value).
constexpr int kLargestRestoredSize = 16384;
// The settings group of the main window's frame. Only the size and whether it is maximized
// are kept: Wayland lets no application place its own window.
constexpr const char* kFrameGroup = "PellixMain";

bool fileExists(const std::filesystem::path& p) {
    std::error_code ec;
    return std::filesystem::exists(p, ec);
}

}  // namespace

AppDelegate::AppDelegate(GtkApplication* app, AppPaths paths)
    : app_(app), paths_(std::move(paths)), dialogs_(paths_.displayName, [this] { return window_; }) {}

AppDelegate::~AppDelegate() = default;

void AppDelegate::launch() {
    PagePlace place = locatePage(paths_.applicationFolder, paths_.resourceFolder);
    std::filesystem::path root = place.libraryRoot;
    std::optional<std::string> bundledTools;
    const std::optional<std::string> home = morvaneHome();
    if (place.edition == "coach") {
        CoachLaunch coachLaunch{paths_.displayName, paths_.resourceFolder, home, LibraryPlace::defaultURL()};
        std::optional<CoachLibrary> coach = settleCoachLibrary(coachLaunch, dialogs_, settings_);
        if (!coach) {
            quit();
            return;
        }
        root = coach->root;
        bundledTools = coach->bundledTools;
    }
    if (!fileExists(root / "app" / "index.html")) {
        dialogs_.runAlert(AlertSpec{paths_.displayName,
                                    "Couldn't find app/index.html next to this app. Keep Morvane.app inside the "
                                    "Morvane folder on the drive.",
                                    {}});
        quit();
        return;
    }

    remote_ = std::make_unique<RemoteServer>(root.string(), mainThread_);
    std::weak_ptr<AppDelegate> weak = weak_from_this();
    // Commands from the remote reach the page's window.__pellixRemote, when it defines one.
    remote_->onCommand = [weak](const Value& command) {
        auto self = weak.lock();
        if (!self || !self->webView_) return;
        self->webView_->callAsync("if (window.__pellixRemote) window.__pellixRemote(cmd)", {{"cmd", command}});
    };
    bridge_ = std::make_unique<FSBridge>(root.string(), *remote_, mainThread_, place.edition, bundledTools);
    bridge_->dialogs = &dialogs_;
    bridge_->setDesktopServices(&desktop_);

    gtk::WebKitView::allowReading(root.string());  // the library's videos play in the page
    webView_ = std::make_unique<gtk::WebKitView>(*this);
    if (place.edition == "coach" && place.bundledPage) {
        librarySwitch_ =
            std::make_unique<LibrarySwitch>(*place.bundledPage, home, *bridge_, dialogs_, settings_, *webView_);
        bridge_->onChooseLibrary = [weak](const std::string& folder) {
            auto self = weak.lock();
            if (self && self->librarySwitch_) self->librarySwitch_->switchTo(folder);
        };
    }
    webView_->addMessageHandler("pxfs", [weak](Value body, ReplyHandler reply) {
        auto self = weak.lock();
        if (!self) {
            reply(Reply::failure("Error: not available"));
            return;
        }
        self->bridge_->receive(std::move(body), std::move(reply));
    });
    dropTarget_ = attachDropTarget(*webView_, *bridge_);
    buildWindow();
    webView_->loadFile((root / "app" / "index.html").string(), root.string());
}

void AppDelegate::buildWindow() {
    window_ = GTK_WINDOW(gtk_application_window_new(app_));
    gtk_window_set_title(window_, paths_.displayName.c_str());
    // The installation's icon, also when its prefix is not among the desktop's data folders.
    if (paths_.resourceFolder) {
        std::filesystem::path icons = std::filesystem::path(*paths_.resourceFolder).parent_path() / "icons";
        gtk_icon_theme_add_search_path(gtk_icon_theme_get_for_display(gtk_widget_get_display(GTK_WIDGET(window_))),
                                       icons.c_str());
    }
    gtk_window_set_icon_name(window_, kAppId);
    int width = kWindowWidth;
    int height = kWindowHeight;
    std::optional<int> savedWidth = settings_.integer(kFrameGroup, "width");
    std::optional<int> savedHeight = settings_.integer(kFrameGroup, "height");
    if (savedWidth && savedHeight && *savedWidth >= kMinimumWidth && *savedHeight >= kMinimumHeight &&
        *savedWidth <= kLargestRestoredSize && *savedHeight <= kLargestRestoredSize) {
        width = *savedWidth;
        height = *savedHeight;
    }
    gtk_window_set_default_size(window_, width, height);
    if (settings_.integer(kFrameGroup, "maximized") == 1) gtk_window_maximize(window_);
    g_signal_connect(window_, "close-request", G_CALLBACK(+[](GtkWindow*, AppDelegate* self) -> gboolean {
                         self->saveWindowFrame();
                         return FALSE;
                     }),
                     this);
    GtkWidget* view = webView_->widget();
    gtk_widget_set_size_request(view, kMinimumWidth, kMinimumHeight);
    gtk_widget_set_hexpand(view, TRUE);
    gtk_widget_set_vexpand(view, TRUE);
    gtk_window_set_child(window_, view);
    // The window is the application's only one: closing it quits.
    g_signal_connect(window_, "destroy", G_CALLBACK(+[](GtkWidget*, AppDelegate* self) { self->window_ = nullptr; }),
                     this);
    gtk_window_present(window_);
}

void AppDelegate::toggleFullScreen() {
    if (window_ == nullptr) return;
    if (gtk_window_is_fullscreen(window_)) gtk_window_unfullscreen(window_);
    else gtk_window_fullscreen(window_);
}

void AppDelegate::quit() {
    saveWindowFrame();
    g_application_quit(G_APPLICATION(app_));
}

void AppDelegate::saveWindowFrame() {
    if (window_ == nullptr) return;
    const bool maximized = gtk_window_is_maximized(window_);
    try {
        // A maximized or full-screen window keeps the size it had before, for the next start.
        if (!maximized && !gtk_window_is_fullscreen(window_)) {
            int width = gtk_widget_get_width(GTK_WIDGET(window_));
            int height = gtk_widget_get_height(GTK_WIDGET(window_));
            if (width > 0 && height > 0) {
                settings_.setInteger(kFrameGroup, "width", width);
                settings_.setInteger(kFrameGroup, "height", height);
            }
        }
        settings_.setInteger(kFrameGroup, "maximized", maximized ? 1 : 0);
    } catch (const std::exception& e) {
        g_log("morvane", G_LOG_LEVEL_WARNING, "couldn't save the window size: %s", e.what());
    }
}

void AppDelegate::didFinishLoad() {
    if (!webView_) return;
    std::weak_ptr<AppDelegate> weak = weak_from_this();
    runTestHooks(*webView_, TestHookActions{
                                [weak] {
                                    if (auto self = weak.lock()) self->toggleFullScreen();
                                },
                                [weak] {
                                    if (auto self = weak.lock()) self->quit();
                                },
                            });
}

void AppDelegate::runOpenPanel(const OpenPanelParameters& parameters, OpenPanelCompletion done) {
    OpenPanelSpec panel;
    panel.canChooseFiles = true;
    panel.canChooseDirectories = parameters.allowsDirectories;
    panel.allowsMultipleSelection = parameters.allowsMultipleSelection;
    panel.resolvesAliases = true;
    dialogs_.beginOpenPanel(panel, [done = std::move(done)](OpenPanelResult result) {
        if (result.response == kPanelOK) done(std::move(result.paths));
        else done(std::nullopt);
    });
}

// Page alerts run from the main loop rather than inside WebKit's signal, so the modal
// loop does not nest in WebKit's emission.
void AppDelegate::runAlert(const std::string& message, std::function<void()> done) {
    std::weak_ptr<AppDelegate> weak = weak_from_this();
    mainThread_.post([weak, message, done = std::move(done)] {
        if (auto self = weak.lock()) self->dialogs_.runAlert(AlertSpec{message, "", {}});
        done();
    });
}

void AppDelegate::runConfirm(const std::string& message, std::function<void(bool)> done) {
    std::weak_ptr<AppDelegate> weak = weak_from_this();
    mainThread_.post([weak, message, done = std::move(done)] {
        bool confirmed = false;
        if (auto self = weak.lock())
            confirmed = self->dialogs_.runAlert(AlertSpec{message, "", {"OK", "Cancel"}}) == kAlertFirstButton;
        done(confirmed);
    });
}

WebViewDelegate::Decision AppDelegate::mediaCapturePermission(MediaType type) {
    // The page may record voice notes; it never gets the camera.
    return type == MediaType::microphone ? Decision::grant : Decision::deny;
}

}  // namespace morvane
