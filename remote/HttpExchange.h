#pragma once
// The pieces of the remote's HTTP/1.1 exchange that need no socket: finding the end of a
// request head, reading its declared body length and request line, checking the key, and
// formatting a response.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace morvane::http {

inline constexpr std::string_view kHeadEnd = "\r\n\r\n";

// The page sent to anyone whose link carries no key or a wrong one.
inline constexpr std::string_view kExpiredPage =
    "<meta name=viewport content='width=device-width'><p style='font:18px system-ui;padding:24px'>"
    "This link has expired. In Morvane, open \u270D Code \u2192 \U0001F4F1 Use iPad and scan the new QR code.</p>";

inline constexpr std::string_view kHtml = "text/html; charset=utf-8";
inline constexpr std::string_view kJson = "application/json; charset=utf-8";
inline constexpr std::string_view kPlainText = "text/plain";

// The request line's method and the target's decoded path and key.
struct RequestLine {
    std::string method;     // first word of the request line; empty when there is none
    std::string path;       // the target's path, percent-decoded; "/" when unparsable
    std::string keyGiven;   // the first query parameter "k", percent-decoded; empty when absent
};

// Position of the first CR LF CR LF in buffer at or after from, or npos.
std::size_t findHeadEnd(std::string_view buffer, std::size_t from = 0);

// The body length the head declares: the first header line whose name is
// "content-length" in any case; 0 when there is none or its value is empty, not a decimal
// number, out of range or negative.
std::int64_t declaredLength(std::string_view head);

// The method, path and key of a head.
RequestLine parseRequestLine(std::string_view head);

// The deepest nesting of arrays and objects a command may have. Values are copied and
// written out recursively on their way to the page, so a command nested without limit
// could exhaust the main thread's stack.
inline constexpr int kMaxCommandDepth = 512;

// True when the JSON text opens more than limit arrays or objects inside one another
// (brackets inside strings do not count). Meant for text that is then parsed.
bool nestedDeeperThan(std::string_view json, int limit);

// True when given equals key; the time taken does not depend on where they differ.
bool keysMatch(std::string_view given, std::string_view key);

// A whole response: status line, Content-Type, Content-Length, Cache-Control: no-store,
// Connection: close, and the body.
std::string response(std::string_view status, std::string_view contentType, std::string_view body);

}  // namespace morvane::http
