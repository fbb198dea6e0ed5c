/*
 * Picks the edition by looking for app/index.html on disk, and fills in only the paths which that
 * edition uses.
 */
#include "library/PagePlace.h"

#include <filesystem>

namespace morvane {
namespace {

bool fileExists(const std::filesystem::path& p) {
    std::error_code ec;
    return std::filesystem::exists(p, ec);
}

}  // namespace

PagePlace locatePage(const std::string& applicationFolder, const std::optional<std::string>& resourceFolder) {
    namespace fs = std::filesystem;
    // The order matters: resourceFolder is dereferenced only once it is known to be set.
    if (fileExists(fs::path(applicationFolder) / "app" / "index.html") || !resourceFolder ||
        !fileExists(fs::path(*resourceFolder) / "app" / "index.html")) {
        return PagePlace{"club", applicationFolder, std::nullopt};
    }
    return PagePlace{"coach", std::string(), (fs::path(*resourceFolder) / "app").string()};
}

}  // namespace morvane
