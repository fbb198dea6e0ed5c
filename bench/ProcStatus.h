#pragma once
// The benchmark's own memory, read from /proc/self.

#include <cstdlib>
#include <fstream>
#include <string>

namespace morvane::bench {

// A field of /proc/self/status in KiB ("VmRSS", "VmHWM"); -1 when it is not there.
inline long statusKiB(const std::string& field) {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind(field + ":", 0) == 0) return std::atol(line.c_str() + field.size() + 1);
    return -1;
}

// Resets the peak RSS (VmHWM) to the current RSS.
inline void resetPeak() {
    std::ofstream clear("/proc/self/clear_refs");
    clear << "5";
}

}  // namespace morvane::bench
