/* A stand-in for a file manager in drag tests: a small window titled "drag source" whose
 * whole area starts a drag offering COPY and MOVE, like a file manager does.
 *
 *   drag_source files PATH...   a file list of local paths
 *   drag_source uris URI...     a file list of URIs (web links)
 *   drag_source text TEXT       plain text
 *
 * When the drag ends it prints "drag-end action=COPY|MOVE|NONE delete=0|1" and, when it is
 * cancelled, "drag-cancel"; the window stays until the process is ended. */

#include <gtk/gtk.h>
#include <stdio.h>
#include <string.h>

static int mode_argc;
static char** mode_argv;

static GdkContentProvider* on_prepare(GtkDragSource* source, double x, double y, gpointer data) {
    (void)source, (void)x, (void)y, (void)data;
    const char* mode = mode_argv[1];
    if (strcmp(mode, "text") == 0) return gdk_content_provider_new_typed(G_TYPE_STRING, mode_argv[2]);
    GSList* files = NULL;
    for (int i = mode_argc - 1; i >= 2; --i) {
        GFile* file = strcmp(mode, "uris") == 0 ? g_file_new_for_uri(mode_argv[i]) : g_file_new_for_path(mode_argv[i]);
        files = g_slist_prepend(files, file);
    }
    GdkFileList* list = gdk_file_list_new_from_list(files);
    g_slist_free_full(files, g_object_unref);
    GdkContentProvider* provider = gdk_content_provider_new_typed(GDK_TYPE_FILE_LIST, list);
    g_boxed_free(GDK_TYPE_FILE_LIST, list);
    return provider;
}

static const char* action_name(GdkDragAction action) {
    if (action == GDK_ACTION_COPY) return "COPY";
    if (action == GDK_ACTION_MOVE) return "MOVE";
    if (action == 0) return "NONE";
    return "OTHER";
}

static void on_end(GtkDragSource* source, GdkDrag* drag, gboolean delete_data, gpointer data) {
    (void)source, (void)data;
    printf("drag-end action=%s delete=%d\n", action_name(gdk_drag_get_selected_action(drag)), delete_data ? 1 : 0);
    fflush(stdout);
}

static gboolean on_cancel(GtkDragSource* source, GdkDrag* drag, GdkDragCancelReason reason, gpointer data) {
    (void)source, (void)drag, (void)data;
    printf("drag-cancel reason=%d\n", (int)reason);
    fflush(stdout);
    return FALSE;
}

static void on_activate(GtkApplication* app, gpointer data) {
    (void)data;
    GtkWidget* window = gtk_application_window_new(app);
    gtk_window_set_title(GTK_WINDOW(window), "drag source");
    gtk_window_set_default_size(GTK_WINDOW(window), 200, 150);
    GtkWidget* label = gtk_label_new("drag me");
    gtk_widget_set_hexpand(label, TRUE);
    gtk_widget_set_vexpand(label, TRUE);
    GtkDragSource* source = gtk_drag_source_new();
    gtk_drag_source_set_actions(source, GDK_ACTION_COPY | GDK_ACTION_MOVE);
    g_signal_connect(source, "prepare", G_CALLBACK(on_prepare), NULL);
    g_signal_connect(source, "drag-end", G_CALLBACK(on_end), NULL);
    g_signal_connect(source, "drag-cancel", G_CALLBACK(on_cancel), NULL);
    gtk_widget_add_controller(label, GTK_EVENT_CONTROLLER(source));
    gtk_window_set_child(GTK_WINDOW(window), label);
    gtk_window_present(GTK_WINDOW(window));
}

int main(int argc, char** argv) {
    if (argc < 3) {
        fprintf(stderr, "usage: drag_source files|uris|text ITEM...\n");
        return 2;
    }
    mode_argc = argc;
    mode_argv = argv;
    GtkApplication* app = gtk_application_new(NULL, G_APPLICATION_NON_UNIQUE);
    g_signal_connect(app, "activate", G_CALLBACK(on_activate), NULL);
    char* no_args[] = {argv[0], NULL};
    int status = g_application_run(G_APPLICATION(app), 1, no_args);
    g_object_unref(app);
    return status;
}
