#pragma once
// Reading files the host takes whole or streams: regular files only.

#include <sys/stat.h>

#include <optional>
#include <string>

#include "platform/FileDescriptor.h"

namespace morvane {

// A regular file opened for reading. A FIFO, a device or a socket is never opened for
// real (the open does not block and the type is checked on the descriptor), so nothing
// waits on a FIFO or reads without end.
struct RegularFile {
    FileDescriptor fd{-1};
    struct stat status {};
    int error = 0;            // errno of a failed open or fstat
    bool notRegular = false;  // the item exists but is not a regular file
    bool valid() const { return fd.valid(); }
};

// Opens path (following symbolic links unless followLinks is false) when it is a regular file.
RegularFile openRegularFile(const std::string& path, bool followLinks = true);

// The file's bytes, or nothing when it cannot be opened or read; then *error, when given,
// holds the errno (a folder gives EISDIR).
std::optional<std::string> readWholeFile(const std::string& path, int* error = nullptr);

}  // namespace morvane
