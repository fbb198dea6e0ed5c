/* The smallest WebKitGTK 6 host: an application, one window with a web view, one local
 * page. It prints "LOADED" when the first load finishes and quits. It is the reference
 * that bench/launch_bench.sh measures the host's launch time against, so it opens its
 * window the way the host does (same application flags, same default size).
 *
 * Usage: morvane_bare_host PAGE.html */

#include <gtk/gtk.h>
#include <webkit/webkit.h>

#include <stdio.h>

static const char* pagePath;

static void onLoadChanged(WebKitWebView* view, WebKitLoadEvent event, gpointer app) {
    (void)view;
    if (event != WEBKIT_LOAD_FINISHED) return;
    fputs("LOADED\n", stdout);
    fflush(stdout);
    g_application_quit(G_APPLICATION(app));
}

static void onActivate(GtkApplication* app, gpointer data) {
    (void)data;
    GtkWidget* window = gtk_application_window_new(app);
    gtk_window_set_title(GTK_WINDOW(window), "bare host");
    gtk_window_set_default_size(GTK_WINDOW(window), 1440, 900);
    GtkWidget* view = webkit_web_view_new();
    gtk_window_set_child(GTK_WINDOW(window), view);
    g_signal_connect(view, "load-changed", G_CALLBACK(onLoadChanged), app);
    gtk_window_present(GTK_WINDOW(window));

    char* uri = g_filename_to_uri(pagePath, NULL, NULL);
    if (uri == NULL) {
        fprintf(stderr, "morvane_bare_host: not an absolute path: %s\n", pagePath);
        g_application_quit(G_APPLICATION(app));
        return;
    }
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), uri);
    g_free(uri);
}

int main(int argc, char** argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: %s PAGE.html\n", argv[0]);
        return 2;
    }
    pagePath = argv[1];
    GtkApplication* app = gtk_application_new("org.morvane.BareHost", G_APPLICATION_NON_UNIQUE);
    g_signal_connect(app, "activate", G_CALLBACK(onActivate), NULL);
    int status = g_application_run(G_APPLICATION(app), 1, argv);
    g_object_unref(app);
    return status;
}
