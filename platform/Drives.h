#pragma once
// The file systems mounted on this computer, as the camera-card import sees them: where they
// are mounted, and unmounting one when the user ejects it.

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace morvane {

class Drives {
public:
    virtual ~Drives() = default;

    // Every mount point of this process's mount table, whatever its file system. Any thread.
    virtual std::vector<std::string> mountPoints() = 0;

    // Main thread. Unmounts the file system mounted at path, and ejects its drive when the
    // desktop knows one that can be ejected. done gets nothing on success, else why it failed;
    // it is called once, on the main thread, possibly before unmount returns.
    virtual void unmount(const std::string& path, std::function<void(std::optional<std::string>)> done) = 0;
};

}  // namespace morvane
