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
#include <map>
#include <utility>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "files/FSError.h"
#include "files/FileCopy.h"
#include "files/Paths.h"
#include "platform/FileDescriptor.h"

namespace morvane {
namespace {

namespace fs = std::filesystem;

// One item to recreate in the copy, by its path relative to the library.
struct Item {
    std::string relative;
    struct stat status;
};

// A further name of a file already listed: made with link() to that file's copy.
struct HardLink {
    Item item;
    std::string first;  // the relative path the file was copied under
};

struct Listing {
    std::vector<Item> folders;  // parents before their contents
    std::vector<Item> files;
    std::vector<Item> links;
    std::vector<HardLink> hardLinks;
    std::int64_t total = 0;  // a file with several names counts once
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
// firstNames holds the first name seen of each file with several names.
void list(const std::string& library, const std::string& relative, Listing& listing,
          std::map<std::pair<dev_t, ino_t>, std::string>& firstNames) {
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
            list(library, item.relative, listing, firstNames);
        } else {
            if (S_ISREG(item.status.st_mode) && item.status.st_nlink > 1) {
                auto [first, added] = firstNames.try_emplace({item.status.st_dev, item.status.st_ino}, item.relative);
                if (!added) {
                    listing.hardLinks.push_back({item, first->second});
                    continue;
                }
            }
            listing.total += S_ISREG(item.status.st_mode) ? static_cast<std::int64_t>(item.status.st_size) : 0;
            listing.files.push_back(item);
        }
    }
}

Listing listLibrary(const std::string& library) {
    Listing listing;
    std::map<std::pair<dev_t, ino_t>, std::string> firstNames;
    list(library, "", listing, firstNames);
    return listing;
}

void createFolder(const std::string& path, const std::string& relative) {
    std::error_code ec;
    fs::create_directories(path, ec);
    if (!ec && !fs::is_directory(path, ec)) ec = std::make_error_code(std::errc::not_a_directory);
    if (ec) throw SystemError(ec.value(), "couldn't create folder", relative);
}

// Gives the copy of a sparse file the holes of its source, so it takes no more room than
// the source did (a copy across file systems writes the holes out as zeros). The copy is
// left as it is where either file system cannot tell or make holes; the modification time
// is set again afterwards, as punching a hole changes it.
void keepHoles(const std::string& source, const std::string& copy, const struct stat& status) {
    if (static_cast<std::int64_t>(status.st_blocks) * 512 >= static_cast<std::int64_t>(status.st_size)) return;
    FileDescriptor in(::open(source.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    FileDescriptor out(::open(copy.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!in.valid() || !out.valid()) return;
    const off_t size = status.st_size;
    for (off_t at = 0; at < size;) {
        off_t data = ::lseek(in.get(), at, SEEK_DATA);
        if (data < 0 && errno != ENXIO) break;
        if (data < 0 || data > size) data = size;  // ENXIO: only a hole up to the end
        if (data > at &&
            ::fallocate(out.get(), FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, at, data - at) != 0)
            break;
        if (data >= size) break;
        off_t hole = ::lseek(in.get(), data, SEEK_HOLE);
        if (hole <= data) break;
        at = hole;
    }
    const struct timespec times[2] = {status.st_atim, status.st_mtim};
    ::futimens(out.get(), times);
}

// Copies one file into the copy with its permission bits, modification time and holes.
void copyFile(const std::string& library, const std::string& copyRoot, const Item& file, MoveJob& job,
              const MoveOptions& options) {
    const std::string source = childOf(library, file.relative);
    const std::string destination = childOf(copyRoot, file.relative);
    CopyOptions copyOptions;
    copyOptions.blockSize = options.blockSize;
    copyOptions.followSourceLinks = false;
    copyOptions.keepMetadata = true;
    // The whole copy is flushed once before it takes the library's new name.
    copyOptions.flush = false;
    try {
        FileCopy copy(source, destination, copyOptions);
        copy.copy([&job](std::int64_t bytes) { job.add(bytes); });
        struct stat copied {};
        std::int64_t size = ::stat(copy.temporaryPath().c_str(), &copied) == 0 ? copied.st_size : -1;
        if (size != static_cast<std::int64_t>(file.status.st_size))
            throw FSError("Error: " + file.relative + " didn't copy completely");
        if (S_ISREG(file.status.st_mode)) keepHoles(source, copy.temporaryPath(), file.status);
        if (!copy.publish(destination, false)) throw SystemError(EEXIST, "couldn't write", file.relative);
    } catch (const CopyError& e) {
        switch (e.step()) {
            case CopyStep::openSource: throw FSError("Error: couldn't read " + file.relative);
            case CopyStep::createTemporary: throw FSError("Error: couldn't write " + file.relative);
            case CopyStep::read:
                // A file that grew or shrank while it was copied.
                if (e.sourceChanged()) throw FSError("Error: " + file.relative + " didn't copy completely");
                throw SystemError(e.code(), "couldn't read", file.relative);
            case CopyStep::write:
            case CopyStep::verify:
            case CopyStep::publish: throw SystemError(e.code(), "couldn't write", file.relative);
        }
        throw;
    }
}

// Recreates a symbolic link with the same target; it is never followed.
void copyLink(const std::string& library, const std::string& copyRoot, const Item& link) {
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
    const std::string destination = childOf(copyRoot, link.relative);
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

// Removes an item with everything in it, also folders made read-only by the copy. A
// symbolic link is removed itself, never followed.
void removeTree(const std::string& path) {
    std::error_code ec;
    struct stat status {};
    if (::lstat(path.c_str(), &status) != 0) return;
    if (S_ISDIR(status.st_mode)) {
        for (auto it = fs::recursive_directory_iterator(path, ec); !ec && it != fs::recursive_directory_iterator();
             it.increment(ec)) {
            if (it->is_directory(ec) && !it->is_symlink(ec))
                fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
        }
        fs::permissions(path, fs::perms::owner_all, fs::perm_options::add, ec);
    }
    fs::remove_all(path, ec);
}

// Where the copy is made, and how it is taken away again when the move fails.
struct CopyPlace {
    std::string root;       // the staging folder, or the empty folder at the new place
    bool intoTarget = false;  // the new place itself: only what the copy made there is removed

    void remove(const Listing& listing) const {
        if (!intoTarget) {
            removeTree(root);
            return;
        }
        auto topLevel = [this](const Item& item) {
            if (item.relative.find('/') == std::string::npos) removeTree(childOf(root, item.relative));
        };
        for (const auto& item : listing.folders) topLevel(item);
        for (const auto& item : listing.files) topLevel(item);
        for (const auto& item : listing.links) topLevel(item);
        for (const auto& link : listing.hardLinks) topLevel(link.item);
    }
};

// Fails the move unless the library still holds what was listed: the same items of the same
// kinds, files and links with the same sizes and modification times, and nothing else.
// Anything written since the listing would otherwise go to the Trash with the old library.
void checkUnchanged(const std::string& library, const Listing& listed) {
    std::map<std::string, const struct stat*> before;
    for (const auto& item : listed.folders) before[item.relative] = &item.status;
    for (const auto& item : listed.files) before[item.relative] = &item.status;
    for (const auto& item : listed.links) before[item.relative] = &item.status;
    for (const auto& link : listed.hardLinks) before[link.item.relative] = &link.item.status;

    auto changed = [](const std::string& relative) {
        return FSError("Error: the library changed during the move (" + relative +
                       "), so it stays where it was. Try again once nothing is writing into it.");
    };
    Listing now = listLibrary(library);
    std::vector<const Item*> items;
    for (const auto& item : now.folders) items.push_back(&item);
    for (const auto& item : now.files) items.push_back(&item);
    for (const auto& item : now.links) items.push_back(&item);
    for (const auto& link : now.hardLinks) items.push_back(&link.item);
    for (const Item* item : items) {
        auto found = before.find(item->relative);
        if (found == before.end()) throw changed(item->relative);
        const struct stat& was = *found->second;
        const struct stat& is = item->status;
        bool same = (was.st_mode & S_IFMT) == (is.st_mode & S_IFMT);
        if (same && !S_ISDIR(is.st_mode))
            same = was.st_size == is.st_size && was.st_mtim.tv_sec == is.st_mtim.tv_sec &&
                   was.st_mtim.tv_nsec == is.st_mtim.tv_nsec;
        if (!same) throw changed(item->relative);
        before.erase(found);
    }
    if (!before.empty()) throw changed(before.begin()->first);
}

// Copies the library into place.root, checks and flushes the copy, and (from a staging
// folder) renames it to `to`. Returns the listing; throws with the page's text. The
// caller removes the copy when this or a later step fails.
void copyLibrary(const std::string& from, const std::string& to, const CopyPlace& place, Listing& listing,
                 MoveJob& job, const MoveOptions& options) {
    struct stat libraryStatus {};
    if (::stat(from.c_str(), &libraryStatus) != 0) cannotRead("");
    listing = listLibrary(from);
    job.setTotal(listing.total);
    if (options.afterListing) options.afterListing();

    for (const auto& folder : listing.folders) createFolder(childOf(place.root, folder.relative), folder.relative);
    for (const auto& file : listing.files) copyFile(from, place.root, file, job, options);
    for (const auto& link : listing.hardLinks) {
        if (::link(childOf(place.root, link.first).c_str(), childOf(place.root, link.item.relative).c_str()) != 0)
            throw SystemError(errno, "couldn't write", link.item.relative);
    }
    for (const auto& link : listing.links) copyLink(from, place.root, link);
    // Deepest first, so setting a folder's time is not undone by work inside it.
    for (auto it = listing.folders.rbegin(); it != listing.folders.rend(); ++it)
        keepFolderMetadata(childOf(place.root, it->relative), it->status, it->relative);
    // A folder that was there before (a drive's own folder) keeps its own.
    if (!place.intoTarget) keepFolderMetadata(place.root, libraryStatus, itemName(to));

    // Everything copied is on the disk before the copy becomes the library.
    if (int err = flushFileSystem(place.root); err != 0)
        throw std::runtime_error(std::string("couldn't save the copied library: ") + std::strerror(err));
    if (place.intoTarget) return;
    if (int err = publishWithoutReplacing(place.root, to); err != 0)
        throw SystemError(err, "couldn't move the copied library to", itemName(to));
    if (int err = syncFolder(parentOf(to)); err != 0) {
        removeTree(to);
        throw SystemError(err, "couldn't save the folder", itemName(parentOf(to)));
    }
}

bool isFolder(const std::string& path) {
    struct stat status {};
    return ::lstat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

}  // namespace

std::string stagingFolderFor(const std::string& to) { return childOf(parentOf(to), "." + itemName(to) + ".moving"); }

void clearDeadMove(const std::string& to) {
    const std::string staging = stagingFolderFor(standardizePath(to));
    if (isFolder(staging)) removeTree(staging);
}

std::optional<std::string> moveLibrary(const std::string& fromPath, const std::string& toPath, MoveJob& job,
                                       const MoveOptions& options) {
    const std::string from = standardizePath(fromPath);
    const std::string to = standardizePath(toPath);
    const std::string parent = parentOf(to);
    try {
        std::error_code ec;
        fs::create_directories(parent, ec);
        if (ec) throw SystemError(ec.value(), "couldn't create folder", parent);

        // The new place's own file system when a folder is already there (a drive mounted on
        // it), else the one of the folder it goes into.
        std::optional<dev_t> fromDevice = deviceOf(from);
        std::optional<dev_t> toDevice = fromDevice ? deviceOf(isFolder(to) ? to : parent) : std::nullopt;
        if (fromDevice && toDevice && *fromDevice == *toDevice) {
            int err = publishWithoutReplacing(from, to);
            if (err == 0) {
                // The rename is final; flushing it is only a help for a crash right after.
                syncFolder(parent);
                syncFolder(parentOf(from));
                if (options.whenInPlace) {
                    try {
                        options.whenInPlace();
                    } catch (...) {
                        std::string error = currentErrorText();
                        if (publishWithoutReplacing(to, from) == 0) return error;
                        g_log("morvane", G_LOG_LEVEL_WARNING, "the library stays at %s: %s", to.c_str(),
                              error.c_str());
                    }
                }
                return std::nullopt;
            }
            // Two mounts of one file system (a bind mount) share the device but not renames.
            if (err != EXDEV) throw SystemError(err, "couldn't move the library to", to);
        }
    } catch (...) {
        return currentErrorText();
    }

    // A folder already at the new place on another file system (a drive mounted there,
    // holding only litter) cannot be renamed onto, so the copy goes straight into it.
    CopyPlace place{stagingFolderFor(to), isFolder(to)};
    if (options.beforeCopy) {
        try {
            options.beforeCopy();
        } catch (...) {
            return currentErrorText();
        }
    }
    if (place.intoTarget) {
        place.root = to;
    } else {
        removeTree(place.root);  // left by an earlier move that failed
        try {
            createFolder(place.root, itemName(place.root));
        } catch (...) {
            return currentErrorText();
        }
    }
    Listing listing;
    try {
        copyLibrary(from, to, place, listing, job, options);
        checkUnchanged(from, listing);
        if (options.whenInPlace) options.whenInPlace();
    } catch (...) {
        std::string error = currentErrorText();
        // After the rename the copy is at `to`.
        CopyPlace copied = place;
        if (!place.intoTarget && !isFolder(place.root)) copied.root = to;
        copied.remove(listing);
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
