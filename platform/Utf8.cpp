#include "platform/Utf8.h"

#include <cstddef>

namespace morvane {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// The number of bytes of the well-formed sequence that starts at bytes[at], or 0 when
// there is none; consumed is then the length of the ill-formed part to replace (at least 1).
std::size_t sequenceAt(std::string_view bytes, std::size_t at, std::size_t& consumed) {
    const auto lead = static_cast<unsigned char>(bytes[at]);
    if (lead < 0x80) {
        consumed = 1;
        return 1;
    }
    std::size_t length = 0;
    unsigned char low = 0x80, high = 0xBF;  // the range of the second byte
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead == 0xE0) {
        length = 3;
        low = 0xA0;
    } else if (lead == 0xED) {
        length = 3;
        high = 0x9F;  // no surrogates
    } else if (lead >= 0xE1 && lead <= 0xEF) {
        length = 3;
    } else if (lead == 0xF0) {
        length = 4;
        low = 0x90;
    } else if (lead >= 0xF1 && lead <= 0xF3) {
        length = 4;
    } else if (lead == 0xF4) {
        length = 4;
        high = 0x8F;  // nothing above U+10FFFF
    } else {
        consumed = 1;
        return 0;
    }
    std::size_t i = 1;
    for (; i < length && at + i < bytes.size(); ++i) {
        const auto byte = static_cast<unsigned char>(bytes[at + i]);
        if (byte < (i == 1 ? low : 0x80) || byte > (i == 1 ? high : 0xBF)) break;
    }
    consumed = i;
    return i == length ? length : 0;
}

}  // namespace

std::string decodeUtf8Lossy(std::string_view bytes) {
    // The exact size first: for binary data the text is up to three times longer, and
    // growing the string step by step would hold the old and the new buffer at once.
    std::size_t size = 0;
    for (std::size_t at = 0; at < bytes.size();) {
        std::size_t consumed = 0;
        std::size_t length = sequenceAt(bytes, at, consumed);
        size += length != 0 ? length : kReplacement.size();
        at += consumed;
    }
    std::string text;
    text.reserve(size);
    std::size_t at = 0;
    while (at < bytes.size()) {
        // Runs of ASCII, the common case, are copied in one step.
        std::size_t plain = at;
        while (plain < bytes.size() && static_cast<unsigned char>(bytes[plain]) < 0x80) ++plain;
        text.append(bytes.substr(at, plain - at));
        at = plain;
        if (at == bytes.size()) break;
        std::size_t consumed = 0;
        if (std::size_t length = sequenceAt(bytes, at, consumed); length != 0) text.append(bytes.substr(at, length));
        else text.append(kReplacement);
        at += consumed;
    }
    return text;
}

bool isValidUtf8(std::string_view bytes) {
    std::size_t at = 0;
    while (at < bytes.size()) {
        std::size_t consumed = 0;
        if (sequenceAt(bytes, at, consumed) == 0) return false;
        at += consumed;
    }
    return true;
}

}  // namespace morvane
