/*
 * Takes a random UUID from GLib, copies it, frees GLib's string and upper-cases the copy.
 */
#include "jobs/JobId.h"

#include <glib.h>

#include <cctype>

namespace morvane {

std::string newJobId() {
    char* uuid = g_uuid_string_random();
    std::string id(uuid);
    g_free(uuid);
    for (char& c : id) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return id;
}

}  // namespace morvane
