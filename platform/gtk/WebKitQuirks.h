#pragma once
// Workarounds for WebKitGTK behaviour, kept in one place.

#include <string>

#include "platform/Value.h"

namespace morvane::gtk::webkit_quirks {

// webkit_web_view_call_async_javascript_function() takes its arguments as a GVariant
// dictionary, and WebKitGTK 2.50 refuses Booleans, arrays and null in it ("Invalid
// parameter"). The arguments therefore travel as one JSON string that a prologue
// unpacks into variables of their names. Can go once WebKitGTK converts every JSON-like
// GVariant.
struct PackedCall {
    std::string body;           // the prologue followed by the original body
    std::string argumentsJSON;  // the value of kArgumentsVariable
};
inline constexpr const char* kArgumentsVariable = "__morvaneArguments";

// Throws std::invalid_argument for an argument name that is not a plain identifier.
PackedCall packArguments(const std::string& body, const Value::object_t& arguments);

}  // namespace morvane::gtk::webkit_quirks
