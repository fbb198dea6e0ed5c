/*
 * Runs the application from its first activation to quit. The launch settles which folder is the
 * library, then builds the remote server, the bridge and the web view in that order, since the
 * later ones take references to the earlier, and loads the page last. Page requests then flow from
 * the view's message handler to the bridge, while commands from the remote flow to the page as
 * script calls. Callbacks that may run after the delegate is gone hold it weakly and check it
 * first.
 */
#include "shell/AppDelegate.h"

#include <filesystem>

#include "jobs/Cards.h"
#include "library/LibraryPlace.h"
#include "library/PagePlace.h"
#include "shell/Application.h"
#include "shell/TestHooks.h"

namespace morvane {
namespace {

// Uses the overload that takes an error code, so a path that can't be examined, such as one on an
// unreadable drive, counts as absent instead of throwing out of the launch.
bool fileExists(const std::filesystem::path& p) {
    std::error_code ec;
    return std::filesystem::exists(p, ec);
}

}  // namespace

// The dialogs get a function rather than a widget because no window exists yet: it reads window_
// at each call and gives null until the launch has built one. The display name comes from the
// member paths_, since the parameter has already been moved from.
AppDelegate::AppDelegate(GtkApplication* app, AppPaths paths)
    : app_(app),
      paths_(std::move(paths)),
      dialogs_(paths_.displayName, [this] { return window_ ? window_->widget() : nullptr; }) {}

AppDelegate::~AppDelegate() = default;

void AppDelegate::activate() {
    if (launched_) {
        // The launch is not run again: the library is open. While the launch still waits
        // in a prompt there is no window yet, and the prompt keeps its place.
        if (window_) window_->present(takeActivationToken(app_));
        return;
    }
    // Set before the launch, not after it: a prompt in the launch can run the main loop, and a
    // second activation arriving there must not start another launch.
    launched_ = true;
    launch();
}

void AppDelegate::launch() {
    PagePlace place = locatePage(paths_.applicationFolder, paths_.resourceFolder);
    // These values stand for every edition but "coach", which replaces the root with the settled
    // library and may add its own tools folder.
    std::filesystem::path root = place.libraryRoot;
    std::optional<std::string> bundledTools;
    const std::optional<std::string> home = morvaneHome();
    if (place.edition == "coach") {
        CoachLaunch coachLaunch{paths_.displayName, paths_.resourceFolder, home, LibraryPlace::defaultURL()};
        std::optional<CoachLibrary> coach = settleCoachLibrary(coachLaunch, dialogs_, settings_);
        // No library means the launch ends here, before anything that needs a root is created.
        if (!coach) {
            quit();
            return;
        }
        root = coach->root;
        bundledTools = coach->bundledTools;
    }
    // Checked against the final root, so in the "coach" edition this looks in the settled library,
    // not beside the program.
    if (!fileExists(root / "app" / "index.html")) {
        dialogs_.runAlert(AlertSpec{paths_.displayName,
                                    "Couldn't find app/index.html next to this app. Keep Morvane.app inside the "
                                    "Morvane folder on the drive.",
                                    {}});
        quit();
        return;
    }

    // Created before the bridge, which keeps working with it by reference. It doesn't listen until
    // start() is called.
    remote_ = std::make_unique<RemoteServer>(root.string(), mainThread_);
    // Needs the delegate to be owned by a shared_ptr already; otherwise the weak pointer is empty
    // and every callback below does nothing.
    std::weak_ptr<AppDelegate> weak = weak_from_this();
    // Commands from the remote reach the page's window.__pellixRemote, when it defines one.
    remote_->onCommand = [weak](const Value& command) {
        auto self = weak.lock();
        // The callback is installed before the view exists, so the view is checked as well as the
        // delegate.
        if (!self || !self->webView_) return;
        self->webView_->callAsync("if (window.__pellixRemote) window.__pellixRemote(cmd)", {{"cmd", command}});
    };
    bridge_ = std::make_unique<FSBridge>(root.string(), *remote_, mainThread_, place.edition, bundledTools);
    bridge_->dialogs = &dialogs_;
    bridge_->setDesktopServices(&desktop_);
    bridge_->setPdfRenderer(&pdfRenderer_);
    bridge_->setTrash(&trash_);
    bridge_->setDrives(&drives_, cardFolders());
    bridge_->clearLeftovers();

    gtk::WebKitView::prepareSandbox(root.string());  // the library's videos play in the page
    webView_ = std::make_unique<gtk::WebKitView>(*this);
    // Only a "coach" launch with a bundled page can switch libraries; otherwise librarySwitch_
    // stays null.
    if (place.edition == "coach" && place.bundledPage) {
        librarySwitch_ =
            std::make_unique<LibrarySwitch>(*place.bundledPage, home, *bridge_, dialogs_, settings_, *webView_);
        bridge_->onChooseLibrary = [weak](const std::string& folder) {
            auto self = weak.lock();
            if (self && self->librarySwitch_) self->librarySwitch_->switchTo(folder);
        };
        // A moved library's new place is remembered before the old one goes to the Trash, so
        // a crash in between starts on the library rather than on a new, empty one. The work
        // queue runs it; the settings outlive the bridge.
        if (!home) {
            bridge_->onLibraryMoved = [&settings = settings_](const std::string& folder) {
                LibraryPlace::remember(settings, folder);
            };
            bridge_->onMoveCopying = [&settings = settings_](const std::optional<std::string>& folder) {
                LibraryPlace::rememberMove(settings, folder);
            };
            // A move still on record from an earlier run is handed to the bridge, with a callback
            // that empties the record by passing no folder.
            if (std::optional<std::string> moving = LibraryPlace::unfinishedMove(settings_))
                bridge_->clearDeadMove(*moving, [&settings = settings_] { LibraryPlace::rememberMove(settings, {}); });
        }
    }
    // Installed before the page is loaded, so its first request finds a handler. When the delegate
    // is gone the request is still answered, with a failure, so the page isn't left waiting.
    webView_->addMessageHandler("pxfs", [weak](Value body, ReplyHandler reply) {
        auto self = weak.lock();
        if (!self) {
            reply(Reply::failure("Error: not available"));
            return;
        }
        self->bridge_->receive(std::move(body), std::move(reply));
    });
    dropTarget_ = attachDropTarget(*webView_, *bridge_);
    window_ = std::make_unique<MainWindow>(app_, paths_, *webView_, settings_, [weak] {
        if (auto self = weak.lock()) self->quit();
    });
    window_->present();
    webView_->loadFile((root / "app" / "index.html").string(), root.string());
}

void AppDelegate::quit() {
    // A quit during the launch comes before the window exists, so there is no frame to save.
    if (window_) window_->saveFrame();
    g_application_quit(G_APPLICATION(app_));
}

void AppDelegate::didFinishLoad() {
    if (!webView_) return;
    std::weak_ptr<AppDelegate> weak = weak_from_this();
    // The actions are passed as weak callbacks because they may run later than this call.
    runTestHooks(*webView_, TestHookActions{
                                [weak] {
                                    auto self = weak.lock();
                                    if (self && self->window_) self->window_->toggleFullScreen();
                                },
                                [weak] {
                                    if (auto self = weak.lock()) self->quit();
                                },
                            });
}

void AppDelegate::openInBrowser(const std::string& url) { desktop_.openURI(url); }

void AppDelegate::runOpenPanel(const OpenPanelParameters& parameters, OpenPanelCompletion done) {
    OpenPanelSpec panel;
    panel.canChooseFiles = true;
    panel.canChooseDirectories = parameters.allowsDirectories;
    panel.allowsMultipleSelection = parameters.allowsMultipleSelection;
    panel.resolvesAliases = true;
    dialogs_.beginOpenPanel(panel, [done = std::move(done)](OpenPanelResult result) {
        // Any response but OK completes the request with no value, which keeps a cancelled panel
        // distinct from a list of paths.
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
        // Called even when the delegate is gone and no alert was shown, because the page's script
        // waits for this answer.
        done();
    });
}

void AppDelegate::runConfirm(const std::string& message, std::function<void(bool)> done) {
    std::weak_ptr<AppDelegate> weak = weak_from_this();
    mainThread_.post([weak, message, done = std::move(done)] {
        // Stays false when the dialog can't be shown, so a question nobody saw counts as declined.
        // Only the first button, "OK", makes it true.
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
