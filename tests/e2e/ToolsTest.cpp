// Tool jobs and the library's scripts through the real host: the bridge's "run"/"job"
// with the real ffprobe, and the sample page's "Video info" and "Upload" panels.

#include <gtest/gtest.h>

#include "Harness.h"

namespace morvane::e2e {
namespace {

// A one-second 320x240 clip made by the real ffmpeg.
void makeClip(const fs::path& file) {
    // ffmpeg does not create missing folders, so the parent folder has to exist before it writes
    // there.
    fs::create_directories(file.parent_path());
    // The figures here are what the tests read back later: 320 and 240 as the stream's size, mpeg4
    // as its codec, and two seconds of video (20 frames at 10 a second) as "2.0 s" in the sample
    // page's panel. Changing one means changing those expectations too.
    ToolRun made = runTool({"ffmpeg", "-hide_banner", "-nostdin", "-loglevel", "error", "-f", "lavfi", "-i",
                            "testsrc=duration=2:size=320x240:rate=10", "-pix_fmt", "yuv420p", "-c:v", "mpeg4",
                            file.string()},
                           std::chrono::seconds(60));
    // A failed ASSERT leaves just this function, so callers wrap the call in
    // ASSERT_NO_FATAL_FAILURE to stop their own test as well.
    ASSERT_EQ(made.code, 0) << made.err;
}

// Follows one job from start to end by polling every 50 ms, then asks again with the same id. If
// the run is refused there is no started.value, the loop is skipped and reading end.stdout throws,
// so the script fails instead of polling for ever.
TEST(ToolJobs, FfprobeThroughTheBridge) {
    Library library;
    ASSERT_NO_FATAL_FAILURE(makeClip(library.root() / "videos/clip.mp4"));
    HostRun run = library.run(std::string(kBridgeHelpers) + R"js(
        const started = await outcome(pxfs({op: "run", tool: "ffprobe",
            args: ["-v", "error", "-print_format", "json", "-show_streams", "videos/clip.mp4"]}));
        let end = null;
        while (started.value) {
            end = await pxfs({op: "job", id: started.value});
            if (!end.running) break;
            await new Promise((resolve) => setTimeout(resolve, 50));
        }
        const stream = JSON.parse(end.stdout).streams[0];
        return {
            idShape: /^[0-9A-F]{8}(-[0-9A-F]{4}){3}-[0-9A-F]{12}$/.test(started.value),
            exitCode: end.exitCode, stderr: end.stderr,
            codec: stream.codec_name, width: stream.width, height: stream.height,
            gone: await outcome(pxfs({op: "job", id: started.value})),
            unknownTool: await outcome(pxfs({op: "run", tool: "bash", args: ["-c", "true"]})),
            outside: await outcome(pxfs({op: "run", tool: "ffmpeg", args: ["-i", "/etc/passwd"]})),
            cancel: await outcome(pxfs({op: "cancel", id: "nope"})),
            status: await pxfs({op: "uploadStatus"}),
        };
    )js");
    // The whole object is compared, so an extra or missing key fails too. "gone" pins that a job
    // is forgotten once a poll has reported its end, and "cancel" that cancelling an unknown id
    // still succeeds. "status" is the upload state of a library without logs: empty texts,
    // automatic upload on.
    EXPECT_EQ(resultJson(run),
              Json({{"idShape", true},
                    {"exitCode", 0},
                    {"stderr", ""},
                    {"codec", "mpeg4"},
                    {"width", 320},
                    {"height", 240},
                    {"gone", {{"error", "NotFoundError: no such job"}}},
                    {"unknownTool", {{"error", "SecurityError: unknown tool"}}},
                    {"outside", {{"error", "SecurityError: /etc/passwd is outside the Morvane folder"}}},
                    {"cancel", {{"value", true}}},
                    {"status",
                     {{"json", ""},
                      {"auto", true},
                      {"running", false},
                      {"sendLog", ""},
                      {"encodeLog", ""},
                      {"encodeDuration", ""}}}}))
        << describe(run);
}

// The -re flag makes ffmpeg read its source at playing speed, so 600 seconds of test picture
// really last ten minutes. Without it the null output would be done far sooner and the job might
// end before the host quits.
TEST(ToolJobs, TheHostQuitsWhileAToolRuns) {
    // A tool that would run for ten minutes neither blocks the quit nor is waited for.
    Library library;
    HostRun run = library.run(std::string(kBridgeHelpers) + R"js(
        const id = await pxfs({op: "run", tool: "ffmpeg", args: ["-nostdin", "-loglevel", "error", "-re",
            "-f", "lavfi", "-i", "testsrc=duration=600:rate=5", "-f", "null", "-"]});
        await new Promise((resolve) => setTimeout(resolve, 300));
        return (await pxfs({op: "job", id})).running;
    )js");
    // A true here shows the tool was still running after the 300 ms pause, which gives the two
    // checks below their meaning.
    EXPECT_EQ(resultJson(run), Json(true)) << describe(run);
    EXPECT_FALSE(run.timedOut);
    EXPECT_EQ(run.exitCode, 0) << describe(run);
}

// Each wait in the script gives up after 600 rounds of 50 ms, about 30 seconds, and does not
// throw. A panel that never fills in therefore shows up as a wrong value in the expectations at
// the end.
TEST(ToolJobs, SamplePageVideoInfoAndUploadPanels) {
    const fs::path sample = MORVANE_SAMPLE_DIR;
    Library library(Library::Page::none);
    library.copyIntoLibrary(sample);
    // The space in the name checks that a path travels in one piece from the page's list through
    // the bridge to the tool.
    ASSERT_NO_FATAL_FAILURE(makeClip(library.root() / "videos/match 1.mp4"));
    test::writeFile(library.root() / "tools/logs/upload.log", "sending match 1.mp4\n42% done\n");

    // Drives the panels as a user would: pick the video, press the button, read the panel;
    // then switch automatic upload off.
    auto host = library.start(R"js(
        const until = async (test) => {
            for (let i = 0; i < 600 && !test(); i++) await new Promise((r) => setTimeout(r, 50));
            return test();
        };
        const $ = (id) => document.getElementById(id);
        await until(() => $("video-pick").options.length > 0 && !$("probe").disabled);
        $("video-pick").value = "videos/match 1.mp4";
        $("probe").click();
        await until(() => !$("video-info-result").hidden || $("probe-message").classList.contains("error"));
        await until(() => $("upload-state").textContent === "Idle");
        const before = $("auto-upload").checked;
        $("auto-upload").click();
        await until(() => $("upload-state").textContent === "Idle" && !$("auto-upload").checked);
        // Let the panels paint before the screenshot is taken.
        await new Promise((r) => setTimeout(r, 500));
        await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
        return {
            videos: Array.from($("video-pick").options, (o) => o.value),
            message: $("probe-message").hidden ? "" : $("probe-message").textContent,
            duration: $("info-duration").textContent,
            resolution: $("info-resolution").textContent,
            codec: $("info-codec").textContent,
            autoBefore: before,
            status: await window.webkit.messageHandlers.pxfs.postMessage({op: "uploadStatus"}),
            log: $("upload-log").textContent,
        };
    )js",
                              {{"PELLIX_TEST_EXIT", "0"}});
    // The hook line tells that the script has finished. The screenshot comes next and the kill
    // last, because the window disappears with the host.
    ASSERT_TRUE(host->waitForLine(isHookLine, kHostTimeout)) << host->stdoutText() << host->stderrText();
    fs::path shot = screenshot("sample-page-tools");
    host->kill();

    // Most fields are read with a default that differs from the expected value, so a missing one
    // fails its own check instead of throwing.
    Json result = resultJson(outputOf(*host));
    EXPECT_EQ(result.value("videos", Json()), Json::array({"videos/match 1.mp4"})) << result.dump();
    EXPECT_EQ(result.value("message", ""), "") << result.dump();
    EXPECT_EQ(result.value("duration", ""), "2.0 s");
    EXPECT_EQ(result.value("resolution", ""), "320 × 240");
    EXPECT_EQ(result.value("codec", ""), "mpeg4 (Simple Profile)");
    EXPECT_EQ(result.value("autoBefore", false), true);
    EXPECT_EQ(result["status"].value("auto", true), false) << "the switch turned automatic upload off";
    // The log written above ends in a newline; the panel's text is expected without it.
    EXPECT_EQ(result.value("log", ""), "sending match 1.mp4\n42% done");
    // The switch has to reach the disk as well as the page: turning automatic upload off leaves
    // this marker file in the library.
    EXPECT_TRUE(fs::exists(library.root() / "tools/.auto-upload-off"));
    EXPECT_GT(fs::file_size(shot), 0u);
}

}  // namespace
}  // namespace morvane::e2e
