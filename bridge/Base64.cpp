/*
 * Converts bytes to base64 text and back, packing three bytes or four characters at a time into
 * one 32-bit integer. The encoder indexes the alphabet directly, and the decoder uses a reverse
 * table built from it at compile time. Both size the output first and then write through a raw
 * pointer, so the computed length must match what the loops write. The decoder checks a group
 * before writing it and gives up with nullopt at the first bad one.
 */
#include "bridge/Base64.h"

#include <array>
#include <cstdint>

namespace morvane {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Its two top bits survive an OR with other values, so one mask test covers a whole group.
constexpr std::uint8_t kInvalid = 0xFF;

constexpr std::array<std::uint8_t, 256> makeDecodeTable() {
    std::array<std::uint8_t, 256> table{};
    // "=" is not in the alphabet and stays invalid, so padding in an earlier group fails like any
    // stray character.
    for (auto& entry : table) entry = kInvalid;
    for (std::uint8_t i = 0; i < 64; ++i) table[static_cast<unsigned char>(kAlphabet[i])] = i;
    return table;
}

constexpr std::array<std::uint8_t, 256> kDecode = makeDecodeTable();

}  // namespace

std::string base64Encode(std::string_view bytes) {
    const auto* in = reinterpret_cast<const unsigned char*>(bytes.data());
    const std::size_t size = bytes.size();
    // Rounds up to whole groups: 4 bytes give (4 + 2) / 3 * 4 = 8 characters, and empty input
    // gives none.
    std::string out((size + 2) / 3 * 4, '\0');
    char* o = out.data();

    std::size_t i = 0;
    for (; i + 3 <= size; i += 3) {
        // "Man" packs to 0x4D616E, which splits into 19, 22, 5 and 46: "TWFu".
        std::uint32_t v = (std::uint32_t{in[i]} << 16) | (std::uint32_t{in[i + 1]} << 8) | in[i + 2];
        *o++ = kAlphabet[(v >> 18) & 0x3F];
        *o++ = kAlphabet[(v >> 12) & 0x3F];
        *o++ = kAlphabet[(v >> 6) & 0x3F];
        *o++ = kAlphabet[v & 0x3F];
    }
    // The missing bytes count as zero bits, so "A" becomes "QQ==".
    if (std::size_t rest = size - i; rest > 0) {
        std::uint32_t v = std::uint32_t{in[i]} << 16;
        if (rest == 2) v |= std::uint32_t{in[i + 1]} << 8;
        *o++ = kAlphabet[(v >> 18) & 0x3F];
        *o++ = kAlphabet[(v >> 12) & 0x3F];
        *o++ = rest == 2 ? kAlphabet[(v >> 6) & 0x3F] : '=';
        *o++ = '=';
    }
    return out;
}

std::optional<std::string> base64Decode(std::string_view text) {
    const std::size_t size = text.size();
    // With the empty case below, this leaves at least four characters, which the padding test and
    // the last group rely on.
    if (size % 4 != 0) return std::nullopt;
    if (size == 0) return std::string();

    // Only the last quantum may carry "=", and only as its last one or two characters.
    std::size_t padding = 0;
    if (text[size - 1] == '=') padding = text[size - 2] == '=' ? 2 : 1;

    const auto* in = reinterpret_cast<const unsigned char*>(text.data());
    // Eight characters with one "=" give 8 / 4 * 3 - 1 = 5 bytes.
    std::string out(size / 4 * 3 - padding, '\0');
    char* o = out.data();

    const std::size_t fullEnd = padding == 0 ? size : size - 4;
    for (std::size_t i = 0; i < fullEnd; i += 4) {
        std::uint8_t a = kDecode[in[i]], b = kDecode[in[i + 1]], c = kDecode[in[i + 2]], d = kDecode[in[i + 3]];
        // Every valid value fits in six bits; kInvalid does not.
        if (((a | b | c | d) & 0xC0) != 0) return std::nullopt;
        std::uint32_t v = (std::uint32_t{a} << 18) | (std::uint32_t{b} << 12) | (std::uint32_t{c} << 6) | d;
        *o++ = static_cast<char>(v >> 16);
        *o++ = static_cast<char>(v >> 8);
        *o++ = static_cast<char>(v);
    }
    if (padding > 0) {
        const unsigned char* q = in + size - 4;
        std::uint8_t a = kDecode[q[0]], b = kDecode[q[1]];
        // A padded place is set to zero, since looking up "=" would reject the text.
        std::uint8_t c = padding == 2 ? 0 : kDecode[q[2]];
        if (((a | b | c) & 0xC0) != 0) return std::nullopt;
        // The bits below the last whole byte are zero in the one canonical text; any other
        // value would decode two different texts to the same bytes.
        if ((padding == 2 ? b & 0x0F : c & 0x03) != 0) return std::nullopt;
        std::uint32_t v = (std::uint32_t{a} << 18) | (std::uint32_t{b} << 12) | (std::uint32_t{c} << 6);
        *o++ = static_cast<char>(v >> 16);
        // "TWE=" yields two bytes, "Ma"; with two "=" the first byte is the last.
        if (padding == 1) *o++ = static_cast<char>(v >> 8);
    }
    return out;
}

}  // namespace morvane
