#pragma once

#include "platform/Drives.h"

namespace morvane {

// Drives through GIO. The mount points are GIO's unix mounts (the kernel's mount table,
// /proc/self/mountinfo), not only the volume monitor's mounts, which leave out file systems
// it deems internal (a tmpfs, for one). Unmounting goes through the volume monitor's GMount
// when it has one for the path (ejecting the drive when it can be ejected, as the file
// manager does, with udisks doing the privileged part); otherwise through the umount system
// call, which needs the privilege to unmount, on a worker thread since it flushes the file
// system's dirty data.
class GioDrives final : public Drives {
public:
    std::vector<std::string> mountPoints() override;
    void unmount(const std::string& path, std::function<void(std::optional<std::string>)> done) override;
};

}  // namespace morvane
