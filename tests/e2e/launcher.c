/* A stand-in for the desktop's launcher in activation tests: a small window titled
 * "launcher". Each key pressed in it asks the compositor for an activation token, as a
 * launcher does for the program it starts, and prints it as "token TOKEN". */

#include <gtk/gtk.h>
#include <stdio.h>

static gboolean on_key(GtkEventControllerKey* keys, guint keyval, guint keycode, GdkModifierType state,
                       gpointer data) {
    (void)keyval, (void)keycode, (void)state, (void)data;
    GtkWidget* window = gtk_event_controller_get_widget(GTK_EVENT_CONTROLLER(keys));
    GdkAppLaunchContext* context = gdk_display_get_app_launch_context(gtk_widget_get_display(window));
    GAppInfo* info = g_app_info_create_from_commandline("true", "launched", G_APP_INFO_CREATE_NONE, NULL);
    char* token = g_app_launch_context_get_startup_notify_id(G_APP_LAUNCH_CONTEXT(context), info, NULL);
    printf("token %s\n", token != NULL ? token : "");
    fflush(stdout);
    g_free(token);
    g_object_unref(info);
    g_object_unref(context);
    return TRUE;
}

static void on_activate(GtkApplication* app, gpointer data) {
    (void)data;
    GtkWidget* window = gtk_application_window_new(app);
    gtk_window_set_title(GTK_WINDOW(window), "launcher");
    gtk_window_set_default_size(GTK_WINDOW(window), 300, 200);
    GtkEventController* keys = gtk_event_controller_key_new();
    g_signal_connect(keys, "key-pressed", G_CALLBACK(on_key), NULL);
    gtk_widget_add_controller(window, keys);
    gtk_window_set_child(GTK_WINDOW(window), gtk_label_new("press a key to launch"));
    gtk_window_present(GTK_WINDOW(window));
    printf("shown\n");
    fflush(stdout);
}

int main(int argc, char** argv) {
    (void)argc;
    GtkApplication* app = gtk_application_new(NULL, G_APPLICATION_NON_UNIQUE);
    g_signal_connect(app, "activate", G_CALLBACK(on_activate), NULL);
    char* no_args[] = {argv[0], NULL};
    int status = g_application_run(G_APPLICATION(app), 1, no_args);
    g_object_unref(app);
    return status;
}
