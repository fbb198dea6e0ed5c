#pragma once
// What the host needs of the web view that shows the page. All calls and callbacks
// happen on the main thread.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/Value.h"

namespace morvane {

// The outcome of a script run in the page: its result or its error, described as text.
struct ScriptResult {
    bool ok = false;
    std::string text;
};

class WebView {
public:
    using MessageHandler = std::function<void(Value body, ReplyHandler reply)>;

    virtual ~WebView() = default;

    // window.webkit.messageHandlers.<name>.postMessage(body) in the page world returns a
    // promise; the handler's one reply fulfils (value) or rejects (error text) it. Only the
    // page's own documents reach the handler: while the window shows anything else (a page
    // outside pageFile's folder, an error page, a blank document) every message is answered
    // "Error: not available" without reaching it.
    virtual void addMessageHandler(const std::string& name, MessageHandler handler) = 0;

    // Loads a local page; the page may read any file under readAccessRoot as a subresource
    // (pictures, videos, styles, scripts), and its window and frames may show only
    // documents of pageFile's own folder (and empty about:blank/about:srcdoc documents).
    virtual void loadFile(const std::string& pageFile, const std::string& readAccessRoot) = 0;
    virtual void reload() = 0;

    // The page's editing commands, applied where the page has its focus (a text field, or
    // the document): what the Edit menu and its shortcuts do.
    enum class EditingCommand { undo, redo, cut, copy, paste, selectAll };
    virtual void runEditingCommand(EditingCommand command) = 0;

    // Runs body as the body of an async function in the page world and main frame. Each
    // entry of arguments becomes a variable of that name holding the value. done, when
    // given, receives the result or the error.
    virtual void callAsync(const std::string& body, const Value::object_t& arguments,
                           std::function<void(ScriptResult)> done = {}) = 0;
};

// The page's requests that the shell answers (file input, alert, confirm, media capture,
// web links) and the end of every load.
class WebViewDelegate {
public:
    enum class MediaType { camera, microphone, cameraAndMicrophone };
    enum class Decision { prompt, grant, deny };

    struct OpenPanelParameters {
        bool allowsMultipleSelection = false;
        bool allowsDirectories = false;
    };
    // A list of picked files, or nothing when the user cancelled.
    using OpenPanelCompletion = std::function<void(std::optional<std::vector<std::string>>)>;

    virtual ~WebViewDelegate() = default;
    virtual void didFinishLoad() = 0;
    // A web link the page followed or opened in a new window (http or https); it belongs in
    // the user's browser, and the page stays.
    virtual void openInBrowser(const std::string& url) = 0;
    virtual void runOpenPanel(const OpenPanelParameters& parameters, OpenPanelCompletion done) = 0;
    virtual void runAlert(const std::string& message, std::function<void()> done) = 0;
    virtual void runConfirm(const std::string& message, std::function<void(bool)> done) = 0;
    virtual Decision mediaCapturePermission(MediaType type) = 0;
};

}  // namespace morvane
