#include <cstdint>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "bridge/Base64.h"

namespace morvane {
namespace {

TEST(Base64, KnownVectors) {
    // RFC 4648, section 10, plus the two characters beyond letters and digits.
    struct Case {
        std::string bytes;
        std::string text;
    };
    const Case cases[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
        {"\xfb\xff", "+/8="},
        {std::string("\0\0\0", 3), "AAAA"},
        {"\xff\xff\xff", "////"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(base64Encode(c.bytes), c.text);
        EXPECT_EQ(base64Decode(c.text), c.bytes) << c.text;
    }
}

TEST(Base64, RoundTripsEveryByteValueAtEveryShortLength) {
    std::string all;
    for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
    for (int shift = 0; shift < 3; ++shift) {
        std::string bytes = all.substr(static_cast<std::size_t>(shift));
        std::string text = base64Encode(bytes);
        EXPECT_EQ(text.size(), (bytes.size() + 2) / 3 * 4);
        EXPECT_EQ(base64Decode(text), bytes);
    }
    // Lengths 0 to 6 cover every padding case twice; each position takes every byte value.
    for (std::size_t length = 0; length <= 6; ++length) {
        for (int value = 0; value < 256; ++value) {
            std::string bytes;
            for (std::size_t i = 0; i < length; ++i) bytes.push_back(static_cast<char>((value + 97 * i) & 0xFF));
            std::string text = base64Encode(bytes);
            ASSERT_EQ(text.size(), (length + 2) / 3 * 4);
            ASSERT_EQ(text.find_first_not_of(
                          "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/="),
                      std::string::npos);
            ASSERT_EQ(base64Decode(text), bytes) << "length " << length << " value " << value;
        }
    }
}

TEST(Base64, LargeInputRoundTrips) {
    // 10 MiB leaves one byte over after the last full group of three.
    std::string bytes(10 * 1024 * 1024, '\0');
    std::uint32_t state = 12345;
    for (char& b : bytes) {
        state = state * 1103515245u + 12345u;
        b = static_cast<char>(state >> 24);
    }
    std::string text = base64Encode(bytes);
    EXPECT_EQ(text.size(), (bytes.size() + 2) / 3 * 4);
    EXPECT_EQ(text.substr(text.size() - 2), "==");
    std::optional<std::string> decoded = base64Decode(text);
    ASSERT_TRUE(decoded.has_value());
    EXPECT_TRUE(*decoded == bytes);
}

TEST(Base64, RejectsEverythingButStrictStandardText) {
    const std::string invalid[] = {
        "Z",           "Zg",         "Zg=",          "Zm9vY",       // length not a multiple of four
        "Zm8",         "Zm9vYg",                                     // padding missing
        "Zg==Zg==",    "Zm=v",       "Z=9v",         "=Zm9",        // "=" before the end
        "Z===",        "====",       "Zm9v====",                    // too much padding
        "Zm9v\nYmF",   "Zm9v\r\nYm", "Zm9vYmFy\r\n", "Zm9 ",        // line breaks and spaces
        " Zm9",        "Zm9\t",                                     // other white space
        "Zm9-",        "Zm9_",       "Zm-_",                        // the URL-safe alphabet
        "Zm9.",        "Zm9*",       "Zm\xc3\xa9",                  // other characters
        std::string("Zm9\0", 4),     std::string("Zg=\0", 4),
        // Bits below the last whole byte must be zero: only one text encodes each byte string.
        "QR==",        "Zh==",       "Zm9=",         "Zm9vYmF=",    "Zm9vYp==",
    };
    for (const auto& text : invalid) EXPECT_EQ(base64Decode(text), std::nullopt) << '"' << text << '"';
}

}  // namespace
}  // namespace morvane
