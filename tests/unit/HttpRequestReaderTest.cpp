/*
 * Feeds request bytes to RequestReader in chosen pieces and checks the outcome, then checks which
 * JSON texts parseCommand accepts. In the first test each row gets a fresh reader, its pieces are
 * added in order, and the state returned by the last add is compared; head, body and peerMaySend
 * are read only when that state is complete. The second test runs from plain refusals to the exact
 * edge of the nesting limit.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "remote/HttpExchange.h"

namespace morvane::http {
namespace {

using State = RequestReader::State;

struct Case {
    const char* what;
    std::vector<std::string> pieces;
    State state;
    std::string head;
    std::string body;
    bool peerMaySend;
};

TEST(HttpRequestReader, ReadsOneRequestFromPiecesAsTheyArrive) {
    const std::string get = "GET /state?k=a HTTP/1.1\r\nHost: x";
    const std::string post = "POST /cmd HTTP/1.1\r\nContent-Length: 4";
    const Case cases[] = {
        {"head in one piece", {get + "\r\n\r\n"}, State::complete, get, "", false},
        {"head end split across pieces", {get + "\r", "\n\r", "\n"}, State::complete, get, "", false},
        {"head not ended", {get + "\r\n"}, State::reading, "", "", false},
        {"body waited for", {post + "\r\n\r\nab"}, State::reading, "", "", false},
        {"body complete later", {post + "\r\n\r\nab", "cd"}, State::complete, post, "abcd", false},
        {"bytes beyond the body", {post + "\r\n\r\nabcdGET / HTTP/1.1\r\n\r\n"}, State::complete, post, "abcd", true},
        {"body over the limit not waited for", {"POST /cmd HTTP/1.1\r\nContent-Length: 65\r\n\r\nxy"}, State::complete,
         "POST /cmd HTTP/1.1\r\nContent-Length: 65", "xy", true},
        {"no head within the limit", {std::string(100, 'a'), std::string(100, 'b')}, State::overflow, "", "", false},
        {"a second request is never read", {get + "\r\n\r\n", "GET /other HTTP/1.1\r\n\r\n"}, State::complete, get, "",
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Small limits keep the edges cheap to reach: two pieces of 100 bytes pass 150 and
        // overflow, while a declared length of 65 passes 64, so that request completes at once
        // with the two body bytes that came.
        RequestReader reader(/*maxBuffer*/ 150, /*maxDeclared*/ 64);
        State state = State::reading;
        for (const std::string& piece : c.pieces) state = reader.add(piece);
        EXPECT_EQ(state, c.state);
        if (state != State::complete) continue;
        EXPECT_EQ(reader.head(), c.head);
        EXPECT_EQ(reader.body(), c.body);
        EXPECT_EQ(reader.peerMaySend(), c.peerMaySend);
    }
}

TEST(HttpRequestReader, CommandsAreObjectsWithAStringTypeNestedWithinTheLimit) {
    EXPECT_TRUE(parseCommand(R"({"type":"next","n":[1,{"a":2}]})"));
    const char* refused[] = {"", "[]", R"({"type":3})", R"({"kind":"next"})", "{\"type\":\"x\"", "null"};
    for (const char* body : refused) EXPECT_FALSE(parseCommand(body)) << body;
    // The object itself counts as one level, so kMaxCommandDepth arrays inside it are one too
    // many; one array fewer lands exactly on the limit and is accepted.
    std::string deep = R"({"type":"x","v":)" + std::string(kMaxCommandDepth, '[') + std::string(kMaxCommandDepth, ']') + "}";
    EXPECT_FALSE(parseCommand(deep));
    std::string limit = R"({"type":"x","v":)" + std::string(kMaxCommandDepth - 1, '[') +
                        std::string(kMaxCommandDepth - 1, ']') + "}";
    EXPECT_TRUE(parseCommand(limit));
}

}  // namespace
}  // namespace morvane::http
