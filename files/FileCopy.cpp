#include "files/FileCopy.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <system_error>

#include "files/Paths.h"
#include "platform/ReadFile.h"

namespace morvane {
namespace {

const char* stepText(CopyStep step) {
    switch (step) {
        case CopyStep::openSource: return "couldn't open the source";
        case CopyStep::createTemporary: return "couldn't create the temporary file";
        case CopyStep::read: return "couldn't read";
        case CopyStep::write: return "couldn't write";
        case CopyStep::publish: return "couldn't rename";
    }
    return "couldn't copy";
}

// Errors of an in-kernel copy that belong to the destination; the rest are the source's.
bool isWriteError(int err) {
    return err == ENOSPC || err == EDQUOT || err == EFBIG || err == EROFS || err == EBADF;
}

// A failure must never read as "Success".
int orIO(int err) { return err != 0 ? err : EIO; }

}  // namespace

CopyError::CopyError(CopyStep step, int err, bool notRegular)
    : std::runtime_error(std::string(stepText(step)) + ": " +
                         (notRegular ? std::string("not a regular file") : std::strerror(err))),
      step_(step),
      code_(err),
      notRegular_(notRegular) {}

std::string temporaryPathFor(const std::string& path) {
    return childOf(parentOf(path), "." + itemName(path) + ".copying");
}

int writeAll(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        if (n == 0) return EIO;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return 0;
}

int syncFolder(const std::string& folder) {
    FileDescriptor fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd.valid()) return 0;
    if (::fsync(fd.get()) != 0 && errno != EINVAL && errno != EOPNOTSUPP) return errno;
    return 0;
}

int flushFileSystem(const std::string& path) {
    FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!fd.valid()) return orIO(errno);
    return ::syncfs(fd.get()) == 0 ? 0 : orIO(errno);
}

FileCopy::FileCopy(const std::string& source, const std::string& destination, CopyOptions options)
    : options_(options), temporary_(temporaryPathFor(destination)) {
    if (options_.blockSize == 0) options_.blockSize = 1 << 20;
    // A temporary left by an earlier failed copy is cleared first, whatever happens next.
    std::error_code ignored;
    std::filesystem::remove_all(temporary_, ignored);

    RegularFile in = openRegularFile(source, options_.followSourceLinks);
    if (!in.valid()) throw CopyError(CopyStep::openSource, orIO(in.error), in.notRegular);
    in_ = std::move(in.fd);
    sourceSize_ = static_cast<std::int64_t>(in.status.st_size);

    // O_EXCL and O_NOFOLLOW: a link planted at the temporary's place is never written through.
    out_ = FileDescriptor(::open(temporary_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (!out_.valid()) throw CopyError(CopyStep::createTemporary, orIO(errno));
}

FileCopy::~FileCopy() {
    if (!published_) ::unlink(temporary_.c_str());
}

std::int64_t FileCopy::copy(const CopyProgress& progress) {
    auto report = [&progress](std::int64_t bytes) {
        if (progress && bytes > 0) progress(bytes);
    };
    std::int64_t copied = 0;
    bool streamed = false;

    // A clone shares the blocks: no data moves, whatever the size.
    if (::ioctl(out_.get(), FICLONE, in_.get()) == 0) {
        struct stat st {};
        copied = ::fstat(out_.get(), &st) == 0 ? static_cast<std::int64_t>(st.st_size) : sourceSize_;
        report(copied);
        streamed = true;
    }

    // In the kernel, block by block, when the file systems allow it.
    bool inKernel = !streamed;
    while (inKernel) {
        ssize_t n = ::copy_file_range(in_.get(), nullptr, out_.get(), nullptr, options_.blockSize, 0);
        if (n > 0) {
            copied += n;
            report(n);
            continue;
        }
        if (n == 0) {
            // Some file systems report 0 for files they cannot copy in the kernel; read() tells.
            if (copied > 0) streamed = true;
            break;
        }
        if (errno == EINTR) continue;
        if (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP) break;
        int err = errno;
        throw CopyError(isWriteError(err) ? CopyStep::write : CopyStep::read, err);
    }

    // Through a buffer otherwise, from where the kernel copy stopped.
    if (!streamed) {
        std::unique_ptr<char[]> buffer(new char[options_.blockSize]);
        for (;;) {
            ssize_t n = ::read(in_.get(), buffer.get(), options_.blockSize);
            if (n < 0) {
                if (errno == EINTR) continue;
                throw CopyError(CopyStep::read, orIO(errno));
            }
            if (n == 0) break;
            if (int err = writeAll(out_.get(), buffer.get(), static_cast<std::size_t>(n)); err != 0)
                throw CopyError(CopyStep::write, err);
            copied += n;
            report(n);
        }
    }

    if (options_.keepMetadata) {
        struct stat st {};
        if (::fstat(in_.get(), &st) == 0) {
            if (::fchmod(out_.get(), st.st_mode & 07777) != 0) throw CopyError(CopyStep::write, orIO(errno));
            const struct timespec times[2] = {st.st_atim, st.st_mtim};
            if (::futimens(out_.get(), times) != 0) throw CopyError(CopyStep::write, orIO(errno));
        }
    }
    if (options_.flush && ::fsync(out_.get()) != 0) throw CopyError(CopyStep::write, orIO(errno));
    if (int err = out_.close(); err != 0) throw CopyError(CopyStep::write, err);
    in_.close();
    return copied;
}

bool FileCopy::publish(const std::string& destination, bool replace) {
    int result;
    if (replace) {
        result = ::rename(temporary_.c_str(), destination.c_str());
    } else {
        result = ::renameat2(AT_FDCWD, temporary_.c_str(), AT_FDCWD, destination.c_str(), RENAME_NOREPLACE);
        if (result != 0 && (errno == EINVAL || errno == ENOSYS)) {
            // File systems without RENAME_NOREPLACE: a hard link fails on a taken name just the same.
            result = ::link(temporary_.c_str(), destination.c_str());
            if (result == 0) ::unlink(temporary_.c_str());
        }
    }
    if (result != 0) {
        if (!replace && errno == EEXIST) return false;
        throw CopyError(CopyStep::publish, orIO(errno));
    }
    published_ = true;
    if (!options_.flush) return true;
    if (int err = syncFolder(parentOf(destination)); err != 0) throw CopyError(CopyStep::write, err);
    return true;
}

}  // namespace morvane
