#pragma once
// Conversion between JavaScriptCore values and the host's Value.

#include <jsc/jsc.h>

#include <cstddef>

#include "platform/Value.h"

namespace morvane::gtk {

// The most values one request may hold: every value, array element and array hole
// counts, so converting takes time in proportion to this bound at most.
inline constexpr std::size_t kMaxRequestValues = 1000000;

// Strings (any Unicode, NUL included), numbers (integral values up to 2^53 become
// integers), Booleans, null, arrays and string-keyed objects. undefined and functions
// become null. Throws std::runtime_error, and nothing is converted, for a string or an
// object key that is not well-formed UTF-16 (a lone surrogate), for values nested deeper
// than 256 levels (for example a cyclic object) and for values holding more than
// kMaxRequestValues values (an array's length counts in full, holes included).
Value valueFromJsc(JSCValue* value);

// The reverse. Strings are moved out of value, so a large reply is not copied on the
// host's side before JavaScriptCore takes it. Returns a new reference.
JSCValue* jscFromValue(JSCContext* context, Value&& value);

}  // namespace morvane::gtk
