#pragma once
// UTF-8 text from bytes that may not be valid UTF-8.

#include <string>
#include <string_view>

namespace morvane {

// The bytes as UTF-8 text: every maximal ill-formed subsequence (a stray continuation
// byte, a sequence cut short, an overlong form, a surrogate) becomes one U+FFFD, as the
// Unicode standard recommends. Valid text, NUL characters included, is kept as it is.
std::string decodeUtf8Lossy(std::string_view bytes);

// True when the bytes are valid UTF-8 (NUL characters allowed).
bool isValidUtf8(std::string_view bytes);

}  // namespace morvane
