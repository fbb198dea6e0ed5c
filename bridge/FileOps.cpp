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
#include "files/FileCopy.h"
#include "files/FSError.h"
#include "platform/FileDescriptor.h"
#include "platform/GLibPtr.h"
#include "platform/ReadFile.h"
#include "platform/Utf8.h"

namespace morvane {
namespace {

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

// A folder itself; a link to a folder is not one.
bool isFolderEntry(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

Value FSBridge::opStat(const Request& request) {
    const std::string path = request.resolve("path");
    // One stat, following symbolic links, gives both the kind and the size.
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) throw FSError("NotFoundError: " + itemName(path) + " not found");
    ItemKind kind = S_ISDIR(st.st_mode) ? ItemKind::directory : ItemKind::file;
    return Value{{"kind", kindName(kind)}, {"size", static_cast<std::int64_t>(st.st_size)}};
}

Value FSBridge::opList(const Request& request) {
    const std::string path = request.resolve("path");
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

Value FSBridge::opDir(const Request& request) {
    const std::string path = request.resolve("path");
    const std::string name = itemName(path);
    std::optional<ItemKind> kind = kindOf(path);
    if (kind == ItemKind::directory) return true;
    if (kind == ItemKind::file) throw FSError("TypeMismatchError: " + name + " is a file");
    if (!isTrue(field(request, "create"))) throw FSError("NotFoundError: " + name + " not found");
    // Missing parent folders are not made.
    if (::mkdir(path.c_str(), 0777) != 0) throwSystem(errno, "couldn't create folder", name);
    return true;
}

Value FSBridge::opFile(const Request& request) {
    const std::string path = request.resolve("path");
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

Value FSBridge::opRead(const Request& request) {
    const std::string path = request.resolve("path");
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

Value FSBridge::opWrite(const Request& request) {
    const std::string path = request.resolve("path");
    const Value* text = field(request, "base64");
    std::optional<std::string> data;
    if (text != nullptr && text->is_string()) data = base64Decode(text->get_ref<const std::string&>());
    if (!data) throw FSError("Error: no data");

    const std::string name = itemName(path);
    // A folder (or a link to one) is never replaced by a file. Checking first also keeps the
    // temporary file of a write to the library folder itself out of the library's parent.
    if (kindOf(path) == ItemKind::directory) throwSystem(EISDIR, "couldn't write", name);

    // The contents are assembled in a temporary file of their own, flushed, then renamed
    // over the destination, so the name holds the old contents or the complete new ones.
    if (int err = writeFileDurably(path, *data, true); err != 0) throwSystem(err, "couldn't write", name);
    return true;
}

Value FSBridge::opCopy(const Request& request) {
    const std::string& base = request.root;
    const std::string from = request.resolve("from");
    const std::string to = request.resolve("to");
    if (to == base) throw FSError("SecurityError: won't remove the Morvane folder");
    const std::string fromName = itemName(from);
    const std::string toName = itemName(to);

    try {
        FileCopy copy(from, to, CopyOptions{1 << 20});
        copy.copy();
        // The copy is complete. A folder in the way is removed with its contents; anything
        // else is replaced by the rename itself, so the name never stands empty.
        if (isFolderEntry(to)) {
            std::error_code ec;
            std::filesystem::remove_all(to, ec);
            if (ec) throwSystem(ec.value(), "couldn't replace", toName);
        }
        copy.publish(to, true);
    } catch (const CopyError& e) {
        switch (e.step()) {
            case CopyStep::openSource:
                if (!e.notRegular()) throw FSError("NotFoundError: " + fromName + " not found");
                // Only a regular file is copied: a FIFO would hold the queue, a device would
                // fill the disk, a folder has no contents to copy.
                throwNotRegular("couldn't copy", fromName, openRegularFile(from));
            case CopyStep::createTemporary: throw FSError("Error: couldn't create " + toName);
            case CopyStep::read:
                if (e.sourceChanged()) throw FSError("Error: " + fromName + " changed size while it was copied");
                throwSystem(e.code(), "couldn't read", fromName);
            case CopyStep::write:
            case CopyStep::verify: throwSystem(e.code(), "couldn't write", toName);
            case CopyStep::publish: throwSystem(e.code(), "couldn't replace", toName);
        }
        throw;
    }
    return true;
}

Value FSBridge::opMove(const Request& request) {
    const std::string from = request.resolve("from");
    const std::string to = request.resolve("to");
    const std::string alreadyExists = "InvalidModificationError: " + itemName(to) + " already exists";

    struct stat st {};
    if (::lstat(to.c_str(), &st) == 0) throw FSError(alreadyExists);
    // An item that appears at the destination meanwhile is kept.
    if (int err = publishWithoutReplacing(from, to); err != 0) {
        if (err == EEXIST) throw FSError(alreadyExists);
        throwSystem(err, "couldn't move", itemName(from));
    }
    return true;
}

Value FSBridge::opRemove(const Request& request) {
    const std::string& base = request.root;
    const std::string path = request.resolve("path");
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
