// "run", "job", "cancel" and toolURL through FSBridge::handle, with the real ffmpeg and
// ffprobe linked into a temporary library's tools/bin, and small shell scripts as tools.

#include <signal.h>
#include <unistd.h>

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
using test::TempDir;
using test::writeFile;

// A shell script with execute permission.
void writeTool(const fs::path& path, const std::string& body) {
    // The first line lets the kernel start the file directly, with no shell in the caller; a
    // script without it fails to execute.
    writeFile(path, "#!/bin/sh\n" + body + "\n");
    // Called without options, permissions() replaces the whole mode, so the result is 0744
    // whatever the umask left.
    fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
}

// Tests put a tool into tools/bin, start it with run(), which returns the job id, and hand that id
// to finish(), which polls until the job has ended. finish() consumes the job: its last reply is
// the only one that carries the result.
class ToolOps : public test::BridgeFixture {
protected:
    void SetUp() override {
        BridgeFixture::SetUp();
        fs::create_directories(root / "tools/bin");
    }

    void linkRealTools() {
        for (const char* tool : {"ffmpeg", "ffprobe"}) {
            fs::path real = fs::path("/usr/bin") / tool;
            if (!fs::exists(real)) GTEST_SKIP() << real << " is not installed (scripts/setup.sh installs it)";
            fs::create_symlink(real, root / "tools/bin" / tool);
        }
    }

    // A bad reply is recorded with ADD_FAILURE because ASSERT macros cannot be used in a function
    // that returns a value. The caller then goes on with an empty id.
    std::string run(const std::string& tool, const Value& args) {
        Reply reply = call({{"op", "run"}, {"tool", tool}, {"args", args}});
        if (reply.isError() || !reply.value.is_string()) {
            ADD_FAILURE() << "run " << tool << ": " << describe(reply);
            return {};
        }
        return reply.value.get<std::string>();
    }

    // Polls "job" until it reports the end; returns that reply.
    Value finish(const std::string& id) {
        Value last;
        bool ended = test::waitUntil([&] {
            Reply reply = call({{"op", "job"}, {"id", id}});
            if (reply.isError()) {
                // An error reply ends the polling at once instead of running into the time limit.
                // The object has no "exitCode", so callers that read it with a default of -99 fail
                // with the error in their message.
                last = Value{{"error", *reply.error}};
                return true;
            }
            // Kept on each round, since the reply that says "running" is false cannot be fetched a
            // second time.
            last = reply.value;
            return !last.at("running").get<bool>();
        });
        EXPECT_TRUE(ended) << "job " << id << " did not end";
        return last;
    }

};

TEST_F(ToolOps, FfmpegMakesAClipAndFfprobeReadsIt) {
    linkRealTools();
    // ffmpeg does not create missing folders for its output file.
    fs::create_directories(root / "videos");
    Value made = finish(run("ffmpeg", {"-hide_banner", "-nostdin", "-f", "lavfi", "-i",
                                       "testsrc=duration=1:size=320x240:rate=10", "-pix_fmt", "yuv420p",
                                       "-c:v", "mpeg4", "videos/clip.mp4"}));
    ASSERT_EQ(made.value("exitCode", -99), 0) << made.dump();
    ASSERT_TRUE(fs::exists(root / "videos/clip.mp4")) << "ffmpeg ran in the library folder";

    // Here the clip is named by its absolute path, which is accepted because it lies inside the
    // library; the ffmpeg run above used a relative one. With "-v error" nothing but real errors
    // reaches standard error, so it must be empty.
    Value probed = finish(run("ffprobe", {"-v", "error", "-print_format", "json", "-show_format", "-show_streams",
                                          (root / "videos/clip.mp4").string()}));
    ASSERT_EQ(probed.value("exitCode", -99), 0) << probed.dump();
    EXPECT_EQ(probed.at("stderr"), "");
    Value info = Value::parse(probed.at("stdout").get<std::string>());
    const Value& stream = info.at("streams").at(0);
    EXPECT_EQ(stream.at("codec_name"), "mpeg4");
    EXPECT_EQ(stream.at("width"), 320);
    EXPECT_EQ(stream.at("height"), 240);
    // ffprobe prints the duration as a JSON string, hence stod. Ten frames at 10 per second make
    // 1.0 s, and the tolerance of 0.05 is half a frame.
    EXPECT_NEAR(std::stod(info.at("format").at("duration").get<std::string>()), 1.0, 0.05);

    // A failing tool is no error of the bridge: its exit code and standard error tell.
    Value failed = finish(run("ffprobe", {"-v", "error", "videos/none.mp4"}));
    EXPECT_EQ(failed.at("running"), false);
    EXPECT_NE(failed.at("exitCode"), 0);
    EXPECT_NE(failed.at("stderr").get<std::string>().find("videos/none.mp4"), std::string::npos) << failed.dump();
}

TEST_F(ToolOps, RunChecksToolAndArgumentsBeforeStartingAnything) {
    // The tool records every start, so a refused request that started it would show.
    writeTool(root / "tools/bin/ffmpeg", "echo started >> \"$PWD/starts\"; printf '%s\\n' \"$@\"");
    const std::string r = root.string();
    struct Case {
        Value request;
        std::string expected;
    };
    // The order of the checks shows in the messages: tool name, then arguments, then whether the
    // tool exists. ffprobe is never written here, so only its harmless arguments let it get as far
    // as NotFoundError. The root itself is refused, and so is root + "2/x.mp4", which a bare
    // prefix comparison would accept. Two dots are refused even inside a name, as in "a..b.mp4".
    // Of several bad arguments the first is named.
    const Case cases[] = {
        {{{"op", "run"}, {"tool", "FFMPEG"}}, "error SecurityError: unknown tool"},
        {{{"op", "run"}, {"tool", "sh"}}, "error SecurityError: unknown tool"},
        {{{"op", "run"}, {"tool", "ffmpeg "}}, "error SecurityError: unknown tool"},
        {{{"op", "run"}, {"tool", "../bin/ffmpeg"}}, "error SecurityError: unknown tool"},
        {{{"op", "run"}}, "error SecurityError: unknown tool"},
        {{{"op", "run"}, {"tool", 7}}, "error SecurityError: unknown tool"},
        {{{"op", "run"}, {"tool", "ffmpeg"}, {"args", {"-i", "/tmp/a.mp4"}}},
         "error SecurityError: /tmp/a.mp4 is outside the Morvane folder"},
        {{{"op", "run"}, {"tool", "ffmpeg"}, {"args", {"a..b.mp4"}}},
         "error SecurityError: a..b.mp4 is outside the Morvane folder"},
        {{{"op", "run"}, {"tool", "ffmpeg"}, {"args", {"-i", "games/../../x"}}},
         "error SecurityError: games/../../x is outside the Morvane folder"},
        {{{"op", "run"}, {"tool", "ffmpeg"}, {"args", {r}}},
         "error SecurityError: " + r + " is outside the Morvane folder"},
        {{{"op", "run"}, {"tool", "ffmpeg"}, {"args", {r + "2/x.mp4"}}},
         "error SecurityError: " + r + "2/x.mp4 is outside the Morvane folder"},
        {{{"op", "run"}, {"tool", "ffmpeg"}, {"args", {"ok", "/etc/passwd", "/tmp"}}},
         "error SecurityError: /etc/passwd is outside the Morvane folder"},
        {{{"op", "run"}, {"tool", "ffprobe"}, {"args", {"-i", "x.mp4"}}}, "error NotFoundError: tools/bin/ffprobe is missing"},
    };
    for (const auto& c : cases) EXPECT_EQ(describe(call(c.request)), c.expected) << c.request.dump();
    EXPECT_FALSE(fs::exists(root / "starts")) << "a refused request started the tool";
}

TEST_F(ToolOps, ArgumentsReachTheToolUnchanged) {
    // The count and the brackets make empty or split arguments visible: an empty one prints as
    // "[]".
    writeTool(root / "tools/bin/ffmpeg", "pwd; echo \"$#\"; for a in \"$@\"; do printf '[%s]\\n' \"$a\"; done");
    const std::string inside = (root / "videos/a b.mp4").string();
    struct Case {
        Value args;
        std::string out;
    };
    const std::string pwd = fs::canonical(root).string() + "\n";
    // A list with one non-string counts as no list at all: ["-i", 7] gives 0 arguments, not 1. In
    // the last case a slash inside "scale=iw/2:-1" does not make it a refused path, and "$HOME",
    // "*" and "a;b" show that no shell expands anything.
    const Case cases[] = {
        {Value(), pwd + "0\n"},                                       // absent
        {Value("-i"), pwd + "0\n"},                                   // not a list
        {Value::array({"-i", 7}), pwd + "0\n"},                       // not all strings
        {Value::array(), pwd + "0\n"},
        {Value::array({"-i", "games/a.mp4", "-vf", "scale=iw/2:-1", inside, "$HOME", "*", "", "a;b"}),
         pwd + "9\n[-i]\n[games/a.mp4]\n[-vf]\n[scale=iw/2:-1]\n[" + inside + "]\n[$HOME]\n[*]\n[]\n[a;b]\n"},
    };
    for (const auto& c : cases) {
        Value request{{"op", "run"}, {"tool", "ffmpeg"}};
        // A null Value stands for a request without the "args" key. run() always sends the key, so
        // this test builds its request itself.
        if (!c.args.is_null()) request["args"] = c.args;
        Reply reply = call(request);
        ASSERT_FALSE(reply.isError()) << describe(reply);
        Value end = finish(reply.value.get<std::string>());
        EXPECT_EQ(end.at("stdout"), c.out) << c.args.dump();
        EXPECT_EQ(end.at("exitCode"), 0);
    }
}

TEST_F(ToolOps, ToolLocations) {
    TempDir bundled;
    writeTool(bundled / "ffmpeg", "echo bundled");
    writeTool(bundled / "ffprobe", "echo bundled");
    writeFile(root / "tools/bin/ffprobe", "#!/bin/sh\necho not executable\n");  // no execute permission
    writeTool(root / "tools/bin/ffmpeg", "echo library");

    EXPECT_EQ(bridge->toolURL("ffmpeg"), (root / "tools/bin/ffmpeg").string());
    EXPECT_EQ(bridge->toolURL("ffprobe"), std::nullopt) << "no bundled folder, and the library's is not executable";
    EXPECT_EQ(describe(call({{"op", "run"}, {"tool", "ffprobe"}})), "error NotFoundError: tools/bin/ffprobe is missing");

    bridge = makeBridge("club", bundled.str());
    EXPECT_EQ(bridge->toolURL("ffmpeg"), (root / "tools/bin/ffmpeg").string()) << "the library's own comes first";
    // The library's ffprobe still exists but lacks execute permission, so the search moves on to
    // the bundled one.
    EXPECT_EQ(bridge->toolURL("ffprobe"), (bundled / "ffprobe").string());
    EXPECT_EQ(finish(run("ffmpeg", Value::array())).at("stdout"), "library\n");
    EXPECT_EQ(finish(run("ffprobe", Value::array())).at("stdout"), "bundled\n");

    // A folder or a link to nothing is no tool either.
    fs::remove(root / "tools/bin/ffmpeg");
    // Folders normally carry execute bits too, so a check of the permission alone would take this
    // one for a tool.
    fs::create_directory(root / "tools/bin/ffmpeg");
    fs::remove(bundled / "ffmpeg");
    fs::create_symlink(bundled / "gone", bundled / "ffmpeg");
    EXPECT_EQ(bridge->toolURL("ffmpeg"), std::nullopt);
}

TEST_F(ToolOps, AFailedLaunchLeavesNoJob) {
    // The literal is split because a hex escape takes every hex digit that follows, and "E" is
    // one.
    writeFile(root / "tools/bin/ffmpeg", "\x7f" "ELF but not really");
    fs::permissions(root / "tools/bin/ffmpeg", fs::perms::owner_all);
    // The failure is the reply to "run" itself, so the caller gets no id to poll.
    EXPECT_EQ(describe(call({{"op", "run"}, {"tool", "ffmpeg"}})),
              "error Error: couldn't start \"ffmpeg\": Exec format error");
}

TEST_F(ToolOps, JobLifecycle) {
    writeTool(root / "tools/bin/ffmpeg", "echo first; echo oops >&2; read line < \"$PWD/go\"; echo last; exit 4");
    // Opening a FIFO for reading blocks until a writer opens it, which holds the tool between its
    // two outputs. It must exist before the start, or the redirection would fail and the tool
    // would run straight on.
    ASSERT_EQ(::mkfifo((root / "go").c_str(), 0600), 0);
    std::string id = run("ffmpeg", Value::array());
    EXPECT_TRUE(std::regex_match(id, std::regex("[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}"))) << id;

    Value polled;
    // The two streams travel through separate pipes, so a poll may see one text before the other;
    // wait for both.
    ASSERT_TRUE(test::waitUntil([&] {
        polled = call({{"op", "job"}, {"id", id}}).value;
        return polled.value("stdout", "") == "first\n" && polled.value("stderr", "") == "oops\n";
    })) << polled.dump();
    EXPECT_EQ(polled, Value({{"running", true}, {"stdout", "first\n"}, {"stderr", "oops\n"}})) << "no exitCode yet";

    writeFile(root / "go", "go\n");  // lets the tool finish
    // Each reply holds the output from the start, not just what is new since the last poll:
    // "first" appears again.
    EXPECT_EQ(finish(id), Value({{"running", false}, {"stdout", "first\nlast\n"}, {"stderr", "oops\n"}, {"exitCode", 4}}));
    EXPECT_EQ(describe(call({{"op", "job"}, {"id", id}})), "error NotFoundError: no such job");

    struct Case {
        Value request;
        std::string expected;
    };
    // "job" and "cancel" treat a missing or non-string id alike, but differ on an unknown one:
    // "job" reports an error, while "cancel" answers true, also for a job already collected.
    const Case cases[] = {
        {{{"op", "job"}}, "error Error: no job id"},
        {{{"op", "job"}, {"id", 7}}, "error Error: no job id"},
        {{{"op", "job"}, {"id", "00000000-0000-0000-0000-000000000000"}}, "error NotFoundError: no such job"},
        {{{"op", "cancel"}}, "error Error: no job id"},
        {{{"op", "cancel"}, {"id", Value::array()}}, "error Error: no job id"},
        {{{"op", "cancel"}, {"id", "no-such-id"}}, "value true"},
        {{{"op", "cancel"}, {"id", id}}, "value true"},
    };
    for (const auto& c : cases) EXPECT_EQ(describe(call(c.request)), c.expected) << c.request.dump();
}

TEST_F(ToolOps, CancelStopsALongRunningTool) {
    // exec keeps the printed pid for sleep itself, so the signal reaches the long-running process
    // and not a shell waiting for it.
    writeTool(root / "tools/bin/ffmpeg", "echo $$; exec sleep 60");
    std::string id = run("ffmpeg", Value::array());
    Value polled;
    ASSERT_TRUE(test::waitUntil([&] {
        polled = call({{"op", "job"}, {"id", id}}).value;
        return !polled.value("stdout", "").empty();
    }));
    EXPECT_EQ(polled.at("running"), true);
    EXPECT_EQ(describe(call({{"op", "cancel"}, {"id", id}})), "value true");
    // Cancelling does not remove the job; its end is still collected by polling.
    Value end = finish(id);
    EXPECT_EQ(end.at("running"), false);
    EXPECT_EQ(end.at("exitCode"), SIGTERM) << "ended by the termination signal";
    pid_t pid = std::stoi(end.at("stdout").get<std::string>());
    EXPECT_FALSE(fs::exists("/proc/" + std::to_string(pid))) << "reaped";
}

TEST_F(ToolOps, HugeOutputIsBoundedAndComplete) {
    // "done" is written only after the pipeline has ended, so seeing it shows that the output past
    // the bound was read too and did not block the tool.
    writeTool(root / "tools/bin/ffmpeg", "head -c 50000000 /dev/zero | tr '\\0' 'x'; echo done >&2");
    Value end = finish(run("ffmpeg", Value::array()));
    EXPECT_EQ(end.at("exitCode"), 0);
    std::size_t size = end.at("stdout").get<std::string>().size();
    EXPECT_GE(size, 4000000u);
    // The chunk that crosses the bound is kept whole, so the size may exceed 4,000,000 by up to
    // one 65,536-byte read.
    EXPECT_LE(size, 4000000u + 65536u);
    EXPECT_EQ(end.at("stderr"), "done\n");
}

}  // namespace
}  // namespace morvane
