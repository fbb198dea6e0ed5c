#include "platform/gtk/WebKitView.h"

#include <cstdio>
#include <memory>
#include <stdexcept>
#include <utility>
#include <vector>

#include "platform/GLibPtr.h"
#include "platform/gtk/JscValues.h"
#include "platform/gtk/WebKitQuirks.h"

namespace morvane::gtk {
namespace {

// Holds WebKit's reply object for one page message and answers it exactly once: a
// handler that is dropped without replying still rejects the page's promise.
class PendingReply {
public:
    PendingReply(WebKitScriptMessageReply* reply, JSCContext* context)
        : reply_(webkit_script_message_reply_ref(reply)), context_(GObjectPtr<JSCContext>::retain(context)) {}
    ~PendingReply() { send(Reply::failure("Error: no reply")); }
    PendingReply(const PendingReply&) = delete;
    PendingReply& operator=(const PendingReply&) = delete;

    void send(Reply reply) {
        if (reply_ == nullptr) return;
        if (reply.error) {
            webkit_script_message_reply_return_error_message(reply_, reply.error->c_str());
        } else {
            GObjectPtr<JSCValue> value = GObjectPtr<JSCValue>::adopt(jscFromValue(context_.get(), std::move(reply.value)));
            webkit_script_message_reply_return_value(reply_, value.get());
        }
        webkit_script_message_reply_unref(std::exchange(reply_, nullptr));
    }

private:
    WebKitScriptMessageReply* reply_;
    GObjectPtr<JSCContext> context_;
};

// How a script's result is written out: strings as they are, objects and arrays as JSON.
std::string describe(JSCValue* value) {
    if (value == nullptr || jsc_value_is_undefined(value)) return "undefined";
    if ((jsc_value_is_object(value) || jsc_value_is_array(value)) && !jsc_value_is_function(value)) {
        GCharPtr json(jsc_value_to_json(value, 0));
        if (json) return json.get();
    }
    GCharPtr text(jsc_value_to_string(value));
    return text ? text.get() : "";
}

}  // namespace

WebKitView::WebKitView(WebViewDelegate& delegate) : delegate_(delegate) {
    viewsCreated_ = true;
    view_ = WEBKIT_WEB_VIEW(g_object_ref_sink(webkit_web_view_new()));
    WebKitSettings* settings = webkit_web_view_get_settings(view_);
    webkit_settings_set_media_playback_requires_user_gesture(settings, FALSE);
    webkit_settings_set_enable_fullscreen(settings, TRUE);
    webkit_settings_set_enable_developer_extras(settings, TRUE);

    g_signal_connect(view_, "load-changed", G_CALLBACK(onLoadChanged), this);
    g_signal_connect(view_, "load-failed", G_CALLBACK(onLoadFailed), this);
    g_signal_connect(view_, "script-dialog", G_CALLBACK(onScriptDialog), this);
    g_signal_connect(view_, "run-file-chooser", G_CALLBACK(onFileChooser), this);
    g_signal_connect(view_, "permission-request", G_CALLBACK(onPermissionRequest), this);
}

WebKitView::~WebKitView() {
    g_signal_handlers_disconnect_by_data(view_, this);
    WebKitUserContentManager* manager = webkit_web_view_get_user_content_manager(view_);
    for (auto& [name, handler] : handlers_) g_signal_handlers_disconnect_by_data(manager, handler.get());
    g_object_unref(view_);
}

void WebKitView::addMessageHandler(const std::string& name, MessageHandler handler) {
    WebKitUserContentManager* manager = webkit_web_view_get_user_content_manager(view_);
    auto& slot = handlers_[name];
    if (slot) g_signal_handlers_disconnect_by_data(manager, slot.get());
    slot = std::make_unique<MessageHandler>(std::move(handler));
    std::string signal = "script-message-with-reply-received::" + name;
    g_signal_connect(manager, signal.c_str(), G_CALLBACK(onScriptMessage), slot.get());
    // A null world name is the page's own world.
    webkit_user_content_manager_register_script_message_handler_with_reply(manager, name.c_str(), nullptr);
}

gboolean WebKitView::onScriptMessage(WebKitUserContentManager*, JSCValue* body, WebKitScriptMessageReply* reply,
                                     gpointer data) {
    auto& handler = *static_cast<MessageHandler*>(data);
    auto pending = std::make_shared<PendingReply>(reply, jsc_value_get_context(body));
    Value request;
    try {
        request = valueFromJsc(body);
    } catch (const std::exception&) {
        pending->send(Reply::failure("Error: bad request"));
        return TRUE;
    }
    handler(std::move(request), [pending](Reply answer) { pending->send(std::move(answer)); });
    return TRUE;
}

void WebKitView::loadFile(const std::string& pageFile, const std::string& readAccessRoot) {
    // WebKitGTK lets a file:// page load the files under its own folder tree by relative
    // URL; nothing wider is granted, so readAccessRoot only documents the intent here.
    (void)readAccessRoot;
    GCharPtr uri(g_filename_to_uri(pageFile.c_str(), nullptr, nullptr));
    if (uri) webkit_web_view_load_uri(view_, uri.get());
}

void WebKitView::allowReading(const std::string& folder) {
    // WebKit aborts when the sandbox changes after its first web process has started.
    if (viewsCreated_) return;
    webkit_web_context_add_path_to_sandbox(webkit_web_context_get_default(), folder.c_str(), TRUE);
}

void WebKitView::reload() { webkit_web_view_reload(view_); }

void WebKitView::callAsync(const std::string& body, const Value::object_t& arguments,
                           std::function<void(ScriptResult)> done) {
    std::string script = body;
    GVariant* variables = nullptr;
    if (!arguments.empty()) {
        webkit_quirks::PackedCall packed = webkit_quirks::packArguments(body, arguments);
        script = std::move(packed.body);
        GVariantDict dict;
        g_variant_dict_init(&dict, nullptr);
        g_variant_dict_insert_value(&dict, webkit_quirks::kArgumentsVariable,
                                    g_variant_new_string(packed.argumentsJSON.c_str()));
        variables = g_variant_dict_end(&dict);
    }
    auto* callback = done ? new std::function<void(ScriptResult)>(std::move(done)) : nullptr;
    webkit_web_view_call_async_javascript_function(
        view_, script.c_str(), static_cast<gssize>(script.size()), variables, nullptr, nullptr, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
            std::unique_ptr<std::function<void(ScriptResult)>> callback(static_cast<std::function<void(ScriptResult)>*>(data));
            GError* rawError = nullptr;
            GObjectPtr<JSCValue> value = GObjectPtr<JSCValue>::adopt(
                webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &rawError));
            GErrorPtr error(rawError);
            if (!callback) return;
            if (error) {
                (*callback)(ScriptResult{false, error->message});
            } else {
                (*callback)(ScriptResult{true, describe(value.get())});
            }
        },
        callback);
}

void WebKitView::onLoadChanged(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    auto* self = static_cast<WebKitView*>(data);
    if (event == WEBKIT_LOAD_STARTED) self->loadFailed_ = false;
    // A failed load also ends with FINISHED; only a completed one counts.
    if (event == WEBKIT_LOAD_FINISHED && !self->loadFailed_) self->delegate_.didFinishLoad();
}

gboolean WebKitView::onLoadFailed(WebKitWebView*, WebKitLoadEvent, char*, GError*, gpointer data) {
    static_cast<WebKitView*>(data)->loadFailed_ = true;
    return FALSE;  // let WebKit show its error page
}

gboolean WebKitView::onScriptDialog(WebKitWebView*, WebKitScriptDialog* dialog, gpointer data) {
    auto* self = static_cast<WebKitView*>(data);
    std::string message = webkit_script_dialog_get_message(dialog);
    switch (webkit_script_dialog_get_dialog_type(dialog)) {
    case WEBKIT_SCRIPT_DIALOG_ALERT:
        webkit_script_dialog_ref(dialog);
        self->delegate_.runAlert(message, [dialog] {
            webkit_script_dialog_close(dialog);
            webkit_script_dialog_unref(dialog);
        });
        return TRUE;
    case WEBKIT_SCRIPT_DIALOG_CONFIRM:
        webkit_script_dialog_ref(dialog);
        self->delegate_.runConfirm(message, [dialog](bool confirmed) {
            webkit_script_dialog_confirm_set_confirmed(dialog, confirmed);
            webkit_script_dialog_close(dialog);
            webkit_script_dialog_unref(dialog);
        });
        return TRUE;
    default:
        return FALSE;  // prompt and before-unload keep WebKit's own dialogs
    }
}

gboolean WebKitView::onFileChooser(WebKitWebView*, WebKitFileChooserRequest* request, gpointer data) {
    auto* self = static_cast<WebKitView*>(data);
    WebViewDelegate::OpenPanelParameters parameters;
    parameters.allowsMultipleSelection = webkit_file_chooser_request_get_select_multiple(request);
    // WebKitGTK does not tell whether the input asks for folders (webkitdirectory), so
    // allowsDirectories stays false.
    g_object_ref(request);
    self->delegate_.runOpenPanel(parameters, [request](std::optional<std::vector<std::string>> files) {
        if (files) {
            std::vector<const char*> list;
            for (const auto& f : *files) list.push_back(f.c_str());
            list.push_back(nullptr);
            webkit_file_chooser_request_select_files(request, list.data());
        } else {
            webkit_file_chooser_request_cancel(request);
        }
        g_object_unref(request);
    });
    return TRUE;
}

gboolean WebKitView::onPermissionRequest(WebKitWebView*, WebKitPermissionRequest* request, gpointer data) {
    if (!WEBKIT_IS_USER_MEDIA_PERMISSION_REQUEST(request)) return FALSE;  // WebKit denies the rest
    auto* media = WEBKIT_USER_MEDIA_PERMISSION_REQUEST(request);
    bool audio = webkit_user_media_permission_is_for_audio_device(media);
    bool video = webkit_user_media_permission_is_for_video_device(media) ||
                 webkit_user_media_permission_is_for_display_device(media);
    using MediaType = WebViewDelegate::MediaType;
    MediaType type = audio && video ? MediaType::cameraAndMicrophone : audio ? MediaType::microphone : MediaType::camera;
    switch (static_cast<WebKitView*>(data)->delegate_.mediaCapturePermission(type)) {
    case WebViewDelegate::Decision::grant:
        webkit_permission_request_allow(request);
        return TRUE;
    case WebViewDelegate::Decision::deny:
        webkit_permission_request_deny(request);
        return TRUE;
    case WebViewDelegate::Decision::prompt:
        return FALSE;
    }
    return FALSE;
}

}  // namespace morvane::gtk
