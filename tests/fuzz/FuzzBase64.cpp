// The strict base64 decoder: whatever it accepts encodes back to the very same text, and
// whatever is encoded decodes back to the same bytes.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "bridge/Base64.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace morvane;
    const std::string_view input(reinterpret_cast<const char*>(data), size);

    if (std::optional<std::string> decoded = base64Decode(input)) {
        if (base64Encode(*decoded) != input) std::abort();  // only canonical text is accepted
    }
    const std::string encoded = base64Encode(input);
    std::optional<std::string> back = base64Decode(encoded);
    if (!back || *back != input) std::abort();
    return 0;
}
