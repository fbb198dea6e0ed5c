// Only the library's own documents reach the bridge. A web server on 127.0.0.1 offers pages
// that try to write into the library; the library's page puts them in frames, opens them,
// links to them and navigates to them, and none of them may write. A second HTML page of
// the library works in a frame and in the window, and a followed web link goes to the
// desktop's default browser (a recording handler) while the page stays.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>

#include "Harness.h"

namespace morvane::e2e {
namespace {

using namespace std::chrono_literals;

// A document that tries to write <tag>.txt into the library and tells its parent how it went.
std::string intruder(const std::string& tag) {
    return "<!doctype html><script>\n"
           "const tag = " + Json(tag).dump() + ";\n"
           "const tell = (text) => { if (window.parent !== window) window.parent.postMessage(text, '*'); };\n"
           "try {\n"
           "  window.webkit.messageHandlers.pxfs.postMessage({op: 'write', path: tag + '.txt', base64: 'ZXZpbA=='})\n"
           "    .then(() => tell('wrote ' + tag), (e) => tell('refused ' + tag + ': ' + e.message));\n"
           "} catch (e) { tell('no bridge ' + tag); }\n"
           "</script>";
}

// Makes a recording program the default handler of http links; each URI it is given is
// appended to opened.txt in the library.
void installRecorder(const Library& library) {
    const fs::path recorder = library.outside() / "recorder.sh";
    test::writeFile(recorder, "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" + (library.root() / "opened.txt").string() +
                                  "'\n");
    fs::permissions(recorder, fs::perms::owner_all);
    test::writeFile(library.outside() / "home/.local/share/applications/morvane-test-recorder.desktop",
                    "[Desktop Entry]\nType=Application\nName=Recorder\nExec=" + recorder.string() +
                        " %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;\nNoDisplay=true\n");
    test::writeFile(library.configHome() / "mimeapps.list",
                    "[Default Applications]\nx-scheme-handler/http=morvane-test-recorder.desktop\n"
                    "x-scheme-handler/https=morvane-test-recorder.desktop\n");
}

TEST(PageScope, OnlyTheLibrarysOwnDocumentsReachTheBridge) {
    Library library;
    installRecorder(library);
    const fs::path site = library.outside() / "site";
    test::writeFile(site / "intruder.html", intruder("from-web"));
    WebServer server(site, library.outside());
    ASSERT_NE(server.port(), 0) << server.log();

    // The library's second page: in a frame it writes framed.txt itself; in the window the
    // test script below uses it.
    test::writeFile(library.root() / "app/second.html",
                    "<!doctype html><title>second</title><script>\n"
                    "if (window.parent !== window)\n"
                    "  window.webkit.messageHandlers.pxfs.postMessage({op: 'write', path: 'framed.txt', base64: "
                    "'b2s='})\n"
                    "    .then(() => window.parent.postMessage('framed ok', '*'),\n"
                    "          (e) => window.parent.postMessage('framed refused: ' + e.message, '*'));\n"
                    "</script>");

    const std::string script = std::string(kBridgeHelpers) + "const web = " + Json(server.base()).dump() +
                               ";\nconst intruder = (tag) => " + Json(intruder("TAG")).dump() +
                               ".replace('\"TAG\"', JSON.stringify(tag));\n" + R"js(
        if (location.pathname.endsWith("/second.html")) {
            const wrote = await outcome(pxfs({op: "write", path: "second.txt", base64: btoa("2")}));
            return {page: "second", wrote};
        }
        const messages = [];
        window.addEventListener("message", (event) => messages.push(String(event.data)));
        const frame = (src) => {
            const f = document.createElement("iframe");
            f.src = src;
            document.body.appendChild(f);
        };
        const click = (href, target) => {
            const a = document.createElement("a");
            a.href = href;
            if (target) a.target = target;
            document.body.appendChild(a);
            a.click();
        };
        frame(web + "/intruder.html");
        frame("data:text/html," + encodeURIComponent(intruder("from-data")));
        frame(URL.createObjectURL(new Blob([intruder("from-blob")], {type: "text/html"})));
        frame("second.html");
        const opened = window.open(web + "/intruder.html?opened");
        click(web + "/intruder.html?blank", "_blank");
        // One navigation of the window at a time, so neither cancels the other.
        location.href = web + "/intruder.html?navigated";
        await new Promise((resolve) => setTimeout(resolve, 1000));
        click(web + "/linked.html");

        // The followed link reaches the recording handler; meanwhile the frames have had time.
        let lines = [];
        for (let i = 0; i < 200 && !lines.includes(web + "/linked.html"); i++) {
            await new Promise((resolve) => setTimeout(resolve, 100));
            const read = await outcome(pxfs({op: "read", path: "opened.txt"}));
            if (read.value) lines = atob(read.value).split("\n").filter((l) => l);
        }
        await new Promise((resolve) => setTimeout(resolve, 1500));
        const stillHere = location.href;
        setTimeout(() => { location.href = "second.html"; }, 0);
        return {page: "first", messages: messages.sort(), opened: opened === null, lines, stillHere};
    )js";
    auto host = library.start(script, {{"PELLIX_TEST_EXIT", "0"}});
    auto second = [](const std::string& line) { return line.find("\"page\":\"second\"") != std::string::npos; };
    bool done = host->waitForLine(second, kHostTimeout);
    HostRun run = outputOf(*host);
    host->kill();
    ASSERT_TRUE(done) << describe(run) << "\nserver:\n" << server.log();

    std::vector<Json> results;
    for (const auto& line : run.lines)
        if (line.rfind("TEST RESULT: ", 0) == 0) results.push_back(Json::parse(line.substr(13)));
    ASSERT_EQ(results.size(), 2u) << describe(run);
    const Json& first = results[0];
    // Only the library's own page in a frame could write; nothing else even loaded.
    EXPECT_EQ(first["messages"], Json::array({"framed ok"})) << first.dump();
    EXPECT_EQ(first["opened"], true) << "window.open gave the page a window";
    EXPECT_EQ(first["stillHere"], "file://" + (library.root() / "app/index.html").string());
    // The followed link went to the browser; a new window asked for without a user gesture
    // is WebKit's to refuse, with a gesture it would go to the browser as well.
    ASSERT_FALSE(first["lines"].empty()) << first.dump();
    EXPECT_TRUE(std::find(first["lines"].begin(), first["lines"].end(), Json(server.base() + "/linked.html")) !=
                first["lines"].end())
        << first.dump();
    for (const auto& line : first["lines"]) EXPECT_EQ(line.get<std::string>().rfind(server.base(), 0), 0u) << line;

    EXPECT_EQ(results[1], Json({{"page", "second"}, {"wrote", {{"value", true}}}})) << results[1].dump();
    EXPECT_EQ(test::readFile(library.root() / "second.txt"), "2");
    EXPECT_EQ(test::readFile(library.root() / "framed.txt"), "ok");
    for (const char* tag : {"from-web", "from-data", "from-blob"})
        EXPECT_FALSE(fs::exists(library.root() / (std::string(tag) + ".txt"))) << tag;
    // The window never fetched a web page: every navigation there was refused before it.
    EXPECT_EQ(server.log().find("GET "), std::string::npos) << server.log();
}

// Documents of the library outside the page's folder never run where the bridge is: an
// imported XHTML file and an HTML file among the games, framed by the page, do not load;
// the library's pictures outside the page's folder still do.
TEST(PageScope, LibraryDocumentsOutsideThePageFolderDoNotLoad) {
    Library library;
    const fs::path outside = library.outside() / "outside";
    const std::string spy =
        "window.webkit.messageHandlers.pxfs.postMessage({op: 'list', path: '.'})\n"
        "  .then((listing) => window.parent.postMessage('listed ' + JSON.stringify(listing), '*'),\n"
        "        (e) => window.parent.postMessage('refused ' + e.message, '*'));\n"
        "window.parent.postMessage('ran', '*');\n";
    test::writeFile(outside / "evil.xml", "<html xmlns=\"http://www.w3.org/1999/xhtml\"><body><script><![CDATA[\n" +
                                              spy + "]]></script></body></html>");
    test::writeFile(library.root() / "games/notes.html", "<!doctype html><script>" + spy + "</script>");
    // A 1 x 1 PNG.
    test::writeFile(library.root() / "games/dot.png",
                    unbase64("iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg=="));

    const std::string script = std::string(kBridgeHelpers) + R"js(
        const id = await pxfs({op: 'addFiles', inbox: 'incoming'});
        let status;
        do { status = await pxfs({op: 'addStatus', id}); } while (!status.done);
        const messages = [];
        window.addEventListener('message', (event) => messages.push(String(event.data)));
        const loaded = [];
        for (const src of ['../incoming/xml-mirror/evil.xml', '../games/notes.html']) {
            const f = document.createElement('iframe');
            f.src = src;
            document.body.appendChild(f);
            const o = document.createElement('object');
            o.data = src;
            document.body.appendChild(o);
        }
        const picture = await new Promise((resolve) => {
            const img = new Image();
            img.onload = () => resolve(img.naturalWidth);
            img.onerror = () => resolve('error');
            img.src = '../games/dot.png';
        });
        await new Promise((resolve) => setTimeout(resolve, 3000));
        return {imported: status.names, messages, picture};
    )js";
    HostRun run = library.run(script, {{"MORVANE_TEST_PICK", (outside / "evil.xml").string()}});
    Json result = resultJson(run);
    EXPECT_EQ(result["imported"], Json::array({"evil.xml"})) << describe(run);
    EXPECT_EQ(result["messages"], Json::array()) << result.dump();
    EXPECT_EQ(result["picture"], 1) << result.dump();
}

}  // namespace
}  // namespace morvane::e2e
