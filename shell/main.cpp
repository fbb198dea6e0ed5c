// Morvane: shows the library's page in one window and gives it the native bridge.

#include <gtk/gtk.h>

#include <cstdio>
#include <memory>
#include <utility>

#include "platform/AppPaths.h"
#include "shell/AppDelegate.h"

int main(int argc, char** argv) {
    // Several copies may run at once (one per library drive), so the application does not
    // claim a unique name on the session bus.
    GtkApplication* app = gtk_application_new(morvane::kAppId, G_APPLICATION_NON_UNIQUE);
    morvane::AppPaths paths = morvane::currentAppPaths();
    g_set_application_name(paths.displayName.c_str());
    auto delegate = std::make_shared<morvane::AppDelegate>(app, std::move(paths));

    g_signal_connect(app, "activate", G_CALLBACK(+[](GtkApplication*, morvane::AppDelegate* d) { d->launch(); }),
                     delegate.get());
    // Arguments are not used; GApplication would otherwise treat them as files to open.
    int status = g_application_run(G_APPLICATION(app), 1, argv);
    (void)argc;

    // Nothing is cleaned up on the way out: tool processes and queued work are left to
    // the system, and the web process ends with its parent.
    std::fflush(nullptr);
    std::_Exit(status);
}
