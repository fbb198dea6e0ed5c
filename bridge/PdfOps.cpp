// The page's "pdf" request: its HTML printed into a PDF file of the library by a
// PDFMaker. Checked and rendered on the main thread, where the renderer's web views live;
// its file work runs on the work queue.

#include <cmath>
#include <optional>
#include <string>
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

        // The file work (the folder, the check of the name, the temporary file) waits its
        // turn on the work queue, behind the requests before it, and never runs on the main
        // thread; the rendering then starts back on the main thread. Only the main-thread
        // executor and the renderer are used there; both outlive the bridge.
        //
        // Counted from here until it answers, so a move waits for it. Every path below
        // answers exactly once, through answer.
        ++*exportingReports_;
        auto answer = [exporting = exportingReports_, reply](std::optional<std::string> error) {
            --*exporting;
            reply(error ? Reply::failure(std::move(*error)) : Reply::success(true));
        };
        MainThread& mainThread = mainThread_;
        queue_.async([&mainThread, renderer, out, html = html->get<std::string>(), width, height, answer]() mutable {
            std::shared_ptr<TemporaryFile> temporary;
            try {
                const std::filesystem::path folder = std::filesystem::path(out).parent_path();
                std::error_code ec;
                std::filesystem::create_directories(folder, ec);
                if (ec) throw SystemError(ec.value(), "couldn't create folder", itemName(folder.string()));
                temporary = PDFMaker::prepare(out);
            } catch (...) {
                mainThread.post([answer, error = currentErrorText()] { answer(error); });
                return;
            }
            mainThread.post([&mainThread, renderer, out, html = std::move(html), width, height, answer,
                             temporary = std::move(temporary)] {
                PDFMaker::start(*renderer, mainThread, html, out, temporary, width, height, answer);
            });
        });
    } catch (...) {
        reply(Reply::failure(currentErrorText()));
    }
}

}  // namespace morvane
