#include "platform/gtk/JscValues.h"

#include <cmath>
#include <memory>
#include <stdexcept>
#include <string>

#include "platform/GLibPtr.h"

namespace morvane::gtk {
namespace {

constexpr int kMaxDepth = 256;
constexpr double kMaxSafeInteger = 9007199254740992.0;  // 2^53

// JavaScriptCore turns a string into UTF-8 only up to its first lone surrogate and drops
// the rest without a word, and object keys likewise. This function, evaluated in the
// value's own context, tells whether a string, or every key of an object, is well-formed
// UTF-16, so text is refused instead of arriving cut short.
constexpr const char* kWellFormedCheck = R"js((() => {
    const ok = String.prototype.isWellFormed ? (s) => s.isWellFormed() : (s) => !/\p{Cs}/u.test(s);
    return (v) => {
        if (typeof v === "string") return ok(v);
        for (const key in v) if (!ok(key)) return false;
        return true;
    };
})())js";

// The check function of the context that converted last. Compiling it is most of the cost
// of converting a small request, and requests come from one context until the page is
// reloaded. The function keeps its context alive, so only the last one is kept.
// Never released at exit: JavaScriptCore may be gone by then.
JSCValue* wellFormedCheck(JSCContext* context) {
    thread_local auto* cached = new GObjectPtr<JSCValue>();
    if (*cached && jsc_value_get_context(cached->get()) == context) return cached->get();
    GObjectPtr<JSCValue> check = GObjectPtr<JSCValue>::adopt(jsc_context_evaluate(context, kWellFormedCheck, -1));
    if (!check || !jsc_value_is_function(check.get())) throw std::runtime_error("couldn't set up the text check");
    *cached = std::move(check);
    return cached->get();
}

class Converter {
public:
    explicit Converter(JSCContext* context) : wellFormed_(wellFormedCheck(context)) {}

    Value convert(JSCValue* value, int depth) {
        if (depth > kMaxDepth) throw std::runtime_error("value nested too deeply");
        spend(1);
        if (jsc_value_is_string(value)) {
            requireWellFormed(value);
            GBytesPtr bytes(jsc_value_to_string_as_bytes(value));
            gsize size = 0;
            const char* data = bytes ? static_cast<const char*>(g_bytes_get_data(bytes.get(), &size)) : nullptr;
            return Value(std::string(data ? data : "", size));
        }
        if (jsc_value_is_number(value)) {
            double d = jsc_value_to_double(value);
            if (std::isfinite(d) && std::trunc(d) == d && std::fabs(d) <= kMaxSafeInteger && !(d == 0 && std::signbit(d)))
                return Value(static_cast<std::int64_t>(d));
            return Value(d);
        }
        if (jsc_value_is_boolean(value)) return Value(static_cast<bool>(jsc_value_to_boolean(value)));
        if (jsc_value_is_null(value) || jsc_value_is_undefined(value) || jsc_value_is_function(value))
            return Value(nullptr);
        if (jsc_value_is_array(value)) {
            GObjectPtr<JSCValue> lengthValue = GObjectPtr<JSCValue>::adopt(jsc_value_object_get_property(value, "length"));
            double length = jsc_value_to_double(lengthValue.get());
            // Checked before the first element: a sparse array of ten million holes is
            // refused at once instead of being walked hole by hole.
            if (!(length >= 0) || length > static_cast<double>(left_)) throw std::runtime_error("array too long");
            Value array = Value::array();
            for (guint i = 0; i < static_cast<guint>(length); ++i) {
                GObjectPtr<JSCValue> item = GObjectPtr<JSCValue>::adopt(jsc_value_object_get_property_at_index(value, i));
                array.push_back(convert(item.get(), depth + 1));
            }
            return array;
        }
        if (jsc_value_is_object(value)) {
            requireWellFormed(value);
            Value object = Value::object();
            std::unique_ptr<char*, void (*)(char**)> names(jsc_value_object_enumerate_properties(value), g_strfreev);
            for (char** name = names.get(); name != nullptr && *name != nullptr; ++name) {
                GObjectPtr<JSCValue> item = GObjectPtr<JSCValue>::adopt(jsc_value_object_get_property(value, *name));
                object[*name] = convert(item.get(), depth + 1);
            }
            return object;
        }
        return Value(nullptr);
    }

private:
    void requireWellFormed(JSCValue* value) {
        GObjectPtr<JSCValue> result = GObjectPtr<JSCValue>::adopt(
            jsc_value_function_call(wellFormed_, JSC_TYPE_VALUE, value, G_TYPE_NONE));
        if (!result || !jsc_value_is_boolean(result.get()) || !jsc_value_to_boolean(result.get()))
            throw std::runtime_error("text is not well-formed UTF-16");
    }

    // Every value counts against kMaxRequestValues; an array's holes arrive as undefined
    // values and count too.
    void spend(std::size_t count) {
        if (count > left_) throw std::runtime_error("value too large");
        left_ -= count;
    }

    JSCValue* wellFormed_;
    std::size_t left_ = kMaxRequestValues;
};

}  // namespace

Value valueFromJsc(JSCValue* value) { return Converter(jsc_value_get_context(value)).convert(value, 0); }

JSCValue* jscFromValue(JSCContext* context, Value&& value) {
    switch (value.type()) {
    case Value::value_t::string: {
        // The text is handed over without a copy; JavaScriptCore makes its own string of it.
        auto* text = new std::string(std::move(value.get_ref<std::string&>()));
        GBytesPtr bytes(g_bytes_new_with_free_func(text->data(), text->size(),
                                                   [](gpointer p) { delete static_cast<std::string*>(p); }, text));
        return jsc_value_new_string_from_bytes(context, bytes.get());
    }
    case Value::value_t::boolean:
        return jsc_value_new_boolean(context, value.get<bool>());
    case Value::value_t::number_integer:
        return jsc_value_new_number(context, static_cast<double>(value.get<std::int64_t>()));
    case Value::value_t::number_unsigned:
        return jsc_value_new_number(context, static_cast<double>(value.get<std::uint64_t>()));
    case Value::value_t::number_float:
        return jsc_value_new_number(context, value.get<double>());
    case Value::value_t::array: {
        JSCValue* array = jsc_value_new_array(context, G_TYPE_NONE);
        guint index = 0;
        for (auto& item : value) {
            GObjectPtr<JSCValue> converted = GObjectPtr<JSCValue>::adopt(jscFromValue(context, std::move(item)));
            jsc_value_object_set_property_at_index(array, index++, converted.get());
        }
        return array;
    }
    case Value::value_t::object: {
        JSCValue* object = jsc_value_new_object(context, nullptr, nullptr);
        for (auto entry : value.items()) {
            GObjectPtr<JSCValue> converted =
                GObjectPtr<JSCValue>::adopt(jscFromValue(context, std::move(entry.value())));
            jsc_value_object_set_property(object, entry.key().c_str(), converted.get());
        }
        return object;
    }
    default:
        return jsc_value_new_null(context);
    }
}

}  // namespace morvane::gtk
