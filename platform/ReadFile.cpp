#include "platform/ReadFile.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "platform/FileDescriptor.h"

namespace morvane {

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
