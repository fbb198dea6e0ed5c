#pragma once
// Video import: which files may be imported, and the record of one import that the page
// polls ("addStatus") while the copy runs on the bridge's work queue.

#include <array>
#include <cstdint>
#include <functional>
#include <map>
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

// The record of one import: the common job record ("copied" and "total" count only the
// files that are copied), the bytes read back and verified, the final names of the files
// imported so far with their hashes, the source files skipped as copies and, after a
// failure, the files that were never tried.
class AddJob final : public JobProgress {
public:
    void added(const std::string& name, const std::string& hash = {});
    // Bytes of the copies read back from the disk and verified.
    void check(std::int64_t bytes);
    // A source file skipped because its content is already recorded in the inbox.
    void duplicate(const std::string& sourceName);
    // The names of the files left untried when the import stopped at a failure.
    void notImported(std::vector<std::string> names);

private:
    // "checked", "names", "hashes" (name -> XXH3-128 hex) and "duplicates" always;
    // "notImported" when files were left untried.
    void addFields(Value& snapshot) const override;

    std::int64_t checked_ = 0;
    std::vector<std::string> names_;
    std::map<std::string, std::string> hashes_;
    std::vector<std::string> duplicates_;
    std::vector<std::string> notImported_;
};

// The first name not taken in folder: name itself, else "stem 2.ext", "stem 3.ext", ...
// with the extension as written. allowed, when given, may refuse a name that is not taken.
std::string freeName(const std::string& folder, const std::string& name,
                     const std::function<bool(const std::string&)>& allowed = {});

// Bytes copied between two progress reports when a file is not cloned.
inline constexpr std::size_t kImportBlockSize = 4 << 20;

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

// A file copied into the inbox by a verified copy.
struct VerifiedImport {
    std::string name;  // its final name in the folder
    std::string hash;  // XXH3-128 hex of the source as read, which the copy read back matched
    std::int64_t size = 0;
};

// Whether a free name may be given to a copy of this size and hash (the history's rule:
// a name it records keeps its content).
using NameAllowed = std::function<bool(const std::string& name, std::int64_t size, const std::string& hash)>;

// Copies source into folder by a verified copy (CopyOptions::verify) under a free name: the
// source's own name as UTF-8 text (bytes that are not UTF-8 become U+FFFD), or the next free
// one that allowed accepts. The name is checked against the folder again by the rename,
// which never replaces: a file that appears under the name in the meantime keeps it, and the
// copy takes the next free one. progress hears the bytes of each block copied, checked those
// read back. A copy that does not read back as written is removed ("Error: NAME did not
// read back as it was written"). Throws FSError or SystemError with the import's texts.
VerifiedImport importVerified(const std::string& source, const std::string& folder, const CopyProgress& progress,
                              const CopyProgress& checked, std::size_t blockSize = kImportBlockSize,
                              const NameAllowed& allowed = {}, const ReadBackHook& beforeReadBack = {});

// importVerified's name for the callers that need only the name.
std::string importFile(const std::string& source, const std::string& folder, const CopyProgress& progress,
                       std::size_t blockSize = kImportBlockSize);

// Copies files, in order, into inbox/video (video files) and inbox/xml-mirror (the rest)
// under free names, never replacing anything, each by a verified copy, and records the
// progress in job. Only files are imported (links followed): a folder in the list is left
// out and not counted. With skipCopies, a file whose size and hash equal a file recorded in
// the inbox's history and still present there with its recorded size is skipped. The files
// copied are appended to the history as one generation (ImportHistory). The first failure
// ends the import; the files imported before it stay (and are recorded), and those never
// tried are named at the end of the error (" (not imported: b.mov, c.mov)") and in the
// snapshot's "notImported". Always finishes the job.
void importFiles(const std::vector<std::string>& files, const std::string& inbox, AddJob& job,
                 const ImportOptions& options = {});
// The same with beforeReadBack run on every copy between its flush and its read-back.
void importFiles(const std::vector<std::string>& files, const std::string& inbox, AddJob& job,
                 const ImportOptions& options, const ReadBackHook& beforeReadBack);

}  // namespace morvane
