#pragma once
// The value type of page requests and replies: strings, numbers, Booleans, null,
// arrays and string-keyed objects, as the web view converts them.

#include <functional>
#include <optional>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

namespace morvane {

using Value = nlohmann::json;

// One answer to one page request: a value that fulfils the page's promise, or an
// error text that rejects it.
struct Reply {
    Value value;
    std::optional<std::string> error;

    static Reply success(Value v) { return Reply{std::move(v), std::nullopt}; }
    static Reply failure(std::string text) { return Reply{nullptr, std::move(text)}; }
    bool isError() const { return error.has_value(); }
};

// Called exactly once, on the main thread, per page request.
using ReplyHandler = std::function<void(Reply)>;

}  // namespace morvane
