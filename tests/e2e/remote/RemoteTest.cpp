// The remote from end to end: the real page starts the server through the bridge, and
// clients on 127.0.0.1 (a plain socket, then a phone-sized Chromium) talk to it.

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <regex>
#include <thread>

#include "Harness.h"
#include "support/TcpClient.h"

namespace morvane::e2e {
namespace {

using namespace std::chrono_literals;

// What the page wrote to file in the library, once it is there and holds JSON.
Json waitForJsonFile(const fs::path& file, Child& host, Clock::duration timeout = kHostTimeout) {
    // The wait also ends once the host is no longer running, so a crash at start-up fails the test
    // at once instead of using up the whole timeout.
    auto deadline = Clock::now() + timeout;
    while (Clock::now() < deadline && host.running()) {
        if (fs::exists(file)) {
            // Parsing runs with exceptions off: a file caught half written yields a discarded
            // value, and the loop reads it again 50 ms later.
            Json parsed = Json::parse(test::readFile(file), nullptr, false);
            if (!parsed.is_discarded()) return parsed;
        }
        std::this_thread::sleep_for(50ms);
    }
    // A JSON null stands for both a timeout and a host that has exited. Callers tell it from a
    // real answer with is_object() before they index into it.
    return nullptr;
}

// The part of an HTTP answer after the blank line that ends its head. An answer without that line
// comes back marked "(no head)", so the comparison fails and its message shows what was received.
std::string body(const std::string& answer) {
    std::size_t end = answer.find("\r\n\r\n");
    return end == std::string::npos ? "(no head) " + answer : answer.substr(end + 4);
}

// Checks the value that remoteStart gave the page. The ASSERT returns from this helper only, so a
// caller carries on after it fails.
void expectStarted(const Json& started) {
    ASSERT_TRUE(started.is_object()) << started.dump();
    EXPECT_EQ(started["port"], 8765);
    const std::string key = started["key"].get<std::string>();
    // Ten characters from an alphabet without i, l, o, 0 and 1, which are easily confused when
    // read aloud or copied by hand.
    EXPECT_TRUE(std::regex_match(key, std::regex("[abcdefghjkmnpqrstuvwxyz23456789]{10}"))) << key;
    EXPECT_FALSE(started["host"].get<std::string>().empty());
    // An empty list passes, as on a machine without a network address. Each link that is there
    // must be a dotted IPv4 address and carry this same key.
    for (const Json& url : started["urls"])
        EXPECT_TRUE(std::regex_match(url.get<std::string>(),
                                     std::regex(R"(http://(\d{1,3}\.){3}\d{1,3}:8765/\?k=)" + key)))
            << url.dump();
}

// Page and test run side by side: the page publishes its state before it writes started.json, so
// the file tells the test both that the port is open and that /state has something to serve. The
// page then polls for up to 40 s (400 times 100 ms) until two commands have arrived, and only then
// starts again and stops.
TEST(Remote, CommandsFromTheNetworkReachThePageWhole) {
    Library library;
    std::string script = std::string(kBridgeHelpers) + R"js(
        const received = [];
        window.__pellixRemote = (cmd) => received.push(cmd);
        const started = await outcome(pxfs({op: "remoteStart"}));
        const published = await outcome(pxfs({op: "remoteState", json: '{"clip":"A","playing":false}'}));
        await pxfs({op: "write", path: "started.json", base64: btoa(JSON.stringify(started.value))});
        for (let i = 0; i < 400 && received.length < 2; i++) await new Promise((r) => setTimeout(r, 100));
        const again = await outcome(pxfs({op: "remoteStart"}));
        const stopped = await outcome(pxfs({op: "remoteStop"}));
        return {started, published, again, stopped, received};
    )js";
    auto host = library.start(script);
    Json started = waitForJsonFile(library.root() / "started.json", *host);
    ASSERT_TRUE(started.is_object()) << describe(outputOf(*host));
    const std::uint16_t port = started["port"].get<std::uint16_t>();
    const std::string key = started["key"].get<std::string>();

    const std::string first = R"({"type":"seek","to":12.5,"clip":{"id":"a","tags":[1,true,null]},"note":"Tor f\u00fcr uns"})";
    const std::string second = R"({"type":"next"})";
    // Content-Length is the size of the command in bytes.
    auto post = [&](const std::string& target, const std::string& command) {
        return test::exchange(port, "POST " + target + " HTTP/1.1\r\nContent-Length: " +
                                        std::to_string(command.size()) + "\r\n\r\n" + command);
    };
    EXPECT_EQ(body(test::exchange(port, "GET /state?k=" + key + " HTTP/1.1\r\n\r\n")), R"({"clip":"A","playing":false})");
    // The wrong key has the right length but contains an "o", which the key alphabet lacks, so it
    // can't match a generated key by chance. Had this command or the malformed one below reached
    // the page, it would show up in the received list.
    EXPECT_TRUE(post("/cmd?k=wrongkey23", R"({"type":"stolen"})").starts_with("HTTP/1.1 403 Forbidden\r\n"));
    EXPECT_EQ(body(post("/cmd?k=" + key, R"({"kind":"next"})")), R"({"error":"bad command"})");
    EXPECT_EQ(body(post("/cmd?k=" + key, first)), R"({"ok":true})");
    EXPECT_EQ(body(post("/cmd?k=" + key, second)), R"({"ok":true})");

    // The host has to end by itself here. An empty optional differs from 0, so a timeout fails the
    // assertion below just as a bad exit code does.
    std::optional<int> code = host->waitExit(kHostTimeout);
    HostRun run = outputOf(*host);
    ASSERT_EQ(code, 0) << describe(run);
    Json result = resultJson(run);
    ASSERT_TRUE(result.is_object()) << describe(run);
    expectStarted(result["started"]["value"]);
    EXPECT_EQ(result["published"], Json({{"value", true}}));
    // The whole outcome is compared, so the second start has to report the same port, key and
    // links.
    EXPECT_EQ(result["again"], result["started"]) << "a second start changes nothing";
    EXPECT_EQ(result["stopped"], Json({{"value", true}}));
    // The array comparison covers content, order and number: exactly the two accepted commands, in
    // the order they were sent.
    EXPECT_EQ(result["received"], Json::array({Json::parse(first), Json::parse(second)}));
}

TEST(Remote, APhoneDrivesTheSamplePage) {
    const fs::path sample = MORVANE_SAMPLE_DIR;
    ASSERT_TRUE(fs::exists(sample / "app/remote.html"));
    Library library(Library::Page::none);
    library.copyIntoLibrary(sample);
    // The page's own Remote panel starts the server, as a user would by pressing its button.
    std::string script = std::string(kBridgeHelpers) + R"js(
        const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
        document.getElementById("remote-toggle").click();
        for (let i = 0; i < 300 && !window.__morvaneRemoteStarted; i++) await sleep(100);
        const started = window.__morvaneRemoteStarted;
        await pxfs({op: "write", path: "started.json", base64: btoa(JSON.stringify(started))});
        const text = (id) => document.getElementById(id).textContent;
        for (let i = 0; i < 1200 && !text("remote-now").includes("playing"); i++) await sleep(100);
        await sleep(300);
        return {started, links: [...document.querySelectorAll("#remote-links code")].map((c) => c.textContent),
                last: text("remote-last"), now: text("remote-now"), status: text("remote")};
    )js";
    auto host = library.start(script, {{"PELLIX_TEST_EXIT", "0"}});
    Json started = waitForJsonFile(library.root() / "started.json", *host);
    ASSERT_TRUE(started.is_object()) << describe(outputOf(*host));
    // The first link the panel shows, as the phone would scan it; on a machine without a
    // network address, the same link on the loopback address.
    std::string link = started["urls"].empty()
                           ? "http://127.0.0.1:" + std::to_string(started["port"].get<int>()) + "/?k=" +
                                 started["key"].get<std::string>()
                           : started["urls"][0].get<std::string>();

    fs::path shotDir = fs::path(MORVANE_E2E_SCREENSHOT_DIR);
    fs::create_directories(shotDir);
    fs::path phoneShot = shotDir / "remote-phone.png";
    // A picture left by an earlier run would otherwise satisfy the size check at the end.
    fs::remove(phoneShot);
    // The page waits up to 120 s (1200 times 100 ms) for the clip to be playing, while the phone
    // driver has 150 s to finish.
    ToolRun phone = runTool({"/usr/bin/python3", MORVANE_PHONE_DRIVER, link, phoneShot.string()}, 150s);
    ASSERT_EQ(phone.code, 0) << phone.out << phone.err;

    // The page's script has returned by the time this line appears, but the host is still up, so
    // the screenshot has to come before the kill.
    ASSERT_TRUE(host->waitForLine(isHookLine, kHostTimeout)) << describe(outputOf(*host));
    screenshot("remote-host-page");
    host->kill();
    Json result = resultJson(outputOf(*host));
    ASSERT_TRUE(result.is_object());

    // This script returns the started value itself, not the outcome wrapped in "value" as in the
    // test above.
    expectStarted(result["started"]);
    EXPECT_EQ(result["links"], result["started"]["urls"]);
    EXPECT_EQ(result["last"], R"({"type":"play"})");
    EXPECT_EQ(result["status"], R"(Remote: {"type":"play"})");

    // Only the first line of the driver's output is taken as JSON. If there is no newline, find
    // gives npos and substr takes the whole text.
    Json shown = Json::parse(phone.out.substr(0, phone.out.find('\n')), nullptr, false);
    ASSERT_TRUE(shown.is_object()) << phone.out;
    // The sample library's games are the clips; Next moved to the second.
    EXPECT_EQ(shown["firstClip"], "2026-09-14-home-vs-riverside");
    EXPECT_EQ(shown["clip"], "2026-09-21-away-at-northfield");
    EXPECT_EQ(shown["detail"], "Clip 2 of 2 \u00b7 playing");
    EXPECT_EQ(shown["toggle"], "Pause");
    EXPECT_EQ(shown["sent"], "Sent: play");
    EXPECT_EQ(shown["viewport"], Json::array({390, 844}));
    EXPECT_EQ(result["now"], "2026-09-21-away-at-northfield \u00b7 playing");
    EXPECT_GT(fs::file_size(phoneShot), 0u);
}

// Resident memory of a process in KiB (VmRSS of /proc/<pid>/status); -1 when unknown.
long residentKiB(pid_t pid) {
    // For a line such as "VmRSS:   51200 kB", substr(6) drops the label, and stol skips the blanks
    // and stops at the unit, giving 51200.
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
    return -1;
}

TEST(Remote, ThousandsOfLargeCommandsLeaveTheHostsMemoryFlat) {
    // The first commands let buffers and caches grow to their working size, so that growth lies
    // before the baseline and not in the measured difference.
    constexpr int kWarmUp = 200;
    constexpr int kMeasured = 2000;
    constexpr std::size_t kPad = 256 * 1024;  // 2,000 such commands are half a gigabyte
    Library library;
    // The page counts the commands and reports the count in progress.json as it grows.
    std::string script = std::string(kBridgeHelpers) + "const total = " + std::to_string(kWarmUp + kMeasured) +
                         ";\n" + R"js(
        let received = 0, whole = 0;
        window.__pellixRemote = (cmd) => { received++; if (cmd.pad.length === )js" + std::to_string(kPad) +
                         R"js() whole++; };
        const started = await outcome(pxfs({op: "remoteStart"}));
        await pxfs({op: "write", path: "started.json", base64: btoa(JSON.stringify(started.value))});
        let reported = -1;
        while (reported < total) {
            await new Promise((r) => setTimeout(r, 100));
            if (received === reported) continue;
            reported = received;
            await pxfs({op: "write", path: "progress.json", base64: btoa(JSON.stringify({received, whole}))});
        }
        // The host stays until the test has read its memory.
        while ((await outcome(pxfs({op: "stat", path: "measured"}))).error)
            await new Promise((r) => setTimeout(r, 100));
        return {received, whole};
    )js";
    auto host = library.start(script);
    Json started = waitForJsonFile(library.root() / "started.json", *host);
    ASSERT_TRUE(started.is_object()) << describe(outputOf(*host));
    const std::uint16_t port = started["port"].get<std::uint16_t>();
    const std::string target = "/cmd?k=" + started["key"].get<std::string>();
    // The page compares pad.length with the same kPad, so "whole" counts just the commands that
    // arrived at full length.
    const std::string command = R"({"type":"note","pad":")" + std::string(kPad, 'x') + "\"}";
    const std::string request = "POST " + target + " HTTP/1.1\r\nContent-Length: " + std::to_string(command.size()) +
                                "\r\n\r\n" + command;
    // A failed ASSERT leaves only this lambda, not the test. The waitForPage call after each send
    // then stops the test, since the expected count isn't reached.
    auto send = [&](int count) {
        for (int i = 0; i < count; ++i) ASSERT_EQ(body(test::exchange(port, request)), R"({"ok":true})") << i;
    };
    // Waits until the page has reported exactly count commands. An "ok" answer alone doesn't show
    // that the page has handled the command, so memory is read only after this. A missing or
    // half-written progress.json is not an object and is simply tried again.
    auto waitForPage = [&](int count) {
        auto deadline = Clock::now() + 240s;
        while (Clock::now() < deadline && host->running()) {
            const fs::path file = library.root() / "progress.json";
            Json progress = fs::exists(file) ? Json::parse(test::readFile(file), nullptr, false) : Json();
            if (progress.is_object() && progress["received"] == count) return true;
            std::this_thread::sleep_for(100ms);
        }
        return false;
    };

    send(kWarmUp);
    ASSERT_TRUE(waitForPage(kWarmUp)) << describe(outputOf(*host));
    const long before = residentKiB(host->pid());
    send(kMeasured);
    ASSERT_TRUE(waitForPage(kWarmUp + kMeasured)) << describe(outputOf(*host));
    const long after = residentKiB(host->pid());
    // The page polls for this file before it returns. Written any earlier, it could let the host
    // exit before its memory is read from /proc.
    test::writeFile(library.root() / "measured", "");

    std::optional<int> code = host->waitExit(kHostTimeout);
    HostRun run = outputOf(*host);
    ASSERT_EQ(code, 0) << describe(run);
    EXPECT_EQ(resultJson(run), Json({{"received", kWarmUp + kMeasured}, {"whole", kWarmUp + kMeasured}}));
    // An unreadable process gives -1, which would make the difference below meaningless.
    ASSERT_GT(before, 0);
    ASSERT_GT(after, 0);
    // Kept for good, the commands' arguments would add 500 MiB; allocator slack stays far below 100 MiB.
    EXPECT_LT(after - before, 100 * 1024) << "the host grew from " << before / 1024 << " MiB to " << after / 1024
                                          << " MiB";
    std::printf("host memory: %ld MiB before, %ld MiB after %d commands of %zu KiB\n", before / 1024, after / 1024,
                kMeasured, kPad / 1024);
}

}  // namespace
}  // namespace morvane::e2e
