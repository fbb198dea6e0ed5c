#include "shell/MainWindow.h"

#include <filesystem>
#include <initializer_list>
#include <optional>
#include <utility>

namespace morvane {
namespace {

// The page's area at the first start, and the smallest the window lets it become.
constexpr int kPageWidth = 1440;
constexpr int kPageHeight = 900;
constexpr int kMinimumWidth = 900;
constexpr int kMinimumHeight = 600;
// Sizes beyond this are not taken from the settings (a hand-edited or damaged value).
constexpr int kLargestRestoredSize = 16384;
// The settings group of the main window's frame. Only the size and whether it is maximized
// are kept: Wayland lets no application place its own window.
constexpr const char* kFrameGroup = "PellixMain";

constexpr int kFullScreenItem = 1;  // its place in the View menu, after Reload
constexpr const char* kEnterFullScreen = "Enter Full Screen";
constexpr const char* kExitFullScreen = "Exit Full Screen";

// Menu labels take "_" as the mark of a mnemonic; a name is shown as it is.
std::string menuLabel(const std::string& text) {
    std::string label;
    for (char c : text) {
        if (c == '_') label += '_';
        label += c;
    }
    return label;
}

// A run of items between separators.
GObjectPtr<GMenu> section(std::initializer_list<std::pair<std::string, const char*>> items) {
    auto menu = GObjectPtr<GMenu>::adopt(g_menu_new());
    for (const auto& [label, action] : items) g_menu_append(menu.get(), label.c_str(), action);
    return menu;
}

// The Control forms of the key equivalents, and F11, the desktop's usual full-screen key.
struct Accelerator {
    const char* action;
    std::vector<const char*> keys;
};

const Accelerator kAccelerators[] = {
    {"win.hide", {"<Control>h"}},
    {"win.quit", {"<Control>q"}},
    {"win.undo", {"<Control>z"}},
    {"win.redo", {"<Control><Shift>z"}},
    {"win.cut", {"<Control>x"}},
    {"win.copy", {"<Control>c"}},
    {"win.paste", {"<Control>v"}},
    {"win.select-all", {"<Control>a"}},
    {"win.reload", {"<Control>r"}},
    {"win.fullscreen", {"<Control><Super>f", "F11"}},
    {"win.minimize", {"<Control>m"}},
};

bool desktopShowsMenuBars(GtkWindow* window) {
    gboolean shows = FALSE;
    g_object_get(gtk_widget_get_settings(GTK_WIDGET(window)), "gtk-shell-shows-menubar", &shows, nullptr);
    return shows;
}

}  // namespace

MainWindow::MainWindow(GtkApplication* app, const AppPaths& paths, gtk::WebKitView& view, Settings& settings,
                       std::function<void()> quit)
    : paths_(paths), view_(view), settings_(settings), quit_(std::move(quit)) {
    window_ = GTK_WINDOW(gtk_application_window_new(app));
    gtk_window_set_title(window_, paths_.displayName.c_str());
    // The installation's icon, also when its prefix is not among the desktop's data folders.
    if (paths_.resourceFolder) {
        std::filesystem::path icons = std::filesystem::path(*paths_.resourceFolder).parent_path() / "icons";
        gtk_icon_theme_add_search_path(gtk_icon_theme_get_for_display(gtk_widget_get_display(GTK_WIDGET(window_))),
                                       icons.c_str());
    }
    gtk_window_set_icon_name(window_, kAppId);

    buildMenus(app, paths_.displayName);
    // The window shows its own bar, which it hides in full screen; GTK's bar of the
    // application window could not be hidden there.
    gtk_application_window_set_show_menubar(GTK_APPLICATION_WINDOW(window_), FALSE);
    GtkWidget* page = view_.widget();
    gtk_widget_set_size_request(page, kMinimumWidth, kMinimumHeight);
    gtk_widget_set_hexpand(page, TRUE);
    gtk_widget_set_vexpand(page, TRUE);
    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    gtk_box_append(GTK_BOX(box), menuBar_);
    gtk_box_append(GTK_BOX(box), page);
    gtk_window_set_child(window_, box);
    followWindowState();

    // The page area is 1440 x 900 at the first start. The window's default size holds all it
    // draws itself: the menu bar, and the title bar GTK draws where the desktop leaves the
    // decorations to the application (GNOME on Wayland). GTK makes that title bar when the
    // window is realized, as a child of the window beside the content.
    gtk_widget_realize(GTK_WIDGET(window_));
    int width = kPageWidth;
    int height = kPageHeight;
    for (GtkWidget* child = gtk_widget_get_first_child(GTK_WIDGET(window_)); child != nullptr;
         child = gtk_widget_get_next_sibling(child)) {
        GtkWidget* bar = child == box ? menuBar_ : child;
        if (!gtk_widget_get_visible(bar)) continue;
        int barHeight = 0;
        gtk_widget_measure(bar, GTK_ORIENTATION_VERTICAL, kPageWidth, nullptr, &barHeight, nullptr, nullptr);
        height += barHeight;
    }
    std::optional<int> savedWidth = settings_.integer(kFrameGroup, "width");
    std::optional<int> savedHeight = settings_.integer(kFrameGroup, "height");
    if (savedWidth && savedHeight && *savedWidth >= kMinimumWidth && *savedHeight >= kMinimumHeight &&
        *savedWidth <= kLargestRestoredSize && *savedHeight <= kLargestRestoredSize) {
        width = *savedWidth;
        height = *savedHeight;
    }
    gtk_window_set_default_size(window_, width, height);
    if (settings_.integer(kFrameGroup, "maximized") == 1) gtk_window_maximize(window_);

    g_signal_connect(window_, "close-request", G_CALLBACK(+[](GtkWindow*, MainWindow* self) -> gboolean {
                         self->saveFrame();
                         return FALSE;
                     }),
                     this);
    // GTK leaves the keyboard on the bar's title when a menu closes (Escape, a click
    // elsewhere). Once no other menu has opened, it goes back to the page, so typing goes on
    // there as it did before the menu was opened.
    g_signal_connect(window_, "notify::focus-widget", G_CALLBACK(+[](GObject*, GParamSpec*, MainWindow* self) {
                         if (!self->menuBarHasFocus() || self->focusCheck_ != 0) return;
                         // Ahead of the next key press, however busy the page keeps the main loop.
                         self->focusCheck_ = g_idle_add_full(
                             G_PRIORITY_HIGH,
                             [](gpointer data) -> gboolean {
                                 auto* self = static_cast<MainWindow*>(data);
                                 self->focusCheck_ = 0;
                                 if (self->titleHasFocus()) self->focusPage();
                                 return G_SOURCE_REMOVE;
                             },
                             self, nullptr);
                     }),
                     this);
    g_signal_connect(window_, "notify::fullscreened",
                     G_CALLBACK(+[](GObject*, GParamSpec*, MainWindow* self) { self->followWindowState(); }), this);
    g_signal_connect(gtk_widget_get_settings(GTK_WIDGET(window_)), "notify::gtk-shell-shows-menubar",
                     G_CALLBACK(+[](GObject*, GParamSpec*, MainWindow* self) { self->followWindowState(); }), this);
    // The window is the application's only one: closing it quits.
    g_signal_connect(window_, "destroy", G_CALLBACK(+[](GtkWidget* window, MainWindow* self) {
                         g_signal_handlers_disconnect_by_data(gtk_widget_get_settings(window), self);
                         if (self->focusCheck_ != 0) g_source_remove(std::exchange(self->focusCheck_, 0));
                         self->window_ = nullptr;
                         self->menuBar_ = nullptr;
                     }),
                     this);
}

MainWindow::~MainWindow() {
    if (focusCheck_ != 0) g_source_remove(focusCheck_);
    if (window_ == nullptr) return;
    g_signal_handlers_disconnect_by_data(gtk_widget_get_settings(GTK_WIDGET(window_)), this);
    g_signal_handlers_disconnect_by_data(window_, this);
    gtk_window_destroy(std::exchange(window_, nullptr));
}

void MainWindow::buildMenus(GtkApplication* app, const std::string& appName) {
    using Command = WebView::EditingCommand;
    addAction("about", [this] { showAbout(); });
    addAction("hide", [this] { minimize(); });  // the nearest thing to hiding an application
    addAction("quit", [this] {
        if (quit_) quit_();
    });
    addAction("undo", [this] { view_.runEditingCommand(Command::undo); });
    addAction("redo", [this] { view_.runEditingCommand(Command::redo); });
    addAction("cut", [this] { view_.runEditingCommand(Command::cut); });
    addAction("copy", [this] { view_.runEditingCommand(Command::copy); });
    addAction("paste", [this] { view_.runEditingCommand(Command::paste); });
    addAction("select-all", [this] { view_.runEditingCommand(Command::selectAll); });
    // The page loads again; the bridge and its jobs are not touched.
    addAction("reload", [this] { view_.reload(); });
    addAction("fullscreen", [this] { toggleFullScreen(); });
    addAction("minimize", [this] { minimize(); });
    addAction("zoom", [this] { toggleMaximized(); });
    for (const auto& accelerator : kAccelerators) {
        std::vector<const char*> keys = accelerator.keys;
        keys.push_back(nullptr);
        gtk_application_set_accels_for_action(app, accelerator.action, keys.data());
    }

    const std::string name = menuLabel(appName);
    auto applicationMenu = GObjectPtr<GMenu>::adopt(g_menu_new());
    g_menu_append_section(applicationMenu.get(), nullptr,
                          G_MENU_MODEL(section({{"About " + name, "win.about"}}).get()));
    g_menu_append_section(applicationMenu.get(), nullptr,
                          G_MENU_MODEL(section({{"Hide " + name, "win.hide"}, {"Quit " + name, "win.quit"}}).get()));

    auto editMenu = GObjectPtr<GMenu>::adopt(g_menu_new());
    g_menu_append_section(editMenu.get(), nullptr,
                          G_MENU_MODEL(section({{"Undo", "win.undo"}, {"Redo", "win.redo"}}).get()));
    g_menu_append_section(editMenu.get(), nullptr,
                          G_MENU_MODEL(section({{"Cut", "win.cut"},
                                                {"Copy", "win.copy"},
                                                {"Paste", "win.paste"},
                                                {"Select All", "win.select-all"}})
                                           .get()));

    viewMenu_ = section({{"Reload", "win.reload"}, {kEnterFullScreen, "win.fullscreen"}});
    fullScreenItemSaysExit_ = false;

    // GTK lists no windows in a menu, so the Window menu holds the window's own commands.
    auto windowMenu = section({{"Minimise", "win.minimize"}, {"Zoom", "win.zoom"}});

    auto menuBar = GObjectPtr<GMenu>::adopt(g_menu_new());
    g_menu_append_submenu(menuBar.get(), name.c_str(), G_MENU_MODEL(applicationMenu.get()));
    g_menu_append_submenu(menuBar.get(), "Edit", G_MENU_MODEL(editMenu.get()));
    g_menu_append_submenu(menuBar.get(), "View", G_MENU_MODEL(viewMenu_.get()));
    g_menu_append_submenu(menuBar.get(), "Window", G_MENU_MODEL(windowMenu.get()));
    // Also the application's, for a desktop that shows menu bars itself.
    gtk_application_set_menubar(app, G_MENU_MODEL(menuBar.get()));
    menuBar_ = gtk_popover_menu_bar_new_from_model(G_MENU_MODEL(menuBar.get()));
}

void MainWindow::addAction(const char* name, std::function<void()> run) {
    // A command chosen in the menus gives the keyboard back to the page first, so the Edit
    // commands act on its focused field and typing goes on there.
    actions_.push_back(std::make_unique<std::function<void()>>([this, run = std::move(run)] {
        focusPage();
        run();
    }));
    auto action = GObjectPtr<GSimpleAction>::adopt(g_simple_action_new(name, nullptr));
    g_signal_connect(action.get(), "activate", G_CALLBACK(+[](GSimpleAction*, GVariant*, std::function<void()>* run) {
                         (*run)();
                     }),
                     actions_.back().get());
    g_action_map_add_action(G_ACTION_MAP(window_), G_ACTION(action.get()));
}

bool MainWindow::titleHasFocus() const {
    if (!menuBarHasFocus()) return false;
    return gtk_widget_get_ancestor(gtk_root_get_focus(GTK_ROOT(window_)), GTK_TYPE_POPOVER) == nullptr;
}

bool MainWindow::menuBarHasFocus() const {
    if (window_ == nullptr || menuBar_ == nullptr) return false;
    GtkWidget* focus = gtk_root_get_focus(GTK_ROOT(window_));
    return focus != nullptr && (focus == menuBar_ || gtk_widget_is_ancestor(focus, menuBar_));
}

void MainWindow::focusPage() {
    if (menuBarHasFocus()) gtk_widget_grab_focus(view_.widget());
}

void MainWindow::present(const std::string& activationToken) {
    if (window_ == nullptr) return;
    gtk_window_present(window_);
    // On a shown window GTK activates it with the token (un-minimising it), which the
    // compositor honours where a request of the window's own would only ask for attention.
    if (!activationToken.empty()) gtk_window_set_startup_id(window_, activationToken.c_str());
}

void MainWindow::toggleFullScreen() {
    if (window_ == nullptr) return;
    if (gtk_window_is_fullscreen(window_)) gtk_window_unfullscreen(window_);
    else gtk_window_fullscreen(window_);
}

void MainWindow::followWindowState() {
    if (window_ == nullptr) return;
    const bool fullScreen = gtk_window_is_fullscreen(window_);
    gtk_widget_set_visible(menuBar_, !fullScreen && !desktopShowsMenuBars(window_));
    if (fullScreen == fullScreenItemSaysExit_) return;
    auto item = GObjectPtr<GMenuItem>::adopt(
        g_menu_item_new(fullScreen ? kExitFullScreen : kEnterFullScreen, "win.fullscreen"));
    g_menu_remove(viewMenu_.get(), kFullScreenItem);
    g_menu_insert_item(viewMenu_.get(), kFullScreenItem, item.get());
    fullScreenItemSaysExit_ = fullScreen;
}

void MainWindow::showAbout() {
    if (window_ == nullptr) return;
    const std::string title = "About " + paths_.displayName;
    // The icon only where the desktop or the installation has it, never a broken image.
    GtkIconTheme* icons = gtk_icon_theme_get_for_display(gtk_widget_get_display(GTK_WIDGET(window_)));
    const char* logo = gtk_icon_theme_has_icon(icons, kAppId) ? kAppId : nullptr;
    // GTK keeps one dialog per window and shows it again on the next call.
    gtk_show_about_dialog(window_, "program-name", paths_.displayName.c_str(), "version", MORVANE_VERSION, "title",
                          title.c_str(), "logo-icon-name", logo, nullptr);
}

void MainWindow::minimize() {
    if (window_ != nullptr) gtk_window_minimize(window_);
}

void MainWindow::toggleMaximized() {
    if (window_ == nullptr) return;
    if (gtk_window_is_maximized(window_)) gtk_window_unmaximize(window_);
    else gtk_window_maximize(window_);
}

void MainWindow::saveFrame() {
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

}  // namespace morvane
