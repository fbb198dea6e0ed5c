#pragma once
// PdfRenderer on WebKitGTK 6: each report is laid out by a web view of its own that is
// never shown, and printed by WebKit's print operation to GTK's "Print to File" printer,
// which keeps text as text. Each report runs in a web process of its own that was started
// ahead of time, while no report ran, instead of waiting for one to start.

#include <webkit/webkit.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/GLibPtr.h"
#include "platform/PdfRenderer.h"

namespace morvane::gtk {

class WebKitPdfRenderer final : public PdfRenderer {
public:
    // Needs GTK initialised (a display); lives as long as the renderings it starts (and the
    // main loop's callbacks: it is never destroyed while the host runs).
    WebKitPdfRenderer() = default;
    ~WebKitPdfRenderer() override;
    WebKitPdfRenderer(const WebKitPdfRenderer&) = delete;
    WebKitPdfRenderer& operator=(const WebKitPdfRenderer&) = delete;

    // The report's web view has its own content manager (no message handlers: the HTML
    // never reaches the bridge), the renderer's ephemeral network session, a content filter
    // that blocks every subresource but data: URLs, and no navigation beyond the HTML
    // itself. Its size is width × height; the document is printed to file in pages of
    // width × height CSS px with no margins. The whole export is given up after a while.
    // The view is made a related view of a warm one that shows an empty document in a web
    // process started beforehand, and the warm view is let go of at once: the report has
    // that process to itself, and the process ends with the report. A new warm view is
    // started whenever the last running report has ended, and released kWarmSeconds later
    // if no report came; the first report, and one beside another, start their own.
    std::unique_ptr<Rendering> render(const std::string& html, const std::string& file, double width, double height,
                                      std::function<void(PdfRenderResult)> done) override;

    static constexpr unsigned kWarmSeconds = 10;

private:
    class ExportHandle;

    struct FilterUnref {
        void operator()(WebKitUserContentFilter* filter) const { webkit_user_content_filter_unref(filter); }
    };
    using FilterPtr = std::unique_ptr<WebKitUserContentFilter, FilterUnref>;

    // Compiles the reports' content filter once, at the first report; the reports asked for
    // meanwhile wait for it.
    void compileFilter();
    void filterCompiled(WebKitUserContentFilter* filter, const GError* error);

    // One ephemeral session, apart from the page's, for all reports: each report would
    // otherwise start a network process of its own. Made at the first report.
    GObjectPtr<WebKitNetworkSession> session_;
    GObjectPtr<WebKitUserContentFilterStore> store_;
    FilterPtr filter_;
    std::optional<std::string> filterError_;
    std::vector<std::function<void()>> waiting_;  // reports that wait for the filter

    // The warm view (started now if there is none), which the renderer lets go of: the
    // report made related to it keeps its process alone.
    GObjectPtr<WebKitWebView> takeWarmView();
    // Starts the next warm view, released after kWarmSeconds unless a report takes it.
    void startWarmView();
    WebKitWebView* warmView();
    void dropWarmView();
    void exportStarted();
    void exportEnded();

    GObjectPtr<WebKitWebView> warm_;
    unsigned exports_ = 0;   // renderings not yet released
    guint coolTimer_ = 0;    // releases the warm view when it runs
};

}  // namespace morvane::gtk
