// "moveLibrary" and "moveStatus" through FSBridge::receive, with the real main loop, the
// real work queue and real folders: the refusals, the move started and followed, and the
// library that requests act on once it has moved.

#include <fcntl.h>
#include <glib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <iostream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "bridge/FSBridge.h"
#include "platform/GLibMainThread.h"
#include "remote/RemoteServer.h"
#include "support/Mount.h"
#include "support/RecordingTrash.h"
#include "support/ScriptedDialogs.h"
#include "support/TempDir.h"
#include "support/Wait.h"

namespace morvane {
namespace {

namespace fs = std::filesystem;
using test::RecordingTrash;
using test::ScriptedDialogs;
using test::TempDir;
using test::writeFile;

// The panel's text in full, compared letter by letter, typographic quotes included. A change to
// the wording in the program has to be made here too.
constexpr const char* kPanelMessage =
    "Choose where to move your Morvane library. A “Morvane” folder is made there and everything is moved into it. "
    "Moving to another drive copies every video, which can take a while.";

// Flattens a reply to one string that tests can compare and print: "error Error: not available" or
// "value null". Tests that need the JSON cut off the first six characters, the length of "value ".
std::string text(const Reply& reply) {
    return reply.isError() ? "error " + *reply.error : "value " + reply.value.dump();
}

// Drives a bridge with a small library at "Morvane" in the temporary folder. Requests go in
// through post, and replies arrive either during the call or later from the main loop, which runs
// only while await or a test turns it.
class MoveLibrary : public ::testing::Test {
protected:
    void SetUp() override {
        writeFile(root / "games/a.json", "{}");
        bridge = std::make_unique<FSBridge>(root.string(), remote, mainThread, "coach");
        bridge->dialogs = &dialogs;
        bridge->setTrash(&trash);
        // Records each switch the bridge asks for, so tests can check both that it happened and
        // that it happened only once.
        bridge->onChooseLibrary = [this](const std::string& folder) { switched.push_back(folder); };
    }
    // The environment belongs to the whole process. A destination left set here would reach the
    // next test, where the panel would no longer be asked.
    void TearDown() override { g_unsetenv("MORVANE_TEST_LIBRARY"); }

    // Sends one request without waiting; its reply lands in replies under the returned number.
    int post(Value body) {
        // The number is taken before the request goes out, because a refusal can be answered while
        // receive is still running and needs its place in replies by then.
        int number = sent++;
        bridge->receive(std::move(body), [this, number](Reply reply) { replies[number] = text(reply); });
        return number;
    }
    // Runs the main loop until reply number has come (and whatever was posted meanwhile has run).
    std::string await(int number) {
        // A time limit turns a lost reply into a failed comparison instead of a test that hangs.
        auto deadline = std::chrono::steady_clock::now() + test::kPatience;
        while (!replies.count(number) && std::chrono::steady_clock::now() < deadline) {
            // The main loop is polled without blocking, so the deadline is looked at again even
            // when no event arrives. The pause keeps the wait from using a full core and is
            // skipped while there is work.
            if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        while (g_main_context_iteration(nullptr, FALSE)) {
        }
        // Checks before reading, since indexing a map adds an empty entry for a missing key. A
        // later check for whether the reply has come would then be wrong.
        return replies.count(number) ? replies[number] : "(no reply)";
    }
    std::string send(Value body) { return await(post(std::move(body))); }
    // Polls "moveStatus" until the job is done; its final snapshot.
    Value finalStatus(const std::string& id) {
        auto deadline = std::chrono::steady_clock::now() + test::kPatience;
        while (std::chrono::steady_clock::now() < deadline) {
            std::string reply = send({{"op", "moveStatus"}, {"id", id}});
            // An error reply is returned as a JSON string. It can't equal the object a test
            // expects, so the comparison fails and prints the error.
            if (reply.rfind("value ", 0) != 0) return reply;
            Value status = Value::parse(reply.substr(6));
            if (status["done"] == true) return status;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        // Again a string and not an object, so a move that never ends fails the caller's
        // comparison with a readable text.
        return "(never done)";
    }

    // The order of the members matters: root needs tmp, and remote needs root and mainThread. The
    // bridge comes after the objects it is given, so it is destroyed before them.
    TempDir tmp;
    const fs::path root = tmp / "Morvane";
    GLibMainThread mainThread;
    RemoteServer remote{root.string(), mainThread};
    ScriptedDialogs dialogs;
    RecordingTrash trash{tmp / "Trash"};
    std::unique_ptr<FSBridge> bridge;
    std::vector<std::string> switched;
    std::map<int, std::string> replies;
    int sent = 0;
};

TEST_F(MoveLibrary, IsAvailableOnlyInTheCoachEditionWithTheSwitch) {
    // A valid destination is set on purpose, so the refusals below can't come from a missing one.
    g_setenv("MORVANE_TEST_LIBRARY", (tmp / "Elsewhere").c_str(), TRUE);
    // Each bridge lacks exactly one of the two conditions: this one has the callback but the wrong
    // edition, while the fixture's has the right edition and loses its callback.
    FSBridge club(root.string(), remote, mainThread, "club");
    club.dialogs = &dialogs;
    club.onChooseLibrary = [](const std::string&) {};
    bridge->onChooseLibrary = nullptr;
    for (FSBridge* b : {&club, bridge.get()}) {
        bool answered = false;
        b->receive({{"op", "moveLibrary"}}, [&](Reply reply) {
            EXPECT_EQ(text(reply), "error Error: not available");
            answered = true;
        });
        // No main loop runs in between, so the refusal has to come during receive itself, before
        // any work is queued.
        EXPECT_TRUE(answered);
    }
    EXPECT_TRUE(dialogs.shown.empty());
    EXPECT_FALSE(fs::exists(tmp / "Elsewhere"));
}

TEST_F(MoveLibrary, DestinationsThatCannotTakeTheLibraryAreRefused) {
    writeFile(tmp / "Used/Morvane/notes.txt", "mine");
    struct Case {
        fs::path given;  // MORVANE_TEST_LIBRARY
        std::string error;
    };
    // The value names the place around the library, and "Morvane" is added to it. The temporary
    // folder therefore leads to root itself, and "games" to "games/Morvane" inside the library.
    const Case cases[] = {
        {tmp.path(), "Error: That's where the library is already."},
        {root, "Error: Choose a place outside the library itself."},  // a library in it: root/Morvane
        {root / "games", "Error: Choose a place outside the library itself."},
        {tmp / "Used", "Error: There's already a folder called “Morvane” with things in it there. Choose another place."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.given);
        g_setenv("MORVANE_TEST_LIBRARY", c.given.c_str(), TRUE);
        EXPECT_EQ(send({{"op", "moveLibrary"}}), "error " + c.error);
    }
    // A refusal must leave both sides as they were: the foreign folder keeps its file, and the
    // library hasn't moved.
    EXPECT_TRUE(fs::exists(tmp / "Used/Morvane/notes.txt"));
    EXPECT_TRUE(fs::exists(root / "games/a.json"));
    EXPECT_TRUE(switched.empty());
}

TEST_F(MoveLibrary, ThePanelAsksWhereAndCancellingStartsNothing) {
    // No destination is set in the environment here, so the request has to open the panel.
    // Cancelling it is an ordinary outcome and gives null, not an error.
    dialogs.cancelPanel();
    EXPECT_EQ(send({{"op", "moveLibrary"}}), "value null");
    ASSERT_EQ(dialogs.shown.size(), 1u);
    EXPECT_EQ(dialogs.shown[0].kind, ScriptedDialogs::Shown::Kind::windowPanel);
    EXPECT_EQ(dialogs.shown[0].panel.message, kPanelMessage);
    EXPECT_EQ(dialogs.shown[0].panel.prompt, "Use this folder");

    fs::create_directories(tmp / "Drive");
    // The second request uses the same bridge, so a cancelled panel must not leave a move marked
    // as running.
    dialogs.answerPanel({(tmp / "Drive").string()});
    std::string reply = send({{"op", "moveLibrary"}});
    ASSERT_EQ(reply.rfind("value ", 0), 0u) << reply;
    Value started = Value::parse(reply.substr(6));
    EXPECT_EQ(started["path"], (tmp / "Drive/Morvane").string());
    // Drive lies in the same temporary folder as the library, so the library can be moved there
    // without copying and both counters stay at 0.
    EXPECT_EQ(finalStatus(started["id"].get<std::string>()), Value({{"done", true}, {"copied", 0}, {"total", 0}}));
}

TEST_F(MoveLibrary, AFolderHoldingOnlyFinderLitterMakesWayAndTheLibraryFollowsTheMove) {
    const fs::path to = tmp / "Drive/Morvane";
    // The destination exists already, but holds only files that don't count as content. It is
    // accepted, unlike a folder with notes.txt in it.
    writeFile(to / ".DS_Store", "finder");
    writeFile(to / "._notes", "apple double");
    g_setenv("MORVANE_TEST_LIBRARY", (tmp / "Drive").c_str(), TRUE);
    std::string reply = send({{"op", "moveLibrary"}});
    ASSERT_EQ(reply.rfind("value ", 0), 0u) << reply;
    Value started = Value::parse(reply.substr(6));
    EXPECT_EQ(started["path"], to.string());
    EXPECT_EQ(started["id"].get<std::string>().size(), 36u);

    Value status = finalStatus(started["id"].get<std::string>());
    EXPECT_EQ(status, Value({{"done", true}, {"copied", 0}, {"total", 0}}));
    EXPECT_EQ(finalStatus(started["id"].get<std::string>()), status) << "a finished move keeps its final record";
    await(post({{"op", "root"}}));  // the switch has been posted behind the finish
    EXPECT_EQ(switched, std::vector<std::string>{to.string()});
    // The bridge and the remote server each hold the library's path, so both have to follow the
    // move. If one stayed behind, it would go on serving a folder that is gone.
    EXPECT_EQ(bridge->root(), to.string());
    EXPECT_EQ(remote.root(), to.string());
    EXPECT_TRUE(fs::exists(to / "games/a.json"));
    EXPECT_FALSE(fs::exists(to / ".DS_Store")) << "the litter went with the folder it was in";
    EXPECT_FALSE(fs::exists(root));
}

TEST_F(MoveLibrary, StatusRequestsAreAnsweredAtOnceAndFileRequestsActOnTheNewPlace) {
    TempDir other(fs::path("/dev/shm"));
    // Equal device numbers mean one file system, where the library is moved without a copy. There
    // would be no old library left to put in the Trash, and the held call would never come.
    struct stat a {}, b {};
    if (::stat(tmp.path().c_str(), &a) != 0 || ::stat(other.path().c_str(), &b) != 0 || a.st_dev == b.st_dev)
        GTEST_SKIP() << "no other file system at /dev/shm";
    // The move copies to the other file system and then waits in the Trash until released.
    trash.holdNext();
    // Taken before the move starts, so the test can't miss the moment when the move reaches the
    // Trash.
    std::future<void> held = trash.heldCall();
    g_setenv("MORVANE_TEST_LIBRARY", other.path().c_str(), TRUE);
    std::string reply = send({{"op", "moveLibrary"}});
    ASSERT_EQ(reply.rfind("value ", 0), 0u) << reply;
    const std::string id = Value::parse(reply.substr(6))["id"];
    const fs::path to = other.path() / "Morvane";
    // From here on the copy is complete and the move stands still inside the Trash call. That
    // makes the counters below exact and not a matter of timing.
    ASSERT_EQ(held.wait_for(test::kPatience), std::future_status::ready);

    // While the move's work item is still running: its progress is there to see, a file
    // request waits behind it.
    int dir = post({{"op", "dir"}, {"path", "made-during-the-move"}, {"create", true}});
    // The reply comes although the work queue is occupied by the move, so the status can't be
    // answered through that queue; otherwise progress would only show once it was over.
    EXPECT_EQ(send({{"op", "moveStatus"}, {"id", id}}),
              "value " + Value({{"done", false}, {"copied", 2}, {"total", 2}}).dump());
    // A request without an id and one with an unknown id get different errors, so a page can tell
    // a malformed request from a job that doesn't exist.
    EXPECT_EQ(send({{"op", "moveStatus"}}), "error Error: no job id");
    EXPECT_EQ(send({{"op", "moveStatus"}, {"id", "F00"}}), "error NotFoundError: no such job");
    // Three status requests have been answered since this one was posted, and it is still waiting.
    // It is held back by the move and not by a main loop that hasn't run.
    EXPECT_FALSE(replies.count(dir));

    trash.release();
    // The folder request was posted while the old library was still in use. Its path is worked out
    // only when its turn comes, after the move, so the folder is made in the new place.
    EXPECT_EQ(await(dir), "value true");
    EXPECT_TRUE(fs::is_directory(to / "made-during-the-move"));
    EXPECT_FALSE(fs::exists(tmp / "Trash/Morvane/made-during-the-move")) << "never in the old place";
    EXPECT_FALSE(fs::exists(root)) << "an empty folder was not made at the old place";
    EXPECT_EQ(finalStatus(id), Value({{"done", true}, {"copied", 2}, {"total", 2}}));
    EXPECT_EQ(switched, std::vector<std::string>{to.string()});
}

TEST_F(MoveLibrary, AFailingTrashStillEndsWellAndSwitches) {
    TempDir other(fs::path("/dev/shm"));
    // By the time the Trash is asked, the copy is complete. A failure there costs only disk space,
    // so the move still counts as done.
    trash.failWith("no Trash here");
    g_setenv("MORVANE_TEST_LIBRARY", other.path().c_str(), TRUE);
    std::string reply = send({{"op", "moveLibrary"}});
    ASSERT_EQ(reply.rfind("value ", 0), 0u) << reply;
    const std::string id = Value::parse(reply.substr(6))["id"];
    Value status = finalStatus(id);
    EXPECT_EQ(status["done"], true);
    EXPECT_FALSE(status.contains("error")) << status;
    // One more request and its reply give the main loop the chance to run the posted switch. A
    // status of done alone doesn't prove that it has run.
    await(post({{"op", "root"}}));
    EXPECT_EQ(switched, std::vector<std::string>{(other.path() / "Morvane").string()});
    EXPECT_TRUE(fs::exists(root / "games/a.json")) << "the old library stays where it was";
}


// The other file system the tests copy to, or nothing (the test then skips).
std::optional<fs::path> otherFileSystem(const fs::path& from) {
    struct stat a {}, b {};
    // A failed stat on either side also gives nothing, so the tests that rely on a copy are
    // skipped and don't fail on a machine without such a folder.
    if (::stat(from.c_str(), &a) != 0 || ::stat("/dev/shm", &b) != 0 || a.st_dev == b.st_dev) return std::nullopt;
    return fs::path("/dev/shm");
}

// Lets a script blocked reading the FIFO at path go on.
bool release(const fs::path& fifo) {
    auto deadline = std::chrono::steady_clock::now() + test::kPatience;
    while (std::chrono::steady_clock::now() < deadline) {
        // Opening a FIFO for writing without blocking fails as long as nobody has it open for
        // reading. Success therefore means that the script has reached its read, and until then
        // the loop tries again.
        int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd >= 0) {
            // The newline ends the line the script is waiting for, so its read returns and the
            // script can finish.
            bool written = ::write(fd, "\n", 1) == 1;
            ::close(fd);
            return written;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // The script never opened the FIFO in time. The callers assert on the result, so the test
    // stops there and doesn't wait for a tool that can't finish.
    return false;
}

TEST_F(MoveLibrary, WhileTheLibraryMovesNothingThatWritesIntoItStartsAndNoOtherLibraryIsChosen) {
    std::optional<fs::path> shm = otherFileSystem(tmp.path());
    if (!shm) GTEST_SKIP() << "no other file system at /dev/shm";
    TempDir other(*shm);
    trash.holdNext();
    std::future<void> held = trash.heldCall();
    g_setenv("MORVANE_TEST_LIBRARY", other.path().c_str(), TRUE);
    std::string reply = send({{"op", "moveLibrary"}});
    ASSERT_EQ(reply.rfind("value ", 0), 0u) << reply;
    const std::string id = Value::parse(reply.substr(6))["id"];
    ASSERT_EQ(held.wait_for(test::kPatience), std::future_status::ready);

    // Each request here would write into the library or change which one is used. The tool ffmpeg
    // isn't even installed, yet the reply is about the move, so that check comes before the look
    // for the tool.
    const Value refused[] = {
        {{"op", "run"}, {"tool", "ffmpeg"}, {"args", {"-i", "videos/a.mp4", "frames/%04d.png"}}},
        {{"op", "autoUpload"}},
        {{"op", "syncCoding"}},
        {{"op", "sendPlaylist"}, {"library", "Club"}, {"id", "p1"}, {"mode", "everyone"}},
        {{"op", "pdf"}, {"path", "exports/during-move.pdf"}, {"html", "<p>report</p>"}},
        {{"op", "chooseLibrary"}},
    };
    for (const Value& request : refused) {
        SCOPED_TRACE(request.dump());
        // Answered at once, not after the move.
        int number = post(request);
        // Runs only what is ready and doesn't wait. The move is still held in the Trash, so a
        // request queued behind it would have no reply at this point.
        while (g_main_context_iteration(nullptr, FALSE)) {
        }
        ASSERT_TRUE(replies.count(number)) << "not answered while the move runs";
        EXPECT_EQ(replies[number], "error Error: the library is being moved");
    }

    trash.release();
    EXPECT_EQ(finalStatus(id)["done"], true);
    await(post({{"op", "root"}}));
    EXPECT_EQ(switched, std::vector<std::string>{(other.path() / "Morvane").string()});
    // The same kind of request now gets as far as looking for the tool. Its absence is the
    // expected answer and shows that the block has been lifted.
    EXPECT_EQ(send({{"op", "run"}, {"tool", "ffmpeg"}}), "error NotFoundError: tools/bin/ffmpeg is missing")
        << "tools run again once the move has ended";
}

TEST_F(MoveLibrary, TheLibraryDoesNotMoveWhileAToolOrAScriptStillWritesIntoIt) {
    // A tool and the upload script that each wait on a FIFO of their own.
    writeFile(root / "tools/bin/ffmpeg", "#!/bin/sh\nread line < tools/tool-fifo\n");
    // The tool is started as a program of its own and needs the executable bit. Its FIFO is named
    // relative to the library folder, so the tool has to be started there.
    fs::permissions(root / "tools/bin/ffmpeg", fs::perms(0755));
    writeFile(root / "tools/Upload to Web.command", "read line < tools/script-fifo\n");
    // Opening a FIFO for reading blocks until a writer comes. Each script thus stays running
    // exactly until release is called for it, without any guess about times.
    ASSERT_EQ(::mkfifo((root / "tools/tool-fifo").c_str(), 0600), 0);
    ASSERT_EQ(::mkfifo((root / "tools/script-fifo").c_str(), 0600), 0);
    g_setenv("MORVANE_TEST_LIBRARY", (tmp / "Drive").c_str(), TRUE);
    const std::string refused =
        "error Error: the library can't be moved while tools, scripts or reports are still running. Try again when "
        "they have finished.";

    std::string started = send({{"op", "run"}, {"tool", "ffmpeg"}});
    // The reply is the job's id as a JSON string, hence the quote after "value ". The id is used
    // below to ask whether the tool is still running.
    ASSERT_EQ(started.rfind("value \"", 0), 0u) << started;
    const std::string tool = Value::parse(started.substr(6));
    EXPECT_EQ(send({{"op", "autoUpload"}}), "value true");
    EXPECT_EQ(send({{"op", "moveLibrary"}}), refused);

    ASSERT_TRUE(release(root / "tools/tool-fifo"));
    auto deadline = std::chrono::steady_clock::now() + test::kPatience;
    // Waits until the tool has really ended and not just been released. The script is then the
    // only thing left that can cause the next refusal.
    while (send({{"op", "job"}, {"id", tool}}).find("\"running\":true") != std::string::npos &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(send({{"op", "moveLibrary"}}), refused) << "the script still runs";

    ASSERT_TRUE(release(root / "tools/script-fifo"));
    std::string reply;
    deadline = std::chrono::steady_clock::now() + test::kPatience;
    // Starting the script returned only true and no id to ask about. The move itself is therefore
    // requested again and again until it is no longer refused, and that last reply is the started
    // move.
    while ((reply = send({{"op", "moveLibrary"}})) == refused && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_EQ(reply.rfind("value ", 0), 0u) << reply;
    EXPECT_EQ(finalStatus(Value::parse(reply.substr(6))["id"]), Value({{"done", true}, {"copied", 0}, {"total", 0}}));
    EXPECT_TRUE(fs::exists(tmp / "Drive/Morvane/games/a.json"));
}

TEST_F(MoveLibrary, ASecondViewOfTheLibraryIsRecognisedAsTheLibrary) {
    // A separate temporary folder for the other views, so that none of them lies inside the tree
    // they show.
    TempDir views;
    fs::create_directory_symlink(tmp.path(), views / "link");
    // A bind mount shows the same folders under a second path without being a link. Resolving
    // links doesn't lead back to the first path, so the folders themselves have to be compared.
    // Mounting can need privileges, so these cases are added only when it worked.
    test::Mount bind = test::Mount::bind(tmp.path(), views / "bind");
    struct Case {
        fs::path given;  // MORVANE_TEST_LIBRARY
        std::string error;
    };
    std::vector<Case> cases = {
        {views / "link", "Error: That's where the library is already."},
        {views / "link/Morvane/games", "Error: Choose a place outside the library itself."},
    };
    if (bind.mounted()) {
        cases.push_back({views / "bind", "Error: That's where the library is already."});
        cases.push_back({views / "bind/Morvane/games", "Error: Choose a place outside the library itself."});
    } else {
        // Leaves a trace in the output, so a passing run on such a machine isn't mistaken for one
        // that covered the mounts.
        std::cout << "[  NOTE    ] bind mount cases left out: " << bind.why() << "\n";
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(c.given);
        g_setenv("MORVANE_TEST_LIBRARY", c.given.c_str(), TRUE);
        EXPECT_EQ(send({{"op", "moveLibrary"}}), "error " + c.error);
    }
    EXPECT_EQ(test::readFile(root / "games/a.json"), "{}");
    // The dangerous outcome would be a library moved into itself through the other path. No such
    // folder may appear, not even an empty one.
    EXPECT_FALSE(fs::exists(root / "games/Morvane"));
    EXPECT_TRUE(trash.items().empty());
    EXPECT_TRUE(switched.empty());
}

TEST_F(MoveLibrary, TheDestinationIsLookedAtOnTheWorkQueueNotWhileTheRequestArrives) {
    writeFile(tmp / "Drive/Morvane/.DS_Store", "finder");
    g_setenv("MORVANE_TEST_LIBRARY", (tmp / "Drive").c_str(), TRUE);
    // Only posts the request and doesn't turn the main loop, so the next check sees exactly what
    // receive did by itself.
    int number = post({{"op", "moveLibrary"}});
    EXPECT_FALSE(replies.count(number)) << "answered on the main thread, which must not read folders";
    std::string reply = await(number);
    ASSERT_EQ(reply.rfind("value ", 0), 0u) << reply;
    // The litter in the destination is cleared away as part of the work queued here, and the move
    // still succeeds.
    EXPECT_EQ(finalStatus(Value::parse(reply.substr(6))["id"])["done"], true);
    EXPECT_TRUE(fs::exists(tmp / "Drive/Morvane/games/a.json"));
}

TEST_F(MoveLibrary, AMoveEndingAfterAnotherLibraryWasPutInUseDoesNotSwitchBack) {
    std::optional<fs::path> shm = otherFileSystem(tmp.path());
    if (!shm) GTEST_SKIP() << "no other file system at /dev/shm";
    TempDir other(*shm);
    trash.holdNext();
    std::future<void> held = trash.heldCall();
    g_setenv("MORVANE_TEST_LIBRARY", other.path().c_str(), TRUE);
    std::string reply = send({{"op", "moveLibrary"}});
    ASSERT_EQ(reply.rfind("value ", 0), 0u) << reply;
    const std::string id = Value::parse(reply.substr(6))["id"];
    ASSERT_EQ(held.wait_for(test::kPatience), std::future_status::ready);

    const fs::path chosen = tmp / "Chosen";
    // Puts another library in use while the move is held in the Trash. The move then ends with a
    // bridge that no longer points at the library it started from.
    bridge->switchRoot(chosen.string(), nullptr);
    trash.release();
    // The move still finishes as done, because its files are in the new place. Only the switch
    // that would normally follow is left out.
    EXPECT_EQ(finalStatus(id)["done"], true);
    await(post({{"op", "root"}}));
    EXPECT_TRUE(switched.empty()) << "the move undid the switch";
    EXPECT_EQ(bridge->root(), chosen.string());
    EXPECT_EQ(remote.root(), chosen.string());
}

TEST_F(MoveLibrary, TheNewPlaceIsRememberedOnTheWorkQueueBeforeTheOldLibraryGoesToTheTrash) {
    std::optional<fs::path> shm = otherFileSystem(tmp.path());
    if (!shm) GTEST_SKIP() << "no other file system at /dev/shm";
    TempDir other(*shm);
    const std::thread::id mainThreadId = std::this_thread::get_id();
    std::vector<std::string> remembered;
    // Notes the folder, the thread and the state of the Trash at the moment of the call, since
    // none of this can be reconstructed once the move is over.
    bridge->onLibraryMoved = [&](const std::string& folder) {
        remembered.push_back(folder);
        remembered.push_back(std::this_thread::get_id() == mainThreadId ? "main thread" : "work queue");
        remembered.push_back(trash.items().empty() ? "old library not trashed yet" : "old library trashed");
    };
    g_setenv("MORVANE_TEST_LIBRARY", other.path().c_str(), TRUE);
    std::string reply = send({{"op", "moveLibrary"}});
    ASSERT_EQ(reply.rfind("value ", 0), 0u) << reply;
    EXPECT_EQ(finalStatus(Value::parse(reply.substr(6))["id"])["done"], true);
    // Comparing the whole list also shows that the callback ran exactly once. The order matters if
    // the program stops halfway: the new place is on record before the old library is given up.
    EXPECT_EQ(remembered, (std::vector<std::string>{(other.path() / "Morvane").string(), "work queue",
                                                     "old library not trashed yet"}));
    EXPECT_EQ(trash.items(), std::vector<std::string>{root.string()});

    // A place that cannot be remembered fails the move; the library stays in use where it is.
    writeFile(tmp / "Again/x", "x");
    fs::remove_all(tmp / "Again");
    // The library now lies on the other file system, so this move back has to copy again. The
    // failure comes after the copy and before the old place is given up.
    bridge->onLibraryMoved = [](const std::string&) { throw std::runtime_error("couldn't write the settings file"); };
    g_setenv("MORVANE_TEST_LIBRARY", (tmp / "Again").c_str(), TRUE);
    reply = send({{"op", "moveLibrary"}});
    ASSERT_EQ(reply.rfind("value ", 0), 0u) << reply;
    EXPECT_EQ(finalStatus(Value::parse(reply.substr(6))["id"])["error"], "Error: couldn't write the settings file");
    EXPECT_TRUE(fs::exists(other.path() / "Morvane/games/a.json"));
    // The copy made for the failed move is removed again, so there aren't two libraries and a
    // later attempt isn't refused because of a leftover folder.
    EXPECT_FALSE(fs::exists(tmp / "Again/Morvane"));
}

}  // namespace
}  // namespace morvane
