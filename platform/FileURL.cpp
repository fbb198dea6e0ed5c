/*
 * Parses with GLib, then compares canonical absolute paths as text; the disk is never consulted,
 * so symbolic links are not followed.
 */
#include "platform/FileURL.h"

#include <glib.h>

#include "platform/GLibPtr.h"

namespace morvane {

std::optional<std::string> fileURLPath(const std::string& url) {
    // Keeps the path's escapes in place, so that the unescape step below still sees %2F and can
    // refuse it.
    GUri* parsed = g_uri_parse(url.c_str(), G_URI_FLAGS_ENCODED, nullptr);
    if (parsed == nullptr) return std::nullopt;
    std::optional<std::string> result;
    const char* scheme = g_uri_get_scheme(parsed);
    const char* host = g_uri_get_host(parsed);
    const char* path = g_uri_get_path(parsed);
    bool local = host == nullptr || *host == '\0' || g_ascii_strcasecmp(host, "localhost") == 0;
    if (scheme != nullptr && g_ascii_strcasecmp(scheme, "file") == 0 && local && path != nullptr && path[0] == '/') {
        // An escaped "/" would hide a folder boundary from the check below; refused.
        GCharPtr decoded(g_uri_unescape_string(path, "/"));
        if (decoded) {
            GCharPtr canonical(g_canonicalize_filename(decoded.get(), "/"));
            result = std::string(canonical.get());
        }
    }
    g_uri_unref(parsed);
    return result;
}

bool fileURLInside(const std::string& url, const std::string& folder) {
    std::optional<std::string> path = fileURLPath(url);
    if (!path || folder.empty() || folder.front() != '/') return false;
    GCharPtr canonical(g_canonicalize_filename(folder.c_str(), "/"));
    const std::string base = canonical.get();
    // "/" already ends in the separator, so the boundary test below would fail for "/etc"; every
    // absolute path is inside it.
    if (*path == base || base == "/") return true;
    // The character after the prefix must be a separator: with base "/a/b", "/a/b/c" passes while
    // "/a/bc" has 'c' at index 4 and fails.
    return path->size() > base.size() && path->compare(0, base.size(), base) == 0 && (*path)[base.size()] == '/';
}

}  // namespace morvane
