#pragma once
// The one way a file's bytes are written into the library: into a hidden temporary of its
// own beside the destination (held under a lock while it is written, so a temporary
// nobody holds is known to be a leftover), by a clone when the file system has one, else
// in the kernel in blocks with progress after each, flushed to disk, then published under
// its name by a rename, and the folder flushed. A copy that is not published leaves no
// temporary behind; leftovers of copies that died are cleared by sweepStaleTemporaries.

#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>

#include <sys/stat.h>

#include "platform/FileDescriptor.h"

namespace morvane {

// Which step of a copy failed, so each caller can word the failure its own way.
enum class CopyStep {
    openSource,       // the source is missing, unreadable or not a regular file
    createTemporary,  // the hidden temporary could not be made
    read,             // reading the source, or the source changed size (sourceChanged)
    write,            // writing or flushing the temporary
    publish,          // the rename to the final name
    verify,           // the copy read back from the disk differs from the source as it was read
};

class CopyError : public std::runtime_error {
public:
    CopyError(CopyStep step, int err, bool notRegular = false, bool sourceChanged = false);
    CopyStep step() const { return step_; }
    int code() const { return code_; }
    // openSource only: the item exists but is a FIFO, a device, a socket or a folder.
    bool notRegular() const { return notRegular_; }
    // read only: the source ended before the size it had when it was opened, or was longer
    // than that at the end. Nothing beyond that size is ever copied.
    bool sourceChanged() const { return sourceChanged_; }

private:
    CopyStep step_;
    int code_;
    bool notRegular_;
    bool sourceChanged_;
};

// Gives the item at from the name to, unless something already has that name: 0, EEXIST
// when the name is taken, else the errno of the failure. Files and folders alike. On file
// systems without RENAME_NOREPLACE a file is published by a hard link (which fails on a
// taken name just the same) and the old name removed; a folder by renaming it over an
// empty folder made at to for the purpose.
int publishWithoutReplacing(const std::string& from, const std::string& to);

// Gives the item at from the name to, atomically replacing a file already there: 0 or the
// errno of the failure.
int publishReplacing(const std::string& from, const std::string& to);

// A hidden temporary file beside a destination, created fresh under a name of its own:
// games/a.json is written as games/.a.json.XXXXXX.copying (six random characters; the
// name part is shortened, on a UTF-8 character boundary, so the temporary's name fits the
// 255-byte limit whenever the final name does). It is created with O_EXCL, so it is never
// anyone else's file, and holds an exclusive flock from its creation until it is
// published or removed: a temporary that no one holds a lock on is a dead copy's leftover.
class TemporaryFile {
public:
    TemporaryFile() = default;
    // Removes the file unless it was published, then releases the lock.
    ~TemporaryFile();
    TemporaryFile(TemporaryFile&& other) noexcept;
    TemporaryFile& operator=(TemporaryFile&& other) noexcept;

    // Creates the temporary of destination: 0 or the errno of the failure.
    int create(const std::string& destination);

    bool valid() const { return fd_.valid(); }
    // Open for reading and writing.
    int fd() const { return fd_.get(); }
    const std::string& path() const { return path_; }

    // Flushes the contents to disk: 0 or the errno of the failure.
    int flush();
    // Publishes the temporary under to (publishWithoutReplacing or publishReplacing): 0,
    // EEXIST when replace is false and the name is taken (the temporary stays, so another
    // name can be tried), or the errno of the failure.
    int publish(const std::string& to, bool replace);
    // For a temporary that something else writes by its path: hands over the locked
    // descriptor (the lock lasts while it is open) and leaves the file's removal to the
    // caller. This object is empty afterwards.
    FileDescriptor keep();

private:
    void discard();

    FileDescriptor fd_{-1};
    std::string path_;
    bool published_ = false;
};

// The name of the hidden temporaries of a final name, before and after the random part:
// ".a.json." and ".copying" (the first shortened as TemporaryFile says).
std::string temporaryNamePrefix(const std::string& finalName);
inline constexpr const char* kTemporarySuffix = ".copying";

// Removes, under folder and every folder below it (symbolic links are not followed), each
// regular file named like a temporary ("." ... ".copying") that no one holds a lock on:
// the leftovers of copies that died. A temporary being written is kept. Returns how many
// were removed; folders that cannot be read are passed over.
std::size_t sweepStaleTemporaries(const std::string& folder);

// Removes whatever unheld item has the fixed temporary name ".name.copying" of
// destination that earlier versions wrote through (one look, no listing: the leftovers of
// temporaries with names of their own are the sweep's).
void clearStaleTemporariesOf(const std::string& destination);

// Writes data to path atomically and durably: clears an unheld leftover under the fixed
// name (clearStaleTemporariesOf), then writes into a TemporaryFile, flushed, published
// (replacing a file at path when replace is true) and the folder flushed. 0, EEXIST when
// replace is false and the name is taken, or the errno of the failure; a failed write
// leaves nothing behind and the old file, if any, unchanged.
int writeFileDurably(const std::string& path, std::string_view data, bool replace);

// Called after every block with the bytes that block added (a clone reports the whole size once).
using CopyProgress = std::function<void(std::int64_t bytes)>;

// Called on a verified copy between the flush and the read-back with the temporary's path.
using ReadBackHook = std::function<void(const std::string& temporaryPath)>;

struct CopyOptions {
    std::size_t blockSize = 4 << 20;
    bool followSourceLinks = true;  // false: a symbolic link at the source is refused, never followed
    bool keepMetadata = false;      // permission bits and modification time of the source
    // false: neither the file nor its folder is flushed to disk here, because the caller
    // copies many files and flushes them all at once afterwards (flushFileSystem).
    bool flush = true;
    // A verified copy: the source is read through a buffer in blocks and hashed (XXH3-128)
    // as it is read, the copy is written from that buffer (its write-back started block by
    // block) and flushed, its pages dropped from the cache, and it is read back from the
    // disk and hashed again. A copy whose
    // hashes differ fails (verify). A clone still reads and hashes the source, and reads the
    // clone back. The source must also keep the size and modification time it had when it
    // was opened (read, sourceChanged). Implies flush of the file.
    bool verify = false;
    // Verified copies only: runs between the flush and the read-back.
    ReadBackHook beforeReadBack = {};
};

class FileCopy {
public:
    // Clears an unheld leftover of an earlier version's copy to destination, opens the source
    // (regular files only; never blocks on a FIFO) and creates a TemporaryFile for
    // destination. Throws CopyError (openSource, createTemporary).
    FileCopy(const std::string& source, const std::string& destination, CopyOptions options = {});
    // Removes the temporary unless it was published.
    ~FileCopy();
    FileCopy(const FileCopy&) = delete;
    FileCopy& operator=(const FileCopy&) = delete;

    // The source's size when it was opened.
    std::int64_t sourceSize() const { return sourceSize_; }
    const std::string& temporaryPath() const { return temporary_.path(); }

    // Copies the source's bytes up to the size it had when it was opened, then flushes the
    // temporary to disk. A source that ends before that size, or is longer than it at the
    // end, fails the copy (read, sourceChanged). Returns the number of bytes copied.
    // Throws CopyError (read, write, verify). checked hears the bytes read back and
    // verified, block by block (verified copies only).
    std::int64_t copy(const CopyProgress& progress = {}, const CopyProgress& checked = {});

    // Verified copies, after copy(): the XXH3-128 of the source's bytes as they were read
    // (ContentHash::hex), which the copy read back from the disk matched.
    const std::string& sourceHash() const { return sourceHash_; }

    // Gives the temporary its final name. replace: an existing file at destination is
    // replaced atomically. Without replace an existing item is never replaced: the
    // answer is false and the temporary stays, so the caller can try another name.
    // Throws CopyError (publish) for every other failure.
    bool publish(const std::string& destination, bool replace);

private:
    CopyOptions options_;
    FileDescriptor in_{-1};
    TemporaryFile temporary_;
    std::int64_t sourceSize_ = 0;
    struct timespec sourceModified_ {};
    std::string sourceHash_;

    std::int64_t copyVerified(const CopyProgress& progress, const CopyProgress& checked);
};

// The XXH3-128 (ContentHash::hex) of the file open at fd, read from its start in blocks of
// blockSize up to its end; progress hears each block. Throws CopyError (read).
std::string hashOpenFile(int fd, std::size_t blockSize, const CopyProgress& progress = {});

// Makes the renames inside folder survive a crash: 0, or the errno of a real failure. A
// file system that cannot flush folders is left as it is.
int syncFolder(const std::string& folder);

// Flushes everything written to the file system that holds path (syncfs): 0, or the errno
// of the failure, including write-back errors of files already closed.
int flushFileSystem(const std::string& path);

// Writes size bytes; 0 or the errno of the failure.
int writeAll(int fd, const char* data, std::size_t size);

}  // namespace morvane
