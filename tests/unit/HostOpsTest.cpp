// The bridge's host information and system requests that need no network port: "info",
// "remoteState", "openURL" and "reveal". The desktop is a recorder of the calls it gets;
// the end-to-end tests run the same requests against the real GIO desktop services.

#include <glib.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "bridge/FSBridge.h"
#include "files/FSError.h"
#include "bridge/HostInfo.h"
#include "platform/DesktopServices.h"
#include "platform/GLibMainThread.h"
#include "remote/RemoteServer.h"
#include "support/BridgeCalls.h"
#include "support/BridgeFixture.h"
#include "support/TempDir.h"

namespace morvane {
namespace {

namespace fs = std::filesystem;
using test::describe;
using namespace std::chrono_literals;
using test::TempDir;
using test::writeFile;

// Keeps every call with the thread it came on.
class RecordingDesktop final : public DesktopServices {
public:
    // For "open" the argument is the URI and for "show" it is the path. The thread id lets a test
    // compare the calling thread with its own.
    struct Call {
        std::string what;
        std::string argument;
        std::thread::id thread;
    };
    void openURI(const std::string& uri) override { calls.push_back({"open", uri, std::this_thread::get_id()}); }
    void showItem(const std::string& path) override { calls.push_back({"show", path, std::this_thread::get_id()}); }
    // Kept in order of arrival, which the reveal test relies on when it matches calls to its cases
    // by index.
    std::vector<Call> calls;
};

// The machine id as the page should see it, worked out here from the file itself.
std::string expectedMachineId() {
    // A file that can't be opened needs no check of its own: getline then fails and the result is
    // "". getline also drops the newline, so 32 digits pass with or without one.
    std::ifstream in("/etc/machine-id");
    std::string id;
    if (!std::getline(in, id) || id.size() != 32) return "";
    std::string text;
    for (std::size_t i = 0; i < 32; ++i) {
        // The casts matter because isxdigit and toupper are undefined for negative char values.
        if (!std::isxdigit(static_cast<unsigned char>(id[i]))) return "";
        text += static_cast<char>(std::toupper(static_cast<unsigned char>(id[i])));
    }
    // Groups of 8, 4, 4, 4 and 12 digits, starting at offsets 0, 8, 12, 16 and 20.
    return text.substr(0, 8) + "-" + text.substr(8, 4) + "-" + text.substr(12, 4) + "-" + text.substr(16, 4) + "-" +
           text.substr(20);
}

// Sets the mode explicitly both ways, because rewriting an existing file keeps its old
// permissions. A second call can therefore flip the same file from 0600 to 0700.
void makeExecutable(const fs::path& file, bool executable) {
    writeFile(file, "#!/bin/sh\n");
    fs::permissions(file, executable ? fs::perms::owner_all : fs::perms::owner_read | fs::perms::owner_write);
}

class HostOps : public test::BridgeFixture {
protected:
    void SetUp() override {
        // Has to come first, since the next line already uses bridge.
        BridgeFixture::SetUp();
        bridge->setDesktopServices(&desktop);
    }

    // A bridge that opens links and shows items through the recording desktop.
    std::unique_ptr<FSBridge> makeBridge(const std::string& edition,
                                         std::optional<std::string> bundledTools = std::nullopt) {
        // The qualified name is needed: this method hides the base one, and a plain makeBridge
        // call here would recurse without end.
        auto made = BridgeFixture::makeBridge(edition, std::move(bundledTools));
        made->setDesktopServices(&desktop);
        return made;
    }

    Reply call(FSBridge& on, const Value& request) { return test::handleNow(on, request); }
    Reply call(const Value& request) { return call(*bridge, request); }

    // Runs the main loop until count desktop calls have come, then a little longer so an
    // extra one would come too.
    void waitForDesktop(std::size_t count) {
        // If the calls never come, the wait ends after 10 seconds and the size check in the test
        // fails instead of the run hanging.
        auto deadline = std::chrono::steady_clock::now() + 10s;
        while (desktop.calls.size() < count && std::chrono::steady_clock::now() < deadline)
            if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(1ms);
        // The iterations don't block, so the 1 ms sleep keeps an idle loop from spinning. A
        // surplus call that arrives in these 100 ms makes the exact count in the tests fail.
        auto settle = std::chrono::steady_clock::now() + 100ms;
        while (std::chrono::steady_clock::now() < settle)
            if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(1ms);
    }

    // The bridges get a pointer to this one recorder, so calls from different bridges would land
    // in the same list.
    RecordingDesktop desktop;
};

TEST_F(HostOps, InfoDescribesTheHostInEachEdition) {
    // Checked by itself first, because comparing replies alone would also pass if both sides held
    // an empty font path.
    const std::string font = systemFontFile("Arial");
    EXPECT_FALSE(font.empty());
    EXPECT_TRUE(fs::is_regular_file(font)) << font;
    Value club{{"os", "linux"},   {"ffmpeg", false}, {"encoder", "libx264"}, {"fontFile", font},
               {"pdf", false},    {"addFiles", true}, {"cards", true}, {"machine", ""}};
    EXPECT_EQ(describe(call({{"op", "info"}})), describe(Reply::success(club)));

    auto coach = makeBridge("coach");
    // The coach edition's reply may differ from the club one only in the machine field, which is
    // empty for club.
    Value coachInfo = club;
    coachInfo["machine"] = expectedMachineId();
    EXPECT_EQ(describe(call(*coach, {{"op", "info"}})), describe(Reply::success(coachInfo)));
    // 32 digits plus 4 hyphens. Without this check, an empty id on both sides would pass on a host
    // that does have the file.
    if (fs::exists("/etc/machine-id")) {
        EXPECT_EQ(coachInfo["machine"].get<std::string>().size(), 36u);
    }
}

TEST_F(HostOps, InfoFindsAnExecutableFfmpegInEitherToolsFolder) {
    const fs::path bundled = tmp / "bundled";
    fs::create_directories(bundled);
    auto withBundled = makeBridge("coach", bundled.string());
    // Sends a new info request each time, so the checks below also prove that a bridge already
    // built notices files that change later.
    auto ffmpeg = [&](FSBridge& on) { return call(on, {{"op", "info"}}).value.at("ffmpeg"); };

    makeExecutable(root / "tools/bin/ffmpeg", false);
    makeExecutable(bundled / "ffmpeg", false);
    EXPECT_EQ(ffmpeg(*bridge), false) << "a file that is not executable";
    EXPECT_EQ(ffmpeg(*withBundled), false);
    makeExecutable(bundled / "ffmpeg", true);
    EXPECT_EQ(ffmpeg(*bridge), false) << "the club edition has no bundled tools";
    EXPECT_EQ(ffmpeg(*withBundled), true);
    EXPECT_EQ(withBundled->toolURL("ffmpeg"), (bundled / "ffmpeg").string());
    // Now both folders hold a usable ffmpeg, which is what makes the order of preference visible.
    makeExecutable(root / "tools/bin/ffmpeg", true);
    EXPECT_EQ(ffmpeg(*bridge), true);
    EXPECT_EQ(withBundled->toolURL("ffmpeg"), (root / "tools/bin/ffmpeg").string()) << "the library's own first";
    // The file must go first, as a directory can't be created over it. A folder normally has its
    // execute bits set, so testing those bits alone would accept it.
    fs::remove(root / "tools/bin/ffmpeg");
    fs::create_directories(root / "tools/bin/ffmpeg");
    EXPECT_EQ(ffmpeg(*bridge), false) << "a folder";
}

TEST(MachineId, IsTheMachineIdFileGroupedInUpperCase) {
    TempDir tmp;
    struct Case {
        std::string contents;
        std::string expected;
    };
    // Mixed case and a missing final newline are accepted. The rejected ones have 31 digits, 33
    // digits (not cut down to 32), a "g" as the last digit, a word, and nothing at all.
    const Case cases[] = {
        {"0123456789abcdef0123456789abcdef\n", "01234567-89AB-CDEF-0123-456789ABCDEF"},
        {"fedcba9876543210FEDCBA9876543210", "FEDCBA98-7654-3210-FEDC-BA9876543210"},
        {"0123456789abcdef0123456789abcde\n", ""},
        {"0123456789abcdef0123456789abcdef0\n", ""},
        {"0123456789abcdef0123456789abcdeg\n", ""},
        {"uninitialized\n", ""},
        {"", ""},
    };
    for (const Case& c : cases) {
        writeFile(tmp / "machine-id", c.contents);
        EXPECT_EQ(machineIdFrom((tmp / "machine-id").string()), c.expected) << c.contents;
    }
    EXPECT_EQ(machineIdFrom((tmp / "missing").string()), "");
}

TEST_F(HostOps, RemoteStateStoresTheTextUnparsed) {
    struct Case {
        Value request;
        std::string stored;
    };
    // Any string is kept as it is, even an empty one or one that isn't JSON. A missing field, a
    // number or an object stores "{}"; the object {"clip":2} is not turned into text.
    const Case cases[] = {
        {{{"op", "remoteState"}, {"json", R"({"clip":2})"}}, R"({"clip":2})"},
        {{{"op", "remoteState"}, {"json", "not json"}}, "not json"},
        {{{"op", "remoteState"}, {"json", ""}}, ""},
        {{{"op", "remoteState"}}, "{}"},
        {{{"op", "remoteState"}, {"json", 5}}, "{}"},
        {{{"op", "remoteState"}, {"json", Value{{"clip", 2}}}}, "{}"},
    };
    for (const Case& c : cases) {
        // Reset for each case, because the last three all expect "{}" and a request that stored
        // nothing would otherwise pass on the previous value.
        remote.setState("before");
        EXPECT_EQ(describe(call(c.request)), "value true") << c.request.dump();
        EXPECT_EQ(remote.stateJSON(), c.stored) << c.request.dump();
    }
}

TEST_F(HostOps, OpenURLTakesOnlyHttpsLinksAndOpensThemOnTheMainThread) {
    const Value refused[] = {
        "http://example.org/",
        "mailto:coach@example.org",
        "HTTPS://example.org/",
        "Https://example.org/",
        "file:///etc/passwd",
        "javascript:alert(1)",
        "https://exa mple.org/",
        "https://example.org/%zz",
        " https://example.org/",
        "https//example.org",
        "example.org",
        "",
        5,
        nullptr,
        Value::array({"https://example.org/"}),
    };
    for (const Value& url : refused)
        EXPECT_EQ(describe(call({{"op", "openURL"}, {"url", url}})), "error SecurityError: not a website link")
            << url.dump();
    EXPECT_EQ(describe(call({{"op", "openURL"}})), "error SecurityError: not a website link");

    // The query and fragment are there to show that the link reaches the desktop unchanged.
    const std::string link = "https://example.org/match?id=3&t=1#clip";
    EXPECT_EQ(describe(call({{"op", "openURL"}, {"url", link}})), "value true");
    waitForDesktop(1);
    // Exactly one call also proves that none of the refused values above reached the desktop.
    ASSERT_EQ(desktop.calls.size(), 1u);
    EXPECT_EQ(desktop.calls[0].what, "open");
    EXPECT_EQ(desktop.calls[0].argument, link);
    // The test's own thread runs the main loop in waitForDesktop, so it counts as the main thread
    // here.
    EXPECT_EQ(desktop.calls[0].thread, std::this_thread::get_id());
}

TEST_F(HostOps, RevealShowsItemsInsideTheLibraryEvenMissingOnes) {
    writeFile(root / "games/a.json", "{}");
    struct Case {
        Value path;
        std::string shown;
    };
    // An empty or null path means the library root, and dot segments are resolved before the
    // desktop gets the path.
    const Case cases[] = {
        {"games/a.json", (root / "games/a.json").string()},
        {"games/missing.json", (root / "games/missing.json").string()},
        {"", root.string()},
        {nullptr, root.string()},
        {"games/../games/./a.json", (root / "games/a.json").string()},
    };
    for (const Case& c : cases) EXPECT_EQ(describe(call({{"op", "reveal"}, {"path", c.path}})), "value true");
    EXPECT_EQ(describe(call({{"op", "reveal"}})), "value true");
    EXPECT_EQ(describe(call({{"op", "reveal"}, {"path", "../outside.txt"}})),
              "error SecurityError: outside the Morvane folder");
    // The five cases plus the request without a path make 6 calls. The refused "../outside.txt"
    // must not add a seventh.
    waitForDesktop(std::size(cases) + 1);
    ASSERT_EQ(desktop.calls.size(), std::size(cases) + 1);
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        EXPECT_EQ(desktop.calls[i].what, "show");
        EXPECT_EQ(desktop.calls[i].argument, cases[i].shown);
        EXPECT_EQ(desktop.calls[i].thread, std::this_thread::get_id());
    }
    // The last call belongs to the request that had no path field, which shows the root as well.
    EXPECT_EQ(desktop.calls.back().argument, root.string());
}

TEST_F(HostOps, WithoutADesktopLinksAndItemsAreNotAvailable) {
    // Built directly rather than through makeBridge, which would attach the recorder.
    auto bare = std::make_unique<FSBridge>(root.string(), remote, mainThread);
    EXPECT_EQ(describe(call(*bare, {{"op", "openURL"}, {"url", "https://example.org/"}})), "error Error: not available");
    // The link is checked before the desktop is looked for, so a bad link gives the security error
    // even here.
    EXPECT_EQ(describe(call(*bare, {{"op", "openURL"}, {"url", "http://example.org/"}})),
              "error SecurityError: not a website link");
    EXPECT_EQ(describe(call(*bare, {{"op", "reveal"}, {"path", "a"}})), "error Error: not available");
}

}  // namespace
}  // namespace morvane
