/*
 * Copies source files into the inbox one after another, verifies each copy, and records the
 * outcome in the job and in the inbox's history. importFiles first adds up the sizes, then for
 * each file either skips it as a recorded copy or hands it to importVerified, which copies, picks
 * the final name once the hash is known, and publishes. The first exception ends the loop, but the
 * history is still appended and the job finished, in that order. The job's setters take its lock
 * because a snapshot may be requested while the import runs.
 */
#include "jobs/AddJob.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <optional>
#include <system_error>

#include "files/FSError.h"
#include "files/FileCopy.h"
#include "files/Paths.h"
#include "jobs/ImportHistory.h"
#include "platform/ReadFile.h"

namespace morvane {
namespace {

// tolower is undefined for negative values, so the bytes pass through unsigned char.
std::string lowerCase(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

std::string_view lastComponent(std::string_view path) {
    while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    std::size_t slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// lstat makes a dangling link count as present, so its name is not handed out as free.
bool exists(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

}  // namespace

VerifiedImport importVerified(const std::string& source, const std::string& folder, const CopyProgress& progress,
                              const CopyProgress& checked, std::size_t blockSize, const NameAllowed& allowed,
                              const ReadBackHook& beforeReadBack) {
    const std::string original = displayName(source);
    // This name serves as the copy's first target and in error texts. The hash is not known yet,
    // so allowed is not asked until the copy is complete.
    std::string name = freeName(folder, original);
    try {
        CopyOptions options{blockSize};
        options.verify = true;
        options.beforeReadBack = beforeReadBack;
        FileCopy copy(source, childOf(folder, name), options);
        copy.copy(progress, checked);
        // Its hash is known now: a name the history keeps for other content is passed over.
        auto acceptable = [&](const std::string& candidate) {
            return !allowed || allowed(candidate, copy.sourceSize(), copy.sourceHash());
        };
        // The name is chosen again because the folder may have changed during a long copy and
        // allowed can now be asked. When publish returns false the name has been taken meanwhile,
        // and the loop looks for the next one without copying again.
        name = freeName(folder, original, acceptable);
        while (!copy.publish(childOf(folder, name), false)) name = freeName(folder, original, acceptable);
        return {name, copy.sourceHash(), copy.sourceSize()};
    } catch (const CopyError& e) {
        // Failures on the reading side name the source, those on the writing side the name in the
        // inbox, so the text tells which of the two to look at.
        switch (e.step()) {
            case CopyStep::openSource: throw FSError("NotFoundError: couldn't read " + original);
            case CopyStep::createTemporary: throw FSError("Error: couldn't create " + name);
            case CopyStep::read:
                if (e.sourceChanged()) throw FSError("Error: " + original + " changed while it was copied");
                throw SystemError(e.code(), "couldn't read", original);
            case CopyStep::write:
            case CopyStep::publish: throw SystemError(e.code(), "couldn't write", name);
            case CopyStep::verify: throw FSError("Error: " + original + " did not read back as it was written");
        }
        // A step that no case handles goes on to the caller as the original CopyError.
        throw;
    }
}

std::string importFile(const std::string& source, const std::string& folder, const CopyProgress& progress,
                       std::size_t blockSize) {
    return importVerified(source, folder, progress, {}, blockSize).name;
}

std::string extensionOf(std::string_view path) {
    std::string_view name = lastComponent(path);
    std::size_t dot = name.rfind('.');
    // ".mov" has its only dot at 0 and so no extension, which means it is not a video file.
    // "a.tar.gz" gives "gz", and "a." gives an empty extension.
    if (dot == std::string_view::npos || dot == 0) return {};
    return std::string(name.substr(dot + 1));
}

bool isVideoFile(std::string_view path) {
    std::string extension = lowerCase(extensionOf(path));
    return std::find(videoExtensions.begin(), videoExtensions.end(), extension) != videoExtensions.end();
}

bool isAddable(std::string_view path) { return isVideoFile(path) || lowerCase(extensionOf(path)) == "xml"; }

void AddJob::added(const std::string& name, const std::string& hash) {
    std::lock_guard guard(lock());
    names_.push_back(name);
    hashes_[name] = hash;
}

void AddJob::check(std::int64_t bytes) {
    std::lock_guard guard(lock());
    // The amount may be negative: importFiles takes back the bytes of a copy that failed its
    // verification.
    checked_ += bytes;
}

void AddJob::duplicate(const std::string& sourceName) {
    std::lock_guard guard(lock());
    duplicates_.push_back(sourceName);
}

void AddJob::notImported(std::vector<std::string> names) {
    std::lock_guard guard(lock());
    notImported_ = std::move(names);
}

void AddJob::addFields(Value& snapshot) const {
    snapshot["checked"] = checked_;
    snapshot["names"] = names_;
    snapshot["hashes"] = hashes_;
    snapshot["duplicates"] = duplicates_;
    // The field is left out when empty, so its presence alone says that files were left untried.
    if (!notImported_.empty()) snapshot["notImported"] = notImported_;
}

std::string freeName(const std::string& folder, const std::string& name,
                     const std::function<bool(const std::string&)>& allowed) {
    auto isFree = [&](const std::string& candidate) {
        return !exists(childOf(folder, candidate)) && (!allowed || allowed(candidate));
    };
    if (isFree(name)) return name;
    std::string extension = extensionOf(name);
    // The extra 1 removes the dot: "clip.MOV" has 8 characters, 8 - 3 - 1 = 4, so the stem is
    // "clip" and the next candidate "clip 2.MOV". Without an extension the number goes at the very
    // end.
    std::string stem = extension.empty() ? name : name.substr(0, name.size() - extension.size() - 1);
    // There is no upper limit: the search ends only when a candidate is both absent and accepted,
    // so allowed must accept some number eventually.
    for (unsigned long n = 2;; ++n) {
        std::string candidate = stem + " " + std::to_string(n) + (extension.empty() ? "" : "." + extension);
        if (isFree(candidate)) return candidate;
    }
}

namespace {

// True when the history records a file with source's size and hash that is still in the
// inbox with its recorded size. The source is hashed only when such a file of its size exists.
bool isRecordedCopy(const std::string& source, const std::string& inbox, const std::vector<RecordedFile>& recorded,
                    std::size_t blockSize) {
    // The cheap tests come first: recorded size, then presence in the inbox, and only then the
    // hash, which reads the whole source. A wrong false merely leads to a copy, so each doubt is
    // settled that way.
    RegularFile in = openRegularFile(source);
    if (!in.valid()) return false;  // the copy says why
    const std::int64_t size = static_cast<std::int64_t>(in.status.st_size);
    std::vector<const RecordedFile*> candidates;
    for (const RecordedFile& file : recorded) {
        // Content of another size cannot have the same hash for our purpose, so these entries need
        // no look at the disk.
        if (file.size != size) continue;
        std::string path;
        try {
            path = resolveInside(inbox, file.path);
        } catch (const FSError&) {
            continue;  // a path that leads out of the inbox records nothing in it
        }
        struct stat present {};
        if (::stat(path.c_str(), &present) == 0 && S_ISREG(present.st_mode) && present.st_size == size)
            candidates.push_back(&file);
    }
    if (candidates.empty()) return false;
    std::string hash;
    try {
        hash = hashOpenFile(in.fd.get(), blockSize);
    } catch (const CopyError&) {
        return false;  // the copy reads it again and says why it cannot
    }
    // Several recorded files may share a size; one with the same hash is enough.
    return std::any_of(candidates.begin(), candidates.end(),
                       [&](const RecordedFile* file) { return file->xxh128 == hash; });
}

}  // namespace

void importFiles(const std::vector<std::string>& files, const std::string& inbox, AddJob& job,
                 const ImportOptions& options) {
    importFiles(files, inbox, job, options, {});
}

void importFiles(const std::vector<std::string>& files, const std::string& inbox, AddJob& job,
                 const ImportOptions& options, const ReadBackHook& beforeReadBack) {
    // kept and sizes run in parallel: the same index names a file and the size it added to total,
    // which a skip later subtracts.
    std::vector<std::string> kept;
    std::vector<std::int64_t> sizes;
    std::int64_t total = 0;
    for (const std::string& file : files) {
        // Counted as 0 when it cannot be examined; the copy then says why.
        struct stat status {};
        std::int64_t size = 0;
        if (::stat(file.c_str(), &status) == 0) {
            // A folder is left out of kept as well, so it is neither tried nor named among the
            // files not imported.
            if (S_ISDIR(status.st_mode)) continue;
            size = static_cast<std::int64_t>(status.st_size);
        }
        total += size;
        kept.push_back(file);
        sizes.push_back(size);
    }
    job.setTotal(total);

    // What the inbox's history records. One that is not valid records nothing here: nothing
    // is skipped, and appending to it reports it.
    std::vector<RecordedFile> recorded;
    try {
        recorded = readHistory(inbox);
    } catch (...) {
        recorded.clear();
    }
    std::vector<HistoryEntry> entries;

    std::optional<std::string> error;
    // Declared outside the try so that the handler knows which file failed.
    std::size_t next = 0;
    try {
        for (; next < kept.size(); ++next) {
            const std::string& file = kept[next];
            const std::string subfolder = isVideoFile(file) ? "video" : "xml-mirror";
            const std::string folder = childOf(inbox, subfolder);
            if (options.skipCopies && isRecordedCopy(file, inbox, recorded, options.blockSize)) {
                // Skipped bytes leave the total, or the copied bytes could never reach it: for
                // sizes 10, 20 and 30 a skip of the second lowers 60 to 40.
                total -= sizes[next];
                job.setTotal(total);
                job.duplicate(displayName(file));
                if (options.fileDone) options.fileDone(ImportedFile{file, {}, true});
                continue;
            }
            std::error_code ec;
            // An existing folder is no error here; ec is set only when the folder could not be
            // made.
            std::filesystem::create_directories(folder, ec);
            if (ec) throw SystemError(ec.value(), "couldn't create", itemName(folder));
            // A name the history records keeps its content: a path it lists with other
            // content would fail every later verification of the inbox.
            auto allowed = [&](const std::string& name, std::int64_t size, const std::string& hash) {
                // History paths are relative to the inbox, so the subfolder is put in front before
                // comparing. An entry with the same path, size and hash does not object: a
                // recorded file that has since vanished may return under its old name.
                const std::string path = subfolder + "/" + name;
                return std::none_of(recorded.begin(), recorded.end(), [&](const RecordedFile& file) {
                    return file.path == path && (file.size != size || file.xxh128 != hash);
                });
            };
            // Bytes read back count as checked once the whole file matched.
            std::int64_t readBack = 0;
            VerifiedImport imported;
            try {
                imported = importVerified(
                    file, folder, [&job](std::int64_t bytes) { job.add(bytes); },
                    [&job, &readBack](std::int64_t bytes) {
                        readBack += bytes;
                        job.check(bytes);
                    },
                    options.blockSize, allowed, beforeReadBack);
            } catch (...) {
                // The callback reported these bytes before the copy was known to be good. If 8 MB
                // were read back before a mismatch, the same 8 MB are subtracted, leaving the
                // count of the earlier files.
                job.check(-readBack);
                throw;
            }
            // A file that does not match what was read is caught by the history's next check.
            HistoryEntry entry{subfolder + "/" + imported.name, imported.size, {}, imported.hash};
            // The time is taken from the published copy, not the source. When stat fails, the
            // entry keeps its initial time and the import goes on.
            struct stat copied {};
            if (::stat(childOf(folder, imported.name).c_str(), &copied) == 0) entry.modified = copied.st_mtim;
            entries.push_back(entry);
            // Later files of the same run must see this one too: a second source with equal
            // content can then be skipped, and its name is protected as if it came from the
            // history.
            recorded.push_back({entry.path, entry.size, entry.xxh128});
            job.added(imported.name, imported.hash);
            if (options.fileDone) options.fileDone(ImportedFile{file, imported.name, false});
        }
    } catch (...) {
        error = currentErrorText();
        std::vector<std::string> untried;
        // The file at next is the one that failed and is described by the error itself, so the
        // list starts after it. If b fails in a, b, c, next is 1 and only c is untried.
        for (std::size_t i = next + 1; i < kept.size(); ++i) untried.push_back(displayName(kept[i]));
        if (!untried.empty()) {
            std::string list;
            for (const std::string& name : untried) list += (list.empty() ? "" : ", ") + name;
            *error += " (not imported: " + list + ")";
            // The names are moved away here, so the text above must be built first.
            job.notImported(std::move(untried));
        }
    }
    // The files copied are recorded whether or not the import went to its end.
    try {
        // A failure here does not undo the copies; it only becomes part of the job's error.
        appendToHistory(inbox, entries);
    } catch (const InvalidHistory& e) {
        std::string text = "Error: the files were imported and verified, but the inbox's history (ascmhl) is not "
                           "valid and was left as it is: " + std::string(e.what());
        // An earlier import error stays in front and the history's is added after "; ", so neither
        // hides the other.
        error = error ? *error + "; " + text : text;
    } catch (...) {
        std::string text = currentErrorText();
        error = error ? *error + "; " + text : text;
    }
    // Comes last so that the outcome includes the history's result; an empty error means success.
    job.finish(std::move(error));
}

}  // namespace morvane
