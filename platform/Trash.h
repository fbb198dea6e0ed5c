#pragma once
// The desktop's Trash, where a library that has been copied elsewhere is put instead of
// being deleted. Called from the work queue; waits for the outcome.

#include <optional>
#include <string>

namespace morvane {

class Trash {
public:
    virtual ~Trash() = default;

    // Moves the item at the absolute path (a folder with everything in it) to the Trash.
    // Nothing on success, else why it failed; the item then stays where it was.
    virtual std::optional<std::string> moveToTrash(const std::string& path) = 0;
};

}  // namespace morvane
