/*
 * Wraps GIO's blocking trash call: success yields an empty optional, failure yields GIO's own
 * message, or a fixed text if no error was set.
 */
#include "platform/GioTrash.h"

#include <gio/gio.h>

#include "platform/GLibPtr.h"

namespace morvane {

std::optional<std::string> GioTrash::moveToTrash(const std::string& path) {
    auto item = GObjectPtr<GFile>::adopt(g_file_new_for_path(path.c_str()));
    GError* raw = nullptr;
    if (g_file_trash(item.get(), nullptr, &raw)) return std::nullopt;
    GErrorPtr error(raw);
    return error ? std::string(error->message) : std::string("unknown failure");
}

}  // namespace morvane
