/*
 * Treats absolute paths in two ways: as text, and by asking the file system what they name.
 * standardizePath produces the plain form ("/a/b", no trailing slash) that resolveInside compares
 * and that parentOf and childOf expect. The stat-based functions follow links and report a failure
 * as false or an empty optional, while resolveInside throws FSError. Nothing here keeps state, so
 * an answer about an item holds only for the moment it was asked.
 */
#include "files/Paths.h"

#include <sys/stat.h>

#include <cstdlib>
#include <memory>
#include <vector>

#include "files/FSError.h"
#include "platform/Utf8.h"

namespace morvane {

const char* kindName(ItemKind kind) { return kind == ItemKind::directory ? "directory" : "file"; }

std::string standardizePath(std::string_view absolutePath) {
    std::vector<std::string_view> parts;
    std::size_t pos = 0;
    // With "/a//b/../c" the parts become a, then a b, then a again, then a c, giving "/a/c". A
    // trailing slash only yields one more empty part, which is dropped.
    while (pos <= absolutePath.size()) {
        std::size_t slash = absolutePath.find('/', pos);
        if (slash == std::string_view::npos) slash = absolutePath.size();
        std::string_view part = absolutePath.substr(pos, slash - pos);
        pos = slash + 1;
        if (part.empty() || part == ".") continue;
        if (part == "..") {
            // Textual: ".." above "/" stays at "/".
            if (!parts.empty()) parts.pop_back();
            continue;
        }
        parts.push_back(part);
    }
    // The loop below would return an empty string for "/" or "/..".
    if (parts.empty()) return "/";
    std::string result;
    result.reserve(absolutePath.size() + 1);
    for (std::string_view part : parts) {
        result += '/';
        result += part;
    }
    return result;
}

std::string resolveInside(const std::string& root, std::string_view relative) {
    // Calls such as stat stop at a NUL, so the text checked here and the path used later would
    // differ.
    if (relative.find('\0') != std::string_view::npos) throw FSError("SecurityError: bad path");

    std::string base = standardizePath(root);
    if (relative.empty()) return base;

    // Joining first measures each ".." from the root: with base "/m", "a/../../m2" becomes "/m2"
    // and is refused, while "/x" becomes "/m/x".
    std::string joined = base;
    joined += '/';
    joined += relative;
    std::string candidate = standardizePath(joined);

    // The "/" matters: a sibling folder whose name starts with the root's name is outside.
    bool inside = candidate == base || base == "/" ||
                  (candidate.size() > base.size() && candidate.compare(0, base.size(), base) == 0 &&
                   candidate[base.size()] == '/');
    if (!inside) throw FSError("SecurityError: outside the Morvane folder");
    return candidate;
}

bool sameItem(const std::string& a, const std::string& b) {
    struct stat first {};
    struct stat second {};
    if (::stat(a.c_str(), &first) != 0 || ::stat(b.c_str(), &second) != 0) return false;
    // Inode numbers are unique only within one device, so both must match.
    return first.st_dev == second.st_dev && first.st_ino == second.st_ino;
}

bool isSameOrInside(const std::string& path, const std::string& folder) {
    struct stat target {};
    if (::stat(folder.c_str(), &target) != 0) return false;
    // The nearest existing ancestor, with its links resolved, so that walking up its text
    // walks up the real folders.
    std::string existing = standardizePath(path);
    // realpath allocates its result with malloc when given no buffer, hence free as the deleter.
    std::unique_ptr<char, decltype(&std::free)> real(nullptr, &std::free);
    for (;;) {
        real.reset(::realpath(existing.c_str(), nullptr));
        // "/" is its own parent, so without this test a failing realpath would loop forever.
        if (real || existing == "/") break;
        existing = parentOf(existing);
    }
    if (!real) return false;
    // The folder is compared with the resolved path itself first, then with each parent up to and
    // including "/".
    for (std::string ancestor = real.get();; ancestor = parentOf(ancestor)) {
        struct stat status {};
        if (::stat(ancestor.c_str(), &status) == 0 && status.st_dev == target.st_dev && status.st_ino == target.st_ino)
            return true;
        if (ancestor == "/") return false;
    }
}

std::optional<dev_t> deviceOf(const std::string& path) {
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0) return std::nullopt;
    return status.st_dev;
}

std::optional<ItemKind> kindOf(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    // Whatever is not a directory counts as a file, a device or socket included.
    return S_ISDIR(st.st_mode) ? ItemKind::directory : ItemKind::file;
}

std::string itemName(const std::string& path) {
    std::string_view view = path;
    while (view.size() > 1 && view.back() == '/') view.remove_suffix(1);
    // The code below would give an empty name for "/".
    if (view == "/") return "/";
    std::size_t slash = view.rfind('/');
    return std::string(slash == std::string_view::npos ? view : view.substr(slash + 1));
}

std::string displayName(const std::string& path) { return decodeUtf8Lossy(itemName(path)); }

std::string parentOf(const std::string& path) {
    std::size_t slash = path.rfind('/');
    return slash == 0 || slash == std::string::npos ? std::string("/") : path.substr(0, slash);
}

std::string childOf(const std::string& folder, const std::string& name) {
    return folder == "/" ? "/" + name : folder + "/" + name;
}

bool isFinderLitter(std::string_view name) { return name == ".DS_Store" || name.substr(0, 2) == "._"; }

std::vector<std::string> splitPathList(std::string_view list) {
    std::vector<std::string> paths;
    while (!list.empty()) {
        std::size_t colon = list.find(':');
        std::string_view piece = list.substr(0, colon);
        // The last piece has no colon; emptying the list then ends the loop. "a::b:" gives a and
        // b.
        list = colon == std::string_view::npos ? std::string_view() : list.substr(colon + 1);
        if (!piece.empty()) paths.emplace_back(piece);
    }
    return paths;
}

}  // namespace morvane
