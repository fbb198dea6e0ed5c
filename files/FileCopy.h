#pragma once
// The one way a file's bytes are copied into the library: into a hidden temporary beside
// the destination, by a clone when the file system has one, else in the kernel in blocks
// with progress after each, flushed to disk, then published under its name by a rename,
// and the folder flushed. A copy that is not published leaves no temporary behind.

#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>

#include "platform/FileDescriptor.h"

namespace morvane {

// Which step of a copy failed, so each caller can word the failure its own way.
enum class CopyStep {
    openSource,       // the source is missing, unreadable or not a regular file
    createTemporary,  // the hidden temporary could not be made
    read,             // reading the source
    write,            // writing or flushing the temporary
    publish,          // the rename to the final name
};

class CopyError : public std::runtime_error {
public:
    CopyError(CopyStep step, int err, bool notRegular = false);
    CopyStep step() const { return step_; }
    int code() const { return code_; }
    // openSource only: the item exists but is a FIFO, a device, a socket or a folder.
    bool notRegular() const { return notRegular_; }

private:
    CopyStep step_;
    int code_;
    bool notRegular_;
};

// Called after every block with the bytes that block added (a clone reports the whole size once).
using CopyProgress = std::function<void(std::int64_t bytes)>;

struct CopyOptions {
    std::size_t blockSize = 4 << 20;
    bool followSourceLinks = true;  // false: a symbolic link at the source is refused, never followed
    bool keepMetadata = false;      // permission bits and modification time of the source
    // false: neither the file nor its folder is flushed to disk here, because the caller
    // copies many files and flushes them all at once afterwards (flushFileSystem).
    bool flush = true;
};

class FileCopy {
public:
    // Opens the source (regular files only; never blocks on a FIFO) and creates the hidden
    // temporary "." + name + ".copying" beside destination, replacing a leftover one.
    // Throws CopyError (openSource, createTemporary).
    FileCopy(const std::string& source, const std::string& destination, CopyOptions options = {});
    // Removes the temporary unless it was published.
    ~FileCopy();
    FileCopy(const FileCopy&) = delete;
    FileCopy& operator=(const FileCopy&) = delete;

    // The source's size when it was opened.
    std::int64_t sourceSize() const { return sourceSize_; }
    const std::string& temporaryPath() const { return temporary_; }

    // Copies every byte, then flushes the temporary to disk and closes it. Returns the
    // number of bytes copied. Throws CopyError (read, write).
    std::int64_t copy(const CopyProgress& progress = {});

    // Gives the temporary its final name. replace: an existing file at destination is
    // replaced atomically. Without replace an existing item is never replaced: the
    // answer is false and the temporary stays, so the caller can try another name.
    // Throws CopyError (publish) for every other failure.
    bool publish(const std::string& destination, bool replace);

private:
    CopyOptions options_;
    FileDescriptor in_{-1};
    FileDescriptor out_{-1};
    std::string temporary_;
    std::int64_t sourceSize_ = 0;
    bool published_ = false;
};

// The hidden temporary of a file being written at path: games/a.json → games/.a.json.copying.
std::string temporaryPathFor(const std::string& path);

// Makes the renames inside folder survive a crash: 0, or the errno of a real failure. A
// file system that cannot flush folders is left as it is.
int syncFolder(const std::string& folder);

// Flushes everything written to the file system that holds path (syncfs): 0, or the errno
// of the failure, including write-back errors of files already closed.
int flushFileSystem(const std::string& path);

// Writes size bytes; 0 or the errno of the failure.
int writeAll(int fd, const char* data, std::size_t size);

}  // namespace morvane
