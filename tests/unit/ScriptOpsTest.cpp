// The library's scripts through FSBridge::handle: "autoUpload", "syncCoding",
// "setAutoUpload", "uploadStatus" and "sendPlaylist", with small real scripts in a
// temporary library.

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <memory>
#include <regex>
#include <string>

#include <gtest/gtest.h>

#include "bridge/FSBridge.h"
#include "files/FSError.h"
#include "platform/GLibMainThread.h"
#include "remote/RemoteServer.h"
#include "support/BridgeCalls.h"
#include "support/BridgeFixture.h"
#include "support/TempDir.h"
#include "support/Wait.h"

namespace morvane {
namespace {

namespace fs = std::filesystem;
using test::describe;
using test::readFile;
using test::TempDir;
using test::waitUntil;
using test::writeFile;

// A zombie keeps its /proc folder until its parent waits for it, so a missing folder shows that
// the process was reaped and not merely that it ended.
bool reaped(pid_t pid) { return !fs::exists("/proc/" + std::to_string(pid)); }

// A process id that names no process: a child of this test, started and reaped.
pid_t deadPid() {
    pid_t pid = ::fork();
    // _exit rather than exit: the child must not run the test program's exit handlers or flush
    // output buffers it inherited from the parent.
    if (pid == 0) ::_exit(0);
    ::waitpid(pid, nullptr, 0);
    return pid;
}

// Makes sure the library has a tools folder and turns replies into text such as "value true" or
// "error NotFoundError: ...", so that one string comparison checks both the kind of reply and its
// contents.
class ScriptOps : public test::BridgeFixture {
protected:
    void SetUp() override {
        // GoogleTest calls just the most derived SetUp, so the base's preparation has to be
        // invoked here, before the library folder is used.
        BridgeFixture::SetUp();
        fs::create_directories(root / "tools");
    }
    std::string result(const Value& request) { return describe(call(request)); }

    Value status() {
        Reply reply = call({{"op", "uploadStatus"}});
        // EXPECT and not ASSERT: the fatal form returns without a value and would not compile in a
        // function that returns one.
        EXPECT_FALSE(reply.isError()) << describe(reply);
        return reply.value;
    }

    // Waits until the file exists and holds text (at least times times); returns its contents.
    static std::string waitForText(const fs::path& file, const std::string& text, int times = 1) {
        // Declared outside the lambda so that the last text read survives a timeout and can be
        // shown in the failure message.
        std::string contents;
        bool found = waitUntil([&] {
            std::error_code ec;
            // The error_code overload reports a failed lookup as false instead of throwing out of
            // the polling loop.
            if (!fs::exists(file, ec)) return false;
            contents = readFile(file);
            int seen = 0;
            // The search resumes one byte after each match, so overlapping matches count as well.
            for (auto at = contents.find(text); at != std::string::npos; at = contents.find(text, at + 1)) ++seen;
            return seen >= times;
        });
        EXPECT_TRUE(found) << file << " never held " << text << "; it holds:\n" << contents;
        return contents;
    }

};

TEST_F(ScriptOps, FlagAndMissingScripts) {
    // With no flag file present the scripts are looked for, so their absence becomes an error.
    // Further down, with the flag in place, the same two requests give a plain false.
    EXPECT_EQ(result({{"op", "autoUpload"}}), "error NotFoundError: tools/Upload to Web.command is missing");
    EXPECT_EQ(result({{"op", "syncCoding"}}), "error NotFoundError: tools/Sync Coding.command is missing");
    EXPECT_FALSE(fs::exists(root / "tools/logs")) << "nothing is made for a missing script";

    struct Case {
        Value request;
        std::string reply;
        bool flag;
    };
    // The cases share one library and run in order, each starting from the flag the one before
    // left. That is why a false row stands before the rows that switch uploading on by a missing
    // or non-Boolean "on": without it there would be no flag whose removal could be seen.
    const Case cases[] = {
        {{{"op", "setAutoUpload"}, {"on", false}}, "value true", true},
        {{{"op", "setAutoUpload"}, {"on", false}}, "value true", true},  // an existing flag is replaced
        {{{"op", "setAutoUpload"}, {"on", true}}, "value true", false},
        {{{"op", "setAutoUpload"}, {"on", true}}, "value true", false},  // no flag to remove: still true
        {{{"op", "setAutoUpload"}, {"on", false}}, "value true", true},
        {{{"op", "setAutoUpload"}}, "value true", false},                // no "on": switches it on
        {{{"op", "setAutoUpload"}, {"on", false}}, "value true", true},
        {{{"op", "setAutoUpload"}, {"on", 0}}, "value true", false},     // only a real Boolean false is off
        {{{"op", "setAutoUpload"}, {"on", false}}, "value true", true},
        {{{"op", "setAutoUpload"}, {"on", "false"}}, "value true", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(result(c.request), c.reply) << c.request.dump();
        EXPECT_EQ(fs::exists(root / "tools/.auto-upload-off"), c.flag) << c.request.dump();
        // The file marks the off state, so "auto" is the opposite of its existence.
        EXPECT_EQ(status().at("auto"), !c.flag) << c.request.dump();
    }

    // While off, both reply false without looking for their scripts.
    ASSERT_EQ(result({{"op", "setAutoUpload"}, {"on", false}}), "value true");
    EXPECT_EQ(fs::file_size(root / "tools/.auto-upload-off"), 0u);
    // The tools folder still holds neither script, so looking for one would give the NotFoundError
    // seen at the top; a plain false shows that the flag is checked first.
    EXPECT_EQ(result({{"op", "autoUpload"}}), "value false");
    EXPECT_EQ(result({{"op", "syncCoding"}}), "value false");
}

TEST_F(ScriptOps, SetAutoUploadWithoutAToolsFolderChangesNothing) {
    fs::remove_all(root / "tools");
    EXPECT_EQ(result({{"op", "setAutoUpload"}, {"on", false}}), "value true");
    EXPECT_EQ(result({{"op", "setAutoUpload"}, {"on", true}}), "value true");
    EXPECT_FALSE(fs::exists(root / "tools"));
    // The request to switch off had no folder to put the flag in, so "auto" still reads true even
    // though the reply was true.
    EXPECT_EQ(status().at("auto"), true);
}

TEST_F(ScriptOps, SwitchingOffReplacesWhateverIsAtTheFlagsPlace) {
    // A link at the flag's place is replaced by the empty flag file; what it pointed to is
    // left as it was.
    writeFile(tmp / "elsewhere.txt", "keep me");
    fs::create_symlink(tmp / "elsewhere.txt", root / "tools/.auto-upload-off");
    EXPECT_EQ(result({{"op", "setAutoUpload"}, {"on", false}}), "value true");
    EXPECT_EQ(readFile(tmp / "elsewhere.txt"), "keep me");
    // symlink_status looks at the entry itself. Asking by path alone would follow a link, and a
    // link to a regular file would pass as well.
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(root / "tools/.auto-upload-off")));
    EXPECT_EQ(readFile(root / "tools/.auto-upload-off"), "");
    EXPECT_EQ(status().at("auto"), false);
}

TEST_F(ScriptOps, RunsAreLoggedWithHeadersInOrderAndReaped) {
    // The script needs no execute permission; it reports where and how it runs.
    writeFile(root / "tools/Upload to Web.command",
              "echo \"upload $$ in $PWD as $0 with $# arguments\"\necho \"to stderr\" >&2\n");
    writeFile(root / "tools/Sync Coding.command", "echo \"sync $$\"\n");
    const fs::path log = root / "tools/logs/upload-run.log";

    std::time_t before = std::time(nullptr);
    ASSERT_EQ(result({{"op", "autoUpload"}}), "value true");
    // The first run's last line has to be in the log before the second run starts; otherwise the
    // two outputs could mix and the pattern below would not match.
    waitForText(log, "to stderr\n");
    ASSERT_EQ(result({{"op", "autoUpload"}}), "value true");
    std::string both = waitForText(log, "to stderr\n", 2);
    std::time_t after = std::time(nullptr);

    const std::string date = R"((\d{4}-\d\d-\d\d \d\d:\d\d:\d\d) \+0000)";
    // Each run holds two capture groups, the date and the process id. In run + run the dates are
    // therefore groups 1 and 3 and the ids groups 2 and 4, the indices the loops below use.
    const std::string run = "\n=== " + date + " started by Morvane after an import ===\n" +
                            R"(upload (\d+) in )" + root.string() + " as " + root.string() +
                            "/tools/Upload to Web.command with 0 arguments\nto stderr\n";
    std::smatch m;
    ASSERT_TRUE(std::regex_match(both, m, std::regex(run + run))) << both;
    for (int i : {1, 3}) {
        std::tm parts{};
        ASSERT_NE(::strptime(m[i].str().c_str(), "%Y-%m-%d %H:%M:%S", &parts), nullptr);
        // timegm reads the parts as UTC. A header written in local time would land off by the
        // zone's offset, hours outside the window in most zones, while the second allowed at
        // either end absorbs rounding.
        std::time_t stamped = ::timegm(&parts);
        EXPECT_GE(stamped, before - 1) << "the header is in UTC";
        EXPECT_LE(stamped, after + 1) << "the header is in UTC";
    }
    // Nobody polls these runs, yet neither is left as a zombie.
    for (int i : {2, 4}) {
        pid_t pid = std::stoi(m[i].str());
        EXPECT_TRUE(waitUntil([&] { return reaped(pid); })) << "upload script " << pid << " was not reaped";
    }

    ASSERT_EQ(result({{"op", "syncCoding"}}), "value true");
    // Three line ends make a whole run: the one that opens the header, the one that closes it, and
    // the one after the script's line.
    std::string sync = waitForText(root / "tools/logs/coding-sync.log", "\n", 3);
    EXPECT_TRUE(std::regex_match(sync, std::regex("\n=== " + date + " ===\nsync \\d+\n"))) << sync;
}

TEST_F(ScriptOps, AnExistingLogIsAppendedTo) {
    writeFile(root / "tools/Sync Coding.command", "echo synced\n");
    writeFile(root / "tools/logs/coding-sync.log", "earlier runs\n");
    ASSERT_EQ(result({{"op", "syncCoding"}}), "value true");
    std::string log = waitForText(root / "tools/logs/coding-sync.log", "synced\n");
    // The empty line between the old text and the header comes from the newline that each header
    // begins with. The old text must still stand first, which a truncating open would have lost.
    EXPECT_TRUE(std::regex_match(log, std::regex("earlier runs\n\n=== [^\n]* ===\nsynced\n"))) << log;
}

TEST_F(ScriptOps, AnUnwritableLogIsReported) {
    writeFile(root / "tools/Upload to Web.command", "echo ran > \"$PWD/ran\"\n");
    // Opening a folder for writing fails for root as well, where taking away permissions would not
    // stop it.
    fs::create_directories(root / "tools/logs/upload-run.log");  // a folder where the log should be
    EXPECT_EQ(result({{"op", "autoUpload"}}), "error Error: couldn't open \"upload-run.log\": Is a directory");
    // The wait is meant to run out: the test spends the whole 300 ms so that a script started by
    // mistake has time to leave its file.
    EXPECT_FALSE(waitUntil([&] { return fs::exists(root / "ran"); }, std::chrono::milliseconds(300)))
        << "the script must not run";
}

TEST_F(ScriptOps, StatusOfALibraryWithoutAnyOfTheFiles) {
    EXPECT_EQ(status(), Value({{"json", ""}, {"auto", true}, {"running", false}, {"sendLog", ""},
                               {"encodeLog", ""}, {"encodeDuration", ""}}));
    // The same answer is expected when the whole folder is gone, so the missing parent is treated
    // like the missing files.
    fs::remove_all(root / "tools");
    EXPECT_EQ(status(), Value({{"json", ""}, {"auto", true}, {"running", false}, {"sendLog", ""},
                               {"encodeLog", ""}, {"encodeDuration", ""}}));
}

TEST_F(ScriptOps, StatusShowsEachFile) {
    const fs::path logs = root / "tools/logs";
    std::string tenThousand;
    for (int i = 0; tenThousand.size() < 10000; ++i) tenThousand += "line " + std::to_string(i) + "\n";
    // The loop stops at the first line that reaches 10,000 bytes and may overshoot; cutting to the
    // exact size keeps the offset below right.
    tenThousand.resize(10000);
    writeFile(logs / "upload-status.json", "{\"state\": \"sending\", \"name\": \"caf\xC3\xA9\"}");
    writeFile(logs / "upload.log", tenThousand);
    writeFile(logs / "encode-progress.txt", std::string(1000, 'p'));
    writeFile(logs / "encode-duration.txt", "42.5\n");
    writeFile(root / "tools/.auto-upload-off", "");

    Value s = status();
    EXPECT_EQ(s.at("json"), "{\"state\": \"sending\", \"name\": \"caf\xC3\xA9\"}");
    EXPECT_EQ(s.at("auto"), false);
    EXPECT_EQ(s.at("running"), false);
    // 10,000 - 8,500 leaves the last 1,500 bytes. The cut goes by bytes and not by lines, so the
    // text may begin in the middle of a line.
    EXPECT_EQ(s.at("sendLog"), tenThousand.substr(8500));
    // 800 of the 1,000 bytes written, so this log has a shorter tail than the send log.
    EXPECT_EQ(s.at("encodeLog"), std::string(800, 'p'));
    EXPECT_EQ(s.at("encodeDuration"), "42.5\n");

    // Shorter than the tail: all of it. Not UTF-8: the status text is dropped, tails show U+FFFD.
    writeFile(logs / "upload.log", std::string(1000, 'u'));
    writeFile(logs / "upload-status.json", "{\"bad\": \"\xFF\"}");
    // The literal is split because a hex escape takes in all the hex digits that follow: "\xFF1"
    // would be read as one escape, too large for a char.
    writeFile(logs / "encode-duration.txt", "\xFF" "1.0");
    s = status();
    EXPECT_EQ(s.at("sendLog"), std::string(1000, 'u'));
    EXPECT_EQ(s.at("json"), "");
    EXPECT_EQ(s.at("encodeDuration"), "\xEF\xBF\xBD" "1.0");

    // A status file that cannot be read (a folder) gives "", like a missing one.
    fs::remove(logs / "upload-status.json");
    fs::create_directory(logs / "upload-status.json");
    EXPECT_EQ(status().at("json"), "");
}

TEST_F(ScriptOps, StatusAndLogsTakeOnlyRegularFiles) {
    // A FIFO without a writer would hold the queue for ever; /dev/zero never ends.
    const fs::path logs = root / "tools/logs";
    fs::create_directories(logs);
    ASSERT_EQ(::mkfifo((logs / "upload-status.json").c_str(), 0600), 0);
    ASSERT_EQ(::mkfifo((logs / "upload.log").c_str(), 0600), 0);
    fs::create_symlink("/dev/zero", logs / "encode-progress.txt");
    fs::create_symlink("/dev/zero", logs / "encode-duration.txt");
    fs::create_directories(root / "tools/.upload.lock");
    ASSERT_EQ(::mkfifo((root / "tools/.upload.lock/pid").c_str(), 0600), 0);
    // Each of the five files read for the status is now a FIFO or an endless device, and the reply
    // equals that of a library with none of them. "auto" is true because there is no flag file.
    EXPECT_EQ(status(), Value({{"json", ""}, {"auto", true}, {"running", false}, {"sendLog", ""},
                               {"encodeLog", ""}, {"encodeDuration", ""}}));

    // A status text beyond 1 MiB is not a status file.
    fs::remove(logs / "upload-status.json");
    // 1,048,576 letters and two quotes make 1,048,578 bytes, two beyond the limit. The text is
    // valid JSON and valid UTF-8, so its size is the one reason to drop it.
    writeFile(logs / "upload-status.json", "\"" + std::string(1 << 20, 'x') + "\"");
    EXPECT_EQ(status().at("json"), "");

    // A run's log that is a FIFO is refused at once, and the script does not run.
    writeFile(root / "tools/Upload to Web.command", "echo ran > \"$PWD/ran\"\n");
    ASSERT_EQ(::mkfifo((logs / "upload-run.log").c_str(), 0600), 0);
    EXPECT_EQ(result({{"op", "autoUpload"}}),
              "error Error: couldn't open \"upload-run.log\": it is a FIFO, not a regular file");
    EXPECT_FALSE(waitUntil([&] { return fs::exists(root / "ran"); }, std::chrono::milliseconds(300)));
}

TEST_F(ScriptOps, TailsCutThroughACharacter) {
    // 1,500 bytes back from the end of "é" * 1,000 (2,000 bytes) is an even offset: whole
    // characters. One byte more makes the cut fall inside one.
    const fs::path logs = root / "tools/logs";
    std::string accents;
    for (int i = 0; i < 1000; ++i) accents += "\xC3\xA9";
    std::string expected;
    // 750 characters of 2 bytes fill the 1,500-byte tail exactly.
    for (int i = 0; i < 750; ++i) expected += "\xC3\xA9";

    writeFile(logs / "upload.log", accents);
    EXPECT_EQ(status().at("sendLog"), expected);
    // Now 2,001 bytes, so the tail starts at offset 501, the second byte of a character. That
    // stray byte becomes one U+FFFD, followed by 749 whole characters and the "!": 1 + 1,498 + 1 =
    // 1,500 bytes taken from the file.
    writeFile(logs / "upload.log", accents + "!");
    std::string cut = "\xEF\xBF\xBD";
    for (int i = 0; i < 749; ++i) cut += "\xC3\xA9";
    EXPECT_EQ(status().at("sendLog"), cut + "!");

    // The euro sign (3 bytes) cut at 100 bytes from the end: 100 = 3 * 33 + 1.
    std::string euros;
    for (int i = 0; i < 50; ++i) euros += "\xE2\x82\xAC";
    // 150 bytes, so the tail starts at offset 50 = 3 * 16 + 2, the last byte of the 17th sign. One
    // replacement character stands for it, and the other 99 bytes are 33 whole signs.
    writeFile(logs / "encode-duration.txt", euros);
    std::string tail = "\xEF\xBF\xBD";
    for (int i = 0; i < 33; ++i) tail += "\xE2\x82\xAC";
    EXPECT_EQ(status().at("encodeDuration"), tail);
}

TEST_F(ScriptOps, PidFileVariants) {
    const std::string live = std::to_string(::getpid());  // this test: alive and ours to signal
    const std::string dead = std::to_string(deadPid());
    struct Case {
        std::string contents;
        bool running;
    };
    // After trimming white space, the whole text must be one positive number that names a live
    // process. Zero and negative numbers matter because kill takes them as process groups or as
    // all processes, so a probe with them could succeed and look like a running upload. 4294967296
    // is 2^32, which would turn into 0 if cut to 32 bits.
    const Case cases[] = {
        {live, true},
        {live + "\n", true},
        {"  \t" + live + " \r\n\n", true},
        {"+" + live, true},
        {dead + "\n", false},
        {live + " started", false},
        {live + "x", false},
        {"0", false},
        {"0\n", false},
        {"-" + live, false},
        {"-1", false},
        {"", false},
        {"\n", false},
        {"pid", false},
        {"4294967296", false},      // out of the 32-bit range
        {"\xFF" + live, false},     // not UTF-8
        {live + " " + live, false},
    };
    fs::create_directories(root / "tools/.upload.lock");
    for (const auto& c : cases) {
        writeFile(root / "tools/.upload.lock/pid", c.contents);
        // PrintToString escapes control characters and odd bytes, so a failing case can be told
        // apart in the output.
        EXPECT_EQ(status().at("running"), c.running) << testing::PrintToString(c.contents);
    }
}

TEST_F(ScriptOps, AFinishedUploadIsNotReportedRunning) {
    // The upload writes its pid and ends. Unreaped, it would stay a zombie and signal 0
    // would still reach it.
    writeFile(root / "tools/Upload to Web.command",
              "mkdir -p tools/.upload.lock\necho $$ > tools/.upload.lock/pid\nsleep 0.3\necho finished\n");
    ASSERT_EQ(result({{"op", "autoUpload"}}), "value true");
    // The line end shows that the id has been written in full; before that, "running" would be
    // false merely for want of an id.
    waitForText(root / "tools/.upload.lock/pid", "\n");
    EXPECT_TRUE(waitUntil([&] { return status().at("running") == false; })) << "a finished upload still counts as running";
    // "finished" is the script's last output, written before it exits, so it must be in the log by
    // now. It shows that the script ran to its end.
    EXPECT_NE(readFile(root / "tools/logs/upload-run.log").find("finished\n"), std::string::npos);
}

// With no script in place, "missing" is the sign that the arguments were accepted.
TEST_F(ScriptOps, SendPlaylistChecksItsArgumentsFirst) {
    // No script: every malformed request fails with the security error before that is noticed.
    struct Case {
        Value request;
        std::string expected;
    };
    const std::string bad = "error SecurityError: bad playlist";
    const std::string missing = "error NotFoundError: tools/Send Playlist.command is missing";
    // The two names follow different rules: an id may hold a dot but no space, a library name a
    // space but no dot. A leading hyphen is accepted in an id, and the mode must match one of the
    // known words exactly, case included.
    const Case cases[] = {
        {{{"mode", "keep"}}, bad},
        {{{"id", 7}, {"mode", "keep"}}, bad},
        {{{"id", ""}, {"mode", "keep"}}, bad},
        {{{"id", "a b"}, {"mode", "keep"}}, bad},
        {{{"id", "a/b"}, {"mode", "keep"}}, bad},
        {{{"id", "abc\n"}, {"mode", "keep"}}, bad},
        {{{"id", "caf\xC3\xA9"}, {"mode", "keep"}}, bad},
        {{{"id", "-rf"}, {"mode", "keep"}}, missing},
        {{{"id", "p1"}, {"library", "Club.Name"}, {"mode", "keep"}}, bad},
        {{{"id", "p1"}, {"library", "a/b"}, {"mode", "keep"}}, bad},
        {{{"id", "p1"}, {"library", "x\n"}, {"mode", "keep"}}, bad},
        {{{"id", "p1"}}, bad},
        {{{"id", "p1"}, {"mode", "all"}}, bad},
        {{{"id", "p1"}, {"mode", "Keep"}}, bad},
        {{{"id", "p1"}, {"mode", true}}, bad},
        {{{"id", "p1"}, {"library", 7}, {"mode", "keep"}}, missing},  // not a string: empty
        {{{"id", "2026-09.final_cut"}, {"library", "U12 Girls_A-team"}, {"mode", "coaches"}}, missing},
        {{{"id", "p1"}, {"library", ""}, {"mode", "everyone"}}, missing},
    };
    // Taken by value because the table is const and the operation's name is added to the request
    // here.
    for (auto c : cases) {
        c.request["op"] = "sendPlaylist";
        EXPECT_EQ(result(c.request), c.expected) << c.request.dump();
    }
}

TEST_F(ScriptOps, SendPlaylistRunsAsAToolJob) {
    // Each argument is printed in brackets on a line of its own, so an empty one shows as [] and
    // one with a space stays recognisably whole. The exit code 2 and the line on stderr let the
    // reply's other fields be checked too.
    writeFile(root / "tools/Send Playlist.command",
              "echo \"$PWD\"; for a in \"$0\" \"$@\"; do printf '[%s]\\n' \"$a\"; done; echo sent >&2; exit 2\n");
    struct Case {
        Value request;
        std::string arguments;
    };
    const std::string script = "[" + root.string() + "/tools/Send Playlist.command]\n";
    // The script gets library, id and mode in that order. A library that was not given still
    // arrives as an empty argument, so the other two keep their positions.
    const Case cases[] = {
        {{{"id", "p1"}, {"mode", "everyone"}}, script + "[]\n[p1]\n[everyone]\n"},
        {{{"id", "a.b_c-d"}, {"library", "U12 Girls"}, {"mode", "keep"}}, script + "[U12 Girls]\n[a.b_c-d]\n[keep]\n"},
    };
    for (auto c : cases) {
        c.request["op"] = "sendPlaylist";
        Reply started = call(c.request);
        ASSERT_FALSE(started.isError()) << describe(started);
        std::string id = started.value.get<std::string>();
        Value end;
        ASSERT_TRUE(waitUntil([&] {
            // Each poll overwrites the last reply, so the one compared below is the first that
            // says the job has ended.
            end = call({{"op", "job"}, {"id", id}}).value;
            return end.at("running") == false;
        }));
        // A script that fails does not turn the reply into an error: its exit code is passed on
        // beside the output collected from both streams.
        EXPECT_EQ(end, Value({{"running", false}, {"stdout", root.string() + "\n" + c.arguments}, {"stderr", "sent\n"},
                              {"exitCode", 2}}));
    }

    // "cancel" serves it as any tool job.
    writeFile(root / "tools/Send Playlist.command", "exec sleep 60\n");
    // exec puts sleep in the shell's own process, so a signal to the job's process ends sleep
    // itself and not just a shell waiting for it.
    std::string id = call({{"op", "sendPlaylist"}, {"id", "p"}, {"mode", "keep"}}).value.get<std::string>();
    EXPECT_EQ(result({{"op", "cancel"}, {"id", id}}), "value true");
    Value end;
    ASSERT_TRUE(waitUntil([&] {
        end = call({{"op", "job"}, {"id", id}}).value;
        return end.at("running") == false;
    }));
    // A job ended by a signal reports the signal's number as its exit code, here 15 on Linux.
    EXPECT_EQ(end.at("exitCode"), SIGTERM);
}

}  // namespace
}  // namespace morvane
