#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace morvane {

// Standard base64 (RFC 4648 alphabet, "=" padding, no line breaks).
std::string base64Encode(std::string_view bytes);

// Strict decoding: the length must be a multiple of four, padding is required, and any
// character outside the alphabet (line breaks and spaces included) makes it invalid, as do
// non-zero bits below the last byte ("QR==" for "A"): only the canonical text decodes.
std::optional<std::string> base64Decode(std::string_view text);

}  // namespace morvane
