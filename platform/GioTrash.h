#pragma once

#include "platform/Trash.h"

namespace morvane {

// The freedesktop Trash through GIO (g_file_trash): the user's Trash folder for items on
// the home file system, the drive's own ".Trash-<uid>" folder for items on another one.
// GIO refuses file systems that have no Trash (system-internal mounts such as /dev/shm).
// Any thread.
class GioTrash final : public Trash {
public:
    std::optional<std::string> moveToTrash(const std::string& path) override;
};

}  // namespace morvane
