#pragma once
// Paths and names: confinement of relative paths to a folder, and the small helpers on
// absolute, standardized paths that the bridge and the jobs share.

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace morvane {

enum class ItemKind { directory, file };

// "directory" or "file".
const char* kindName(ItemKind kind);

// Removes empty and "." components and lets each ".." remove the component before it.
// Works on the text only; the result is absolute ("/" when everything was removed).
std::string standardizePath(std::string_view absolutePath);

// The absolute, standardized location that relative names inside root; an empty path
// names root itself, and a leading "/" does not make it absolute. Throws FSError
// "SecurityError: bad path" for a NUL character and "SecurityError: outside the Morvane
// folder" when the result is not root or below it.
std::string resolveInside(const std::string& root, std::string_view relative);

// True when both paths name the same item (the same device and inode, links followed),
// however differently they are written. False when either cannot be examined.
bool sameItem(const std::string& a, const std::string& b);

// True when path is folder or lies inside it, judged by device and inode along path's
// ancestors (links followed), so a second view of folder (a bind mount, a link to it) is
// found too. A path that does not exist yet is judged by its nearest existing ancestor.
// False when folder cannot be examined.
bool isSameOrInside(const std::string& path, const std::string& folder);

// The device (file system) that holds path, links followed; nothing when it cannot be examined.
std::optional<dev_t> deviceOf(const std::string& path);

// What is at path, following symbolic links; nothing when it cannot be examined.
std::optional<ItemKind> kindOf(const std::string& path);

// The last component of a path, as used in error messages.
std::string itemName(const std::string& path);
// The last component as UTF-8 text, for the page: bytes that are not UTF-8 become U+FFFD,
// as GLib's display names have them.
std::string displayName(const std::string& path);

// The folder that holds an absolute, standardized path ("/" for "/x").
std::string parentOf(const std::string& path);
// folder + "/" + name, without doubling the "/" of the root folder.
std::string childOf(const std::string& folder, const std::string& name);

// Names macOS leaves on drives: ".DS_Store" and AppleDouble files beginning with "._".
// They are never part of a library's contents.
bool isFinderLitter(std::string_view name);

// The paths of a ":"-separated list (as in $PATH), without its empty pieces.
std::vector<std::string> splitPathList(std::string_view list);

}  // namespace morvane
