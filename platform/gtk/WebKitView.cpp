#include "platform/gtk/WebKitView.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <utility>
#include <vector>

#include "platform/FileURL.h"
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

bool isWebLink(const std::string& url) {
    const char* scheme = g_uri_peek_scheme(url.c_str());  // interned, lower case
    return scheme != nullptr && (std::strcmp(scheme, "http") == 0 || std::strcmp(scheme, "https") == 0);
}

// What the window shows in place of a page that could not be loaded: plain text about the
// failure, from about:blank, so it never counts as the page.
std::string errorPage(const char* url, const GError* error) {
    GCharPtr where(g_markup_escape_text(url != nullptr ? url : "", -1));
    GCharPtr why(g_markup_escape_text(error != nullptr ? error->message : "", -1));
    return std::string("<!doctype html><meta charset=\"utf-8\"><title>Couldn't load the page</title>"
                       "<body style=\"font: 15px sans-serif; margin: 3em\"><h1 style=\"font-size: 20px\">"
                       "Couldn't load the page</h1><p>") +
           where.get() + "</p><p>" + why.get() + "</p></body>";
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
    g_signal_connect(view_, "decide-policy", G_CALLBACK(onDecidePolicy), this);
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
    slot = std::make_unique<Handler>(Handler{this, std::move(handler)});
    std::string signal = "script-message-with-reply-received::" + name;
    g_signal_connect(manager, signal.c_str(), G_CALLBACK(onScriptMessage), slot.get());
    // A null world name is the page's own world.
    webkit_user_content_manager_register_script_message_handler_with_reply(manager, name.c_str(), nullptr);
}

gboolean WebKitView::onScriptMessage(WebKitUserContentManager*, JSCValue* body, WebKitScriptMessageReply* reply,
                                     gpointer data) {
    auto& handler = *static_cast<Handler*>(data);
    auto pending = std::make_shared<PendingReply>(reply, jsc_value_get_context(body));
    // WebKit does not say which frame sent a message. Frames can only hold documents of the
    // page's folder (see onDecidePolicy), so the window's main document decides.
    if (!handler.view->showsPage()) {
        pending->send(Reply::failure("Error: not available"));
        return TRUE;
    }
    Value request;
    try {
        request = valueFromJsc(body);
    } catch (const std::exception&) {
        pending->send(Reply::failure("Error: bad request"));
        return TRUE;
    }
    handler.handle(std::move(request), [pending](Reply answer) { pending->send(std::move(answer)); });
    return TRUE;
}

bool WebKitView::showsPage() const {
    const char* uri = webkit_web_view_get_uri(view_);
    return uri != nullptr && !pageFolder_.empty() && fileURLInside(uri, pageFolder_);
}

bool WebKitView::mayShow(const std::string& url) const {
    // Empty documents a page makes for itself share its origin and add nothing to it.
    if (url == "about:blank" || url == "about:srcdoc") return true;
    return !pageFolder_.empty() && fileURLInside(url, pageFolder_);
}

gboolean WebKitView::onDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                    gpointer data) {
    auto* self = static_cast<WebKitView*>(data);
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
        return FALSE;  // responses keep WebKit's own handling
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* raw = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    const std::string url = raw != nullptr ? raw : "";
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
        // The page has one window: a web page asked for in a new one goes to the browser.
        if (isWebLink(url)) self->delegate_.openInBrowser(url);
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    // Every frame, the main one and any inside it, shows only the page's own documents, so
    // no other document ever runs where the bridge is reachable. A web link that was
    // followed goes to the browser.
    if (self->mayShow(url)) {
        webkit_policy_decision_use(decision);
        return TRUE;
    }
    if (isWebLink(url) && webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED)
        self->delegate_.openInBrowser(url);
    webkit_policy_decision_ignore(decision);
    return TRUE;
}

void WebKitView::loadFile(const std::string& pageFile, const std::string&) {
    // WebKitGTK lets a file:// page load files by relative URL as subresources (pictures,
    // videos, styles, scripts); nothing wider is granted. Documents are another matter: only
    // those of the page's own folder may load, in the window or in a frame, since every
    // document shown there can reach the bridge. The library's other files (imports,
    // exports, anything a tool wrote) never run as documents.
    GCharPtr folder(g_path_get_dirname(pageFile.c_str()));
    pageFolder_ = folder.get();
    GCharPtr uri(g_filename_to_uri(pageFile.c_str(), nullptr, nullptr));
    if (uri) webkit_web_view_load_uri(view_, uri.get());
}

void WebKitView::prepareSandbox(const std::string& readable) {
    // WebKit aborts when the sandbox changes after its first web process has started.
    if (viewsCreated_) return;

    // WebKit's sandbox links /var/tmp to /tmp, and binds the runtime folder into the sandbox
    // of its D-Bus proxy; with the runtime folder under /var/tmp, bubblewrap finds /var/tmp
    // already made and stops ("Can't make symlink at /var/tmp"), and WebKit aborts the
    // host. The web processes then run without the sandbox, and the host says so.
    GCharPtr runtime(realpath(g_get_user_runtime_dir(), nullptr));
    if (runtime && (std::strcmp(runtime.get(), "/var/tmp") == 0 || g_str_has_prefix(runtime.get(), "/var/tmp/"))) {
        std::fprintf(stderr,
                     "morvane: the runtime folder %s lies under /var/tmp, where WebKit's sandbox cannot be set up; "
                     "the page runs without the sandbox. Set XDG_RUNTIME_DIR to a folder outside /var/tmp.\n",
                     runtime.get());
        g_setenv("WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS", "1", TRUE);
        return;
    }
    // WebKitGTK 2.50 compares the path with the home folder's real path and crashes when HOME
    // names no folder. The library then stays outside the sandbox: the page still loads,
    // but its media elements cannot read the library's videos.
    GCharPtr home(realpath(g_get_home_dir(), nullptr));
    if (!home) {
        std::fprintf(stderr,
                     "morvane: the home folder %s does not exist; the library's videos cannot play in the page.\n",
                     g_get_home_dir());
        return;
    }
    webkit_web_context_add_path_to_sandbox(webkit_web_context_get_default(), readable.c_str(), TRUE);
}

void WebKitView::reload() { webkit_web_view_reload(view_); }

void WebKitView::runEditingCommand(EditingCommand command) {
    const char* name = nullptr;
    switch (command) {
    case EditingCommand::undo: name = WEBKIT_EDITING_COMMAND_UNDO; break;
    case EditingCommand::redo: name = WEBKIT_EDITING_COMMAND_REDO; break;
    case EditingCommand::cut: name = WEBKIT_EDITING_COMMAND_CUT; break;
    case EditingCommand::copy: name = WEBKIT_EDITING_COMMAND_COPY; break;
    case EditingCommand::paste: name = WEBKIT_EDITING_COMMAND_PASTE; break;
    case EditingCommand::selectAll: name = WEBKIT_EDITING_COMMAND_SELECT_ALL; break;
    }
    if (name != nullptr) webkit_web_view_execute_editing_command(view_, name);
}

void WebKitView::callAsync(const std::string& body, const Value::object_t& arguments,
                           std::function<void(ScriptResult)> done) {
    std::string script = body;
    // WebKit copies the arguments and never sinks them: the floating dictionary is owned
    // here and released after the call, or every call would keep its arguments for good.
    GVariantPtr variables;
    if (!arguments.empty()) {
        webkit_quirks::PackedCall packed = webkit_quirks::packArguments(body, arguments);
        script = std::move(packed.body);
        GVariantDict dict;
        g_variant_dict_init(&dict, nullptr);
        g_variant_dict_insert_value(&dict, webkit_quirks::kArgumentsVariable,
                                    g_variant_new_string(packed.argumentsJSON.c_str()));
        variables = sinkVariant(g_variant_dict_end(&dict));
    }
    auto* callback = done ? new std::function<void(ScriptResult)>(std::move(done)) : nullptr;
    webkit_web_view_call_async_javascript_function(
        view_, script.c_str(), static_cast<gssize>(script.size()), variables.get(), nullptr, nullptr, nullptr,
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
    // A failed load also ends with FINISHED; only a completed load of the page counts.
    if (event == WEBKIT_LOAD_FINISHED && !self->loadFailed_ && self->showsPage()) self->delegate_.didFinishLoad();
}

gboolean WebKitView::onLoadFailed(WebKitWebView* view, WebKitLoadEvent, char* failingURI, GError* error,
                                  gpointer data) {
    static_cast<WebKitView*>(data)->loadFailed_ = true;
    // A load stopped on purpose (a refused navigation, a newer load) shows nothing.
    if (g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED) ||
        g_error_matches(error, WEBKIT_POLICY_ERROR, WEBKIT_POLICY_ERROR_FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE))
        return FALSE;
    // WebKit's own error page would keep the failed page's address and so count as the
    // page; this one is shown from about:blank, where the bridge is not available.
    webkit_web_view_load_html(view, errorPage(failingURI, error).c_str(), "about:blank");
    return TRUE;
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
