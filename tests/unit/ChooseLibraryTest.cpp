// "root" and "chooseLibrary" through FSBridge::receive, with the real main loop and queue.

#include <glib.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "bridge/FSBridge.h"
#include "platform/GLibMainThread.h"
#include "remote/RemoteServer.h"
#include "support/ScriptedDialogs.h"
#include "support/TempDir.h"

namespace morvane {
namespace {

namespace fs = std::filesystem;
using test::ScriptedDialogs;
using test::TempDir;
using test::writeFile;

// Compared with the panel's message as a whole, so the wording must match exactly. The two
// literals join into one string, and the space that ends the first keeps the words apart.
constexpr const char* kPanelMessage =
    "Choose where to keep your Morvane library: your games, playlists and exports. A “Morvane” folder is made "
    "inside the folder you choose. Already have a Morvane library, for example on a drive? Choose that folder.";

// Records replies and library switches in one list, events, so that a test can check their order
// as well as their content. The bridges are built inside the tests and end before the fixture's
// members, whose addresses they hold.
class ChooseLibrary : public ::testing::Test {
protected:
    // The environment belongs to the whole process, so a value left here would reach the next
    // test.
    void TearDown() override { g_unsetenv("MORVANE_TEST_LIBRARY"); }

    std::unique_ptr<FSBridge> makeBridge(const std::string& edition, bool withSwitch = true) {
        auto bridge = std::make_unique<FSBridge>(root.string(), remote, mainThread, edition);
        bridge->dialogs = &dialogs;
        // Without the switch the callback stays as the constructor left it, which is how a test
        // gets a coach bridge that can't change library.
        if (withSwitch)
            bridge->onChooseLibrary = [this](const std::string& folder) { events.push_back("switch " + folder); };
        return bridge;
    }

    // Sends one request and runs the main loop until it is answered and whatever it
    // posted to the main thread has run.
    void send(FSBridge& bridge, Value body) {
        bool answered = false;
        bridge.receive(std::move(body), [this, &answered](Reply reply) {
            events.push_back(reply.isError() ? "error " + *reply.error : "value " + reply.value.dump());
            answered = true;
        });
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!answered && std::chrono::steady_clock::now() < deadline) {
            if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        // The switch may be posted after the reply, so the loop is drained until nothing is ready.
        // Stopping at the reply could miss the switch event.
        while (g_main_context_iteration(nullptr, FALSE)) {
        }
        ASSERT_TRUE(answered);
    }

    TempDir tmp;
    // Members are built in this order: remote needs root and mainThread, and root needs tmp. The
    // space in the name lets the url test show its escaping.
    const fs::path root = tmp / "My Library";
    GLibMainThread mainThread;
    RemoteServer remote{root.string(), mainThread};
    ScriptedDialogs dialogs;
    std::vector<std::string> events;
};

TEST_F(ChooseLibrary, RootDescribesTheOpenLibrary) {
    fs::create_directories(root);
    for (const std::string edition : {"club", "coach"}) {
        SCOPED_TRACE(edition);
        events.clear();
        auto bridge = makeBridge(edition);
        send(*bridge, {{"op", "root"}});
        // The folder's space becomes %20 in url and stays in name and path; url also ends in a
        // slash. chooseLibrary is true for coach alone.
        Value expected{{"name", "My Library"},
                       {"url", "file://" + tmp.str() + "/My%20Library/"},
                       {"edition", edition},
                       {"path", root.string()},
                       {"chooseLibrary", edition == "coach"}};
        EXPECT_EQ(events, std::vector<std::string>{"value " + expected.dump()});
    }
}

TEST_F(ChooseLibrary, IsAvailableOnlyInTheCoachEditionWithTheSwitch) {
    // A usable folder is given on purpose: the error shows that availability is decided before the
    // variable counts.
    g_setenv("MORVANE_TEST_LIBRARY", (tmp / "Morvane").c_str(), TRUE);
    send(*makeBridge("club"), {{"op", "chooseLibrary"}});
    send(*makeBridge("coach", false), {{"op", "chooseLibrary"}});
    EXPECT_EQ(events, (std::vector<std::string>{"error Error: not available", "error Error: not available"}));
    EXPECT_TRUE(dialogs.shown.empty());
}

TEST_F(ChooseLibrary, TheTestLibraryReplacesThePanel) {
    struct Case {
        fs::path given;
        fs::path library;
    };
    // The file makes Configured a library by its content. Footage has neither a config.json nor
    // the name, so Morvane is added; Drive/morvane already has the name in lower case and is kept
    // as spelled.
    writeFile(tmp / "Configured/config.json", "{}");
    const Case cases[] = {
        {tmp / "Footage", tmp / "Footage/Morvane"},
        {tmp / "Drive/morvane", tmp / "Drive/morvane"},
        {tmp / "Configured", tmp / "Configured"},
    };
    auto bridge = makeBridge("coach");
    for (const auto& c : cases) {
        events.clear();
        g_setenv("MORVANE_TEST_LIBRARY", c.given.c_str(), TRUE);
        send(*bridge, {{"op", "chooseLibrary"}});
        // The reply first, then the switch.
        EXPECT_EQ(events, (std::vector<std::string>{"value " + Value{{"path", c.library.string()}}.dump(),
                                                    "switch " + c.library.string()}));
    }
    EXPECT_TRUE(dialogs.shown.empty());
}

TEST_F(ChooseLibrary, ThePanelAsksOnTheWindowAndItsAnswerIsReplied) {
    auto bridge = makeBridge("coach");
    fs::create_directories(tmp / "Footage");
    // Answers are used in order: the first request gets Footage, the second a cancel, which
    // replies null and makes no switch event.
    dialogs.answerPanel({(tmp / "Footage").string()});
    dialogs.cancelPanel();
    g_setenv("MORVANE_TEST_LIBRARY", "", TRUE);  // empty counts as unset
    send(*bridge, {{"op", "chooseLibrary"}});
    send(*bridge, {{"op", "chooseLibrary"}});

    const std::string library = (tmp / "Footage/Morvane").string();
    EXPECT_EQ(events, (std::vector<std::string>{"value " + Value{{"path", library}}.dump(), "switch " + library,
                                                "value null"}));
    ASSERT_EQ(dialogs.shown.size(), 2u);
    for (const auto& shown : dialogs.shown) {
        EXPECT_EQ(shown.kind, ScriptedDialogs::Shown::Kind::windowPanel);
        EXPECT_EQ(shown.panel.message, kPanelMessage);
        EXPECT_EQ(shown.panel.prompt, "Use this folder");
    }
}

}  // namespace
}  // namespace morvane
