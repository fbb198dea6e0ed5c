#include "jobs/LibraryMove.h"

#include <fcntl.h>
#include <glib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "files/FSError.h"
#include "files/FileCopy.h"
#include "files/Paths.h"

namespace morvane {
namespace {

namespace fs = std::filesystem;

// One item to recreate in the staging folder, by its path relative to the library.
struct Item {
    std::string relative;
    struct stat status;
};

struct Listing {
    std::vector<Item> folders;  // parents before their contents
    std::vector<Item> files;
    std::vector<Item> links;
    std::int64_t total = 0;
};

std::string relativeChild(const std::string& relative, const std::string& name) {
    return relative.empty() ? name : relative + "/" + name;
}

[[noreturn]] void cannotRead(const std::string& relative) {
    throw FSError(relative.empty() ? "Error: couldn't read the library" : "Error: couldn't read " + relative);
}

// Lists folder (relative to the library) into listing, depth first. Finder litter is left
// out, and a litter folder is not entered. A folder that cannot be listed fails the move:
// leaving its contents out and then trashing the old library would hide them from the user.
void list(const std::string& library, const std::string& relative, Listing& listing) {
    const std::string folder = relative.empty() ? library : childOf(library, relative);
    std::vector<std::string> names;
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) names.push_back(it->path().filename().string());
    if (ec) cannotRead(relative);

    for (const auto& name : names) {
        if (isFinderLitter(name)) continue;
        Item item{relativeChild(relative, name), {}};
        if (::lstat(childOf(library, item.relative).c_str(), &item.status) != 0)
            throw SystemError(errno, "couldn't read", item.relative);
        if (S_ISLNK(item.status.st_mode)) {
            listing.links.push_back(item);
        } else if (S_ISDIR(item.status.st_mode)) {
            listing.folders.push_back(item);
            list(library, item.relative, listing);
        } else {
            listing.total += S_ISREG(item.status.st_mode) ? static_cast<std::int64_t>(item.status.st_size) : 0;
            listing.files.push_back(item);
        }
    }
}

void createFolder(const std::string& path, const std::string& relative) {
    std::error_code ec;
    fs::create_directories(path, ec);
    if (!ec && !fs::is_directory(path, ec)) ec = std::make_error_code(std::errc::not_a_directory);
    if (ec) throw SystemError(ec.value(), "couldn't create folder", relative);
}

// Copies one file into the staging folder with its permission bits and modification time.
void copyFile(const std::string& library, const std::string& staging, const Item& file, MoveJob& job,
              const MoveOptions& options) {
    const std::string destination = childOf(staging, file.relative);
    CopyOptions copyOptions;
    copyOptions.blockSize = options.blockSize;
    copyOptions.followSourceLinks = false;
    copyOptions.keepMetadata = true;
    // The whole copy is flushed once before it takes the library's new name.
    copyOptions.flush = false;
    try {
        FileCopy copy(childOf(library, file.relative), destination, copyOptions);
        copy.copy([&job](std::int64_t bytes) { job.add(bytes); });
        struct stat copied {};
        std::int64_t size = ::stat(copy.temporaryPath().c_str(), &copied) == 0 ? copied.st_size : -1;
        if (size != static_cast<std::int64_t>(file.status.st_size))
            throw FSError("Error: " + file.relative + " didn't copy completely");
        if (!copy.publish(destination, false)) throw SystemError(EEXIST, "couldn't write", file.relative);
    } catch (const CopyError& e) {
        switch (e.step()) {
            case CopyStep::openSource: throw FSError("Error: couldn't read " + file.relative);
            case CopyStep::createTemporary: throw FSError("Error: couldn't write " + file.relative);
            case CopyStep::read: throw SystemError(e.code(), "couldn't read", file.relative);
            case CopyStep::write:
            case CopyStep::publish: throw SystemError(e.code(), "couldn't write", file.relative);
        }
        throw;
    }
}

// Recreates a symbolic link with the same target; it is never followed.
void copyLink(const std::string& library, const std::string& staging, const Item& link) {
    std::vector<char> target(static_cast<std::size_t>(link.status.st_size > 0 ? link.status.st_size : 255) + 1);
    for (;;) {
        ssize_t n = ::readlink(childOf(library, link.relative).c_str(), target.data(), target.size());
        if (n < 0) throw SystemError(errno, "couldn't read", link.relative);
        if (static_cast<std::size_t>(n) < target.size()) {
            target.resize(static_cast<std::size_t>(n));
            break;
        }
        target.resize(target.size() * 2);  // the link changed since it was listed
    }
    const std::string destination = childOf(staging, link.relative);
    if (::symlink(std::string(target.begin(), target.end()).c_str(), destination.c_str()) != 0)
        throw SystemError(errno, "couldn't write", link.relative);
    const struct timespec times[2] = {link.status.st_atim, link.status.st_mtim};
    ::utimensat(AT_FDCWD, destination.c_str(), times, AT_SYMLINK_NOFOLLOW);
}

// A folder's permission bits and modification time, set once nothing more is written into it.
void keepFolderMetadata(const std::string& path, const struct stat& status, const std::string& relative) {
    if (::chmod(path.c_str(), status.st_mode & 07777) != 0) throw SystemError(errno, "couldn't write", relative);
    const struct timespec times[2] = {status.st_atim, status.st_mtim};
    if (::utimensat(AT_FDCWD, path.c_str(), times, 0) != 0) throw SystemError(errno, "couldn't write", relative);
}

// rename that never replaces what is at to. EEXIST when something is there.
int renameWithoutReplacing(const std::string& from, const std::string& to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
    if (errno != EINVAL && errno != ENOSYS) return errno;
    // File systems without RENAME_NOREPLACE: checked just before instead.
    struct stat existing {};
    if (::lstat(to.c_str(), &existing) == 0) return EEXIST;
    return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

// Removes a staging folder with everything in it, also folders made read-only by the copy.
void removeStaging(const std::string& staging) {
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(staging, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        if (it->is_directory(ec) && !it->is_symlink(ec))
            fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
    }
    fs::permissions(staging, fs::perms::owner_all, fs::perm_options::add | fs::perm_options::nofollow, ec);
    fs::remove_all(staging, ec);
}

std::optional<dev_t> deviceOf(const std::string& path) {
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0) return std::nullopt;
    return status.st_dev;
}

// The copy into the staging folder, its check and flush, and the rename to `to`. Throws
// with the page's text; the caller removes the staging folder.
void copyLibrary(const std::string& from, const std::string& to, const std::string& staging, MoveJob& job,
                 const MoveOptions& options) {
    struct stat libraryStatus {};
    if (::stat(from.c_str(), &libraryStatus) != 0) cannotRead("");
    Listing listing;
    list(from, "", listing);
    job.setTotal(listing.total);
    if (options.afterListing) options.afterListing();

    for (const auto& folder : listing.folders) createFolder(childOf(staging, folder.relative), folder.relative);
    for (const auto& file : listing.files) copyFile(from, staging, file, job, options);
    for (const auto& link : listing.links) copyLink(from, staging, link);
    // Deepest first, so setting a folder's time is not undone by work inside it.
    for (auto it = listing.folders.rbegin(); it != listing.folders.rend(); ++it)
        keepFolderMetadata(childOf(staging, it->relative), it->status, it->relative);
    keepFolderMetadata(staging, libraryStatus, itemName(to));

    // Everything copied is on the disk before the copy becomes the library.
    if (int err = flushFileSystem(staging); err != 0)
        throw std::runtime_error(std::string("couldn't save the copied library: ") + std::strerror(err));
    if (int err = renameWithoutReplacing(staging, to); err != 0)
        throw SystemError(err, "couldn't move the copied library to", itemName(to));
    if (int err = syncFolder(parentOf(to)); err != 0) {
        removeStaging(to);
        throw SystemError(err, "couldn't save the folder", itemName(parentOf(to)));
    }
}

}  // namespace

std::string stagingFolderFor(const std::string& to) { return childOf(parentOf(to), "." + itemName(to) + ".moving"); }

std::optional<std::string> moveLibrary(const std::string& fromPath, const std::string& toPath, MoveJob& job,
                                       const MoveOptions& options) {
    const std::string from = standardizePath(fromPath);
    const std::string to = standardizePath(toPath);
    const std::string parent = parentOf(to);
    try {
        std::error_code ec;
        fs::create_directories(parent, ec);
        if (ec) throw SystemError(ec.value(), "couldn't create folder", parent);

        std::optional<dev_t> fromDevice = deviceOf(from);
        std::optional<dev_t> toDevice = fromDevice ? deviceOf(parent) : std::nullopt;
        if (fromDevice && toDevice && *fromDevice == *toDevice) {
            int err = renameWithoutReplacing(from, to);
            if (err == 0) {
                // The rename is final; flushing it is only a help for a crash right after.
                syncFolder(parent);
                syncFolder(parentOf(from));
                return std::nullopt;
            }
            // Two mounts of one file system (a bind mount) share the device but not renames.
            if (err != EXDEV) throw SystemError(err, "couldn't move the library to", to);
        }
    } catch (...) {
        return currentErrorText();
    }

    const std::string staging = stagingFolderFor(to);
    removeStaging(staging);  // left by an earlier move that failed
    try {
        createFolder(staging, itemName(staging));
    } catch (...) {
        return currentErrorText();
    }
    try {
        copyLibrary(from, to, staging, job, options);
    } catch (...) {
        std::string error = currentErrorText();
        removeStaging(staging);
        return error;
    }

    if (options.trash != nullptr) {
        if (std::optional<std::string> failure = options.trash->moveToTrash(from))
            g_log("morvane", G_LOG_LEVEL_WARNING, "the old library at %s stays where it was: %s", from.c_str(),
                  failure->c_str());
    }
    return std::nullopt;
}

}  // namespace morvane
