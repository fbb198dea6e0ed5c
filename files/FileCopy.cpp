#include "files/FileCopy.h"

#include <fcntl.h>
#include <glib.h>
#include <sys/file.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <system_error>

#include "files/ContentHash.h"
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
        case CopyStep::verify: return "couldn't verify";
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

CopyError::CopyError(CopyStep step, int err, bool notRegular, bool sourceChanged)
    : std::runtime_error(std::string(stepText(step)) + ": " +
                         (notRegular      ? std::string("not a regular file")
                          : sourceChanged ? std::string("the source changed while it was copied")
                          : step == CopyStep::verify ? std::string("the copy did not read back as it was written")
                                          : std::strerror(err))),
      step_(step),
      code_(err),
      notRegular_(notRegular),
      sourceChanged_(sourceChanged) {}

int publishWithoutReplacing(const std::string& from, const std::string& to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
    if (errno != EINVAL && errno != ENOSYS) return errno;
    struct stat status {};
    if (::lstat(from.c_str(), &status) != 0) return errno;
    if (S_ISDIR(status.st_mode)) {
        // A rename replaces only an empty folder, and this one is made here with O_EXCL's
        // guarantee: mkdir fails on a taken name.
        if (::mkdir(to.c_str(), 0700) != 0) return errno;
        if (::rename(from.c_str(), to.c_str()) == 0) return 0;
        int err = errno;
        ::rmdir(to.c_str());
        return err;
    }
    // A hard link fails on a taken name just the same; the link is not followed.
    if (::linkat(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), 0) == 0) {
        ::unlink(from.c_str());
        return 0;
    }
    if (errno != EPERM && errno != EOPNOTSUPP && errno != EMLINK) return errno;
    // File systems with neither (FAT, some network shares): checked just before instead.
    if (::lstat(to.c_str(), &status) == 0) return EEXIST;
    return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

int publishReplacing(const std::string& from, const std::string& to) {
    return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

std::string temporaryNamePrefix(const std::string& finalName) {
    // "." + name + ".XXXXXX.copying" is 16 bytes longer than the name; the limit is 255.
    constexpr std::size_t kMaxNamePart = 255 - 16;
    std::size_t length = finalName.size();
    if (length > kMaxNamePart) {
        length = kMaxNamePart;
        // Never cut a UTF-8 sequence: back off over its continuation bytes to its start.
        while (length > 0 && (static_cast<unsigned char>(finalName[length]) & 0xC0) == 0x80) --length;
    }
    return "." + finalName.substr(0, length) + ".";
}

namespace {

constexpr std::string_view kRandomPart = "XXXXXX";

// Reads up to size bytes at offset: the count (0 at the end) or -1 with errno set.
ssize_t readAt(int fd, char* buffer, std::size_t size, std::int64_t offset) {
    ssize_t n;
    do {
        n = ::pread(fd, buffer, size, static_cast<off_t>(offset));
    } while (n < 0 && errno == EINTR);
    return n;
}

// Gives to the permission bits and modification time of from.
void keepMetadata(int from, int to) {
    struct stat st {};
    if (::fstat(from, &st) != 0) return;
    if (::fchmod(to, st.st_mode & 07777) != 0) throw CopyError(CopyStep::write, orIO(errno));
    const struct timespec times[2] = {st.st_atim, st.st_mtim};
    if (::futimens(to, times) != 0) throw CopyError(CopyStep::write, orIO(errno));
}

// One block's buffer: the only memory a verified copy needs, whatever the file's size.
struct BlockBuffer {
    explicit BlockBuffer(std::size_t size) : size(size), holder(new char[size]), data(holder.get()) {}
    std::size_t size;
    std::unique_ptr<char[]> holder;
    char* data;
};

bool sameTime(const struct timespec& a, const struct timespec& b) {
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// The hash of the file at path read back from the disk, not from the page cache: it was
// flushed, so all its pages are clean, and they are dropped before it is read (a page still
// mapped by someone else stays; nothing here maps it). Buffered reads after the drop came out
// faster than O_DIRECT ones in the benchmark (the kernel reads ahead). Only the file whose
// descriptor is expected is read. checked hears each block. A file that cannot be read, is
// not the expected one, or is shorter or longer than size fails verify.
std::string readBackHash(const std::string& path, int expected, std::int64_t size, BlockBuffer& buffer,
                         const CopyProgress& checked) {
    FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!fd.valid()) throw CopyError(CopyStep::verify, orIO(errno));
    struct stat mine {};
    struct stat opened {};
    if (::fstat(expected, &mine) != 0 || ::fstat(fd.get(), &opened) != 0 || mine.st_dev != opened.st_dev ||
        mine.st_ino != opened.st_ino)
        throw CopyError(CopyStep::verify, EIO);
    ::posix_fadvise(fd.get(), 0, 0, POSIX_FADV_DONTNEED);
    ::posix_fadvise(fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);

    ContentHash hash;
    std::int64_t done = 0;
    for (;;) {
        ssize_t n = readAt(fd.get(), buffer.data, buffer.size, done);
        if (n < 0) throw CopyError(CopyStep::verify, orIO(errno));
        if (n == 0) break;
        hash.update(buffer.data, static_cast<std::size_t>(n));
        done += n;
        if (done > size) throw CopyError(CopyStep::verify, EIO);
        if (checked) checked(n);
    }
    if (done != size) throw CopyError(CopyStep::verify, EIO);
    return hash.hex();
}

bool isTemporaryName(std::string_view name) {
    return name.size() > 1 + std::string_view(kTemporarySuffix).size() && name.front() == '.' &&
           name.ends_with(kTemporarySuffix);
}

// True when path holds a regular file that no one has locked; then *locked holds it open
// and locked, so it cannot be taken up meanwhile. A file that cannot be opened is not stale.
bool lockIfStale(const std::string& path, FileDescriptor& locked) {
    FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd.valid()) return false;
    struct stat opened {};
    if (::fstat(fd.get(), &opened) != 0 || !(S_ISREG(opened.st_mode) || S_ISDIR(opened.st_mode))) return false;
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) return false;
    // Still the item at path: it may have been replaced between the open and the lock.
    struct stat current {};
    if (::lstat(path.c_str(), &current) != 0 || current.st_dev != opened.st_dev || current.st_ino != opened.st_ino)
        return false;
    locked = std::move(fd);
    return true;
}

// Removes the regular file at path when no one holds it; true when it was removed.
bool removeIfStale(const std::string& path) {
    FileDescriptor locked{-1};
    if (!lockIfStale(path, locked)) return false;
    struct stat status {};
    if (::fstat(locked.get(), &status) != 0 || !S_ISREG(status.st_mode)) return false;
    // Unlinked while still locked: a copy that opens it meanwhile sees it has no name.
    return ::unlink(path.c_str()) == 0;
}

}  // namespace

std::size_t sweepStaleTemporaries(const std::string& folder) {
    std::size_t removed = 0;
    std::error_code ec;
    auto it = std::filesystem::recursive_directory_iterator(
        folder, std::filesystem::directory_options::skip_permission_denied, ec);
    for (; !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        std::error_code kindError;
        if (!it->is_regular_file(kindError) || it->is_symlink(kindError)) continue;
        if (!isTemporaryName(it->path().filename().string())) continue;
        if (removeIfStale(it->path().string())) ++removed;
    }
    return removed;
}

void clearStaleTemporariesOf(const std::string& destination) {
    // Whatever is there (a file, a folder, a link) goes unless someone holds it.
    const std::string fixed = childOf(parentOf(destination), "." + itemName(destination) + kTemporarySuffix);
    struct stat status {};
    if (::lstat(fixed.c_str(), &status) == 0) {
        FileDescriptor locked{-1};
        if (S_ISLNK(status.st_mode) || lockIfStale(fixed, locked)) {
            std::error_code ignored;
            std::filesystem::remove_all(fixed, ignored);
        }
    }

}

TemporaryFile::~TemporaryFile() { discard(); }

TemporaryFile::TemporaryFile(TemporaryFile&& other) noexcept
    : fd_(std::move(other.fd_)), path_(std::move(other.path_)), published_(other.published_) {
    other.path_.clear();
}

TemporaryFile& TemporaryFile::operator=(TemporaryFile&& other) noexcept {
    if (this != &other) {
        discard();
        fd_ = std::move(other.fd_);
        path_ = std::move(other.path_);
        published_ = other.published_;
        other.path_.clear();
    }
    return *this;
}

void TemporaryFile::discard() {
    if (fd_.valid() && !published_) {
        // Only while the name is still this file's own.
        struct stat mine {};
        struct stat current {};
        if (::fstat(fd_.get(), &mine) == 0 && ::lstat(path_.c_str(), &current) == 0 && mine.st_dev == current.st_dev &&
            mine.st_ino == current.st_ino)
            ::unlink(path_.c_str());
    }
    fd_.close();
    path_.clear();
    published_ = false;
}

int TemporaryFile::create(const std::string& destination) {
    discard();
    const std::string name = temporaryNamePrefix(itemName(destination)) + std::string(kRandomPart) + kTemporarySuffix;
    const std::string pattern = childOf(parentOf(destination), name);
    // A sweep may take a new file for a leftover between its creation and its lock; the
    // file then has no name any more and another is made.
    for (int attempt = 0; attempt < 8; ++attempt) {
        std::string path = pattern;
        // O_EXCL (added by g_mkstemp_full): a fresh file, never one planted there, never through a link.
        FileDescriptor fd(g_mkstemp_full(path.data(), O_RDWR | O_CLOEXEC, 0666));
        if (!fd.valid()) return orIO(errno);
        int locked;
        do {
            locked = ::flock(fd.get(), LOCK_EX);
        } while (locked != 0 && errno == EINTR);
        if (locked != 0) {
            int err = errno;
            ::unlink(path.c_str());
            return orIO(err);
        }
        struct stat status {};
        if (::fstat(fd.get(), &status) == 0 && status.st_nlink > 0) {
            fd_ = std::move(fd);
            path_ = std::move(path);
            published_ = false;
            return 0;
        }
    }
    return EAGAIN;
}

FileDescriptor TemporaryFile::keep() {
    path_.clear();
    published_ = false;
    return std::move(fd_);
}

int TemporaryFile::flush() { return ::fsync(fd_.get()) == 0 ? 0 : orIO(errno); }

int TemporaryFile::publish(const std::string& to, bool replace) {
    int err = replace ? publishReplacing(path_, to) : publishWithoutReplacing(path_, to);
    if (err == 0) published_ = true;
    return err;
}

int writeFileDurably(const std::string& path, std::string_view data, bool replace) {
    clearStaleTemporariesOf(path);
    TemporaryFile temporary;
    if (int err = temporary.create(path); err != 0) return err;
    if (int err = writeAll(temporary.fd(), data.data(), data.size()); err != 0) return err;
    if (int err = temporary.flush(); err != 0) return err;
    if (int err = temporary.publish(path, replace); err != 0) return err;
    return syncFolder(parentOf(path));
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
    : options_(options) {
    if (options_.blockSize == 0) options_.blockSize = 1 << 20;
    // Leftovers of earlier copies to this name are cleared first, whatever happens next.
    clearStaleTemporariesOf(destination);

    RegularFile in = openRegularFile(source, options_.followSourceLinks);
    if (!in.valid()) throw CopyError(CopyStep::openSource, orIO(in.error), in.notRegular);
    in_ = std::move(in.fd);
    sourceSize_ = static_cast<std::int64_t>(in.status.st_size);
    sourceModified_ = in.status.st_mtim;

    if (int err = temporary_.create(destination); err != 0) throw CopyError(CopyStep::createTemporary, err);
}

FileCopy::~FileCopy() = default;

std::int64_t FileCopy::copy(const CopyProgress& progress, const CopyProgress& checked) {
    if (options_.verify) return copyVerified(progress, checked);
    auto report = [&progress](std::int64_t bytes) {
        if (progress && bytes > 0) progress(bytes);
    };
    const int out = temporary_.fd();
    const std::int64_t size = sourceSize_;
    std::int64_t copied = 0;
    bool streamed = false;

    // A clone shares the blocks: no data moves, whatever the size. It takes the source as
    // it is now, so its size tells whether the source changed since it was opened.
    if (::ioctl(out, FICLONE, in_.get()) == 0) {
        struct stat st {};
        if (::fstat(out, &st) != 0) throw CopyError(CopyStep::write, orIO(errno));
        if (static_cast<std::int64_t>(st.st_size) != size) throw CopyError(CopyStep::read, EIO, false, true);
        copied = size;
        report(copied);
        streamed = true;
    }

    // In the kernel, block by block, when the file systems allow it; never past the size
    // the source had when it was opened.
    bool inKernel = !streamed;
    while (inKernel && copied < size) {
        std::size_t want = static_cast<std::size_t>(std::min<std::int64_t>(options_.blockSize, size - copied));
        ssize_t n = ::copy_file_range(in_.get(), nullptr, out, nullptr, want, 0);
        if (n > 0) {
            copied += n;
            report(n);
            continue;
        }
        if (n == 0) {
            // Some file systems report 0 for files they cannot copy in the kernel; read() tells.
            if (copied > 0) throw CopyError(CopyStep::read, EIO, false, true);
            break;
        }
        if (errno == EINTR) continue;
        if (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP) break;
        int err = errno;
        throw CopyError(isWriteError(err) ? CopyStep::write : CopyStep::read, err);
    }

    // Through a buffer otherwise, from where the kernel copy stopped.
    if (!streamed && copied < size) {
        std::unique_ptr<char[]> buffer(new char[options_.blockSize]);
        while (copied < size) {
            std::size_t want = static_cast<std::size_t>(std::min<std::int64_t>(options_.blockSize, size - copied));
            ssize_t n = ::read(in_.get(), buffer.get(), want);
            if (n < 0) {
                if (errno == EINTR) continue;
                throw CopyError(CopyStep::read, orIO(errno));
            }
            if (n == 0) throw CopyError(CopyStep::read, EIO, false, true);
            if (int err = writeAll(out, buffer.get(), static_cast<std::size_t>(n)); err != 0)
                throw CopyError(CopyStep::write, err);
            copied += n;
            report(n);
        }
    }

    if (!streamed) {
        // The source must end where it ended when it was opened.
        char extra;
        ssize_t n;
        do {
            n = ::pread(in_.get(), &extra, 1, static_cast<off_t>(size));
        } while (n < 0 && errno == EINTR);
        if (n < 0) throw CopyError(CopyStep::read, orIO(errno));
        if (n > 0) throw CopyError(CopyStep::read, EIO, false, true);
    }

    if (options_.keepMetadata) keepMetadata(in_.get(), out);
    if (options_.flush) {
        if (int err = temporary_.flush(); err != 0) throw CopyError(CopyStep::write, err);
    }
    in_.close();
    return copied;
}

std::int64_t FileCopy::copyVerified(const CopyProgress& progress, const CopyProgress& checked) {
    const int out = temporary_.fd();
    const std::int64_t size = sourceSize_;
    BlockBuffer buffer(options_.blockSize);
    const std::size_t block = options_.blockSize;

    // A clone shares the blocks; the source is still read and hashed below, and the clone
    // read back. Its size tells whether the source changed since it was opened.
    bool cloned = false;
    if (::ioctl(out, FICLONE, in_.get()) == 0) {
        struct stat st {};
        if (::fstat(out, &st) != 0) throw CopyError(CopyStep::write, orIO(errno));
        if (static_cast<std::int64_t>(st.st_size) != size) throw CopyError(CopyStep::read, EIO, false, true);
        cloned = true;
    }

    // One pass over the source: each block is hashed as it was read and written from the same buffer.
    ContentHash hash;
    std::int64_t copied = 0;
    while (copied < size) {
        std::size_t want = static_cast<std::size_t>(std::min<std::int64_t>(block, size - copied));
        ssize_t n = readAt(in_.get(), buffer.data, want, copied);
        if (n < 0) throw CopyError(CopyStep::read, orIO(errno));
        if (n == 0) throw CopyError(CopyStep::read, EIO, false, true);
        hash.update(buffer.data, static_cast<std::size_t>(n));
        if (!cloned) {
            if (int err = writeAll(out, buffer.data, static_cast<std::size_t>(n)); err != 0)
                throw CopyError(CopyStep::write, err);
            // Write-back of this block starts now, while the next is read: the flush at the
            // end then waits for little more than the last block.
            ::sync_file_range(out, copied, n, SYNC_FILE_RANGE_WRITE);
        }
        copied += n;
        if (progress) progress(n);
    }
    // The source must end where it ended when it was opened, and not have been written meanwhile.
    char extra;
    ssize_t n = readAt(in_.get(), &extra, 1, size);
    if (n < 0) throw CopyError(CopyStep::read, orIO(errno));
    struct stat now {};
    if (::fstat(in_.get(), &now) != 0) throw CopyError(CopyStep::read, orIO(errno));
    if (n > 0 || static_cast<std::int64_t>(now.st_size) != size || !sameTime(now.st_mtim, sourceModified_))
        throw CopyError(CopyStep::read, EIO, false, true);

    if (options_.keepMetadata) keepMetadata(in_.get(), out);
    // On the disk before its pages are dropped: only clean pages can be.
    if (::fdatasync(out) != 0) throw CopyError(CopyStep::write, orIO(errno));
    sourceHash_ = hash.hex();
    in_.close();

    if (options_.beforeReadBack) options_.beforeReadBack(temporary_.path());
    if (readBackHash(temporary_.path(), out, size, buffer, checked) != sourceHash_)
        throw CopyError(CopyStep::verify, EIO);
    return copied;
}

std::string hashOpenFile(int fd, std::size_t blockSize, const CopyProgress& progress) {
    BlockBuffer buffer(blockSize == 0 ? 1 << 20 : blockSize);
    ContentHash hash;
    std::int64_t done = 0;
    for (;;) {
        ssize_t n = readAt(fd, buffer.data, buffer.size, done);
        if (n < 0) throw CopyError(CopyStep::read, orIO(errno));
        if (n == 0) break;
        hash.update(buffer.data, static_cast<std::size_t>(n));
        done += n;
        if (progress) progress(n);
    }
    return hash.hex();
}

bool FileCopy::publish(const std::string& destination, bool replace) {
    int err = temporary_.publish(destination, replace);
    if (err != 0) {
        if (!replace && err == EEXIST) return false;
        throw CopyError(CopyStep::publish, err);
    }
    if (!options_.flush) return true;
    if (int syncErr = syncFolder(parentOf(destination)); syncErr != 0) throw CopyError(CopyStep::write, syncErr);
    return true;
}

}  // namespace morvane
