// "addFiles" and "addStatus" through FSBridge::receive, with the real main loop, work queue
// and files.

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
using test::readFile;
using test::ScriptedDialogs;
using test::TempDir;
using test::writeFile;

// Runs the file-adding requests against a real bridge on a temporary library, with only the
// chooser scripted. A test offers source files by a drop, by the environment variable
// MORVANE_TEST_PICK or by a scripted panel, then sends "addFiles", which answers with a job id,
// null or an error. finished() polls that id with "addStatus" until the copy is done, and the test
// compares the last snapshot and the files in the library. Replies may need the main loop, so the
// tests run it themselves on their own thread.
class AddFiles : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(root);
        bridge.dialogs = &dialogs;
    }
    // The environment belongs to the whole process, so a pick left set would replace the chooser
    // in the next test.
    void TearDown() override { g_unsetenv("MORVANE_TEST_PICK"); }

    // Sends one request and runs the main loop until it is answered.
    Reply send(Value body) {
        // A reply given within receive() is already here when runUntil() first asks, so the main
        // loop is then not run at all.
        std::optional<Reply> answer;
        bridge.receive(std::move(body), [&answer](Reply reply) { answer = std::move(reply); });
        runUntil([&] { return answer.has_value(); });
        EXPECT_TRUE(answer.has_value());
        return answer.value_or(Reply::failure("no reply"));
    }
    // Runs the main loop without blocking, sleeping 1 ms when nothing was ready, so done is asked
    // again even if no event comes. It gives up silently after 60 seconds, so callers must check
    // the result themselves.
    template <typename Predicate>
    static void runUntil(Predicate done) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!done() && std::chrono::steady_clock::now() < deadline) {
            if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    // Polls "addStatus" until the job is done; returns the final snapshot.
    Value finished(const Reply& started) {
        // The streamed text is evaluated only when the check fails, so error is not dereferenced
        // on a successful reply.
        EXPECT_FALSE(started.isError()) << *started.error;
        EXPECT_TRUE(started.value.is_string()) << started.value.dump();
        if (!started.value.is_string()) return nullptr;
        for (;;) {
            Reply status = send({{"op", "addStatus"}, {"id", started.value}});
            if (status.isError()) return "error " + *status.error;
            // This snapshot has to be handed back: the poll that reports "done" is the last the
            // job answers, and another would get NotFoundError.
            if (status.value["done"] == true) return status.value;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }
    // Writes a file beside the library, not in it, and returns its full path as a drop or a
    // chooser would give it.
    std::string source(const std::string& name, const std::string& contents = "video bytes") {
        writeFile(tmp / "outside" / name, contents);
        return (tmp / "outside" / name).string();
    }

    // Members are built in this order and destroyed in reverse: root needs tmp, remote needs root
    // and mainThread, and bridge needs all three. Being first, tmp removes the folder only after
    // the bridge and the remote are gone.
    TempDir tmp;
    const fs::path root = tmp / "Morvane";
    GLibMainThread mainThread;
    RemoteServer remote{root.string(), mainThread};
    FSBridge bridge{root.string(), remote, mainThread};
    ScriptedDialogs dialogs;
};

// The first "addFiles" takes the dropped paths, so a second one finds none and gets null, as
// before any drop. The byte counts are 5 for "first" plus 6 for "second", 11 in all.
TEST_F(AddFiles, ADropIsImportedOnce) {
    EXPECT_EQ(send({{"op", "addFiles"}, {"dropped", true}}).value, nullptr);

    bridge.setDropped({source("a.mov", "first"), source("b.MP4", "second")});
    Reply started = send({{"op", "addFiles"}, {"dropped", true}, {"inbox", "incoming"}});
    EXPECT_EQ(send({{"op", "addFiles"}, {"dropped", true}, {"inbox", "incoming"}}).value, nullptr);
    Value done = finished(started);
    EXPECT_EQ(done, (Value{{"done", true},
                           {"copied", 11},
                           {"total", 11},
                           {"checked", 11},
                           {"names", {"a.mov", "b.MP4"}},
                           {"hashes",
                            {{"a.mov", "c9cbc8166703d7b011d9552b2b5188a5"}, {"b.MP4", "885b08846244feb4e13dcb4be2a53071"}}},
                           {"duplicates", Value::array()}}));
    EXPECT_EQ(readFile(root / "incoming/video/a.mov"), "first");
    EXPECT_EQ(readFile(root / "incoming/video/b.MP4"), "second");
    // The source is still there: files are copied, not moved.
    EXPECT_EQ(readFile(tmp / "outside/a.mov"), "first");
    // A finished job is reported once.
    EXPECT_EQ(send({{"op", "addStatus"}, {"id", started.value}}).error, "NotFoundError: no such job");

    // A new drop replaces one never fetched.
    bridge.setDropped({source("old.mov")});
    bridge.setDropped({source("new.mov")});
    EXPECT_EQ(finished(send({{"op", "addFiles"}, {"dropped", true}}))["names"], Value{"new.mov"});
    EXPECT_TRUE(dialogs.shown.empty());
}

TEST_F(AddFiles, TheTestPickReplacesTheChooser) {
    struct Case {
        std::string pick;
        Value names;
        int total;
    };
    const std::string a = source("a.mov", "aaaa");
    const std::string b = source("b.txt", "bb");
    const std::string c = source("c.XML", "cccccc");
    const Case cases[] = {
        {a + "::" + b + ":" + c + ":", Value{"a.mov", "c.XML"}, 10},
        // Nothing importable still starts a job, which ends at once.
        {b, Value::array(), 0},
        {":" + b + "::", Value::array(), 0},
    };
    // Here c is the case and hides the string c above. run restarts at 0 for each pick, so all
    // picks share in0 to in2; only the first puts files there.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pick);
        g_setenv("MORVANE_TEST_PICK", c.pick.c_str(), TRUE);
        int run = 0;
        for (Value dropped : {Value(), Value(false), Value("yes")}) {
            // "dropped" other than true: the test pick, as without it.
            Value request{{"op", "addFiles"}, {"inbox", "in" + std::to_string(run++)}};
            if (!dropped.is_null()) request["dropped"] = dropped;
            Value done = finished(send(request));
            EXPECT_EQ(done["names"], c.names);
            EXPECT_EQ(done["total"], c.total);
            EXPECT_FALSE(done.contains("error"));
        }
    }
    EXPECT_EQ(readFile(root / "in2/video/a.mov"), "aaaa");
    EXPECT_EQ(readFile(root / "in2/xml-mirror/c.XML"), "cccccc");
    EXPECT_FALSE(fs::exists(root / "in2/xml-mirror/b.txt"));
    EXPECT_TRUE(dialogs.shown.empty());
}

// The rows build on each other. A missing, non-string or empty inbox all mean the library's top
// folder, so the same clip arrives there three times and is numbered "clip 2", then "clip 3".
TEST_F(AddFiles, TheInboxIsResolvedInTheLibrary) {
    g_setenv("MORVANE_TEST_PICK", source("clip.mov").c_str(), TRUE);
    struct Case {
        Value inbox;  // null: no "inbox" key
        std::string outcome;
    };
    const Case cases[] = {
        {nullptr, "video/clip.mov"},
        {42, "video/clip 2.mov"},
        {"", "video/clip 3.mov"},
        {"a/../b", "b/video/clip.mov"},
        {"../elsewhere", "error SecurityError: outside the Morvane folder"},
        {std::string("in\0box", 6), "error SecurityError: bad path"},
    };
    // The row with a NUL gives its length, 6, because a plain literal would end at "in" and be a
    // valid folder.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.inbox.dump());
        Value request{{"op", "addFiles"}};
        if (!c.inbox.is_null()) request["inbox"] = c.inbox;
        Reply started = send(request);
        if (c.outcome.rfind("error ", 0) == 0) {
            EXPECT_EQ("error " + started.error.value_or("(none)"), c.outcome);
            continue;
        }
        EXPECT_FALSE(finished(started).contains("error"));
        EXPECT_EQ(readFile(root / c.outcome), "video bytes");
    }
    // "../elsewhere" would have landed here, beside the library, had the folder been made before
    // the path was refused.
    EXPECT_FALSE(fs::exists(tmp / "elsewhere"));
}

// Needs MORVANE_TEST_PICK unset, or no panel would open. The three requests use up the three
// scripted answers in order. Unlike the test pick, a choice with nothing importable starts no job
// and gets null, just like a cancelled panel.
TEST_F(AddFiles, TheChooserPicksMatchVideosAndTheirXml) {
    const std::string a = source("a.m4v");
    const std::string notes = source("notes.txt");
    const std::string x = source("a.Xml");
    dialogs.answerPanel({notes, a, x});
    dialogs.answerPanel({notes});
    dialogs.cancelPanel();
    Value done = finished(send({{"op", "addFiles"}, {"inbox", "in"}}));
    EXPECT_EQ(done["names"], (Value{"a.m4v", "a.Xml"}));
    EXPECT_EQ(send({{"op", "addFiles"}, {"inbox", "in"}}).value, nullptr);
    EXPECT_EQ(send({{"op", "addFiles"}, {"inbox", "in"}}).value, nullptr);

    ASSERT_EQ(dialogs.shown.size(), 3u);
    for (const auto& shown : dialogs.shown) {
        EXPECT_EQ(shown.kind, ScriptedDialogs::Shown::Kind::windowPanel);
        EXPECT_EQ(shown.panel.message, "Choose match videos (and their XMLs, if you have them)");
        EXPECT_EQ(shown.panel.prompt, "Add");
        EXPECT_TRUE(shown.panel.canChooseFiles);
        EXPECT_FALSE(shown.panel.canChooseDirectories);
        EXPECT_TRUE(shown.panel.allowsMultipleSelection);
        EXPECT_EQ(shown.panel.allowedFileTypes, (std::vector<std::string>{"mov", "mp4", "m4v", "xml"}));
    }
}

TEST_F(AddFiles, WithoutDialogsOrTestPickItIsNotAvailable) {
    bridge.dialogs = nullptr;
    EXPECT_EQ(send({{"op", "addFiles"}}).error, "Error: not available");
    // A drop needs no dialog.
    bridge.setDropped({source("a.mov")});
    EXPECT_EQ(finished(send({{"op", "addFiles"}, {"dropped", true}}))["names"], Value{"a.mov"});
}

// A missing id and a number are refused as no id at all; a string that matches no job gets the
// other error.
TEST_F(AddFiles, StatusNeedsAKnownJob) {
    EXPECT_EQ(send({{"op", "addStatus"}}).error, "Error: no job id");
    EXPECT_EQ(send({{"op", "addStatus"}, {"id", 7}}).error, "Error: no job id");
    EXPECT_EQ(send({{"op", "addStatus"}, {"id", "00000000-0000-0000-0000-000000000000"}}).error,
              "NotFoundError: no such job");
}

// The file is 256 MiB (256 << 20 = 268435456 bytes) so that the copy lasts long enough for polls
// 200 microseconds apart to catch it part way.
TEST_F(AddFiles, StatusIsAnsweredWhileTheCopyRunsAndFileWorkWaitsBehindIt) {
    constexpr std::int64_t kSize = 256 << 20;
    const std::string big = (tmp / "outside/big.mov").string();
    fs::create_directories(tmp / "outside");
    {
        std::string block(1 << 20, 'v');
        FILE* out = std::fopen(big.c_str(), "wb");
        ASSERT_NE(out, nullptr);
        for (std::int64_t i = 0; i < kSize / (1 << 20); ++i) std::fwrite(block.data(), 1, block.size(), out);
        ASSERT_EQ(std::fclose(out), 0);
    }
    g_setenv("MORVANE_TEST_PICK", big.c_str(), TRUE);
    Reply started = send({{"op", "addFiles"}});
    ASSERT_TRUE(started.value.is_string());

    // A request that touches files waits behind the copy; status polls do not.
    std::optional<Reply> statAnswer;
    bridge.receive({{"op", "stat"}, {"path", "video/big.mov"}}, [&](Reply reply) { statAnswer = std::move(reply); });
    bool sawProgress = false;
    Value last;
    // Calls receive() directly because send() would run the main loop and hide whether the answer
    // came at once.
    for (;;) {
        std::optional<Reply> status;
        bridge.receive({{"op", "addStatus"}, {"id", started.value}}, [&](Reply reply) { status = std::move(reply); });
        // Answered within receive itself, without the main loop or the queue.
        ASSERT_TRUE(status.has_value());
        ASSERT_FALSE(status->isError()) << *status->error;
        last = status->value;
        if (last["done"] == true) break;
        std::int64_t copied = last["copied"].get<std::int64_t>();
        // Only a count strictly between the ends proves the copy was under way; 0 may mean not
        // started and kSize may mean all copied.
        if (copied > 0 && copied < kSize) {
            EXPECT_EQ(last["total"], kSize);
            sawProgress = true;
            // The stat queued behind the copy is not answered before the copy ends.
            while (g_main_context_iteration(nullptr, FALSE)) {
            }
            // The loop above has delivered every reply that was ready, so a missing one means the
            // stat has not run yet.
            EXPECT_FALSE(statAnswer.has_value());
        }
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    EXPECT_TRUE(sawProgress) << "the copy was never seen part way";
    EXPECT_EQ(last, (Value{{"done", true},
                           {"copied", kSize},
                           {"total", kSize},
                           {"checked", kSize},
                           {"names", {"big.mov"}},
                           {"hashes", {{"big.mov", "6a21ed49eac36df4840415c60e8ddcc5"}}},
                           {"duplicates", Value::array()}}));
    // The stat's reply comes through the main loop, which the polling above runs only part way
    // through a copy.
    runUntil([&] { return statAnswer.has_value(); });
    ASSERT_TRUE(statAnswer.has_value());
    EXPECT_FALSE(statAnswer->isError());
    EXPECT_EQ(fs::file_size(root / "video/big.mov"), static_cast<std::uintmax_t>(kSize));
}

}  // namespace
}  // namespace morvane
