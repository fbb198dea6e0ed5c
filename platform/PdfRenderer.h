#pragma once
// Lays out an HTML document and prints it into a PDF file with vector text. Main thread
// only: render() is called there and reports there.

#include <functional>
#include <memory>
#include <string>

namespace morvane {

struct PdfRenderResult {
    enum class Outcome {
        written,      // the engine says the file is complete (the caller still checks it)
        loadFailed,   // the HTML could not be loaded or its web process ended
        printFailed,  // the engine could not write the file
    };
    Outcome status = Outcome::written;
    std::string description;  // why it failed, in the engine's words; empty when written
};

class PdfRenderer {
public:
    // One rendering in progress. Releasing it stops the work and frees the engine's
    // resources; nothing is reported after that.
    class Rendering {
    public:
        virtual ~Rendering() = default;
    };

    virtual ~PdfRenderer() = default;

    // Loads html (no base URL) into a layout width of width CSS px, counts its elements of
    // class "page" (at least 1) and prints them into file as pages of width × height CSS
    // px, one page per element, each showing exactly its rectangle of the document.
    // done is called at most once, always later from the main loop, never from inside
    // render().
    virtual std::unique_ptr<Rendering> render(const std::string& html, const std::string& file, double width,
                                              double height, std::function<void(PdfRenderResult)> done) = 0;
};

}  // namespace morvane
