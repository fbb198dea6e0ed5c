#pragma once
// The page's web view on WebKitGTK 6.

#include <gtk/gtk.h>
#include <webkit/webkit.h>

#include <map>
#include <memory>
#include <string>

#include "platform/WebView.h"

namespace morvane::gtk {

class WebKitView final : public WebView {
public:
    // Media plays without a user gesture, page elements may go full screen, and the web
    // inspector is available. delegate answers the page's dialogs and hears of finished
    // loads; it must outlive the view.
    explicit WebKitView(WebViewDelegate& delegate);
    ~WebKitView() override;
    WebKitView(const WebKitView&) = delete;
    WebKitView& operator=(const WebKitView&) = delete;

    GtkWidget* widget() const { return GTK_WIDGET(view_); }

    // Sets up WebKit's sandbox for the web processes, once, before the first view is created
    // (later calls are ignored): lets them read the files under readable (read-only), since
    // media elements are played by the web process itself, which sees no other folder of
    // the user. Where the sandbox cannot work (a runtime folder under /var/tmp) it is turned
    // off, and where the folder cannot be added (HOME names no folder) it is left out; both
    // with a message on stderr.
    static void prepareSandbox(const std::string& readable);

    void addMessageHandler(const std::string& name, MessageHandler handler) override;
    void loadFile(const std::string& pageFile, const std::string& readAccessRoot) override;
    void reload() override;
    void runEditingCommand(EditingCommand command) override;
    void callAsync(const std::string& body, const Value::object_t& arguments,
                   std::function<void(ScriptResult)> done = {}) override;

private:
    static void onLoadChanged(WebKitWebView*, WebKitLoadEvent event, gpointer self);
    static gboolean onLoadFailed(WebKitWebView*, WebKitLoadEvent, char*, GError*, gpointer self);
    static gboolean onScriptDialog(WebKitWebView*, WebKitScriptDialog* dialog, gpointer self);
    static gboolean onFileChooser(WebKitWebView*, WebKitFileChooserRequest* request, gpointer self);
    static gboolean onPermissionRequest(WebKitWebView*, WebKitPermissionRequest* request, gpointer self);
    static gboolean onDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer self);
    static gboolean onScriptMessage(WebKitUserContentManager*, JSCValue* body, WebKitScriptMessageReply* reply,
                                    gpointer handler);

    // True while the main frame shows a document of the page's folder.
    bool showsPage() const;
    // Whether a frame may show url: the page's folder, or an empty document of its own.
    bool mayShow(const std::string& url) const;

    struct Handler {
        WebKitView* view;
        MessageHandler handle;
    };

    static inline bool viewsCreated_ = false;  // main thread only
    WebViewDelegate& delegate_;
    WebKitWebView* view_;  // owned through a sink reference
    bool loadFailed_ = false;
    std::string pageFolder_;  // the folder of the last loadFile's page
    std::map<std::string, std::unique_ptr<Handler>> handlers_;
};

}  // namespace morvane::gtk
