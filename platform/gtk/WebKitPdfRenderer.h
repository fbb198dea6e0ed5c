#pragma once
// PdfRenderer on WebKitGTK 6: each report is laid out by a web view of its own that is
// never shown, and printed by WebKit's print operation to GTK's "Print to File" printer,
// which keeps text as text.

#include <webkit/webkit.h>

#include <memory>
#include <string>

#include "platform/GLibPtr.h"
#include "platform/PdfRenderer.h"

namespace morvane::gtk {

class WebKitPdfRenderer final : public PdfRenderer {
public:
    // Needs GTK initialised (a display); lives as long as the renderings it starts.
    WebKitPdfRenderer() = default;

    // The report's web view has its own content manager (no message handlers: the HTML
    // never reaches the bridge), the renderer's ephemeral network session and no
    // navigation beyond the HTML itself. Its size is width × height; the document is
    // printed to file in pages of width × height CSS px with no margins.
    std::unique_ptr<Rendering> render(const std::string& html, const std::string& file, double width, double height,
                                      std::function<void(PdfRenderResult)> done) override;

private:
    // One ephemeral session, apart from the page's, for all reports: each report would
    // otherwise start a network process of its own. Made at the first report.
    GObjectPtr<WebKitNetworkSession> session_;
};

}  // namespace morvane::gtk
