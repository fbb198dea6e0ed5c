// Page paths resolved against a library: the result is the library or lies under it, or
// the request is refused with a SecurityError; nothing else ever happens.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "files/FSError.h"
#include "bridge/Library.h"
#include "files/Paths.h"

namespace {

bool insideOrAt(const std::string& path, const std::string& root) {
    return path == root || (path.size() > root.size() && path.compare(0, root.size(), root) == 0 && path[root.size()] == '/');
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace morvane;
    std::string_view input(reinterpret_cast<const char*>(data), size);
    // The first byte picks one of a few libraries (written as users and settings give them),
    // the rest is the page's path.
    static const std::string roots[] = {"/home/coach/Videos/Morvane", "/media/club/DRIVE/Morvane/",
                                        "/a/./b/../Morvane", "/"};
    const std::string& root = roots[size > 0 ? data[0] % 4 : 0];
    if (!input.empty()) input.remove_prefix(1);
    const std::string base = standardizePath(root);
    Value page = std::string(input);
    try {
        const std::string resolved = resolvePath(root, &page);
        if (!insideOrAt(resolved, base) && base != "/") std::abort();
        // Standardized: resolving the result's own relative part names the same place.
        if (standardizePath(resolved) != resolved) std::abort();
        if (resolved.find('\0') != std::string::npos) std::abort();
    } catch (const FSError& e) {
        const std::string_view message = e.what();
        if (!message.starts_with("SecurityError: ")) std::abort();
    }
    return 0;
}
