#pragma once
// One PDF report in the making: the page's HTML printed by a PdfRenderer into a hidden
// temporary file beside the requested one, checked, flushed and renamed into place, so
// the requested name never holds a half-written report.
//
// Main thread only, except the file work before (prepare, on the caller's worker thread)
// and the publishing step (check, flush, rename), which runs on a short-lived thread of
// its own, so a slow disk never stalls the window; its outcome comes back through the
// MainThread.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "files/FileCopy.h"
#include "platform/FileDescriptor.h"
#include "platform/MainThread.h"
#include "platform/PdfRenderer.h"

namespace morvane {

class PDFMaker {
public:
    // No value on success (the file is complete under its name), else the error text.
    using Done = std::function<void(std::optional<std::string> error)>;

    // The file work of one export, for a worker thread (never the main thread, it touches
    // the disk): refuses a folder at out's name and creates a fresh hidden temporary file
    // beside out for the renderer, locked. Returns it; null when out cannot be written.
    // Shared, so it can travel to the main thread in a copyable task; dropped unused, it
    // removes its file.
    static std::shared_ptr<TemporaryFile> prepare(const std::string& out);

    // Starts rendering html into out (an absolute path whose folder exists) at pages of
    // width × height CSS px, printing into temporary (what prepare gave for out; the maker
    // owns it from now on). done is called exactly once, on the main thread: with
    // "Error: " + the engine's description when the HTML could not be loaded, with
    // "Error: couldn't write " + out's file name when the file could not be written
    // completely. It is called before start returns when temporary is null (out cannot
    // be written). Reports from the renderer after the first one are ignored.
    static void start(PdfRenderer& renderer, MainThread& mainThread, const std::string& html, const std::string& out,
                      std::shared_ptr<TemporaryFile> temporary, double width, double height, Done done);

    // The makers from start until they finish; what keeps them and their renderings alive.
    static const std::vector<std::shared_ptr<PDFMaker>>& running();

    const std::string& out() const { return out_; }

    PDFMaker(const PDFMaker&) = delete;
    PDFMaker& operator=(const PDFMaker&) = delete;
    ~PDFMaker();

private:
    PDFMaker(MainThread& mainThread, std::string out, Done done);

    // The renderer's first report.
    void rendered(PdfRenderResult result);
    // Calls done, releases the rendering and leaves running; only the first call counts.
    void finish(std::optional<std::string> error);
    std::string writeError() const;

    MainThread& mainThread_;
    const std::string out_;
    std::string temporary_;  // the hidden file the renderer writes; empty once gone
    FileDescriptor temporaryLock_{-1};  // holds the temporary's lock until it is published
    Done done_;
    std::unique_ptr<PdfRenderer::Rendering> rendering_;
    bool reported_ = false;
    bool finished_ = false;
};

// Publishes a printed PDF: when temporary holds a complete PDF file (a regular file that
// starts with the PDF header and ends with its end-of-file marker), flushes it to disk,
// renames it to out and flushes the folder. Returns false when any step fails; the
// temporary file is then removed unless the rename had already happened.
bool publishPdf(const std::string& temporary, const std::string& out);

}  // namespace morvane
