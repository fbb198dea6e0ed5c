#pragma once
// Conversion between JavaScriptCore values and the host's Value.

#include <jsc/jsc.h>

#include "platform/Value.h"

namespace morvane::gtk {

// Strings (any Unicode, NUL included), numbers (integral values up to 2^53 become
// integers), Booleans, null, arrays and string-keyed objects. undefined and functions
// become null. Throws std::runtime_error for values nested deeper than 256 levels
// (for example a cyclic object).
Value valueFromJsc(JSCValue* value);

// The reverse. Strings are moved out of value, so a large reply is not copied on the
// host's side before JavaScriptCore takes it. Returns a new reference.
JSCValue* jscFromValue(JSCContext* context, Value&& value);

}  // namespace morvane::gtk
