// Morvane: shows the library's page in one window and gives it the native bridge.

#include <gtk/gtk.h>
#ifdef GDK_WINDOWING_X11
#include <gdk/x11/gdkx.h>
#endif

#include <cstdio>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "library/PagePlace.h"
#include "platform/AppPaths.h"
#include "shell/AppDelegate.h"
#include "shell/Application.h"
#include "shell/CommandLine.h"

int main(int argc, char** argv) {
    // --help and --version answer before GTK is touched, so they need no display.
    morvane::CommandLine line = morvane::parseCommandLine(std::vector<std::string>(argv + 1, argv + argc));
    if (line.action != morvane::CommandLine::Action::run) {
        std::fputs(line.text.c_str(), line.action == morvane::CommandLine::Action::error ? stderr : stdout);
        return line.exitCode;
    }

    morvane::AppPaths paths = morvane::currentAppPaths();
    // One running copy per library. The installed "coach" edition claims the application id
    // on the session bus, so a second start hands itself to the running copy, which brings
    // its window to the front. "club" copies each run from their own drive and stay
    // independent. Without a session bus every copy runs on its own.
    const bool coach = morvane::locatePage(paths.applicationFolder, paths.resourceFolder).edition == "coach";
    // Every window, the alerts and choosers too, carries the application id as its Wayland app
    // id; GTK takes it from the program name for windows outside the application.
    g_set_prgname(morvane::kAppId);
    // A second "coach" start passes the launcher's activation token on with its activation,
    // so the running copy's window may take the focus with it (Application.cpp).
    GtkApplication* app =
        morvane::newApplication(morvane::kAppId, coach ? G_APPLICATION_DEFAULT_FLAGS : G_APPLICATION_NON_UNIQUE);
    g_set_application_name(paths.displayName.c_str());
    auto delegate = std::make_shared<morvane::AppDelegate>(app, std::move(paths));

#ifdef GDK_WINDOWING_X11
    // On X11 the desktop matches windows to the desktop entry by WM_CLASS (the entry's
    // StartupWMClass); GTK would derive "Morvane" from the program name.
    g_signal_connect(app, "startup", G_CALLBACK(+[](GApplication*) {
                         GdkDisplay* display = gdk_display_get_default();
                         if (GDK_IS_X11_DISPLAY(display)) gdk_x11_display_set_program_class(display, morvane::kAppId);
                     }),
                     nullptr);
#endif
    g_signal_connect(app, "activate", G_CALLBACK(+[](GtkApplication*, morvane::AppDelegate* d) { d->activate(); }),
                     delegate.get());
    // Arguments are not passed on; GApplication would otherwise treat them as files to open.
    int status = g_application_run(G_APPLICATION(app), 1, argv);

    // Nothing is cleaned up on the way out: tool processes and queued work are left to
    // the system, and the web process ends with its parent.
    std::fflush(nullptr);
    std::_Exit(status);
}
