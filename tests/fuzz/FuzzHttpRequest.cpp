// The remote's request reading, fed any byte stream in pieces of any size as a socket would
// deliver them: no crash, the buffer limit kept, at most one request per connection, and the
// head and body it hands on always inside what was received.

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "remote/HttpExchange.h"

namespace {

// Small limits, so the fuzzer reaches them with small inputs.
constexpr std::size_t kMaxBuffer = 4096;
constexpr std::int64_t kMaxDeclared = 2048;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace morvane::http;
    if (size == 0) return 0;
    // The first byte sets the size of the pieces the stream arrives in.
    const std::size_t piece = std::size_t{data[0]} % 64 + 1;
    std::string_view stream(reinterpret_cast<const char*>(data) + 1, size - 1);

    RequestReader reader(kMaxBuffer, kMaxDeclared);
    std::string received;
    int answers = 0;
    while (!stream.empty()) {
        std::string_view chunk = stream.substr(0, piece);
        stream.remove_prefix(chunk.size());
        const bool wasReading = reader.state() == RequestReader::State::reading;
        if (wasReading) received.append(chunk);
        RequestReader::State state = reader.add(chunk);
        if (state == RequestReader::State::complete && wasReading) ++answers;
        if (state == RequestReader::State::reading && reader.buffered() > kMaxBuffer) std::abort();
        if (state == RequestReader::State::overflow && reader.buffered() != 0) std::abort();
        if (!wasReading && state == RequestReader::State::reading) std::abort();  // never reopens
    }
    if (answers > 1) std::abort();
    if (reader.state() == RequestReader::State::complete) {
        const std::string_view head = reader.head();
        const std::string_view body = reader.body();
        // The head ends at the first blank line, the body follows it, and both are received bytes.
        if (std::string_view(received).substr(0, head.size()) != head) std::abort();
        if (head.find(kHeadEnd) != std::string_view::npos) std::abort();
        if (std::string_view(received).substr(head.size(), kHeadEnd.size()) != kHeadEnd) std::abort();
        if (std::string_view(received).substr(head.size() + kHeadEnd.size(), body.size()) != body) std::abort();
        if (static_cast<std::int64_t>(body.size()) > std::max<std::int64_t>(declaredLength(head), 0)) std::abort();
        RequestLine line = parseRequestLine(head);
        // A path is absolute or absent (a target that is not a path routes nowhere); never holds NUL.
        if (!line.path.empty() && line.path.front() != '/') std::abort();
        if (line.path.find('\0') != std::string::npos || line.method.find('\0') != std::string::npos) std::abort();
        (void)keysMatch(line.keyGiven, "abcdefghjk");
        (void)parseCommand(body);
    }
    return 0;
}
