#include "remote/HttpExchange.h"

#include <glib.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <memory>
#include <vector>

#include "platform/GLibPtr.h"

namespace morvane::http {
namespace {

// Lines split at CR LF, empty lines left out.
std::vector<std::string_view> headLines(std::string_view head) {
    std::vector<std::string_view> lines;
    while (!head.empty()) {
        std::size_t end = head.find("\r\n");
        std::string_view line = head.substr(0, end);
        if (!line.empty()) lines.push_back(line);
        if (end == std::string_view::npos) break;
        head.remove_prefix(end + 2);
    }
    return lines;
}

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::string_view trim(std::string_view text) {
    while (!text.empty() && isSpace(text.front())) text.remove_prefix(1);
    while (!text.empty() && isSpace(text.back())) text.remove_suffix(1);
    return text;
}

// A decimal integer with an optional sign and nothing else.
std::optional<std::int64_t> parseInteger(std::string_view text) {
    if (!text.empty() && text.front() == '+') {
        text.remove_prefix(1);
        if (!text.empty() && text.front() == '-') return std::nullopt;
    }
    std::int64_t value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

std::string lowerAscii(std::string_view text) {
    std::string lower(text);
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return lower;
}

}  // namespace

std::size_t findHeadEnd(std::string_view buffer, std::size_t from) { return buffer.find(kHeadEnd, from); }

std::int64_t declaredLength(std::string_view head) {
    for (std::string_view line : headLines(head)) {
        if (!lowerAscii(line.substr(0, 15)).starts_with("content-length:")) continue;
        // The value is the second non-empty piece between colons.
        std::vector<std::string_view> pieces;
        std::string_view rest = line;
        while (!rest.empty()) {
            std::size_t colon = rest.find(':');
            std::string_view piece = rest.substr(0, colon);
            if (!piece.empty()) pieces.push_back(piece);
            if (colon == std::string_view::npos) break;
            rest.remove_prefix(colon + 1);
        }
        if (pieces.size() < 2) return 0;
        std::optional<std::int64_t> value = parseInteger(trim(pieces[1]));
        return value && *value > 0 ? *value : 0;
    }
    return 0;
}

RequestLine parseRequestLine(std::string_view rawHead) {
    // Only the first line matters; it is read as UTF-8 with invalid bytes replaced.
    std::vector<std::string_view> lines = headLines(rawHead);
    std::string first;
    if (!lines.empty()) {
        GCharPtr valid(g_utf8_make_valid(lines.front().data(), static_cast<gssize>(lines.front().size())));
        first = valid.get();
    }
    std::vector<std::string_view> words;
    std::string_view rest = first;
    while (!rest.empty()) {
        std::size_t space = rest.find(' ');
        std::string_view word = rest.substr(0, space);
        if (!word.empty()) words.push_back(word);
        if (space == std::string_view::npos) break;
        rest.remove_prefix(space + 1);
    }
    RequestLine request;
    request.method = words.size() > 0 ? std::string(words[0]) : std::string();
    std::string target = words.size() > 1 ? std::string(words[1]) : std::string("/");
    request.path = "/";

    // The target is read as the path and query of an absolute URL on an arbitrary host.
    std::string url = "http://remote.invalid" + target;
    GUri* parsed = g_uri_parse(url.c_str(), G_URI_FLAGS_ENCODED, nullptr);
    if (parsed == nullptr) return request;
    std::unique_ptr<GUri, decltype(&g_uri_unref)> uri(parsed, g_uri_unref);

    GCharPtr path(g_uri_unescape_string(g_uri_get_path(uri.get()), nullptr));
    if (!path) return request;  // a bad escape or an encoded NUL: not a path
    request.path = path.get();

    if (const char* query = g_uri_get_query(uri.get())) {
        // Query items are the pieces between "&"; each is a name, then "=" and a value, or a
        // name alone (an item without a value). The first item named "k" gives the key.
        std::string_view rest = query;
        for (;;) {
            std::size_t amp = rest.find('&');
            std::string_view item = rest.substr(0, amp);
            std::size_t equals = item.find('=');
            GCharPtr name(g_uri_unescape_segment(item.data(), item.data() + item.substr(0, equals).size(), nullptr));
            if (name && std::string_view(name.get()) == "k") {
                if (equals != std::string_view::npos) {
                    std::string_view value = item.substr(equals + 1);
                    GCharPtr decoded(g_uri_unescape_segment(value.data(), value.data() + value.size(), nullptr));
                    if (decoded) request.keyGiven = decoded.get();  // a bad escape gives no key
                }
                break;
            }
            if (amp == std::string_view::npos) break;
            rest.remove_prefix(amp + 1);
        }
    }
    return request;
}

bool nestedDeeperThan(std::string_view json, int limit) {
    int depth = 0;
    bool inString = false;
    for (std::size_t i = 0; i < json.size(); ++i) {
        char c = json[i];
        if (inString) {
            if (c == '\\') ++i;
            else if (c == '"') inString = false;
        } else if (c == '"') {
            inString = true;
        } else if (c == '[' || c == '{') {
            if (++depth > limit) return true;
        } else if (c == ']' || c == '}') {
            --depth;
        }
    }
    return false;
}

bool keysMatch(std::string_view given, std::string_view key) {
    // Every byte of the key is compared whatever the given text, so neither the position
    // of the first difference nor the length of a wrong key shows in the time taken.
    unsigned char difference = given.size() == key.size() ? 0 : 1;
    for (std::size_t i = 0; i < key.size(); ++i) {
        unsigned char g = i < given.size() ? static_cast<unsigned char>(given[i]) : 0;
        difference |= static_cast<unsigned char>(g ^ static_cast<unsigned char>(key[i]));
    }
    return difference == 0;
}

std::string response(std::string_view status, std::string_view contentType, std::string_view body) {
    std::string text;
    text.reserve(160 + body.size());
    text.append("HTTP/1.1 ").append(status);
    text.append("\r\nContent-Type: ").append(contentType);
    text.append("\r\nContent-Length: ").append(std::to_string(body.size()));
    text.append("\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n");
    text.append(body);
    return text;
}

std::optional<nlohmann::json> parseCommand(std::string_view body) {
    if (nestedDeeperThan(body, kMaxCommandDepth)) return std::nullopt;
    nlohmann::json parsed = nlohmann::json::parse(body.begin(), body.end(), nullptr, false);
    auto type = parsed.is_object() ? parsed.find("type") : parsed.end();
    if (!parsed.is_object() || type == parsed.end() || !type->is_string()) return std::nullopt;
    return parsed;
}

RequestReader::State RequestReader::add(std::string_view bytes) {
    if (state_ != State::reading) return state_;
    buffer_.append(bytes);
    const std::string_view buffer = buffer_;
    const std::size_t from = searchedTo_ >= 3 ? searchedTo_ - 3 : 0;
    const std::size_t headEnd = findHeadEnd(buffer, from);
    if (headEnd == std::string_view::npos) {
        searchedTo_ = buffer.size();
    } else {
        searchedTo_ = headEnd;
        const std::string_view rest = buffer.substr(headEnd + kHeadEnd.size());
        const std::int64_t declared = declaredLength(buffer.substr(0, headEnd));
        if (declared > maxDeclared_ || rest.size() >= static_cast<std::uint64_t>(declared)) {
            headEnd_ = headEnd;
            bodyStart_ = headEnd + kHeadEnd.size();
            bodySize_ = static_cast<std::size_t>(std::min<std::uint64_t>(rest.size(), static_cast<std::uint64_t>(declared)));
            // Bytes beyond the request, or a body not waited for, mean the peer may still be sending.
            peerMaySend_ = rest.size() > bodySize_ || declared > maxDeclared_;
            return state_ = State::complete;
        }
    }
    if (buffer_.size() > maxBuffer_) {
        buffer_ = std::string();
        return state_ = State::overflow;
    }
    return state_;
}

}  // namespace morvane::http
