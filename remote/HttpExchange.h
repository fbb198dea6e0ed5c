#pragma once
// The pieces of the remote's HTTP/1.1 exchange that need no socket: finding the end of a
// request head, reading its declared body length and request line, checking the key, and
// formatting a response.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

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

// A command's JSON text as the remote posts it: an object with a string "type", nested at
// most kMaxCommandDepth deep. Nothing for anything else.
std::optional<nlohmann::json> parseCommand(std::string_view body);

// Reads one request of a connection from its bytes as they arrive: the head up to its blank
// line, then as much of the body as the head declares (bodies longer than maxDeclared are
// not waited for). A connection answers one request; bytes after it are not read as another.
class RequestReader {
public:
    enum class State {
        reading,   // more bytes are needed
        complete,  // head() and body() hold the request
        overflow,  // more than maxBuffer bytes without a whole request: the connection ends
    };

    RequestReader(std::size_t maxBuffer, std::int64_t maxDeclared) : maxBuffer_(maxBuffer), maxDeclared_(maxDeclared) {}

    // Adds the bytes just received and tells where the request stands. Once complete or
    // overflowed, the state stays and further bytes are ignored.
    State add(std::string_view bytes);
    State state() const { return state_; }

    // Complete only.
    std::string_view head() const { return std::string_view(buffer_).substr(0, headEnd_); }
    std::string_view body() const { return std::string_view(buffer_).substr(bodyStart_, bodySize_); }
    // True when the peer sent, or may still send, bytes beyond the request: the connection
    // then reads them off after answering, so closing it does not reset the answer.
    bool peerMaySend() const { return peerMaySend_; }

    // The bytes held; drops them once the request has been answered.
    std::size_t buffered() const { return buffer_.size(); }
    void release() { buffer_ = std::string(); }

private:
    std::size_t maxBuffer_;
    std::int64_t maxDeclared_;
    State state_ = State::reading;
    std::string buffer_;
    std::size_t searchedTo_ = 0;  // the head's end is not before this position
    std::size_t headEnd_ = 0;
    std::size_t bodyStart_ = 0;
    std::size_t bodySize_ = 0;
    bool peerMaySend_ = false;
};

// True when given equals key; the time taken does not depend on where they differ.
bool keysMatch(std::string_view given, std::string_view key);

// A whole response: status line, Content-Type, Content-Length, Cache-Control: no-store,
// Connection: close, and the body.
std::string response(std::string_view status, std::string_view contentType, std::string_view body);

}  // namespace morvane::http
