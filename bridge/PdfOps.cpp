// The page's "pdf" request: its HTML printed into a PDF file of the library by a
// PDFMaker. Runs on the main thread, where the renderer's web views live.

#include <cmath>
#include <filesystem>
#include <system_error>
#include <utility>

#include "bridge/FSBridge.h"
#include "files/FSError.h"
#include "jobs/PDFMaker.h"

namespace morvane {
namespace {

// An A4 sheet at 96 CSS px per inch.
constexpr double kDefaultWidth = 794;
constexpr double kDefaultHeight = 1123;
// PDF pages may be at most 14400 points (200 inches) on a side; that is 19200 CSS px.
constexpr double kLargestSide = 19200;

// A number under key, else fallback; a number given as a string counts as absent.
double pageSide(const Value* value, double fallback) {
    if (value == nullptr || !value->is_number()) return fallback;
    double side = value->get<double>();
    if (!std::isfinite(side) || side <= 0 || side > kLargestSide) throw FSError("Error: bad page size");
    return side;
}

}  // namespace

void FSBridge::setPdfRenderer(PdfRenderer* renderer) { pdfRenderer_ = renderer; }

void FSBridge::makePDF(const Request& request, ReplyHandler reply) {
    try {
        // A report written during a move would be left behind in the old library.
        refuseWhileMoving();
        // The path comes first, so a bad path is reported even when the HTML is missing.
        const std::string out = request.resolve("path");
        const Value* html = field(request, "html");
        if (html == nullptr || !html->is_string()) throw FSError("Error: no html");
        const double width = pageSide(field(request, "width"), kDefaultWidth);
        const double height = pageSide(field(request, "height"), kDefaultHeight);
        PdfRenderer* renderer = pdfRenderer_.load();
        if (renderer == nullptr) throw FSError("Error: not available");

        const std::filesystem::path folder = std::filesystem::path(out).parent_path();
        std::error_code ec;
        std::filesystem::create_directories(folder, ec);
        if (ec) throw SystemError(ec.value(), "couldn't create folder", itemName(folder.string()));

        // Counted until it answers, so a move waits for it. PDFMaker answers exactly once.
        ++*exportingReports_;
        PDFMaker::start(*renderer, mainThread_, html->get_ref<const std::string&>(), out, width, height,
                        [exporting = exportingReports_, reply](std::optional<std::string> error) {
                            --*exporting;
                            reply(error ? Reply::failure(std::move(*error)) : Reply::success(true));
                        });
    } catch (...) {
        reply(Reply::failure(currentErrorText()));
    }
}

}  // namespace morvane
