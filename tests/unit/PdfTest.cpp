// PDF reports: PDFMaker (the hidden temporary, the check before publishing, one answer per
// export) and the "pdf" request, with a renderer that writes scripted bytes and reports
// scripted results from the real GLib main loop. The end-to-end tests print real reports
// with WebKit.

#include <glib.h>

#include <chrono>
#include <deque>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "bridge/FSBridge.h"
#include "jobs/PDFMaker.h"
#include "platform/GLibMainThread.h"
#include "platform/PdfRenderer.h"
#include "remote/RemoteServer.h"
#include "support/BridgeCalls.h"
#include "support/TempDir.h"

namespace morvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Outcome = PdfRenderResult::Outcome;
using test::readFile;
using test::TempDir;
using test::writeFile;

// The least that the tests expect to be published: it starts with "%PDF-" and ends with "%%EOF".
// The tests cut it short or replace it to get files that must be refused.
const std::string kPdf = "%PDF-1.7\n1 0 obj <<>> endobj\ntrailer <<>>\n%%EOF\n";

// Renders nothing: writes the bytes its script gives into the file it is handed and reports
// the script's results, in order, from the main loop as the real renderer does.
class ScriptedRenderer final : public PdfRenderer {
public:
    // A default Script is one successful print: the whole of kPdf is written and a single written
    // result is reported.
    struct Script {
        std::optional<std::string> writes = kPdf;  // nothing: the file is left as it is
        bool removesFile = false;
        std::vector<PdfRenderResult> reports = {{Outcome::written, {}}};
    };
    struct Call {
        std::string html;
        std::string file;
        double width;
        double height;
        bool fileExisted;
    };

    // The main thread is kept by reference, so it has to outlive the renderer. Both fixtures
    // declare it first for that reason.
    explicit ScriptedRenderer(MainThread& mainThread) : mainThread_(mainThread) {}

    // Returns before anything is written or reported. Both happen later, in callbacks posted to
    // the main thread, and only while the caller still holds the returned Rendering.
    std::unique_ptr<Rendering> render(const std::string& html, const std::string& file, double width, double height,
                                      std::function<void(PdfRenderResult)> done) override {
        // Whether the file exists is recorded here, before the script touches it, so fileExisted
        // tells whether the caller had already made the temporary.
        calls.push_back({html, file, width, height, fs::exists(file)});
        // Scripts are used up in the order of the render calls. With none left, a rendering
        // succeeds by default.
        Script script = scripts.empty() ? Script{} : scripts.front();
        if (!scripts.empty()) scripts.pop_front();
        // A posted callback cannot be taken back and may run after the handle is gone. The flag is
        // therefore shared, so that the callback can still read it then.
        auto released = std::make_shared<bool>(false);
        ++alive;
        // Each result has a post of its own, so the receiver can release the rendering between the
        // first result and the second.
        for (const PdfRenderResult& result : script.reports) {
            mainThread_.post([released, script, file, result, done] {
                // This comes before the write as well as before done(). A released rendering that
                // still wrote would put its temporary back into the folder after it had been
                // published or removed.
                if (*released) return;
                if (script.writes) writeFile(file, *script.writes);
                if (script.removesFile) fs::remove(file);
                done(result);
            });
        }
        return std::make_unique<Handle>(released, alive);
    }

    std::deque<Script> scripts;
    std::vector<Call> calls;
    int alive = 0;  // renderings not yet released

private:
    // Holding the handle keeps the rendering going. Destroying it silences the posts still waiting
    // and lowers the renderer's count, which it reaches by reference, so a handle must not outlive
    // its renderer.
    class Handle final : public Rendering {
    public:
        Handle(std::shared_ptr<bool> released, int& alive) : released_(std::move(released)), alive_(alive) {}
        ~Handle() override {
            *released_ = true;
            --alive_;
        }

    private:
        std::shared_ptr<bool> released_;
        int& alive_;
    };
    MainThread& mainThread_;
};

// Runs the main loop until done() holds, then a little longer so anything answered twice
// would show.
template <typename Done>
bool runLoopUntil(Done done) {
    // With a deadline, an answer that never comes makes the test fail instead of hang.
    auto deadline = std::chrono::steady_clock::now() + 60s;
    // The iteration does not block, so done() and the deadline are looked at on every pass. The
    // short sleep is taken only when no source was ready.
    while (!done() && std::chrono::steady_clock::now() < deadline)
        if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(1ms);
    // This second loop runs even when done() held from the start, so a condition that is always
    // true just turns the loop for 50 ms.
    auto settle = std::chrono::steady_clock::now() + 50ms;
    while (std::chrono::steady_clock::now() < settle)
        if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(1ms);
    // Asked again at the end, so running into the deadline returns false.
    return done();
}

// A set makes the order of the listing irrelevant. Names that begin with a dot are listed too, so
// a temporary left behind makes the comparison fail.
std::set<std::string> namesIn(const fs::path& folder) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename().string());
    return names;
}

// The order of the members matters: folder and out are built from tmp, and the renderer needs
// mainThread, which is then also destroyed after it.
class Maker : public ::testing::Test {
protected:
    void SetUp() override { fs::create_directories(folder); }

    // Starts one export of out; its answers are collected in the returned slot.
    std::shared_ptr<std::vector<std::optional<std::string>>> start(const fs::path& out, double width = 794,
                                                                   double height = 1123) {
        // An empty vector means no answer yet, a nullopt entry means success and a string is the
        // error. Collecting them in a vector lets a second answer show up as a size of 2. The
        // callback shares ownership, because it can run after this method has returned.
        auto answers = std::make_shared<std::vector<std::optional<std::string>>>();
        // prepare() is an argument here, so it has finished before PDFMaker::start begins.
        PDFMaker::start(renderer, mainThread, "<p>report</p>", out.string(), PDFMaker::prepare(out.string()), width,
                        height,
                        [answers](std::optional<std::string> error) { answers->push_back(std::move(error)); });
        return answers;
    }

    TempDir tmp;
    const fs::path folder = tmp / "exports";
    const fs::path out = folder / "report.pdf";
    GLibMainThread mainThread;
    ScriptedRenderer renderer{mainThread};
};

TEST_F(Maker, PrintsIntoAHiddenTemporaryBesideTheReportAndPublishesItWhole) {
    auto answers = start(out, 600, 400);
    // The renderer is called within start(), before the main loop has turned once. That is why the
    // checks below can look at the state in the middle of an export.
    ASSERT_EQ(renderer.calls.size(), 1u);
    const ScriptedRenderer::Call& call = renderer.calls[0];
    EXPECT_EQ(call.html, "<p>report</p>");
    EXPECT_EQ(call.width, 600);
    EXPECT_EQ(call.height, 400);
    const fs::path temporary = call.file;
    // In the same folder the temporary is on the same file system as the report, where a rename
    // can replace the old report in one step.
    EXPECT_EQ(temporary.parent_path(), folder);
    EXPECT_TRUE(temporary.filename().string().starts_with(".report.pdf.")) << temporary;
    EXPECT_TRUE(temporary.filename().string().ends_with(".copying")) << temporary;
    EXPECT_TRUE(call.fileExisted) << "the temporary name is taken before printing";
    EXPECT_FALSE(fs::exists(out)) << "nothing under the report's name while it is printed";
    ASSERT_EQ(PDFMaker::running().size(), 1u);
    EXPECT_EQ(PDFMaker::running()[0]->out(), out.string());

    ASSERT_TRUE(runLoopUntil([&] { return !answers->empty(); }));
    ASSERT_EQ(answers->size(), 1u);
    EXPECT_EQ((*answers)[0], std::nullopt);
    EXPECT_EQ(readFile(out), kPdf);
    EXPECT_EQ(namesIn(folder), std::set<std::string>{"report.pdf"});
    EXPECT_TRUE(PDFMaker::running().empty());
    EXPECT_EQ(renderer.alive, 0) << "the rendering is released once the maker is done";
}

TEST_F(Maker, AFailedExportLeavesNoFileNoTemporaryAndTheOldReportWhole) {
    const std::string couldNotWrite = "Error: couldn't write report.pdf";
    struct Case {
        std::string name;
        ScriptedRenderer::Script script;
        std::string error;
    };
    // A load failure passes its own message on, while the other failures give the general
    // "couldn't write". A written result is not believed without a look at the file: cutting 8
    // bytes off kPdf removes its "%%EOF" line, and the HTML row has the right ending but the wrong
    // beginning. In the last row the success that follows a failure must not publish anything.
    const Case cases[] = {
        {"load failed", {std::nullopt, false, {{Outcome::loadFailed, "the page crashed"}}}, "Error: the page crashed"},
        {"print failed", {kPdf.substr(0, 20), false, {{Outcome::printFailed, "no printer"}}}, couldNotWrite},
        {"finished without writing", {std::nullopt, false, {{Outcome::written, {}}}}, couldNotWrite},
        {"finished with the file gone", {std::nullopt, true, {{Outcome::written, {}}}}, couldNotWrite},
        {"finished with a cut-off file", {kPdf.substr(0, kPdf.size() - 8), false, {{Outcome::written, {}}}},
         couldNotWrite},
        {"finished with something else", {"<html>not a pdf %%EOF", false, {{Outcome::written, {}}}}, couldNotWrite},
        {"failed, then a late success", {kPdf, false, {{Outcome::printFailed, "x"}, {Outcome::written, {}}}},
         couldNotWrite},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Written anew for each case, so that every failure has an old report it could damage.
        writeFile(out, "the previous report");
        renderer.scripts.push_back(c.script);
        auto answers = start(out);
        ASSERT_TRUE(runLoopUntil([&] { return !answers->empty(); }));
        // Comparing the whole vector checks the message and also that there was exactly one
        // answer.
        EXPECT_EQ(*answers, std::vector<std::optional<std::string>>{c.error});
        EXPECT_EQ(readFile(out), "the previous report");
        EXPECT_EQ(namesIn(folder), std::set<std::string>{"report.pdf"});
        EXPECT_TRUE(PDFMaker::running().empty());
        EXPECT_EQ(renderer.alive, 0);
    }
}

// The late failure is already posted when the first result is handled. The extra 50 ms in
// runLoopUntil give it time to run and to show up as a second answer.
TEST_F(Maker, OnlyTheFirstReportCounts) {
    renderer.scripts.push_back({kPdf, false, {{Outcome::written, {}}, {Outcome::loadFailed, "late"}}});
    auto answers = start(out);
    ASSERT_TRUE(runLoopUntil([&] { return !answers->empty(); }));
    EXPECT_EQ(*answers, std::vector<std::optional<std::string>>{std::nullopt});
    EXPECT_EQ(readFile(out), kPdf);
}

TEST_F(Maker, ATargetThatCannotBeWrittenFailsBeforeAnythingIsPrinted) {
    struct Case {
        std::string name;
        fs::path out;
        // Run in the loop just before its own export, so the folder is locked only when its case
        // comes up.
        std::function<void()> prepare;
        std::string error;
    };
    const fs::path locked = tmp / "locked";
    std::vector<Case> cases = {
        {"a folder at the name", folder / "report.pdf",
         [&] { writeFile(folder / "report.pdf" / "inside.txt", "kept"); }, "Error: couldn't write report.pdf"},
    };
    // Permission bits do not hold root back, so as root the export into the read-only folder would
    // succeed. The case and its checks at the end are left out then.
    if (!test::runningAsRoot()) {
        cases.push_back({"a read-only folder", locked / "x.pdf",
                         [&] {
                             // The old report has to be written before the folder is locked, as no
                             // file can be created in it afterwards. The file itself stays
                             // writable, so the error shows that the export needs to create a
                             // temporary and does not fall back to overwriting the report in
                             // place.
                             writeFile(locked / "x.pdf", "the previous report");
                             fs::permissions(locked, fs::perms::owner_read | fs::perms::owner_exec);
                         },
                         "Error: couldn't write x.pdf"});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.prepare();
        auto answers = start(c.out);
        // Answered at once: there is nothing to wait for.
        EXPECT_EQ(*answers, std::vector<std::optional<std::string>>{c.error});
        EXPECT_TRUE(renderer.calls.empty());
        EXPECT_TRUE(PDFMaker::running().empty());
        // The condition holds at once, so this only turns the loop for the settling time, in which
        // a second answer would arrive.
        runLoopUntil([] { return true; });
        EXPECT_EQ(answers->size(), 1u);
    }
    EXPECT_EQ(readFile(folder / "report.pdf" / "inside.txt"), "kept");
    if (!test::runningAsRoot()) {
        EXPECT_EQ(readFile(locked / "x.pdf"), "the previous report");
        EXPECT_EQ(namesIn(locked), std::set<std::string>{"x.pdf"});
    }
}

TEST_F(Maker, SeveralExportsRunAtOnceEachIntoItsOwnFile) {
    // Each text still begins and ends like a PDF, so it passes the check, and the line in the
    // middle tells which export it came from.
    const std::string first = kPdf + "% first\n%%EOF\n";
    const std::string second = kPdf + "% second\n%%EOF\n";
    const std::string third = kPdf + "% third\n%%EOF\n";
    // Each inner brace sets only the bytes to write; the single written result comes from the
    // defaults of Script.
    renderer.scripts = {{first}, {second}, {third}};
    auto a = start(folder / "a.pdf");
    auto b = start(folder / "b.pdf");
    // A second export to the same name prints into a temporary of its own.
    auto again = start(folder / "b.pdf");
    EXPECT_EQ(PDFMaker::running().size(), 3u);
    EXPECT_NE(renderer.calls[1].file, renderer.calls[2].file);

    ASSERT_TRUE(runLoopUntil([&] { return !a->empty() && !b->empty() && !again->empty(); }));
    for (const auto& answers : {a, b, again}) EXPECT_EQ(*answers, std::vector<std::optional<std::string>>{std::nullopt});
    EXPECT_EQ(readFile(folder / "a.pdf"), first);
    const std::string b_pdf = readFile(folder / "b.pdf");
    // Both exports publish under this name and either may be the last. What counts is that the
    // file is one of the two in full, never a mixture.
    EXPECT_TRUE(b_pdf == second || b_pdf == third) << b_pdf;
    EXPECT_EQ(namesIn(folder), (std::set<std::string>{"a.pdf", "b.pdf"}));
    EXPECT_TRUE(PDFMaker::running().empty());
    EXPECT_EQ(renderer.alive, 0);
}

// The "pdf" request as the page sends it, through the dispatcher.
class PdfRequest : public ::testing::Test {
protected:
    // The bridge gets a pointer to a renderer that the fixture owns. Without this call the request
    // is answered with "not available", as the last test of this fixture shows.
    void SetUp() override {
        fs::create_directories(root);
        bridge.setPdfRenderer(&renderer);
    }

    // Sends one request and turns the main loop until its reply is there. The count goes up on
    // every call, so a second reply within the settling time fails the test even if it is the same
    // as the first.
    std::string send(const Value& request) {
        std::optional<Reply> reply;
        int replies = 0;
        bridge.receive(request, [&](Reply r) {
            ++replies;
            reply = std::move(r);
        });
        EXPECT_TRUE(runLoopUntil([&] { return reply.has_value(); })) << request.dump();
        EXPECT_EQ(replies, 1) << request.dump();
        return reply ? test::describe(*reply) : "(no reply)";
    }

    // Declared in the order of need: remote takes the root and the main thread, and bridge takes
    // all three.
    TempDir tmp;
    const fs::path root = tmp / "Morvane";
    GLibMainThread mainThread;
    RemoteServer remote{root.string(), mainThread};
    FSBridge bridge{root.string(), remote, mainThread};
    ScriptedRenderer renderer{mainThread};
};

TEST_F(PdfRequest, RequestsAreCheckedPathFirst) {
    writeFile(root / "a.json", "{}");
    struct Case {
        Value request;
        std::string reply;
    };
    // The first two rows also lack html, and the second has a bad width, yet the path error wins.
    // In the row with a.json the parent of the target is a file, so the folder cannot be made. In
    // the last row the absent path resolves to the library folder itself, which is why the message
    // names Morvane.
    const Case cases[] = {
        {{{"op", "pdf"}, {"path", "../x.pdf"}}, "error SecurityError: outside the Morvane folder"},
        {{{"op", "pdf"}, {"path", "../x.pdf"}, {"width", -1}}, "error SecurityError: outside the Morvane folder"},
        {{{"op", "pdf"}, {"path", "exports/a.pdf"}}, "error Error: no html"},
        {{{"op", "pdf"}, {"path", "exports/a.pdf"}, {"html", 5}}, "error Error: no html"},
        {{{"op", "pdf"}, {"path", "exports/a.pdf"}, {"html", "<p>"}, {"width", 0}}, "error Error: bad page size"},
        {{{"op", "pdf"}, {"path", "exports/a.pdf"}, {"html", "<p>"}, {"height", -10}}, "error Error: bad page size"},
        {{{"op", "pdf"}, {"path", "exports/a.pdf"}, {"html", "<p>"}, {"width", 1e6}}, "error Error: bad page size"},
        {{{"op", "pdf"}, {"path", "a.json/x.pdf"}, {"html", "<p>"}},
         "error Error: couldn't create folder \"a.json\": Not a directory"},
        {{{"op", "pdf"}, {"html", "<p>"}}, "error Error: couldn't write Morvane"},
    };
    for (const Case& c : cases) EXPECT_EQ(send(c.request), c.reply) << c.request.dump();
    EXPECT_TRUE(renderer.calls.empty());
    // The rows for exports/a.pdf are refused before the folder of the report is made.
    EXPECT_FALSE(fs::exists(root / "exports"));
    // A report for "../x.pdf", or a temporary beside the library folder in the row without a path,
    // would appear here.
    EXPECT_EQ(namesIn(tmp.path()), std::set<std::string>{"Morvane"}) << "nothing beside the library";
}

TEST_F(PdfRequest, PageSizesAreNumbersAndTheFolderIsMade) {
    struct Case {
        Value width;
        Value height;
        double expectedWidth;
        double expectedHeight;
    };
    // Only numbers count as sizes: the string "800" and the value true fall back to 794 and 1123,
    // each side on its own, and a fraction such as 816.5 is kept.
    const Case cases[] = {
        {nullptr, nullptr, 794, 1123},
        {"800", "1120", 794, 1123},
        {600, 400, 600, 400},
        {816.5, true, 816.5, 1123},
    };
    int n = 0;
    for (const Case& c : cases) {
        // The first round has to create both exports and deep; the later ones find them there. n
        // is raised here, so it equals the number of render calls expected below.
        const std::string path = "exports/deep/r" + std::to_string(n++) + ".pdf";
        Value request{{"op", "pdf"}, {"path", path}, {"html", "<div class=page></div>"}};
        // A null in the table means that the key is left out of the request, not sent as null.
        if (!c.width.is_null()) request["width"] = c.width;
        if (!c.height.is_null()) request["height"] = c.height;
        EXPECT_EQ(send(request), "value true") << request.dump();
        ASSERT_EQ(renderer.calls.size(), static_cast<std::size_t>(n));
        EXPECT_EQ(renderer.calls.back().width, c.expectedWidth) << request.dump();
        EXPECT_EQ(renderer.calls.back().height, c.expectedHeight) << request.dump();
        EXPECT_EQ(renderer.calls.back().html, "<div class=page></div>");
        EXPECT_EQ(readFile(root / path), kPdf);
    }
}

// The folder, the check of the name and the temporary file are made on the work queue, in
// turn behind the requests before, never on the main thread: while the queue is held, the
// request has touched nothing.
TEST_F(PdfRequest, TheFileWorkWaitsItsTurnOnTheWorkQueue) {
    std::promise<void> gate;
    // A shared_future can be copied, so the callback that holds it can be copied too.
    std::shared_future<void> open = gate.get_future().share();
    // The root stays the same. The call is made for its callback, which blocks the work queue
    // until the gate opens.
    bridge.switchRoot(root.string(), [open](const std::string&, const std::string&) { open.wait(); });
    std::optional<Reply> reply;
    bridge.receive({{"op", "pdf"}, {"path", "exports/deep/r.pdf"}, {"html", "<p>"}},
                   [&](Reply r) { reply = std::move(r); });
    // Turns the loop for 50 ms, time enough for work wrongly done on the main thread to leave a
    // trace.
    runLoopUntil([] { return true; });
    EXPECT_FALSE(reply.has_value());
    EXPECT_FALSE(fs::exists(root / "exports")) << "the folder was made on the main thread";
    EXPECT_TRUE(renderer.calls.empty());
    gate.set_value();
    ASSERT_TRUE(runLoopUntil([&] { return reply.has_value(); }));
    EXPECT_EQ(test::describe(*reply), "value true");
    ASSERT_EQ(renderer.calls.size(), 1u);
    EXPECT_TRUE(renderer.calls[0].fileExisted) << "the temporary is made before the rendering starts";
    EXPECT_EQ(readFile(root / "exports/deep/r.pdf"), kPdf);
}

TEST_F(PdfRequest, ErrorsOfTheExportAreTheReply) {
    // The two scripts are used by the two requests in turn. A failed load reaches the page with
    // its own message, while "no printer" is replaced by the general one.
    renderer.scripts.push_back({std::nullopt, false, {{Outcome::loadFailed, "the page crashed"}}});
    renderer.scripts.push_back({std::nullopt, false, {{Outcome::printFailed, "no printer"}}});
    EXPECT_EQ(send({{"op", "pdf"}, {"path", "x.pdf"}, {"html", "<p>"}}), "error Error: the page crashed");
    EXPECT_EQ(send({{"op", "pdf"}, {"path", "x.pdf"}, {"html", "<p>"}}), "error Error: couldn't write x.pdf");
    // The folder is completely empty: no report, and no hidden temporary from either attempt.
    EXPECT_EQ(namesIn(root), std::set<std::string>{});
}

TEST_F(PdfRequest, WithoutARendererThereAreNoReports) {
    // A second bridge on the same library that never gets a renderer.
    FSBridge without{root.string(), remote, mainThread};
    std::optional<Reply> reply;
    without.receive({{"op", "pdf"}, {"path", "x.pdf"}, {"html", "<p>"}}, [&](Reply r) { reply = std::move(r); });
    ASSERT_TRUE(runLoopUntil([&] { return reply.has_value(); }));
    EXPECT_EQ(test::describe(*reply), "error Error: not available");
    // The default given to value() is the opposite of what is expected, so a reply without the
    // "pdf" key fails as well.
    EXPECT_EQ(test::handleNow(without, {{"op", "info"}}).value.value("pdf", true), false);
    EXPECT_EQ(test::handleNow(bridge, {{"op", "info"}}).value.value("pdf", false), true);
}

}  // namespace
}  // namespace morvane
