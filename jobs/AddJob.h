#pragma once
// Video import: which files may be imported, and the record of one import that the page
// polls ("addStatus") while the copy runs on the bridge's work queue.

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "files/FileCopy.h"
#include "jobs/JobProgress.h"
#include "platform/Value.h"

namespace morvane {

// Extensions of the files that count as video (lower case).
inline constexpr std::array<std::string_view, 3> videoExtensions{"mov", "mp4", "m4v"};

// The extension of a path's last component as written, without the dot; empty when there is
// none (a name that only starts with a dot has none).
std::string extensionOf(std::string_view path);
// True when the extension, in lower case, is one of videoExtensions.
bool isVideoFile(std::string_view path);
// True for video files and XML files. The name is the whole test: the item is not looked at.
bool isAddable(std::string_view path);

// The record of one import: the common job record, the final names of the files imported
// so far and, after a failure, the files that were never tried.
class AddJob final : public JobProgress {
public:
    void added(const std::string& name);
    // The names of the files left untried when the import stopped at a failure.
    void notImported(std::vector<std::string> names);

private:
    // "names" always; "notImported" when files were left untried.
    void addFields(Value& snapshot) const override;

    std::vector<std::string> names_;
    std::vector<std::string> notImported_;
};

// The first name not taken in folder: name itself, else "stem 2.ext", "stem 3.ext", ...
// with the extension as written.
std::string freeName(const std::string& folder, const std::string& name);

// Bytes copied between two progress reports when a file is not cloned.
inline constexpr std::size_t kImportBlockSize = 4 << 20;

// Copies source into folder under a free name and returns that name: the source's own
// name as UTF-8 text (bytes that are not UTF-8 become U+FFFD), or the next free one. The name is checked
// against the folder before the copy and again by the rename, which never replaces: a file
// that appears under the name in the meantime keeps it, and the copy takes the next free
// one. progress hears the bytes of each block. Throws FSError or SystemError with the
// import's texts.
std::string importFile(const std::string& source, const std::string& folder, const CopyProgress& progress,
                       std::size_t blockSize = kImportBlockSize);

// What happened to one source file of an import, told on the work queue once it is settled.
struct ImportedFile {
    std::string source;      // the path as given to the import
    std::string name;        // the final name in its folder; empty when skipped as a copy
    bool duplicate = false;  // skipped: the same content is already recorded in the inbox
};

struct ImportOptions {
    // Skip a file whose content is already recorded in the inbox's history (see "skipCopies").
    bool skipCopies = false;
    // Called after each file is imported or skipped, in order; never for a failed file.
    std::function<void(const ImportedFile&)> fileDone;
    // Bytes copied between two progress reports when the file is not cloned.
    std::size_t blockSize = kImportBlockSize;
};

// Copies files, in order, into inbox/video (video files) and inbox/xml-mirror (the rest)
// under free names, never replacing anything, and records the progress in job. Only
// files are imported (links followed): a folder in the list is left out and not counted.
// The first failure ends the import; the files imported before it stay, and those never
// tried are named at the end of the error (" (not imported: b.mov, c.mov)") and in the
// snapshot's "notImported". Always finishes the job.
void importFiles(const std::vector<std::string>& files, const std::string& inbox, AddJob& job,
                 const ImportOptions& options = {});

}  // namespace morvane
