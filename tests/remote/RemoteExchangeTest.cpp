// The remote's HTTP exchange over real sockets on 127.0.0.1, byte for byte.

#include <glib.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/GLibMainThread.h"
#include "remote/RemoteServer.h"
#include "support/PrivateNetwork.h"
#include "support/TcpClient.h"
#include "support/TempDir.h"

namespace morvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::TcpClient;

// Plays a network client against a running RemoteServer and compares the answers with complete
// expected responses, header order included. Requests are answered while the test thread blocks in
// the client, but accepted commands land in the fixture's commands vector only while
// waitForCommands runs the main loop. A test therefore posts first, then waits, then looks at the
// vector. One-shot requests go through get, post or test::exchange, while tests about split
// packets, timeouts and held connections keep TcpClient objects open. Every test gets its own
// server, key and page from SetUp.
const std::string kPage = "<!doctype html><title>Remote</title><p>pl\xC3\xA4y</p>\n";
const std::string kExpired =
    "<meta name=viewport content='width=device-width'><p style='font:18px system-ui;padding:24px'>This link has "
    "expired. In Morvane, open \xE2\x9C\x8D Code \xE2\x86\x92 \xF0\x9F\x93\xB1 Use iPad and scan the new QR code.</p>";

// The exact bytes of a response.
std::string answer(const std::string& status, const std::string& type, const std::string& body) {
    // size() counts bytes, not characters, which is what Content-Length must hold: the two-byte
    // letter in kPage counts as 2.
    return "HTTP/1.1 " + status + "\r\nContent-Type: " + type + "\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n" + body;
}
const std::string kHtml = "text/html; charset=utf-8";
const std::string kJson = "application/json; charset=utf-8";
// These constants are initialized in the order they are written, so kHtml, kJson and kExpired have
// to stay above the answers built from them.
const std::string kForbidden = answer("403 Forbidden", kHtml, kExpired);
const std::string kNotFound = answer("404 Not Found", kJson, R"({"error":"not found"})");
const std::string kOk = answer("200 OK", kJson, R"({"ok":true})");
const std::string kBadCommand = answer("400 Bad Request", kJson, R"({"error":"bad command"})");

class RemoteExchange : public ::testing::Test {
protected:
    void SetUp() override {
        // Has to come before start(), which needs the fixed ports to itself.
        MORVANE_REQUIRE_PRIVATE_NETWORK();
        test::writeFile(root / "app/remote.html", kPage);
        // Set before the server starts, so no command can arrive without a handler. The vector
        // needs no lock because the handler is expected on the test's own thread, which the first
        // check confirms.
        server.onCommand = [this](const Value& command) {
            EXPECT_EQ(std::this_thread::get_id(), mainThreadId);
            commands.push_back(command);
        };
        port = server.start();
        key = server.key();
    }

    std::string get(const std::string& target) {
        return test::exchange(port, "GET " + target + " HTTP/1.1\r\nHost: 192.168.1.20\r\n\r\n");
    }
    std::string post(const std::string& target, const std::string& body) {
        return test::exchange(port, "POST " + target + " HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                                    "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
    }

    // Runs the main loop until count commands have arrived, then a little longer so that
    // any extra command would arrive too.
    void waitForCommands(std::size_t count) {
        // The deadline only keeps a failing test from hanging. Running into it is not reported
        // here, so callers check the size of commands themselves. With a count of 0 this loop is
        // skipped and only the settling time of 100 ms runs.
        auto deadline = std::chrono::steady_clock::now() + 10s;
        while (commands.size() < count && std::chrono::steady_clock::now() < deadline)
            if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(1ms);
        auto settle = std::chrono::steady_clock::now() + 100ms;
        while (std::chrono::steady_clock::now() < settle)
            if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(1ms);
    }

    test::TempDir tmp;
    // Members are built in this order and destroyed in reverse: root needs tmp, and server needs
    // both root and mainThread, so it must stay below them.
    const fs::path root = tmp / "Morvane";
    GLibMainThread mainThread;
    RemoteServer server{root.string(), mainThread};
    std::uint16_t port = 0;
    std::string key;
    std::vector<Value> commands;
    const std::thread::id mainThreadId = std::this_thread::get_id();
};

TEST_F(RemoteExchange, RoutesEachRequestWithTheKeyCheckedFirst) {
    server.setState(R"({"clip":3,"playing":true})");
    std::string encodedKey;
    // Writes each character of the key as a percent escape, high half first: 'a' is 0x61, so
    // digits 6 and 1 give "%61".
    for (char c : key) encodedKey += "%" + std::string(1, "0123456789ABCDEF"[c >> 4]) + "0123456789ABCDEF"[c & 15];
    struct Case {
        std::string request;
        std::string expected;
    };
    const std::string state = answer("200 OK", kJson, R"({"clip":3,"playing":true})");
    // The first parameter named k decides, even when it has no value: "k&k=KEY" is refused, while
    // "k=KEY&k=wrong" passes. Path and key are percent-decoded before they are compared, and a
    // malformed escape such as %zz is refused. Without a valid key even an unknown route or method
    // gets 403, so 404 is seen only by holders of the key. Methods, paths and the parameter name
    // are case-sensitive.
    const Case cases[] = {
        {"GET /?k=" + key, answer("200 OK", kHtml, kPage)},
        {"GET /remote?k=" + key, answer("200 OK", kHtml, kPage)},
        {"GET /state?k=" + key, state},
        {"GET /state?k=" + encodedKey, state},
        {"GET /st%61te?k=" + key, state},
        {"GET /state?x=1&k=" + key + "&y", state},
        {"GET /state?y&k=" + key, state},
        {"GET /state?a=1&&k=" + key, state},
        {"GET /state?k&k=" + key, kForbidden},
        {"GET /state?k=%zz" + key, kForbidden},
        {"GET /state?k=" + key + "&k=wrong", state},
        {"GET /state?k=wrong&k=" + key, kForbidden},
        {"GET /state", kForbidden},
        {"GET /state?k=", kForbidden},
        {"GET /state?k", kForbidden},
        {"GET /state?k=" + key.substr(0, 9), kForbidden},
        {"GET /state?k=" + key + "x", kForbidden},
        {"GET /state?k=" + RemoteServer::makeKey(), kForbidden},
        {"GET /state?K=" + key, kForbidden},
        {"POST /cmd", kForbidden},
        {"DELETE /nope", kForbidden},
        {"", kForbidden},
        {"DELETE /state?k=" + key, kNotFound},
        {"get /state?k=" + key, kNotFound},
        {"POST /state?k=" + key, kNotFound},
        {"GET /cmd?k=" + key, kNotFound},
        {"GET /State?k=" + key, kNotFound},
        {"GET /remote.html?k=" + key, kNotFound},
        {"GET /state/?k=" + key, kNotFound},
        {"GET  /state?k=" + key + "  HTTP/1.1", state},
    };
    for (const Case& c : cases) {
        // The empty case becomes a head without any request line. The last case already carries
        // its version, so its request line ends in "HTTP/1.1 HTTP/1.1" and is still answered.
        std::string request = c.request.empty() ? "\r\n\r\n" : c.request + " HTTP/1.1\r\nHost: x\r\n\r\n";
        EXPECT_EQ(test::exchange(port, request), c.expected) << c.request;
    }

    fs::remove(root / "app/remote.html");
    // A missing page is reported as plain text, unlike the JSON answer for an unknown route.
    EXPECT_EQ(get("/?k=" + key), answer("404 Not Found", "text/plain", "remote.html is missing from Morvane/app"));
    // The page is read anew for every request, from the current root.
    test::writeFile(tmp / "Other/app/remote.html", "other page");
    server.setRoot((tmp / "Other").string());
    EXPECT_EQ(get("/remote?k=" + key), answer("200 OK", kHtml, "other page"));
    // None of the requests above may have produced a command, not even the POST to /cmd without a
    // key.
    waitForCommands(0);
    EXPECT_TRUE(commands.empty());
}

TEST_F(RemoteExchange, APageThatIsNotARegularFileIsNeverRead) {
    // A FIFO without a writer would hold the server's thread; /dev/zero would never end.
    const fs::path page = root / "app/remote.html";
    const std::string refused = answer("500 Internal Server Error", "text/plain",
                                       "remote.html in Morvane/app can't be served: it is not a regular file");
    fs::remove(page);
    ASSERT_EQ(::mkfifo(page.c_str(), 0600), 0);
    EXPECT_EQ(get("/?k=" + key), refused);
    fs::remove(page);
    fs::create_symlink("/dev/zero", page);
    EXPECT_EQ(get("/?k=" + key), refused);
    // Nor is a page larger than 16 MiB.
    fs::remove(page);
    // One byte over the limit, the smallest size that must be refused.
    test::writeFile(page, std::string(RemoteServer::kMaxPage + 1, 'x'));
    EXPECT_EQ(get("/?k=" + key), answer("500 Internal Server Error", "text/plain",
                                        "remote.html in Morvane/app can't be served: it is larger than 16 MB"));
    // The server goes on answering.
    EXPECT_TRUE(get("/state?k=" + key).starts_with("HTTP/1.1 200 OK\r\n"));
}

TEST_F(RemoteExchange, StateIsServedAsPublished) {
    // Before anything is published the state is an empty object. The response is spelled out here,
    // so it also checks the layout that answer() builds.
    EXPECT_EQ(get("/state?k=" + key),
              "HTTP/1.1 200 OK\r\nContent-Type: application/json; charset=utf-8\r\nContent-Length: 2\r\n"
              "Cache-Control: no-store\r\nConnection: close\r\n\r\n{}");
    // The state is passed through without being parsed: text that isn't JSON is served unchanged,
    // and an empty string gives Content-Length: 0. The last one has 19 characters but 20 bytes.
    for (const std::string state : {"not json at all", "", "{\"title\":\"Spiel \xC3\xBC\"}"}) {
        server.setState(state);
        EXPECT_EQ(get("/state?k=" + key), answer("200 OK", kJson, state));
    }
}

TEST_F(RemoteExchange, ValidCommandsReachTheMainThreadWholeAndInOrder) {
    struct Case {
        std::string body;
        std::string expected;
    };
    // Nested deeper than a command may be (it would exhaust the main thread's stack on its
    // way to the page), and just within the limit.
    auto nested = [](int depth) {
        // The object itself is one level and the arrays add depth - 1, so nested(512) is an object
        // around 511 arrays. The depth must be at least 2, or "a" would have no value.
        return R"({"type":"x","a":)" + std::string(depth - 1, '[') + std::string(depth - 1, ']') + "}";
    };
    // A command must be an object whose "type" is a string. Brackets inside strings don't count as
    // nesting, and an escaped quote doesn't end the string. nested(100000) is only about 200,000
    // bytes, so it is refused for its depth and not for its length.
    const Case cases[] = {
        {R"({"type":"play"})", kOk},
        {nested(100000), kBadCommand},
        {R"({"type":"[[[[","a":[[["\"[["]]]})", kOk},
        {R"({"x":1})", kBadCommand},
        {R"({"type":3})", kBadCommand},
        {R"({"type":null})", kBadCommand},
        {R"(["type","play"])", kBadCommand},
        {R"("play")", kBadCommand},
        {"not json", kBadCommand},
        {"", kBadCommand},
        {R"({"type":"seek","to":12.5,"clip":{"id":"a","tags":[1,true,null]}})", kOk},
        {R"({"type":"next"})", kOk},
        {nested(512), kOk},
        {nested(513), kBadCommand},
    };
    // Each post waits for its answer before the next is sent, which fixes the order checked below.
    // The label is cut to 80 characters because the nested bodies are huge.
    for (const Case& c : cases) EXPECT_EQ(post("/cmd?k=" + key, c.body), c.expected) << c.body.substr(0, 80);
    EXPECT_EQ(post("/cmd?k=wrong", R"({"type":"stolen"})"), kForbidden);
    EXPECT_EQ(post("/cmd", R"({"type":"stolen"})"), kForbidden);

    // Five bodies above expect kOk. A refused one or a "stolen" one that slipped through would
    // arrive during the settling time and make the count wrong.
    waitForCommands(5);
    ASSERT_EQ(commands.size(), 5u);
    EXPECT_EQ(commands[0], Value::parse(R"({"type":"play"})"));
    EXPECT_EQ(commands[1], Value::parse(R"({"type":"[[[[","a":[[["\"[["]]]})"));
    EXPECT_EQ(commands[2], Value::parse(R"({"type":"seek","to":12.5,"clip":{"id":"a","tags":[1,true,null]}})"));
    EXPECT_EQ(commands[3], Value::parse(R"({"type":"next"})"));
    EXPECT_EQ(commands[4], Value::parse(nested(512)));
}

TEST_F(RemoteExchange, WaitsForTheHeadAndTheDeclaredBodyAcrossPackets) {
    std::string body = R"({"type":"next","pad":"0123456789abcdef"})";
    // The head below declares 40 as a literal, so the body must keep exactly this size.
    ASSERT_EQ(body.size(), 40u);
    TcpClient client(port);
    // The cuts fall inside a header name, between \r and \n, and inside the blank line. After the
    // last piece the head is complete, but the server must stay silent because the body is still
    // missing.
    for (std::string piece : {"POST /cmd?k=" + key + " HTTP/1.1\r\nCont", std::string("ent-Length: 40\r"),
                              std::string("\n\r"), std::string("\n")}) {
        ASSERT_TRUE(client.send(piece));
        EXPECT_TRUE(client.silentFor(100ms)) << "answered before the request was complete";
    }
    ASSERT_TRUE(client.send(body.substr(0, 39)));
    EXPECT_TRUE(client.silentFor(200ms)) << "answered before the 40 bytes were there";
    ASSERT_TRUE(client.send(body.substr(39)));
    EXPECT_EQ(client.readToEnd(), kOk);
    waitForCommands(1);
    ASSERT_EQ(commands.size(), 1u);
    EXPECT_EQ(commands[0], Value::parse(body));
}

TEST_F(RemoteExchange, DeclaredLengthDecidesTheBody) {
    const std::string command = R"({"type":"a"})";  // 12 bytes
    struct Case {
        std::string name;
        std::string lengthLine;
        std::string body;
        std::string expected;
    };
    // A length that can't be used, whether blank, negative, followed by text or too large for 64
    // bits, gives the same 400 as an empty body, without waiting for more. "12abc" is not read as
    // 12. A length of 11 cuts off the closing brace, so the remaining text no longer parses.
    const Case cases[] = {
        {"body cut to the declared length", "Content-Length: 12", command + "and 13 more..", kOk},
        {"name in capitals", "CONTENT-LENGTH: 12", command, kOk},
        {"name in mixed case, value padded", "content-LENGTH:\t 12 ", command, kOk},
        {"explicit plus sign", "Content-Length: +12", command, kOk},
        {"no length: no body", "X-Other: 1", command, kBadCommand},
        {"nothing after the colon", "Content-Length:", command, kBadCommand},
        {"blank after the colon", "Content-Length:   ", command, kBadCommand},
        {"negative", "Content-Length: -5", command, kBadCommand},
        {"not a number", "Content-Length: twelve", command, kBadCommand},
        {"trailing text", "Content-Length: 12abc", command, kBadCommand},
        {"beyond 64 bits", "Content-Length: 99999999999999999999", command, kBadCommand},
        {"shorter than the command", "Content-Length: 11", command, kBadCommand},
    };
    for (const Case& c : cases) {
        std::string request = "POST /cmd?k=" + key + " HTTP/1.1\r\n" + c.lengthLine + "\r\n\r\n" + c.body;
        EXPECT_EQ(test::exchange(port, request), c.expected) << c.name;
    }
    // Only the first four cases are accepted. Each must yield the same command, with the extra
    // text after the 12 declared bytes left out.
    waitForCommands(4);
    EXPECT_EQ(commands.size(), 4u);
    for (const Value& received : commands) EXPECT_EQ(received, Value::parse(command));
}

TEST_F(RemoteExchange, LengthsOverTheLimitAreAnsweredWithWhatHasArrived) {
    // Over 1,000,000: not waited for.
    TcpClient over(port);
    // No body is ever sent, so an answer shows that the server did not wait for one. What has
    // arrived is empty, hence 400.
    ASSERT_TRUE(over.send("POST /cmd?k=" + key + " HTTP/1.1\r\nContent-Length: 1000001\r\n\r\n"));
    EXPECT_EQ(over.readToEnd(5s), kBadCommand);

    // Exactly 1,000,000: waited for, and a command of that size is taken.
    std::string big = R"({"type":"big","pad":")" + std::string(1000000 - 23, 'x') + R"("})";
    // The text around the padding takes 23 bytes, 21 before it and 2 after, so 999,977 x's make
    // exactly 1,000,000.
    ASSERT_EQ(big.size(), 1000000u);
    TcpClient limit(port);
    ASSERT_TRUE(limit.send("POST /cmd?k=" + key + " HTTP/1.1\r\nContent-Length: 1000000\r\n\r\n"));
    EXPECT_TRUE(limit.silentFor(200ms));
    ASSERT_TRUE(limit.send(big));
    EXPECT_EQ(limit.readToEnd(), kOk);
    waitForCommands(1);
    ASSERT_EQ(commands.size(), 1u);
    EXPECT_EQ(commands[0]["pad"].get<std::string>().size(), 1000000u - 23);
}

TEST_F(RemoteExchange, IncompleteRequestsGetNoAnswer) {
    // The client stops sending in the middle of the head.
    TcpClient partial(port);
    ASSERT_TRUE(partial.send("GET /state?k=" + key + " HTTP/1.1\r\nHost: x\r\n"));
    // Closes only the sending direction, so the client can still see whether the server answers or
    // just closes.
    partial.finishSending();
    EXPECT_EQ(partial.readToEnd(), "");

    // Or in the middle of the body.
    TcpClient shortBody(port);
    // Only 8 of the 40 declared bytes are sent.
    ASSERT_TRUE(shortBody.send("POST /cmd?k=" + key + " HTTP/1.1\r\nContent-Length: 40\r\n\r\n{\"type\":"));
    shortBody.finishSending();
    EXPECT_EQ(shortBody.readToEnd(), "");

    // A head that never ends is dropped once the buffer passes 1,100,000 bytes.
    TcpClient endless(port);
    std::string line = "X-Filler: " + std::string(1000, 'f') + "\r\n";
    endless.send("GET /state?k=" + key + " HTTP/1.1\r\n");
    // Each line has 1,012 bytes, so the loop goes well past the limit. A failed send means the
    // server has already closed the connection, which ends the loop early and is no error here.
    std::size_t sent = 0;
    while (sent <= 1200000 && endless.send(line)) sent += line.size();
    EXPECT_EQ(endless.readToEnd(), "");

    // Just under the limit the request is still read and answered.
    TcpClient large(port);
    // The loop keeps room for one more line and the final two bytes, so the finished request stays
    // below 1,100,000 bytes.
    std::string request = "GET /state?k=" + key + " HTTP/1.1\r\n";
    while (request.size() + line.size() + 2 < 1100000) request += line;
    request += "\r\n";
    ASSERT_TRUE(large.send(request));
    EXPECT_EQ(large.readToEnd(), answer("200 OK", kJson, "{}"));
    waitForCommands(0);
    EXPECT_TRUE(commands.empty());
}

TEST_F(RemoteExchange, OneRequestPerConnection) {
    TcpClient client(port);
    std::string request = "GET /state?k=" + key + " HTTP/1.1\r\n\r\n";
    // Both requests go out in one write, so the second is already there when the first is
    // answered. It must be ignored.
    ASSERT_TRUE(client.send(request + request));
    EXPECT_EQ(client.readToEnd(), answer("200 OK", kJson, "{}"));
}

TEST_F(RemoteExchange, ANewConnectionBeyondTheCapTakesTheOldestIncompletePlace) {
    // Every place taken by incomplete requests, a peer's share from each of four addresses.
    std::vector<std::unique_ptr<TcpClient>> open;
    for (const char* from : {"127.0.0.1", "127.0.0.2", "127.0.0.4", "127.0.0.5"}) {
        for (std::size_t i = 0; i < RemoteServer::kMaxConnectionsPerPeer; ++i) {
            open.push_back(std::make_unique<TcpClient>(port, from));
            ASSERT_TRUE(open.back()->send("GET /state?k=" + key + " HTTP/1.1\r\n"));
        }
    }
    // The test depends on four shares filling the server exactly. If either constant changes, it
    // stops here instead of failing confusingly below.
    ASSERT_EQ(open.size(), RemoteServer::kMaxConnections);
    // Each of them is still waiting for the rest of its head.
    EXPECT_TRUE(open.back()->silentFor(100ms));

    // A new connection is served: the one that has waited longest gives way to it.
    EXPECT_EQ(test::exchange(port, "GET /state?k=" + key + " HTTP/1.1\r\n\r\n", "127.0.0.3"),
              answer("200 OK", kJson, "{}"));
    EXPECT_EQ(open.front()->readToEnd(5s), "") << "the oldest incomplete connection kept its place";
    // Those still open finish their requests normally.
    for (std::size_t i = 1; i < open.size(); ++i) EXPECT_FALSE(open[i]->closedByServer()) << i;
    // The request line was sent earlier, so this blank line is all that is missing.
    ASSERT_TRUE(open.back()->send("\r\n"));
    EXPECT_EQ(open.back()->readToEnd(), answer("200 OK", kJson, "{}"));
}

TEST_F(RemoteExchange, AnsweredConnectionsLeftOpenByTheirPeersDoNotTakeTheCap) {
    // Every client sends more than its request, gets its answer, and keeps its end of the
    // connection open: the server waits for it to close before closing itself.
    std::vector<std::unique_ptr<TcpClient>> answered;
    // All of them come from one address, so they exceed that peer's share as well as the total. If
    // answered connections kept counting, they would use up both.
    for (std::size_t i = 0; i < RemoteServer::kMaxConnections + 8; ++i) {
        answered.push_back(std::make_unique<TcpClient>(port));
        ASSERT_TRUE(answered.back()->send("GET /state?k=" + key + " HTTP/1.1\r\n\r\nGET / HTTP/1.1\r\n"));
        EXPECT_EQ(answered.back()->readToEnd(), answer("200 OK", kJson, "{}")) << i;
    }
    EXPECT_EQ(get("/state?k=" + key), answer("200 OK", kJson, "{}"));
}

TEST_F(RemoteExchange, RequestsNotCompleteInTimeAreClosed) {
    server.setRequestTimeout(400ms);
    std::string head = "GET /state?k=" + key + " HTTP/1.1\r\n";
    TcpClient prompt(port);
    ASSERT_TRUE(prompt.send(head + "\r\n"));
    EXPECT_EQ(prompt.readToEnd(), answer("200 OK", kJson, "{}"));

    TcpClient silent(port);
    // Sending a byte now and then does not keep a connection open: the time counts from accept.
    TcpClient trickle(port);
    auto start = std::chrono::steady_clock::now();
    // At one byte every 50 ms, about 8 bytes are out after 400 ms, so the limit falls in the
    // middle of the head. Even the whole of head lacks the blank line, so this request could never
    // be answered. Sending stops at the first failure or after 1.5 s.
    for (std::size_t i = 0; i < head.size() && std::chrono::steady_clock::now() - start < 1500ms; ++i) {
        if (!trickle.send(head.substr(i, 1))) break;
        std::this_thread::sleep_for(50ms);
    }
    EXPECT_EQ(silent.readToEnd(5s), "");
    EXPECT_EQ(trickle.readToEnd(5s), "");
}

}  // namespace
}  // namespace morvane
