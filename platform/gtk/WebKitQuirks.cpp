/*
 * Pastes checked argument names into a destructuring prologue ahead of the script body, while
 * their values travel only as JSON text.
 */
#include "platform/gtk/WebKitQuirks.h"

#include <cctype>
#include <stdexcept>

namespace morvane::gtk::webkit_quirks {
namespace {

bool isIdentifier(const std::string& name) {
    // Without the cast, a byte above 127 could reach isdigit as a negative value, which is
    // undefined.
    if (name.empty() || std::isdigit(static_cast<unsigned char>(name[0]))) return false;
    for (char c : name) {
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_' && c != '$') return false;
    }
    return true;
}

}  // namespace

PackedCall packArguments(const std::string& body, const Value::object_t& arguments) {
    std::string prologue = "const {";
    bool first = true;
    for (const auto& [name, value] : arguments) {
        (void)value;
        if (!isIdentifier(name)) throw std::invalid_argument("bad script argument name: " + name);
        if (!first) prologue += ", ";
        prologue += name;
        first = false;
    }
    // Arguments a and b give: const {a, b} = JSON.parse(__morvaneArguments);
    prologue += std::string("} = JSON.parse(") + kArgumentsVariable + ");\n";
    // Invalid UTF-8 in a string becomes U+FFFD; the default handler would throw.
    return PackedCall{prologue + body, Value(arguments).dump(-1, ' ', false, Value::error_handler_t::replace)};
}

}  // namespace morvane::gtk::webkit_quirks
