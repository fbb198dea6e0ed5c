#include "platform/ReadFile.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "platform/FileDescriptor.h"

namespace morvane {

RegularFile openRegularFile(const std::string& path, bool followLinks) {
    RegularFile file;
    int flags = O_RDONLY | O_NONBLOCK | O_CLOEXEC | (followLinks ? 0 : O_NOFOLLOW);
    file.fd = FileDescriptor(::open(path.c_str(), flags));
    if (!file.fd.valid()) {
        file.error = errno;
        // O_NOFOLLOW reports a link as ELOOP: it is there, but not a regular file.
        if (!followLinks && file.error == ELOOP) file.notRegular = true;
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

std::optional<std::string> readWholeFile(const std::string& path, int* error) {
    auto fail = [error](int err) -> std::optional<std::string> {
        if (error != nullptr) *error = err;
        return std::nullopt;
    };
    FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) return fail(errno);
    std::string contents;
    char block[1 << 16];
    for (;;) {
        ssize_t n = ::read(fd.get(), block, sizeof block);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(errno);
        }
        if (n == 0) return contents;
        contents.append(block, static_cast<std::size_t>(n));
    }
}

}  // namespace morvane
