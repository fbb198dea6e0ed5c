// The remote's command JSON: any body is either refused or becomes an object with a string
// "type" nested no deeper than the limit, which the host can write out again.

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "remote/HttpExchange.h"

namespace {

int depthOf(const nlohmann::json& value) {
    if (!value.is_structured()) return 0;
    int deepest = 0;
    for (const auto& item : value) deepest = std::max(deepest, depthOf(item));
    return deepest + 1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace morvane::http;
    const std::string_view body(reinterpret_cast<const char*>(data), size);
    std::optional<nlohmann::json> command = parseCommand(body);
    if (!command) return 0;
    if (!command->is_object() || !command->contains("type") || !(*command)["type"].is_string()) std::abort();
    if (depthOf(*command) > kMaxCommandDepth) std::abort();
    // What goes on to the page is written out as JSON; invalid UTF-8 is replaced, never thrown.
    (void)command->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    return 0;
}
