// The page's file operations: stat, list, dir, file, read, write, copy, move, remove.
// Every path goes through resolvePath first; nothing here touches a location outside
// the library root.

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <system_error>

#include "bridge/Base64.h"
#include "bridge/FSBridge.h"
#include "bridge/FSError.h"
#include "platform/FileDescriptor.h"
#include "platform/GLibPtr.h"
#include "platform/ReadFile.h"
#include "platform/Utf8.h"

namespace morvane {
namespace {

// Streaming block of "copy": large files are never held in memory.
constexpr std::size_t kCopyBlock = 1 << 20;

// An open folder listing, closed when it goes out of scope.
struct DirCloser {
    void operator()(DIR* dir) const { ::closedir(dir); }
};
using DirHandle = std::unique_ptr<DIR, DirCloser>;

[[noreturn]] void throwSystem(int err, const char* action, const std::string& name) {
    // A failure must never read as "Success".
    throw SystemError(err != 0 ? err : EIO, action, name);
}

// A FIFO, a device or a socket where a file's contents are wanted.
[[noreturn]] void throwNotRegular(const char* action, const std::string& name, const RegularFile& file) {
    throw FSError("Error: " + std::string(action) + " \"" + name + "\": " + notRegularReason(file.status.st_mode));
}

bool isTrue(const Value* value) { return value != nullptr && value->is_boolean() && value->get<bool>(); }

// Paths here are absolute and standardized.
std::string parentOf(const std::string& path) {
    std::size_t slash = path.rfind('/');
    return slash == 0 || slash == std::string::npos ? std::string("/") : path.substr(0, slash);
}

std::string childOf(const std::string& folder, const std::string& name) {
    return folder == "/" ? "/" + name : folder + "/" + name;
}

// Where a file is assembled before it is published under its name: games/a.json is
// written as games/.a.json.copying, in the same folder so the final rename is atomic.
std::string temporaryPathFor(const std::string& path) {
    return childOf(parentOf(path), "." + itemName(path) + ".copying");
}

void removeQuietly(const std::string& path) {
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
}

// Calls visit(dirfd, entry name) for each entry of folder except "." and "..", in the
// listing's order; visit returns false to stop early. Listing errors name the folder.
template <typename Visit>
void forEachEntry(const std::string& folder, const std::string& name, Visit visit) {
    DirHandle dir(::opendir(folder.c_str()));
    if (!dir) throwSystem(errno, "couldn't list folder", name);
    for (;;) {
        errno = 0;
        const dirent* entry = ::readdir(dir.get());
        if (entry == nullptr) {
            if (errno != 0) throwSystem(errno, "couldn't list folder", name);
            return;
        }
        std::string_view entryName = entry->d_name;
        if (entryName == "." || entryName == "..") continue;
        if (!visit(::dirfd(dir.get()), entry->d_name)) return;
    }
}

int createTemporary(const std::string& path) {
    return ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
}

// A folder itself; a link to a folder is not one.
bool isFolderEntry(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// 0, or the errno of the failed write.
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

// Makes a rename inside folder survive a crash. A folder that cannot be opened, or a file
// system that cannot sync folders, is left as it is; a real sync failure is reported.
int syncFolder(const std::string& folder) {
    FileDescriptor fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd.valid()) return 0;
    if (::fsync(fd.get()) != 0 && errno != EINVAL && errno != EOPNOTSUPP) return errno;
    return 0;
}

// Flushes and closes a finished temporary file; 0 or the errno of the failure.
int finishTemporary(FileDescriptor& fd) {
    int err = ::fsync(fd.get()) == 0 ? 0 : errno;
    int closeErr = fd.close();
    return err != 0 ? err : closeErr;
}

struct CopyFailure {
    int err = 0;
    const char* action = nullptr;
    bool namesSource = true;
};

// Copies everything from in (at its offset) to out, 1 MiB at a time: in the kernel when
// the file systems allow it, through a buffer otherwise.
CopyFailure copyContents(int in, int out) {
    bool copiedAny = false;
    for (;;) {
        ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, kCopyBlock, 0);
        if (n > 0) {
            copiedAny = true;
            continue;
        }
        if (n == 0) {
            if (copiedAny) return {};
            // Some file systems report 0 for files they cannot copy in the kernel; read() tells.
            break;
        }
        if (errno == EINTR) continue;
        if (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP) break;
        return {errno, "couldn't copy", true};
    }

    std::unique_ptr<char[]> buffer(new char[kCopyBlock]);
    for (;;) {
        ssize_t n = ::read(in, buffer.get(), kCopyBlock);
        if (n < 0) {
            if (errno == EINTR) continue;
            return {errno, "couldn't read", true};
        }
        if (n == 0) return {};
        if (int err = writeAll(out, buffer.get(), static_cast<std::size_t>(n)); err != 0)
            return {err, "couldn't write", false};
    }
}

}  // namespace

Value FSBridge::opStat(const Value& request) {
    const std::string path = resolve(field(request, "path"));
    // One stat, following symbolic links, gives both the kind and the size.
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) throw FSError("NotFoundError: " + itemName(path) + " not found");
    ItemKind kind = S_ISDIR(st.st_mode) ? ItemKind::directory : ItemKind::file;
    return Value{{"kind", kindName(kind)}, {"size", static_cast<std::int64_t>(st.st_size)}};
}

Value FSBridge::opList(const Value& request) {
    const std::string path = resolve(field(request, "path"));
    if (kindOf(path) != ItemKind::directory) throw FSError("NotFoundError: folder not found");

    Value entries = Value::array();
    forEachEntry(path, itemName(path), [&entries, &path](int dirFd, const char* name) {
        // The page's names are Unicode text: a name that is not UTF-8 could only be shown
        // altered, and an altered name would address another item (or, shown as "", the
        // folder itself). It is left out and logged.
        if (!isValidUtf8(name)) {
            GCharPtr shown(g_strescape(name, nullptr));
            GCharPtr folder(g_strescape(path.c_str(), nullptr));
            std::fprintf(stderr, "morvane: list of \"%s\" leaves out \"%s\": the name is not UTF-8\n", folder.get(),
                         shown.get());
            return true;
        }
        // Follows symbolic links like kindOf; an entry gone since the listing is left out.
        struct stat st {};
        if (::fstatat(dirFd, name, &st, 0) != 0) return true;
        ItemKind kind = S_ISDIR(st.st_mode) ? ItemKind::directory : ItemKind::file;
        entries.push_back(Value::array({name, kindName(kind)}));
        return true;
    });
    return entries;
}

Value FSBridge::opDir(const Value& request) {
    const std::string path = resolve(field(request, "path"));
    const std::string name = itemName(path);
    std::optional<ItemKind> kind = kindOf(path);
    if (kind == ItemKind::directory) return true;
    if (kind == ItemKind::file) throw FSError("TypeMismatchError: " + name + " is a file");
    if (!isTrue(field(request, "create"))) throw FSError("NotFoundError: " + name + " not found");
    // Missing parent folders are not made.
    if (::mkdir(path.c_str(), 0777) != 0) throwSystem(errno, "couldn't create folder", name);
    return true;
}

Value FSBridge::opFile(const Value& request) {
    const std::string path = resolve(field(request, "path"));
    const std::string name = itemName(path);
    std::optional<ItemKind> kind = kindOf(path);
    if (kind == ItemKind::file) return true;
    if (kind == ItemKind::directory) throw FSError("TypeMismatchError: " + name + " is a folder");
    if (!isTrue(field(request, "create"))) throw FSError("NotFoundError: " + name + " not found");
    // O_EXCL: a file that appeared meanwhile is not emptied, and a dangling symbolic link
    // does not create its target somewhere else.
    FileDescriptor fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (!fd.valid() || fd.close() != 0) throw FSError("Error: couldn't create " + name);
    return true;
}

Value FSBridge::opRead(const Value& request) {
    const std::string path = resolve(field(request, "path"));
    const std::string name = itemName(path);
    if (kindOf(path) != ItemKind::file) throw FSError("NotFoundError: " + name + " not found");

    RegularFile file = openRegularFile(path);
    if (file.notRegular) throwNotRegular("couldn't read", name, file);
    if (!file.valid()) throwSystem(file.error, "couldn't open", name);
    const int fd = file.fd.get();

    // Read into a buffer of the reported size; a file that turns out longer keeps growing.
    std::string data(static_cast<std::size_t>(file.status.st_size), '\0');
    std::size_t used = 0;
    for (;;) {
        ssize_t n;
        if (used < data.size()) {
            n = ::read(fd, data.data() + used, data.size() - used);
            if (n > 0) used += static_cast<std::size_t>(n);
        } else {
            char more[16384];
            n = ::read(fd, more, sizeof more);
            if (n > 0) {
                data.append(more, static_cast<std::size_t>(n));
                used = data.size();
            }
        }
        if (n < 0) {
            if (errno == EINTR) continue;
            throwSystem(errno, "couldn't read", name);
        }
        if (n == 0) break;
    }
    data.resize(used);  // the file may have shrunk since fstat

    std::string encoded = base64Encode(data);
    std::string().swap(data);  // release the raw bytes before the reply is built
    return Value(std::move(encoded));
}

Value FSBridge::opWrite(const Value& request) {
    const std::string path = resolve(field(request, "path"));
    const Value* text = field(request, "base64");
    std::optional<std::string> data;
    if (text != nullptr && text->is_string()) data = base64Decode(text->get_ref<const std::string&>());
    if (!data) throw FSError("Error: no data");

    const std::string name = itemName(path);
    // A folder (or a link to one) is never replaced by a file. Checking first also keeps the
    // temporary file of a write to the library folder itself out of the library's parent.
    if (kindOf(path) == ItemKind::directory) throwSystem(EISDIR, "couldn't write", name);

    // The contents are assembled under a temporary name, flushed, then renamed over the
    // destination, so the name holds the old contents or the complete new ones.
    const std::string temporary = temporaryPathFor(path);
    removeQuietly(temporary);
    FileDescriptor out(createTemporary(temporary));
    if (!out.valid()) throwSystem(errno, "couldn't write", name);

    int err = writeAll(out.get(), data->data(), data->size());
    if (err == 0) {
        err = finishTemporary(out);
    }
    if (err != 0) {
        out.close();
        ::unlink(temporary.c_str());
        throwSystem(err, "couldn't write", name);
    }
    if (::rename(temporary.c_str(), path.c_str()) != 0) {
        err = errno;
        ::unlink(temporary.c_str());
        throwSystem(err, "couldn't write", name);
    }
    if (int syncErr = syncFolder(parentOf(path)); syncErr != 0) throwSystem(syncErr, "couldn't write", name);
    return true;
}

Value FSBridge::opCopy(const Value& request) {
    const std::string base = root();
    const std::string from = resolvePath(base, field(request, "from"));
    const std::string to = resolvePath(base, field(request, "to"));
    if (to == base) throw FSError("SecurityError: won't remove the Morvane folder");
    const std::string fromName = itemName(from);
    const std::string toName = itemName(to);

    // A temporary file left by an earlier failed copy is cleared first.
    const std::string temporary = temporaryPathFor(to);
    removeQuietly(temporary);

    // Only a regular file is copied: a FIFO would hold the queue, a device would fill the
    // disk, a folder has no contents to copy.
    RegularFile source = openRegularFile(from);
    if (source.notRegular) throwNotRegular("couldn't copy", fromName, source);
    if (!source.valid()) throw FSError("NotFoundError: " + fromName + " not found");
    FileDescriptor& in = source.fd;
    FileDescriptor out(createTemporary(temporary));
    if (!out.valid()) throw FSError("Error: couldn't create " + toName);

    CopyFailure failure = copyContents(in.get(), out.get());
    if (failure.err == 0) {
        if (int err = finishTemporary(out); err != 0) failure = {err, "couldn't write", false};
    }
    if (failure.err != 0) {
        out.close();
        ::unlink(temporary.c_str());
        throwSystem(failure.err, failure.action, failure.namesSource ? fromName : toName);
    }

    // The copy is complete. A folder in the way is removed with its contents; anything else
    // is replaced by the rename itself, so the name never stands empty. When this fails the
    // temporary file stays; the next copy to this destination clears it.
    if (isFolderEntry(to)) {
        std::error_code ec;
        std::filesystem::remove_all(to, ec);
        if (ec) throwSystem(ec.value(), "couldn't replace", toName);
    }
    if (::rename(temporary.c_str(), to.c_str()) != 0) throwSystem(errno, "couldn't replace", toName);
    if (int err = syncFolder(parentOf(to)); err != 0) throwSystem(err, "couldn't write", toName);
    return true;
}

Value FSBridge::opMove(const Value& request) {
    const std::string base = root();
    const std::string from = resolvePath(base, field(request, "from"));
    const std::string to = resolvePath(base, field(request, "to"));
    const std::string alreadyExists = "InvalidModificationError: " + itemName(to) + " already exists";

    struct stat st {};
    if (::lstat(to.c_str(), &st) == 0) throw FSError(alreadyExists);
    // RENAME_NOREPLACE keeps an item that appears meanwhile; file systems without it get a
    // plain rename.
    int result = ::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE);
    if (result != 0 && (errno == EINVAL || errno == ENOSYS)) result = ::rename(from.c_str(), to.c_str());
    if (result != 0) {
        if (errno == EEXIST) throw FSError(alreadyExists);
        throwSystem(errno, "couldn't move", itemName(from));
    }
    return true;
}

Value FSBridge::opRemove(const Value& request) {
    const std::string base = root();
    const std::string path = resolvePath(base, field(request, "path"));
    if (path == base) throw FSError("SecurityError: won't remove the Morvane folder");
    const std::string name = itemName(path);
    std::optional<ItemKind> kind = kindOf(path);
    if (!kind) throw FSError("NotFoundError: " + name + " not found");

    std::error_code ec;
    if (kind == ItemKind::directory && !isTrue(field(request, "recursive"))) {
        bool empty = true;
        forEachEntry(path, name, [&empty](int, const char*) { return empty = false; });
        if (!empty) throw FSError("InvalidModificationError: " + name + " isn't empty");
        // rmdir (or unlink for a link to a folder): an entry added meanwhile is not lost.
        std::filesystem::remove(path, ec);
    } else {
        // Symbolic links inside the tree are removed, never followed.
        std::filesystem::remove_all(path, ec);
    }
    if (ec) throwSystem(ec.value(), "couldn't remove", name);
    return true;
}

}  // namespace morvane
