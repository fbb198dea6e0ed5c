#include "shell/AppDelegate.h"

#include <filesystem>

#include "library/PagePlace.h"
#include "shell/TestHooks.h"

namespace morvane {
namespace {

constexpr int kWindowWidth = 1440;
constexpr int kWindowHeight = 900;
constexpr int kMinimumWidth = 900;
constexpr int kMinimumHeight = 600;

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
    // The "coach" edition (page inside the application, library elsewhere) is not built
    // yet; such an installation is reported like a missing page.
    std::filesystem::path root = place.edition == "club" ? place.libraryRoot : std::string();
    if (root.empty() || !fileExists(root / "app" / "index.html")) {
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
    bridge_ = std::make_unique<FSBridge>(root.string(), *remote_, mainThread_, place.edition);
    bridge_->setDesktopServices(&desktop_);

    webView_ = std::make_unique<gtk::WebKitView>(*this);
    webView_->addMessageHandler("pxfs", [weak](Value body, ReplyHandler reply) {
        auto self = weak.lock();
        if (!self) {
            reply(Reply::failure("Error: not available"));
            return;
        }
        self->bridge_->receive(std::move(body), std::move(reply));
    });
    buildWindow();
    webView_->loadFile((root / "app" / "index.html").string(), root.string());
}

void AppDelegate::buildWindow() {
    window_ = GTK_WINDOW(gtk_application_window_new(app_));
    gtk_window_set_title(window_, paths_.displayName.c_str());
    gtk_window_set_default_size(window_, kWindowWidth, kWindowHeight);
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

void AppDelegate::quit() { g_application_quit(G_APPLICATION(app_)); }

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
