#include "jobs/PDFMaker.h"

#include <fcntl.h>
#include <glib.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <exception>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#include "files/FileCopy.h"
#include "files/Paths.h"
#include "platform/FileDescriptor.h"
#include "platform/ReadFile.h"

namespace morvane {
namespace {

constexpr std::string_view kPdfHeader = "%PDF-";
constexpr std::string_view kPdfEnd = "%%EOF";
// A PDF ends with its end-of-file marker, followed by at most a line end or a little
// padding; the last kilobyte is where readers look for it too.
constexpr std::size_t kTailBytes = 1024;

std::vector<std::shared_ptr<PDFMaker>> runningMakers;

bool readAt(int fd, char* buffer, std::size_t size, off_t offset) {
    while (size > 0) {
        ssize_t n = ::pread(fd, buffer, size, offset);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        buffer += n;
        size -= static_cast<std::size_t>(n);
        offset += n;
    }
    return true;
}

bool isCompletePdf(int fd, off_t size) {
    if (size < static_cast<off_t>(kPdfHeader.size() + kPdfEnd.size())) return false;
    std::array<char, kTailBytes> buffer{};
    if (!readAt(fd, buffer.data(), kPdfHeader.size(), 0) ||
        std::string_view(buffer.data(), kPdfHeader.size()) != kPdfHeader)
        return false;
    std::size_t tail = std::min<std::size_t>(kTailBytes, static_cast<std::size_t>(size));
    if (!readAt(fd, buffer.data(), tail, size - static_cast<off_t>(tail))) return false;
    return std::string_view(buffer.data(), tail).find(kPdfEnd) != std::string_view::npos;
}

}  // namespace

bool publishPdf(const std::string& temporary, const std::string& out) {
    bool ok = false;
    {
        RegularFile file = openRegularFile(temporary, false);
        ok = file.valid() && isCompletePdf(file.fd.get(), file.status.st_size) && ::fsync(file.fd.get()) == 0;
    }
    if (!ok || publishReplacing(temporary, out) != 0) {
        ::unlink(temporary.c_str());
        return false;
    }
    return syncFolder(parentOf(out)) == 0;
}

const std::vector<std::shared_ptr<PDFMaker>>& PDFMaker::running() { return runningMakers; }

PDFMaker::PDFMaker(MainThread& mainThread, std::string out, Done done)
    : mainThread_(mainThread), out_(std::move(out)), done_(std::move(done)) {}

PDFMaker::~PDFMaker() {
    if (!temporary_.empty()) ::unlink(temporary_.c_str());
}

std::shared_ptr<TemporaryFile> PDFMaker::prepare(const std::string& out) {
    // A folder at the name is never replaced by a report. Refusing it here also keeps the
    // temporary file of an export to the library folder itself out of the library's parent.
    struct stat st {};
    if (::lstat(out.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return nullptr;
    // A fresh hidden file beside out for the renderer to print into (TemporaryFile: a name
    // of its own, locked while the report is made, so no sweep takes it for a leftover).
    auto temporary = std::make_shared<TemporaryFile>();
    if (temporary->create(out) != 0) return nullptr;
    return temporary;
}

void PDFMaker::start(PdfRenderer& renderer, MainThread& mainThread, const std::string& html, const std::string& out,
                     std::shared_ptr<TemporaryFile> temporary, double width, double height, Done done) {
    std::shared_ptr<PDFMaker> maker(new PDFMaker(mainThread, out, std::move(done)));
    runningMakers.push_back(maker);
    if (!temporary || !temporary->valid()) {
        maker->finish(maker->writeError());
        return;
    }
    maker->temporary_ = temporary->path();
    maker->temporaryLock_ = temporary->keep();
    std::weak_ptr<PDFMaker> weak = maker;
    try {
        maker->rendering_ = renderer.render(html, maker->temporary_, width, height, [weak](PdfRenderResult result) {
            if (auto self = weak.lock()) self->rendered(std::move(result));
        });
    } catch (const std::exception& e) {
        maker->finish(std::string("Error: ") + e.what());
    }
}

void PDFMaker::rendered(PdfRenderResult result) {
    if (reported_ || finished_) return;
    reported_ = true;
    switch (result.status) {
    case PdfRenderResult::Outcome::loadFailed:
        finish("Error: " + result.description);
        return;
    case PdfRenderResult::Outcome::printFailed:
        finish(writeError());
        return;
    case PdfRenderResult::Outcome::written:
        break;
    }
    // The web view has done its part; it is released before the file is published.
    rendering_.reset();
    std::string temporary = std::exchange(temporary_, std::string());
    std::shared_ptr<PDFMaker> self;
    for (const auto& maker : runningMakers)
        if (maker.get() == this) self = maker;
    try {
        std::thread([self, temporary, out = out_, lock = std::move(temporaryLock_)] {
            pthread_setname_np(pthread_self(), "pdf-publish");
            bool ok = publishPdf(temporary, out);
            MainThread& mainThread = self->mainThread_;
            mainThread.post([self, ok] { self->finish(ok ? std::nullopt : std::optional(self->writeError())); });
        }).detach();
    } catch (const std::system_error&) {
        ::unlink(temporary.c_str());
        finish(writeError());
    }
}

void PDFMaker::finish(std::optional<std::string> error) {
    if (finished_) return;
    finished_ = true;
    // Nothing of a failed export is left by the time the page hears of it.
    rendering_.reset();
    if (!temporary_.empty()) {
        ::unlink(temporary_.c_str());
        temporary_.clear();
    }
    temporaryLock_.close();
    Done done = std::move(done_);
    if (done) done(std::move(error));
    // Identity, not equality: only this very maker leaves the list.
    std::erase_if(runningMakers, [this](const std::shared_ptr<PDFMaker>& maker) { return maker.get() == this; });
}

std::string PDFMaker::writeError() const { return "Error: couldn't write " + itemName(out_); }

}  // namespace morvane
