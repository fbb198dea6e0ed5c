#include "platform/ReadFile.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "platform/FileDescriptor.h"

namespace morvane {

RegularFile openRegularFile(const std::string& path, bool followLinks) {
    RegularFile file;
    // O_NOCTTY: a terminal device reached through a link never becomes the host's terminal.
    int flags = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | (followLinks ? 0 : O_NOFOLLOW);
    file.fd = FileDescriptor(::open(path.c_str(), flags));
    if (!file.fd.valid()) {
        file.error = errno;
        // O_NOFOLLOW reports a link as ELOOP: it is there, but not a regular file.
        if (!followLinks && file.error == ELOOP) {
            file.notRegular = true;
            file.status.st_mode = S_IFLNK;
        }
        // A socket, or a device without a driver, cannot be opened at all; it is there all the same.
        if ((file.error == ENXIO || file.error == ENODEV) && ::stat(path.c_str(), &file.status) == 0 &&
            !S_ISREG(file.status.st_mode))
            file.notRegular = true;
        return file;
    }
    if (::fstat(file.fd.get(), &file.status) != 0) {
        file.error = errno;
        file.fd.close();
        return file;
    }
    if (!S_ISREG(file.status.st_mode)) {
        file.notRegular = true;
        file.error = S_ISDIR(file.status.st_mode) ? EISDIR : EINVAL;
        file.fd.close();
        return file;
    }
    // Reads of a regular file never block; clearing O_NONBLOCK keeps later reads ordinary.
    ::fcntl(file.fd.get(), F_SETFL, ::fcntl(file.fd.get(), F_GETFL) & ~O_NONBLOCK);
    return file;
}

std::string notRegularReason(mode_t mode) {
    const char* kind = "of an unknown kind";
    switch (mode & S_IFMT) {
    case S_IFDIR: kind = "a folder"; break;
    case S_IFIFO: kind = "a FIFO"; break;
    case S_IFCHR:
    case S_IFBLK: kind = "a device"; break;
    case S_IFSOCK: kind = "a socket"; break;
    case S_IFLNK: kind = "a symbolic link"; break;
    default: break;
    }
    return std::string("it is ") + kind + ", not a regular file";
}

std::optional<std::string> readWholeFile(const std::string& path, int* error, std::size_t limit) {
    auto fail = [error](int err) -> std::optional<std::string> {
        if (error != nullptr) *error = err;
        return std::nullopt;
    };
    RegularFile file = openRegularFile(path);
    if (!file.valid()) return fail(file.notRegular && file.error != EISDIR ? EINVAL : file.error);
    if (static_cast<std::uint64_t>(file.status.st_size) > limit) return fail(EFBIG);
    std::string contents;
    contents.reserve(static_cast<std::size_t>(file.status.st_size));
    char block[1 << 16];
    for (;;) {
        ssize_t n = ::read(file.fd.get(), block, sizeof block);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(errno);
        }
        if (n == 0) return contents;
        // A file that grows while it is read is cut off at the limit, not followed.
        if (static_cast<std::size_t>(n) > limit - contents.size()) return fail(EFBIG);
        contents.append(block, static_cast<std::size_t>(n));
    }
}

}  // namespace morvane
