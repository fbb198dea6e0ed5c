#pragma once
// file: URLs of the page and the folder they must stay in.

#include <optional>
#include <string>

namespace morvane {

// The local path a file: URL names (host empty or "localhost"), with its escapes decoded and
// its "." and ".." resolved as text; query and fragment are not part of it. Nothing for any
// other URL, a remote host, or an escaped "/" or NUL.
std::optional<std::string> fileURLPath(const std::string& url);

// True when url is a file: URL of folder itself or of an item below it. folder is an
// absolute path; "." and ".." in it are resolved as text.
bool fileURLInside(const std::string& url, const std::string& folder);

}  // namespace morvane
