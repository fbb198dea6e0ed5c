#pragma once
// The application's one window: the page fills it below a menu bar with the application
// menu (named after the application), Edit, View and Window; the menus' shortcuts; and full
// screen, where the page runs edge to edge without the bar.
//
// The shortcuts are the application's accelerators, so they work while the page (or a
// text field in it) has the focus and also where the bar is not shown (full screen, or a
// desktop that shows menu bars itself). Main thread only.

#include <gtk/gtk.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/AppPaths.h"
#include "platform/GLibPtr.h"
#include "platform/Settings.h"
#include "platform/gtk/WebKitView.h"

namespace morvane {

class MainWindow {
public:
    // Builds the window around the page's view at its saved (or default) size, with the
    // menus and their accelerators; it is shown by present(). quit is what the application
    // menu's Quit does. view and settings must outlive the window.
    MainWindow(GtkApplication* app, const AppPaths& paths, gtk::WebKitView& view, Settings& settings,
               std::function<void()> quit);
    ~MainWindow();
    MainWindow(const MainWindow&) = delete;
    MainWindow& operator=(const MainWindow&) = delete;

    // The window, nullptr once it has been closed.
    GtkWindow* widget() const { return window_; }

    // Shows the window and brings it to the front; with the activation token of a launch
    // (a second start's), the desktop lets it take the focus (Wayland) and ends the launch's
    // feedback.
    void present(const std::string& activationToken = {});

    // Enters full screen, or leaves it for the size the window had before. The menu item
    // and the bar follow the window's state whoever changed it (these calls, the page's own
    // full-screen request, the desktop).
    void toggleFullScreen();

    // Saves the window's size and whether it is maximized under "PellixMain", for the next
    // start. Called when the window closes and before the application quits.
    void saveFrame();

private:
    void buildMenus(GtkApplication* app, const std::string& appName);
    void addAction(const char* name, std::function<void()> run);
    void showAbout();
    void minimize();
    void toggleMaximized();
    // Shows the menu bar unless the window is in full screen or the desktop shows menu bars
    // itself, and names the full-screen item after what it will do.
    void followWindowState();
    // Moves the keyboard focus from the menu bar back to the page.
    void focusPage();
    bool menuBarHasFocus() const;
    // The keyboard is on one of the bar's titles, no menu open.
    bool titleHasFocus() const;

    AppPaths paths_;
    gtk::WebKitView& view_;
    Settings& settings_;
    std::function<void()> quit_;

    GtkWindow* window_ = nullptr;  // owned by the application once shown
    GtkWidget* menuBar_ = nullptr;
    GObjectPtr<GMenu> viewMenu_;
    bool fullScreenItemSaysExit_ = false;
    guint focusCheck_ = 0;  // idle source that hands the keyboard back from the bar
    std::vector<std::unique_ptr<std::function<void()>>> actions_;
};

}  // namespace morvane
