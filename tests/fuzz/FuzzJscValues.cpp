// The conversion of page values: JavaScriptCore values built from fuzz input in a context of
// their own (no display, no web view) — strings with lone surrogates, deep nesting, cycles,
// huge sparse arrays — are either refused with an error or converted whole: converting the
// result back and again gives the same value, so nothing is ever cut.

#include <jsc/jsc.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/GLibPtr.h"
#include "platform/gtk/JscValues.h"

namespace {

using morvane::GObjectPtr;
using morvane::Value;
using JsValue = GObjectPtr<JSCValue>;

class Input {
public:
    Input(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
    bool empty() const { return at_ >= size_; }
    std::uint8_t byte() { return empty() ? 0 : data_[at_++]; }
    std::uint32_t u32() {
        std::uint32_t v = 0;
        for (int i = 0; i < 4; ++i) v = v << 8 | byte();
        return v;
    }

private:
    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t at_ = 0;
};

JSCContext* context() {
    static JSCContext* shared = jsc_context_new();
    return shared;
}

JsValue evaluate(const std::string& script) { return JsValue::adopt(jsc_context_evaluate(context(), script.c_str(), -1)); }

JsValue call(JSCValue* function, std::vector<JSCValue*> arguments) {
    return JsValue::adopt(jsc_value_function_callv(function, static_cast<guint>(arguments.size()), arguments.data()));
}

// A string of the given UTF-16 code units, lone surrogates included.
JsValue utf16String(Input& in) {
    static JsValue fromCodes = evaluate("(function (...units) { return String.fromCharCode(...units); })");
    std::size_t length = in.byte() % 16;
    std::vector<JsValue> units;
    for (std::size_t i = 0; i < length; ++i) {
        std::uint32_t unit = (std::uint32_t{in.byte()} << 8 | in.byte());
        // Surrogates, ASCII and NUL turn up often enough to matter.
        switch (in.byte() % 4) {
        case 0: unit = 0xD800 | (unit & 0x7FF); break;
        case 1: unit &= 0x7F; break;
        default: break;
        }
        units.push_back(JsValue::adopt(jsc_value_new_number(context(), unit)));
    }
    std::vector<JSCValue*> arguments;
    for (const JsValue& unit : units) arguments.push_back(unit.get());
    return call(fromCodes.get(), arguments);
}

std::string describe(const Value& value) { return value.dump(-1, ' ', false, Value::error_handler_t::strict); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static JsValue withKey = evaluate("(function (o, k, v) { o[k] = v; return o; })");
    static JsValue nest = evaluate("(function (v, n) { for (let i = 0; i < n; i++) v = [v]; return v; })");
    static JsValue cycle = evaluate("(function (v) { const o = {v}; o.self = o; return o; })");
    static JsValue sparse = evaluate("(function (n, v) { const a = new Array(n); a[0] = v; return a; })");

    Input in(data, size);
    std::vector<JsValue> stack;
    auto pop = [&stack]() {
        if (stack.empty()) return JsValue::adopt(jsc_value_new_null(context()));
        JsValue top = std::move(stack.back());
        stack.pop_back();
        return top;
    };
    for (int step = 0; step < 64 && !in.empty(); ++step) {
        switch (in.byte() % 10) {
        case 0: stack.push_back(utf16String(in)); break;
        case 1: {
            double d;
            std::uint64_t bits = std::uint64_t{in.u32()} << 32 | in.u32();
            std::memcpy(&d, &bits, sizeof d);
            stack.push_back(JsValue::adopt(jsc_value_new_number(context(), d)));
            break;
        }
        case 2: stack.push_back(JsValue::adopt(jsc_value_new_number(context(), static_cast<std::int32_t>(in.u32())))); break;
        case 3: stack.push_back(JsValue::adopt(jsc_value_new_boolean(context(), in.byte() & 1))); break;
        case 4: stack.push_back(JsValue::adopt(in.byte() & 1 ? jsc_value_new_null(context()) : jsc_value_new_undefined(context()))); break;
        case 5: {
            std::size_t count = std::min<std::size_t>(in.byte() % 8, stack.size());
            GPtrArray* items = g_ptr_array_new_with_free_func(g_object_unref);
            for (std::size_t i = stack.size() - count; i < stack.size(); ++i) g_ptr_array_add(items, g_object_ref(stack[i].get()));
            stack.resize(stack.size() - count);
            stack.push_back(JsValue::adopt(jsc_value_new_array_from_garray(context(), items)));
            g_ptr_array_unref(items);
            break;
        }
        case 6: {
            JsValue value = pop();
            JsValue key = utf16String(in);
            JsValue object = JsValue::adopt(jsc_value_new_object(context(), nullptr, nullptr));
            stack.push_back(call(withKey.get(), {object.get(), key.get(), value.get()}));
            break;
        }
        case 7: {
            JsValue value = pop();
            JsValue depth = JsValue::adopt(jsc_value_new_number(context(), in.u32() % 600));
            stack.push_back(call(nest.get(), {value.get(), depth.get()}));
            break;
        }
        case 8: {
            JsValue value = pop();
            stack.push_back(call(cycle.get(), {value.get()}));
            break;
        }
        case 9: {
            JsValue value = pop();
            // Short arrays mostly; now and then a long one, one just over the host's limit or
            // the largest length there is (2^32 - 1), which must be refused without being
            // walked. (An array right at the limit converts whole but takes seconds under the
            // sanitizers; the unit tests hold that boundary.)
            static constexpr double kLengths[] = {65536, 1000000, 1000001, 4294967295.0};
            std::uint8_t pick = in.byte();
            double n = pick < 248 ? pick % 32 : kLengths[pick % 4];
            JsValue length = JsValue::adopt(jsc_value_new_number(context(), n));
            stack.push_back(call(sparse.get(), {length.get(), value.get()}));
            break;
        }
        }
    }
    JsValue top = pop();
    if (!top) return 0;
    Value converted;
    try {
        converted = morvane::gtk::valueFromJsc(top.get());
    } catch (const std::runtime_error&) {
        return 0;  // refused whole
    }
    // Converted whole: strict UTF-8, and the same value after a trip back through JavaScriptCore.
    const std::string first = describe(converted);
    JsValue back = JsValue::adopt(morvane::gtk::jscFromValue(context(), Value(converted)));
    Value again = morvane::gtk::valueFromJsc(back.get());
    if (describe(again) != first) std::abort();
    return 0;
}
