#pragma once
// Reading files the host takes whole or streams: regular files only.

#include <sys/stat.h>

#include <cstddef>
#include <limits>
#include <optional>
#include <string>

#include "platform/FileDescriptor.h"

namespace morvane {

// A regular file opened for reading. A FIFO, a device or a socket is never opened for
// real (the open does not block and the type is checked on the descriptor), so nothing
// waits on a FIFO or reads without end.
struct RegularFile {
    FileDescriptor fd{-1};
    struct stat status {};    // of the item opened; for notRegular, its type is in st_mode
    int error = 0;            // errno of a failed open or fstat
    bool notRegular = false;  // the item exists but is not a regular file
    bool valid() const { return fd.valid(); }
};

// Opens path (following symbolic links unless followLinks is false) when it is a regular file.
RegularFile openRegularFile(const std::string& path, bool followLinks = true);

// Why an item of this type was refused where a regular file is wanted, for messages:
// "it is a FIFO, not a regular file" (a folder, a FIFO, a device, a socket, a symbolic link).
std::string notRegularReason(mode_t mode);

inline constexpr std::size_t kNoSizeLimit = std::numeric_limits<std::size_t>::max();

// The bytes of a regular file, or nothing when it cannot be opened or read; then *error,
// when given, holds the errno: a folder gives EISDIR, any other item that is not a
// regular file EINVAL, a file longer than limit bytes EFBIG (nothing beyond the limit is
// read).
std::optional<std::string> readWholeFile(const std::string& path, int* error = nullptr,
                                         std::size_t limit = kNoSizeLimit);

}  // namespace morvane
