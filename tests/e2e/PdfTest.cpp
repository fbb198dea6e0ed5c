// "pdf" from the real page, printed by the real WebKit engine: the files are read back with
// poppler's pdfinfo (pages and size), pdftotext (each page's own text) and pdftoppm (the
// coloured markers at the corners of every page, at 1 pixel per CSS px).

#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>

#include "Harness.h"
#include "support/Wait.h"

namespace morvane::e2e {
namespace {

using namespace std::chrono_literals;
using test::readFile;
using test::writeFile;

// Builds report documents in the page: `pages` elements of class "page", each w × h CSS
// px on a pale yellow background with a red square at its top left, a blue one at its
// bottom right and the text "[tag:i]". wide adds to each page a bar running far past
// its right edge; bare leaves the ".page" class off (one long document instead); margin
// is the body's margin in px.
const char* const kReportBuilder = R"js(
function report(tag, pages, w = 794, h = 1123, {wide = false, bare = false, margin = 0} = {}) {
  let body = "";
  for (let i = 1; i <= pages; i++) {
    body += `<div class="${bare ? "sheet" : "page"}" style="position:relative;width:${w}px;height:${h}px;` +
      `background:#fff3c4;overflow:${wide ? "visible" : "hidden"}">` +
      `<div style="position:absolute;left:20px;top:20px;width:40px;height:40px;background:#ff0000"></div>` +
      `<div style="position:absolute;right:20px;bottom:20px;width:40px;height:40px;background:#0000ff"></div>` +
      `<p style="position:absolute;left:100px;top:100px;margin:0;font:20px sans-serif">[${tag}:${i}] ` +
      `page ${i} of ${pages}</p>` +
      (wide ? `<div style="position:absolute;left:300px;top:300px;width:3000px;height:20px;background:#00a000"></div>` : "") +
      `</div>`;
  }
  return `<!DOCTYPE html><html><head><meta charset="utf-8"><style>body{margin:${margin}px}</style></head><body>${body}</body></html>`;
}
)js";

struct PdfInfo {
    int pages = 0;
    double width = 0;   // points
    double height = 0;  // points
};

PdfInfo pdfInfo(const fs::path& file) {
    ToolRun run = runTool({"pdfinfo", file.string()});
    EXPECT_EQ(run.code, 0) << run.err;
    PdfInfo info;
    std::istringstream lines(run.out);
    for (std::string line; std::getline(lines, line);) {
        if (line.starts_with("Pages:")) info.pages = std::stoi(line.substr(6));
        if (line.starts_with("Page size:")) std::sscanf(line.c_str(), "Page size: %lf x %lf", &info.width, &info.height);
    }
    return info;
}

std::string pageText(const fs::path& file, int page) {
    ToolRun run = runTool({"pdftotext", "-f", std::to_string(page), "-l", std::to_string(page), file.string(), "-"});
    EXPECT_EQ(run.code, 0) << run.err;
    return run.out;
}

// One page rendered at 96 dpi: a CSS px of the report is one pixel.
struct Picture {
    int width = 0;
    int height = 0;
    std::string rgb;
    // "#rrggbb" of the pixel at (x, y); "" outside the picture.
    std::string at(int x, int y) const {
        if (x < 0 || y < 0 || x >= width || y >= height) return "";
        char text[8];
        const auto* p = reinterpret_cast<const unsigned char*>(rgb.data()) + (static_cast<std::size_t>(y) * width + x) * 3;
        std::snprintf(text, sizeof text, "#%02x%02x%02x", p[0], p[1], p[2]);
        return text;
    }
};

Picture pagePicture(const fs::path& file, int page, const fs::path& folder) {
    const fs::path prefix = folder / ("page-" + std::to_string(page));
    ToolRun run = runTool({"pdftoppm", "-r", "96", "-f", std::to_string(page), "-l", std::to_string(page),
                           "-singlefile", file.string(), prefix.string()});
    EXPECT_EQ(run.code, 0) << run.err;
    std::ifstream in(prefix.string() + ".ppm", std::ios::binary);
    std::string magic;
    int maxValue = 0;
    Picture picture;
    in >> magic >> picture.width >> picture.height >> maxValue;
    in.get();
    EXPECT_EQ(magic, "P6");
    picture.rgb.resize(static_cast<std::size_t>(picture.width) * picture.height * 3);
    in.read(picture.rgb.data(), static_cast<std::streamsize>(picture.rgb.size()));
    return picture;
}

// Close to the colour wanted: anti-aliasing and colour management may move a channel a little.
bool near(const std::string& got, const std::string& want) {
    if (got.size() != 7) return false;
    for (int i = 0; i < 3; ++i) {
        int a = std::stoi(got.substr(1 + 2 * i, 2), nullptr, 16);
        int b = std::stoi(want.substr(1 + 2 * i, 2), nullptr, 16);
        if (std::abs(a - b) > 24) return false;
    }
    return true;
}

const std::string kRed = "#ff0000";
const std::string kBlue = "#0000ff";
const std::string kPaper = "#fff3c4";
const std::string kGreen = "#00a000";

// Checks every page of a report made by kReportBuilder with tag, pages and page size w × h.
void expectReport(const fs::path& file, const std::string& tag, int pages, int w, int h, const fs::path& scratch,
                  bool wide = false) {
    SCOPED_TRACE(file.filename().string());
    ASSERT_TRUE(fs::is_regular_file(file));
    PdfInfo info = pdfInfo(file);
    EXPECT_EQ(info.pages, pages);
    // Page sizes are whole points: exact when w and h are multiples of 4 px.
    EXPECT_NEAR(info.width, w * 0.75, 0.5);
    EXPECT_NEAR(info.height, h * 0.75, 0.5);
    for (int page = 1; page <= pages; ++page) {
        SCOPED_TRACE("page " + std::to_string(page));
        const std::string text = pageText(file, page);
        EXPECT_NE(text.find("[" + tag + ":" + std::to_string(page) + "]"), std::string::npos) << text;
        for (int other : {page - 1, page + 1})
            EXPECT_EQ(text.find("[" + tag + ":" + std::to_string(other) + "]"), std::string::npos) << text;
        Picture picture = pagePicture(file, page, scratch);
        // The marker squares sit 20 px in from the corners and are 40 px wide: their middles
        // are red and blue, and the paper shows just outside them, so the page is neither
        // shifted nor scaled.
        EXPECT_PRED2(near, picture.at(40, 40), kRed);
        EXPECT_PRED2(near, picture.at(12, 12), kPaper);
        EXPECT_PRED2(near, picture.at(68, 68), kPaper);
        EXPECT_PRED2(near, picture.at(w - 40, h - 40), kBlue);
        EXPECT_PRED2(near, picture.at(w - 68, h - 68), kPaper);
        EXPECT_PRED2(near, picture.at(w - 12, h - 12), kPaper);
        EXPECT_PRED2(near, picture.at(w / 2, h / 2), kPaper);
        if (wide) {
            EXPECT_PRED2(near, picture.at(310, 310), kGreen);
            EXPECT_PRED2(near, picture.at(w - 5, 310), kGreen);
        }
    }
}

std::vector<std::string> hiddenItems(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::recursive_directory_iterator(folder))
        if (entry.path().filename().string().starts_with(".")) names.push_back(entry.path().string());
    return names;
}

TEST(Pdf, ReportsArePageExactWithTheirOwnTextColoursAndSize) {
    Library library;
    writeFile(library.root() / "exports/folder.pdf/inside.txt", "kept");
    const bool checkReadOnly = !test::runningAsRoot();
    if (checkReadOnly) {
        writeFile(library.root() / "locked/x.pdf", "the previous report");
        fs::permissions(library.root() / "locked", fs::perms::owner_read | fs::perms::owner_exec);
    }
    std::string script = std::string(kBridgeHelpers) + kReportBuilder + R"js(
        const pdf = (path, html, size = {}) => outcome(pxfs({op: "pdf", path, html, ...size}));
        const results = {};
        results.one = await pdf("made/deep/one.pdf", report("one", 1));
        results.three = await pdf("exports/three.pdf", report("three", 3));
        results.twenty = await pdf("exports/twenty.pdf", report("twenty", 20));
        results.none = await pdf("exports/none.pdf", report("none", 3, 794, 1123, {bare: true}));
        results.stringSize = await pdf("exports/string-size.pdf", report("string", 2), {width: "800", height: "1120"});
        results.small = await pdf("exports/small.pdf", report("small", 2, 600, 400), {width: 600, height: 400});
        results.wide = await pdf("exports/wide.pdf", report("wide", 2, 794, 1123, {wide: true}));
        results.margin = await pdf("exports/margin.pdf", report("margin", 3, 794, 1123, {margin: 8}));
        // A report whose own script fills it in shortly after the load.
        // A report that tries to reach the bridge and to open a window.
        results.sealed = await pdf("exports/sealed.pdf", report("sealed", 1).replace("</body>",
            `<script>const p = document.querySelector("p");
             const handlers = window.webkit && window.webkit.messageHandlers;
             p.textContent += handlers && handlers.pxfs ? " [bridge:reachable]" : " [bridge:none]";
             window.open("https://example.org/");</script></body>`));
        results.late = await pdf("exports/late.pdf", report("late", 1).replace("</body>",
            `<script>setTimeout(() => document.querySelector("p").textContent += " [drawn:late]", 250)</script></body>`));
        results.badPath = await outcome(pxfs({op: "pdf", path: "../x.pdf"}));
        results.noHtml = await outcome(pxfs({op: "pdf", path: "exports/a.pdf"}));
        results.folder = await pdf("exports/folder.pdf", report("folder", 1));
        results.locked = await pdf("locked/x.pdf", report("locked", 1));
        const [left, right] = await Promise.all([
            pdf("exports/left.pdf", report("left", 3)),
            pdf("exports/right.pdf", report("right", 4, 600, 400), {width: 600, height: 400})]);
        results.left = left;
        results.right = right;
        return results;
    )js";
    HostRun run = library.run(script, {}, std::chrono::seconds(150));
    EXPECT_EQ(run.exitCode, 0) << describe(run);
    Json result = resultJson(run);
    ASSERT_TRUE(result.is_object()) << describe(run);

    for (const char* name : {"one", "three", "twenty", "none", "stringSize", "small", "wide", "margin", "sealed", "late", "left", "right"})
        EXPECT_EQ(result[name], Json({{"value", true}})) << name;
    EXPECT_EQ(result["badPath"], Json({{"error", "SecurityError: outside the Morvane folder"}}));
    EXPECT_EQ(result["noHtml"], Json({{"error", "Error: no html"}}));
    EXPECT_EQ(result["folder"], Json({{"error", "Error: couldn't write folder.pdf"}}));
    EXPECT_EQ(readFile(library.root() / "exports/folder.pdf/inside.txt"), "kept");
    if (checkReadOnly) {
        EXPECT_EQ(result["locked"], Json({{"error", "Error: couldn't write x.pdf"}}));
        EXPECT_EQ(readFile(library.root() / "locked/x.pdf"), "the previous report");
    }

    const fs::path exports = library.root() / "exports";
    const fs::path scratch = library.outside() / "pictures";
    fs::create_directories(scratch);
    expectReport(library.root() / "made/deep/one.pdf", "one", 1, 794, 1123, scratch);
    expectReport(exports / "three.pdf", "three", 3, 794, 1123, scratch);
    expectReport(exports / "twenty.pdf", "twenty", 20, 794, 1123, scratch);
    expectReport(exports / "string-size.pdf", "string", 2, 794, 1123, scratch);
    expectReport(exports / "small.pdf", "small", 2, 600, 400, scratch);
    expectReport(exports / "wide.pdf", "wide", 2, 794, 1123, scratch, true);
    expectReport(exports / "left.pdf", "left", 3, 794, 1123, scratch);
    expectReport(exports / "right.pdf", "right", 4, 600, 400, scratch);

    // Without ".page" elements: one page, the top of the document.
    PdfInfo none = pdfInfo(exports / "none.pdf");
    EXPECT_EQ(none.pages, 1);
    const std::string noneText = pageText(exports / "none.pdf", 1);
    EXPECT_NE(noneText.find("[none:1]"), std::string::npos) << noneText;
    EXPECT_EQ(noneText.find("[none:2]"), std::string::npos) << noneText;

    // A body with margins: the document is printed as laid out, each PDF page the next
    // 1123 px of it, so every page shows the stack 8 px further in and down, and nothing
    // spills onto a fourth page.
    PdfInfo margin = pdfInfo(exports / "margin.pdf");
    EXPECT_EQ(margin.pages, 3);
    EXPECT_NEAR(margin.width, 595.5, 0.5);
    for (int page = 1; page <= 3; ++page) {
        SCOPED_TRACE("margin.pdf page " + std::to_string(page));
        Picture picture = pagePicture(exports / "margin.pdf", page, scratch);
        EXPECT_PRED2(near, picture.at(48, 48), kRed);
        EXPECT_PRED2(near, picture.at(4, 48), "#ffffff");
        EXPECT_PRED2(near, picture.at(794 - 32, 1123 - 32), kBlue);
    }

    // The report has no bridge and opens no window.
    const std::string sealedText = pageText(exports / "sealed.pdf", 1);
    EXPECT_NE(sealedText.find("[sealed:1]"), std::string::npos) << sealedText;
    EXPECT_NE(sealedText.find("[bridge:none]"), std::string::npos) << sealedText;

    // Scripts of the report that draw after the load are given their time before the print.
    const std::string lateText = pageText(exports / "late.pdf", 1);
    EXPECT_NE(lateText.find("[drawn:late]"), std::string::npos) << lateText;

    EXPECT_EQ(hiddenItems(library.root()), std::vector<std::string>{}) << "temporary files left behind";
    // The printed files are not recorded among the user's recent files.
    const fs::path recent = library.home() / ".local/share/recently-used.xbel";
    if (fs::exists(recent)) {
        EXPECT_EQ(readFile(recent).find(".pdf"), std::string::npos) << readFile(recent);
    }
}

// Reports load nothing from outside: a web server on 127.0.0.1 offers a picture, a style
// sheet and a page to fetch, and the report asks for each; none is ever requested, and the
// PDF holds only what the report itself gave (its data: picture included).
TEST(Pdf, ReportsLoadNoSubresourceButData) {
    Library library;
    const fs::path site = library.outside() / "site";
    writeFile(site / "style.css", "body::after { content: '[stylesheet:loaded]'; }");
    writeFile(site / "x.png", unbase64("iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg=="));
    writeFile(library.root() / "games/dot.png", readFile(site / "x.png"));
    WebServer server(site, library.outside());
    ASSERT_NE(server.port(), 0) << server.log();

    std::string script = std::string(kBridgeHelpers) + "const web = " + Json(server.base()).dump() + ";\n" +
                         "const local = " + Json("file://" + (library.root() / "games/dot.png").string()).dump() +
                         ";\n" + R"js(
        const dataPicture = "data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==";
        const html = `<!doctype html><html><head><link rel="stylesheet" href="${web}/style.css"></head><body>
            <p id="t">[net:report]</p>
            <img src="${web}/x.png" width="50" height="50">
            <img src="${local}" width="50" height="50">
            <img id="d" src="${dataPicture}" width="50" height="50">
            <script>
              fetch("${web}/sent?secret=1").then(() => t.textContent += " [fetch:answered]", () => {});
              new Image().src = "${web}/beacon";
              const d = document.getElementById("d");
              const mark = () => t.textContent += " [data:" + d.naturalWidth + "]";
              if (d.complete) mark(); else d.onload = mark;
            </script></body></html>`;
        const made = await outcome(pxfs({op: "pdf", path: "exports/net.pdf", html}));
        await new Promise((resolve) => setTimeout(resolve, 1000));
        return {made};
    )js";
    HostRun run = library.run(script);
    Json result = resultJson(run);
    EXPECT_EQ(result["made"], Json({{"value", true}})) << describe(run);
    EXPECT_EQ(server.log().find("GET "), std::string::npos) << server.log();
    const std::string text = pageText(library.root() / "exports/net.pdf", 1);
    EXPECT_NE(text.find("[net:report]"), std::string::npos) << text;
    EXPECT_NE(text.find("[data:1]"), std::string::npos) << text;
    EXPECT_EQ(text.find("[stylesheet:loaded]"), std::string::npos) << text;
    EXPECT_EQ(text.find("[fetch:answered]"), std::string::npos) << text;
}

// Reports share a web process, but no report sees anything of another: a report leaves a
// secret wherever a document can leave something (storage, cookies, the window's name,
// its history, a broadcast channel, a global), and the reports after it, and one printed
// alongside it, look for it there. The later ones still load nothing but data: URLs.
TEST(Pdf, NoReportSeesAnythingOfAnotherAndLaterOnesStillLoadOnlyData) {
    Library library;
    const fs::path site = library.outside() / "site";
    writeFile(site / "style.css", "body::after { content: '[stylesheet:loaded]'; }");
    WebServer server(site, library.outside());
    ASSERT_NE(server.port(), 0) << server.log();

    std::string script = std::string(kBridgeHelpers) + "const web = " + Json(server.base()).dump() + ";\n" + R"js(
        const leaveScript = `
            const secret = "S3CR3T";
            for (const store of ["localStorage", "sessionStorage"])
              try { window[store].setItem("k", secret); } catch (e) {}
            try { document.cookie = "k=" + secret; } catch (e) {}
            window.name = secret;
            window.leftBehind = secret;
            try { history.pushState({secret}, "", "#" + secret); } catch (e) {}
            try { const c = new BroadcastChannel("reports"); setInterval(() => c.postMessage(secret), 20); } catch (e) {}`;
        const leave = `<!doctype html><html><body><p>[leave]</p><script>${leaveScript}</script></body></html>`;
        // before: a script run first in the same document (the check of the check).
        const look = (tag, before = "") => `<!doctype html><html><head><link rel="stylesheet" href="${web}/style.css"></head>
            <body><p id="t">[${tag}]</p><script>${before}</script>
            <img id="d" src="data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==">
            <script>
            const found = [];
            const has = (name, read) => { try { if (String(read()).includes("S3CR3T")) found.push(name); } catch (e) {} };
            has("local", () => localStorage.getItem("k"));
            has("session", () => sessionStorage.getItem("k"));
            has("cookie", () => document.cookie);
            has("name", () => window.name);
            has("global", () => window.leftBehind);
            has("history", () => history.length > 1 ? "S3CR3T" : JSON.stringify(history.state) + location.href);
            try { new BroadcastChannel("reports").onmessage = (m) => has("channel", () => m.data); } catch (e) {}
            fetch("${web}/sent").then(() => found.push("fetch"), () => {});
            setTimeout(() => {
              const d = document.getElementById("d");
              t.textContent += " [data:" + d.naturalWidth + "] [found:" + found.join("+") + "]";
            }, 200);
            </script></body></html>`;
        const pdf = (path, html) => outcome(pxfs({op: "pdf", path, html}));
        const results = {};
        results.leave = await pdf("exports/leave.pdf", leave);
        results.after = await pdf("exports/after.pdf", look("after"));
        results.again = await pdf("exports/again.pdf", look("again"));
        const [leaving, beside] = await Promise.all([pdf("exports/leave2.pdf", leave), pdf("exports/beside.pdf", look("beside"))]);
        results.leaving = leaving;
        results.beside = beside;
        results.control = await pdf("exports/control.pdf", look("control", leaveScript));
        return results;
    )js";
    HostRun run = library.run(script, {}, std::chrono::seconds(150));
    Json result = resultJson(run);
    ASSERT_TRUE(result.is_object()) << describe(run);
    for (const char* name : {"leave", "after", "again", "leaving", "beside", "control"})
        EXPECT_EQ(result[name], Json({{"value", true}})) << name << " " << describe(run);
    for (const char* tag : {"after", "again", "beside"}) {
        SCOPED_TRACE(tag);
        const std::string text = pageText(library.root() / "exports" / (std::string(tag) + ".pdf"), 1);
        EXPECT_NE(text.find("[" + std::string(tag) + "]"), std::string::npos) << text;
        EXPECT_NE(text.find("[data:1]"), std::string::npos) << text;
        EXPECT_NE(text.find("[found:]"), std::string::npos) << text;
        EXPECT_EQ(text.find("[stylesheet:loaded]"), std::string::npos) << text;
    }
    EXPECT_EQ(server.log().find("GET "), std::string::npos) << server.log();
    // Within one document the look finds what was left: the probes do see a secret.
    const std::string control = pageText(library.root() / "exports/control.pdf", 1);
    EXPECT_NE(control.find("name+global"), std::string::npos) << control;
}

// The host's web processes (WebKitWebProcess, inside its sandbox) that are still there.
int webProcessesOf(pid_t host) {
    std::map<pid_t, pid_t> parents;
    std::map<pid_t, std::string> names;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.empty() || !std::isdigit(static_cast<unsigned char>(name[0]))) continue;
        // A process may end between the listing and the read (ESRCH): it is not counted.
        std::string stat;
        try {
            std::ifstream in(entry.path() / "stat");
            stat.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        } catch (const std::exception&) {
            continue;
        }
        const auto open = stat.find('(');
        const auto close = stat.rfind(')');
        if (open == std::string::npos || close == std::string::npos) continue;
        std::istringstream rest(stat.substr(close + 2));
        char state = 0;
        pid_t parent = 0;
        rest >> state >> parent;
        if (state == 'Z') continue;
        const pid_t pid = std::stoi(name);
        parents[pid] = parent;
        names[pid] = stat.substr(open + 1, close - open - 1);
    }
    int count = 0;
    for (const auto& [pid, name] : names) {
        if (name.rfind("WebKitWebProces", 0) != 0) continue;
        for (pid_t p = parents[pid]; p > 1; p = parents.count(p) ? parents[p] : 0) {
            if (p == host) {
                ++count;
                break;
            }
        }
    }
    return count;
}

// A report that never finishes loading (its script never returns) is given up: the page
// gets an error, no temporary file is left, the report's web process is ended, and the
// next report is printed as usual.
TEST(Pdf, AReportThatNeverFinishesIsGivenUpAndItsWebProcessEnded) {
    Library library;
    std::string script = std::string(kBridgeHelpers) + kReportBuilder + R"js(
        const endless = await outcome(pxfs({op: "pdf", path: "exports/endless.pdf",
            html: report("endless", 1).replace("</body>", "<script>while (true) {}</script></body>")}));
        const next = await outcome(pxfs({op: "pdf", path: "exports/next.pdf", html: report("next", 1)}));
        return {endless, next};
    )js";
    auto host = library.start(script, {{"PELLIX_TEST_EXIT", "0"}});
    const bool answered = host->waitForLine(isHookLine, 150s);
    const bool oneWebProcess = test::waitUntil([&] { return webProcessesOf(host->pid()) == 1; }, 20s);
    const int webProcesses = webProcessesOf(host->pid());
    HostRun run = outputOf(*host);
    host->kill();
    ASSERT_TRUE(answered) << describe(run);
    Json result = resultJson(run);
    ASSERT_TRUE(result["endless"].contains("error")) << result.dump();
    EXPECT_NE(result["endless"]["error"].get<std::string>().find("did not finish"), std::string::npos)
        << result.dump();
    EXPECT_EQ(result["next"], Json({{"value", true}})) << result.dump();
    EXPECT_FALSE(fs::exists(library.root() / "exports/endless.pdf"));
    EXPECT_EQ(hiddenItems(library.root()), std::vector<std::string>{}) << "temporary files left behind";
    EXPECT_TRUE(oneWebProcess) << webProcesses << " web processes: the report's still runs";
}

}  // namespace
}  // namespace morvane::e2e
