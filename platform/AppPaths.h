#pragma once
// Where the running application lives: the Linux counterparts of the bundle's location,
// resource folder and display name.

#include <optional>
#include <string>

namespace morvane {

inline constexpr const char* kAppId = "org.morvane.Morvane";
inline constexpr const char* kDefaultAppName = "Morvane";

struct AppPaths {
    std::string applicationFolder;              // holds the executable (or the AppImage file)
    std::optional<std::string> resourceFolder;  // <bin>/../share/morvane, when it exists
    std::string displayName;                    // Name of the installed desktop entry, else "Morvane"
};

// The paths of this process, from /proc/self/exe, or from $APPIMAGE and $APPDIR when it
// runs as an AppImage.
AppPaths currentAppPaths();

// The same, for a given executable path and AppImage environment (for tests).
AppPaths appPathsFor(const std::string& executable, const std::optional<std::string>& appImage,
                     const std::optional<std::string>& appDir);

}  // namespace morvane
