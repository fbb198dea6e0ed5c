#include "platform/gtk/GtkDialogs.h"

#include <memory>
#include <optional>
#include <utility>

#include "platform/GLibPtr.h"

// GtkMessageDialog and GtkFileChooserNative are the dialogs of GTK 4.8 (Debian 12); their
// replacements (GtkAlertDialog, GtkFileDialog) arrive in 4.10.
G_GNUC_BEGIN_IGNORE_DEPRECATIONS

namespace morvane::gtk {
namespace {

// Runs a nested main loop until *done is set.
void waitFor(const bool* done) {
    GMainContext* context = g_main_context_default();
    while (!*done) g_main_context_iteration(context, TRUE);
}

}  // namespace

GtkDialogs::GtkDialogs(std::string title, std::function<GtkWindow*()> mainWindow)
    : title_(std::move(title)), mainWindow_(std::move(mainWindow)) {}

int GtkDialogs::runAlert(const AlertSpec& alert) {
    GtkWindow* parent = mainWindow_ ? mainWindow_() : nullptr;
    GtkWidget* dialog = gtk_message_dialog_new(parent, GTK_DIALOG_MODAL, GTK_MESSAGE_OTHER, GTK_BUTTONS_NONE, "%s",
                                               alert.message.c_str());
    if (!alert.informative.empty())
        gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", alert.informative.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), title_.c_str());
    // Closing the alert (Escape, the close button) answers it and only hides it; GTK would
    // otherwise destroy it there, before the one destroy below.
    gtk_window_set_hide_on_close(GTK_WINDOW(dialog), TRUE);

    std::vector<std::string> buttons = alert.buttons;
    if (buttons.empty()) buttons.push_back("OK");
    for (std::size_t i = 0; i < buttons.size(); ++i)
        gtk_dialog_add_button(GTK_DIALOG(dialog), buttons[i].c_str(), kAlertFirstButton + static_cast<int>(i));
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), kAlertFirstButton);

    struct State {
        int response;
        bool done = false;
    } state{kAlertFirstButton + static_cast<int>(buttons.size()) - 1};
    // Closing the alert (Escape, the window's close button) counts as its last button:
    // "Cancel" of a confirmation, "Quit" of a prompt whose last choice is to give up.
    g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkDialog*, int response, State* s) {
                         if (response >= kAlertFirstButton) s->response = response;
                         s->done = true;
                     }),
                     &state);
    gtk_window_present(GTK_WINDOW(dialog));
    waitFor(&state.done);
    gtk_window_destroy(GTK_WINDOW(dialog));
    return state.response;
}

void GtkDialogs::beginOpenPanel(const OpenPanelSpec& panel, std::function<void(OpenPanelResult)> done) {
    // GTK 4 choosers pick either files or folders; a panel that allows both picks files.
    GtkFileChooserAction action = panel.canChooseDirectories && !panel.canChooseFiles
                                      ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                      : GTK_FILE_CHOOSER_ACTION_OPEN;
    GtkWindow* parent = mainWindow_ ? mainWindow_() : nullptr;
    const char* title = panel.message.empty() ? title_.c_str() : panel.message.c_str();
    GtkFileChooserNative* chooser = gtk_file_chooser_native_new(
        title, parent, action, panel.prompt.empty() ? nullptr : panel.prompt.c_str(), nullptr);
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser), TRUE);
    gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(chooser), panel.allowsMultipleSelection);
    gtk_file_chooser_set_create_folders(GTK_FILE_CHOOSER(chooser), panel.canCreateDirectories);
    if (!panel.initialFolder.empty()) {
        auto folder = GObjectPtr<GFile>::adopt(g_file_new_for_path(panel.initialFolder.c_str()));
        // A folder that is gone leaves the chooser where GTK would open it.
        gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(chooser), folder.get(), nullptr);
    }
    if (!panel.allowedFileTypes.empty()) {
        GtkFileFilter* filter = gtk_file_filter_new();
        for (const auto& type : panel.allowedFileTypes) gtk_file_filter_add_suffix(filter, type.c_str());
        gtk_file_chooser_add_filter(GTK_FILE_CHOOSER(chooser), filter);
        g_object_unref(filter);
    }

    auto* callback = new std::function<void(OpenPanelResult)>(std::move(done));
    g_signal_connect(chooser, "response", G_CALLBACK(+[](GtkNativeDialog* dialog, int response, gpointer data) {
                         std::unique_ptr<std::function<void(OpenPanelResult)>> callback(
                             static_cast<std::function<void(OpenPanelResult)>*>(data));
                         OpenPanelResult result;
                         if (response == GTK_RESPONSE_ACCEPT) {
                             result.response = kPanelOK;
                             GListModel* files = gtk_file_chooser_get_files(GTK_FILE_CHOOSER(dialog));
                             for (guint i = 0; i < g_list_model_get_n_items(files); ++i) {
                                 auto file = GObjectPtr<GFile>::adopt(G_FILE(g_list_model_get_item(files, i)));
                                 GCharPtr path(g_file_get_path(file.get()));
                                 if (path) result.paths.emplace_back(path.get());
                             }
                             g_object_unref(files);
                         }
                         gtk_native_dialog_destroy(dialog);
                         g_object_unref(dialog);  // the reference taken at creation
                         (*callback)(std::move(result));
                     }),
                     callback);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
}

OpenPanelResult GtkDialogs::runOpenPanel(const OpenPanelSpec& panel) {
    struct State {
        OpenPanelResult result;
        bool done = false;
    };
    auto state = std::make_shared<State>();
    beginOpenPanel(panel, [state](OpenPanelResult result) {
        state->result = std::move(result);
        state->done = true;
    });
    waitFor(&state->done);
    return std::move(state->result);
}

}  // namespace morvane::gtk

G_GNUC_END_IGNORE_DEPRECATIONS
