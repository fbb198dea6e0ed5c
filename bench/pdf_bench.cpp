// PDF reports in a running host against a bare WebKitGTK print of the same HTML.
//
// One GTK window shows a small page in the host's web view, with the real bridge as "pxfs"
// (FSBridge with the WebKitPdfRenderer on a temporary library) and a handler "bare" that
// prints the HTML it is given the plainest way WebKitGTK allows: a fresh web view, the HTML
// loaded, and at the end of the load the print operation to the file printer, answered at
// its "finished". The page builds a realistic report (tables, colours, an image as a data:
// URI) of 20 and of 100 pages and times each request from posting to its reply, both
// handlers in turn, alternating which goes first. While a request runs, the host measures
// the longest gap between ticks of a 5 ms timer on its main thread (the longest stall of
// the window) and samples the memory of its WebKit child processes; its own peak (VmHWM)
// is read at the end.
//
// Each repetition also reads the memory of the host and all its child processes just before
// the host's request and three seconds after its reply.
//
// Usage: morvane_pdf_bench [repetitions=6] [page counts=20,100] [maximum=12]
//   at least repetitions, then more until the median ratio of every size is known to ±2 %
//   (95 % confidence), at most maximum.

#include <gtk/gtk.h>
#include <webkit/webkit.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "Spread.h"
#include "bridge/FSBridge.h"
#include "platform/GLibMainThread.h"
#include "platform/GLibPtr.h"
#include "platform/gtk/WebKitPdfRenderer.h"
#include "platform/gtk/WebKitView.h"
#include "remote/RemoteServer.h"

namespace {

using morvane::GObjectPtr;
using morvane::Reply;
using morvane::ReplyHandler;
using morvane::Value;
using Clock = std::chrono::steady_clock;

// Written to app/index.html in the temporary library. The page carries no script of its own: its
// finished load starts the first repetition, and kScript is sent in afterwards.
constexpr const char* kPage = R"(<!doctype html>
<html><head><meta charset="utf-8"><title>pdf bench</title></head>
<body><p>PDF benchmark running.</p></body></html>
)";

// Runs in the page, once per repetition. Repetition 0 warms both paths up and is not
// counted. Every file written is checked to exist with the right page count by the host.
constexpr const char* kScript = R"JS(
const handlers = { host: window.webkit.messageHandlers.pxfs, bare: window.webkit.messageHandlers.bare };
const canvas = document.createElement("canvas");
canvas.width = 1200; canvas.height = 300;
const g = canvas.getContext("2d");
g.fillStyle = "#0f5132"; g.fillRect(0, 0, 1200, 300);
g.fillStyle = "#fde68a"; for (let i = 0; i < 30; i++) g.fillRect(40 * i, 150 - (i * 37) % 120, 24, 24);
const image = canvas.toDataURL("image/png");

function report(pages) {
  let body = "";
  for (let p = 1; p <= pages; p++) {
    let rows = "";
    for (let r = 0; r < 18; r++)
      rows += `<tr class="${r % 2 ? "odd" : ""}"><td>${String(r * 4 + p % 60).padStart(2, "0")}:${String(r * 7 % 60).padStart(2, "0")}</td>` +
        `<td>FC Example U17</td><td><span class="chip" style="background:hsl(${r * 40},60%,40%)">shot</span></td>` +
        `<td>Low drive from the edge of the box after a quick one-two, saved at the near post (${p}.${r})</td></tr>`;
    body += `<section class="page"><header>Example County League · Page ${p} of ${pages}</header>` +
      `<h1>FC Example U17 <span class="score">2 – 1</span> Riverside Rovers U17</h1>` +
      `<img src="${image}"><table>${rows}</table><footer>Morvane match report</footer></section>`;
  }
  return `<!DOCTYPE html><html><head><meta charset="utf-8"><style>
    * { box-sizing: border-box; print-color-adjust: exact; }
    body { margin: 0; font: 14px/1.4 "DejaVu Sans", Arial, sans-serif; color: #1e293b; }
    .page { position: relative; width: 794px; height: 1123px; overflow: hidden; padding: 0 48px; }
    header { margin: 0 -48px; padding: 18px 48px; background: #0f5132; color: #fff; font-weight: 600; }
    h1 { font-size: 24px; } .score { background: #fde68a; padding: 0 10px; border-radius: 6px; }
    img { display: block; width: 100%; border-radius: 6px; }
    table { width: 100%; border-collapse: collapse; margin-top: 16px; }
    td { padding: 6px; border-bottom: 1px solid #e2e8f0; } tr.odd td { background: #f1f5f9; }
    .chip { color: #fff; padding: 1px 8px; border-radius: 999px; font-size: 12px; }
    footer { position: absolute; bottom: 24px; right: 48px; color: #64748b; font-size: 12px; }
  </style></head><body>${body}</body></html>`;
}

// One repetition per call, each size: host and bare in turn, which goes first alternating.
// The memory of the host and all its child processes is read just before the host's
// request and again three seconds after its reply.
const results = {};
const order = repetition % 2 === 0 ? ["host", "bare"] : ["bare", "host"];
for (const pages of sizes) {
  const html = report(pages);
  results[pages] = {};
  for (const name of order) {
    const path = `exports/${name}-${pages}-${repetition}.pdf`;
    await handlers.bare.postMessage({ op: "phase", name, pages, counted: repetition > 0 });
    await new Promise((r) => setTimeout(r, 200));
    const before = name === "host" ? await handlers.bare.postMessage({ op: "memory" }) : 0;
    const t0 = performance.now();
    const reply = name === "host"
      ? await handlers.host.postMessage({ op: "pdf", path, html })
      : await handlers.bare.postMessage({ op: "print", path, html });
    const ms = performance.now() - t0;
    await handlers.bare.postMessage({ op: "phase", name: "", pages, counted: false });
    if (reply !== true) throw new Error(name + " replied " + JSON.stringify(reply));
    results[pages][name] = ms;
    if (name === "host") {
      await new Promise((r) => setTimeout(r, 3000));
      results[pages].memoryKb = await handlers.bare.postMessage({ op: "memory" }) - before;
    }
  }
}
return results;
)JS";

using morvane::bench::median;

// kB of a "Vm...:" line of /proc/<pid>/status; 0 when absent.
long statusKb(const std::string& pid, const char* field) {
    // A process can end between being listed and being read. The stream then fails to open, the
    // loop does not run and the process adds 0 to a sum.
    std::ifstream in("/proc/" + pid + "/status");
    // The field is passed with its colon, as in "VmRSS:". atol skips the blanks after it and stops
    // at the unit, so "VmRSS:   20480 kB" gives 20480.
    for (std::string line; std::getline(in, line);)
        if (line.starts_with(field)) return std::atol(line.c_str() + std::strlen(field));
    return 0;
}

// The process ids of all descendants of pid.
void descendants(const std::string& pid, std::vector<std::string>& found) {
    // Linux lists children per thread, so every thread of pid is visited; reading the main thread
    // alone would miss processes started by another one. A process that is already gone has no
    // task folder and adds nothing.
    DIR* tasks = opendir(("/proc/" + pid + "/task").c_str());
    if (tasks == nullptr) return;
    while (dirent* task = readdir(tasks)) {
        if (task->d_name[0] == '.') continue;
        std::ifstream in("/proc/" + pid + "/task/" + task->d_name + "/children");
        // The children file holds process ids separated by blanks. Each is appended before its own
        // descendants; pid itself is not, so a caller who wants it counted puts it in the list
        // first.
        for (std::string child; in >> child;) {
            found.push_back(child);
            descendants(child, found);
        }
    }
    closedir(tasks);
}

// The plainest print of an HTML document to a PDF file with WebKitGTK, for comparison.
class BarePrint {
public:
    // The object owns itself: it is created with new and deleted after the print has finished, so
    // nobody keeps a pointer to it. The file path must be absolute, or g_filename_to_uri gives no
    // URI.
    BarePrint(const std::string& html, const std::string& file, ReplyHandler reply)
        : uri_(g_filename_to_uri(file.c_str(), nullptr, nullptr)), reply_(std::move(reply)) {
        // A new widget has only a floating reference. Sinking it turns that into a real one, which
        // view_ holds; no window or parent container keeps this view alive.
        view_ = GObjectPtr<WebKitWebView>::adopt(WEBKIT_WEB_VIEW(g_object_ref_sink(webkit_web_view_new())));
        // The view is in no window, so nothing lays it out and its size is set by hand, to the 794
        // x 1123 px of one .page section of the report.
        GtkAllocation allocation{0, 0, 794, 1123};
        gtk_widget_size_allocate(GTK_WIDGET(view_.get()), &allocation, -1);
        // Connected before the load begins, so its end cannot be missed. The HTML needs no base
        // address, since its image is a data: URI.
        g_signal_connect(view_.get(), "load-changed", G_CALLBACK(onLoadChanged), this);
        webkit_web_view_load_html(view_.get(), html.c_str(), nullptr);
    }

private:
    static void onLoadChanged(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
        // The signal also comes for the earlier stages of a load. Printing waits for the last one,
        // when the document and its image are there.
        if (event != WEBKIT_LOAD_FINISHED) return;
        auto* self = static_cast<BarePrint*>(data);
        GObjectPtr<GtkPrintSettings> settings = GObjectPtr<GtkPrintSettings>::adopt(gtk_print_settings_new());
        // GTK names its file printer in the user's language, so the name is taken from GTK's own
        // translations. The English text would match no printer under another locale.
        gtk_print_settings_set_printer(settings.get(), g_dgettext("gtk40", "Print to File"));
        gtk_print_settings_set(settings.get(), GTK_PRINT_SETTINGS_OUTPUT_URI, self->uri_.get());
        gtk_print_settings_set(settings.get(), GTK_PRINT_SETTINGS_OUTPUT_FILE_FORMAT, "pdf");
        // A CSS pixel is 1/96 inch and a point 1/72 inch, hence the factor 0.75: 794 x 1123 px
        // become 595.5 x 842.25 points, and one .page section fills one sheet.
        GtkPaperSize* paper = gtk_paper_size_new_custom("bench", "bench", 794 * 0.75, 1123 * 0.75, GTK_UNIT_POINTS);
        GObjectPtr<GtkPageSetup> setup = GObjectPtr<GtkPageSetup>::adopt(gtk_page_setup_new());
        gtk_page_setup_set_paper_size(setup.get(), paper);
        // The page setup has taken a copy of the paper size, so this one is released at once.
        gtk_paper_size_free(paper);
        // Without margins the printable area is the whole sheet. With any, a section as tall as
        // the sheet would no longer fit it at full size.
        for (auto set : {gtk_page_setup_set_top_margin, gtk_page_setup_set_bottom_margin,
                         gtk_page_setup_set_left_margin, gtk_page_setup_set_right_margin})
            set(setup.get(), 0, GTK_UNIT_POINTS);
        // Held in a member because the print goes on after this handler returns; a local pointer
        // would drop its reference while the work is still running.
        self->print_ = GObjectPtr<WebKitPrintOperation>::adopt(webkit_print_operation_new(view));
        webkit_print_operation_set_print_settings(self->print_.get(), settings.get());
        webkit_print_operation_set_page_setup(self->print_.get(), setup.get());
        g_signal_connect(self->print_.get(), "finished", G_CALLBACK(onFinished), self);
        webkit_print_operation_print(self->print_.get());
    }
    static void onFinished(WebKitPrintOperation*, gpointer data) {
        auto* self = static_cast<BarePrint*>(data);
        // Answers with the plain true that the page script compares against; any other reply makes
        // the script throw and ends the benchmark.
        self->reply_(Reply::success(true));
        // Released from the main loop, outside the signal.
        g_idle_add_once([](gpointer done) { delete static_cast<BarePrint*>(done); }, self);
    }

    morvane::GCharPtr uri_;
    ReplyHandler reply_;
    // Declared before print_ and so destroyed after it: the operation is released before the view
    // it prints.
    GObjectPtr<WebKitWebView> view_;
    GObjectPtr<WebKitPrintOperation> print_;
};

// Drives the benchmark from the main thread: a finished load starts repetition 0, and each script
// result either starts the next repetition or prints the report and quits the loop. Only sampling_
// and childrenPeakKb_ are shared with the sampler thread, which is why just these two are atomic.
class Bench final : public morvane::WebViewDelegate {
public:
    Bench(morvane::bench::Repetitions repetitions, std::vector<int> sizes)
        : repetitions_(repetitions), sizes_(std::move(sizes)) {}
    int run();

    void didFinishLoad() override;
    void openInBrowser(const std::string&) override {}
    // This and the other dialog requests are answered at once with a refusal or a plain return, so
    // no dialog can hold up a measurement.
    void runOpenPanel(const OpenPanelParameters&, OpenPanelCompletion done) override { done(std::nullopt); }
    void runAlert(const std::string&, std::function<void()> done) override { done(); }
    void runConfirm(const std::string&, std::function<void(bool)> done) override { done(false); }
    Decision mediaCapturePermission(MediaType) override { return Decision::deny; }

private:
    void bare(const Value& body, ReplyHandler reply);
    void runRepetition();
    void repetitionDone(const morvane::ScriptResult& result);
    void report();
    void tick();

    const morvane::bench::Repetitions repetitions_;
    int repetition_ = 0;  // the one running; 0 is the warm-up
    Value results_;       // pages → host, bare, memoryKb: one entry per counted repetition
    const std::vector<int> sizes_;
    std::filesystem::path library_;
    // Borrowed: points to a local of run() and is set only while that view is in use.
    morvane::gtk::WebKitView* view_ = nullptr;
    bool started_ = false;
    // The exit code. It stays 1 until report() has printed everything, so a failing page script
    // ends the program with an error.
    int status_ = 1;
    GMainLoop* loop_ = nullptr;

    // The request being measured: "host/20", ... ; "" between requests.
    std::string phase_;
    Clock::time_point lastTick_;
    std::map<std::string, double> longestStallMs_;       // by "name/pages", over all counted requests
    std::atomic<long> childrenPeakKb_{0};                 // while any request runs
    std::map<std::string, long> childrenPeakByPhaseKb_;
    std::atomic<bool> sampling_{true};
};

// Runs on the main thread, so a blocked main thread shows up as a late tick. With ticks at 100,
// 105 and 412 ms the longest gap is 307 ms; the timer's own 5 ms are part of it.
void Bench::tick() {
    Clock::time_point now = Clock::now();
    if (!phase_.empty()) {
        double gap = std::chrono::duration<double, std::milli>(now - lastTick_).count();
        double& longest = longestStallMs_[phase_];
        longest = std::max(longest, gap);
    }
    // Updated between requests too, so idle time never builds up into a gap.
    lastTick_ = now;
}

// Serves the page's "bare" messages. The script awaits each one, so every branch has to answer;
// "print" hands its reply on to BarePrint, which answers later.
void Bench::bare(const Value& body, ReplyHandler reply) {
    const std::string op = body.value("op", "");
    if (op == "phase") {
        // Closes the phase being left. Its peak has to be stored before phase_ changes and the
        // counter is reset below, or it would be lost or filed under the next name. The largest
        // value over all repetitions is kept.
        if (!phase_.empty()) childrenPeakByPhaseKb_[phase_] = std::max(childrenPeakByPhaseKb_[phase_], childrenPeakKb_.load());
        std::string name = body.value("name", "");
        // "host" with 20 pages becomes "host/20", the key report() looks up. The warm-up and the
        // closing message with an empty name give "", which turns recording off.
        phase_ = body.value("counted", false) && !name.empty() ? name + "/" + std::to_string(body.value("pages", 0)) : "";
        // The first gap of a phase is measured from here and not from a tick before it.
        lastTick_ = Clock::now();
        childrenPeakKb_ = 0;
        reply(Reply::success(true));
    } else if (op == "memory") {
        // The host and every process it started, in kB.
        const std::string self = std::to_string(getpid());
        // Resident memory counts pages shared between processes once for each of them, so the
        // total is larger than the memory really in use. The page only works with the difference
        // of two such totals.
        std::vector<std::string> processes{self};
        descendants(self, processes);
        long total = 0;
        for (const auto& process : processes) total += statusKb(process, "VmRSS:");
        reply(Reply::success(Value(static_cast<std::int64_t>(total))));
    } else if (op == "print") {
        std::filesystem::create_directories(library_ / "exports");
        // Not a leak: the object deletes itself once its print has finished. The page's path is
        // relative to the library.
        new BarePrint(body.value("html", ""), (library_ / body.value("path", "")).string(), std::move(reply));
    } else {
        // An unknown operation fails visibly; without a reply the script would wait forever.
        reply(Reply::failure("Error: unknown operation"));
    }
}

int Bench::run() {
    morvane::GCharPtr made(g_dir_make_tmp("morvane-pdf-bench-XXXXXX", nullptr));
    if (!made) throw std::runtime_error("cannot make a temporary folder");
    library_ = made.get();
    std::filesystem::create_directories(library_ / "app");
    // The unnamed stream is closed at the end of this statement, so the page is complete on disk
    // before the view loads it.
    std::ofstream(library_ / "app" / "index.html") << kPage;

    // A thread of its own, so that memory is still sampled while the main thread is stalled by a
    // print.
    std::thread sampler([this] {
        const std::string self = std::to_string(getpid());
        while (sampling_) {
            std::vector<std::string> children;
            descendants(self, children);
            long total = 0;
            for (const auto& child : children) total += statusKb(child, "VmRSS:");
            long seen = childrenPeakKb_.load();
            // Raises the peak, never lowers it. A failed exchange reloads seen, so if bare()
            // resets the peak to 0 in between, the comparison is made again with the new value.
            while (total > seen && !childrenPeakKb_.compare_exchange_weak(seen, total)) {
            }
            // The pause comes on top of the time the walk through /proc takes, so samples are
            // somewhat more than 20 ms apart.
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });

    loop_ = g_main_loop_new(nullptr, FALSE);
    {
        // Order matters in this block. Locals are destroyed in reverse, so the view goes first,
        // before the bridge its "pxfs" handler refers to, and the bridge goes before the server
        // and main thread it was built with.
        morvane::GLibMainThread mainThread;
        morvane::RemoteServer remote(library_.string(), mainThread);
        morvane::FSBridge bridge(library_.string(), remote, mainThread, "club");
        morvane::gtk::WebKitPdfRenderer renderer;
        bridge.setPdfRenderer(&renderer);
        morvane::gtk::WebKitView view(*this);
        view.addMessageHandler("pxfs", [&bridge](Value body, ReplyHandler reply) {
            bridge.receive(std::move(body), std::move(reply));
        });
        view.addMessageHandler("bare", [this](Value body, ReplyHandler reply) { bare(body, std::move(reply)); });
        // Above every other source, so a tick runs as soon as the main thread is free.
        g_timeout_add_full(G_PRIORITY_HIGH, 5, [](gpointer self) -> gboolean {
            static_cast<Bench*>(self)->tick();
            return G_SOURCE_CONTINUE;
        }, this, nullptr);

        GtkWidget* window = gtk_window_new();
        gtk_window_set_title(GTK_WINDOW(window), "Morvane PDF benchmark");
        gtk_window_set_default_size(GTK_WINDOW(window), 1440, 900);
        gtk_window_set_child(GTK_WINDOW(window), view.widget());
        gtk_window_present(GTK_WINDOW(window));

        // Set before the load starts, because didFinishLoad() ignores a load while this is null.
        view_ = &view;
        view.loadFile((library_ / "app" / "index.html").string(), library_.string());
        // Blocks until repetitionDone() quits the loop, after the report or after a script
        // failure.
        g_main_loop_run(loop_);
        // The view is about to be destroyed; a late load signal now finds null and does nothing.
        view_ = nullptr;
        gtk_window_destroy(GTK_WINDOW(window));
    }
    // The flag has to be cleared before the join, or the sampler would never return. The join
    // waits for at most the current walk and its pause.
    sampling_ = false;
    sampler.join();
    g_main_loop_unref(loop_);
    std::error_code ignored;
    // The error code keeps a failed removal from throwing, which would replace the result of a
    // finished run.
    std::filesystem::remove_all(library_, ignored);
    return status_;
}

void Bench::didFinishLoad() {
    // Only the first load starts the run. A second one would start another chain of repetitions,
    // overlapping the first and disturbing its times.
    if (started_ || view_ == nullptr) return;
    started_ = true;
    results_ = Value::object();
    runRepetition();
}

void Bench::runRepetition() {
    Value sizes = Value::array();
    for (int size : sizes_) sizes.push_back(size);
    // The script uses the two arguments as plain variables: repetition decides who goes first and
    // whether the times count, sizes gives the page counts.
    view_->callAsync(kScript, {{"repetition", repetition_}, {"sizes", sizes}},
                     [this](morvane::ScriptResult result) { repetitionDone(result); });
}

// Keeps a counted repetition's times, then runs another one until the median ratio of
// every size is known well enough.
void Bench::repetitionDone(const morvane::ScriptResult& result) {
    // Parsing without exceptions turns malformed text into a value that is no object, so a failed
    // script and an unreadable result take the same way out below.
    Value times = result.ok ? Value::parse(result.text, nullptr, false) : Value();
    if (!times.is_object()) {
        std::fprintf(stderr, "morvane_pdf_bench: the page script failed: %s\n", result.text.c_str());
        g_main_loop_quit(loop_);
        return;
    }
    if (repetition_ > 0) {
        // The times of one repetition, such as {"20": {"host": 900, "bare": 1000}}, are appended
        // to lists that start with the first counted one. Index i of "host" and "bare" is
        // therefore the same repetition.
        for (auto& [pages, values] : times.items())
            for (auto& [what, value] : values.items()) results_[pages][what].push_back(value);
    }
    // One ratio per repetition, host over bare: 900 ms against 1000 ms is 0.9. Pairing
    // neighbouring runs cancels much of a slow change in the machine's load.
    std::vector<std::vector<double>> ratios;
    for (auto& [pages, values] : results_.items()) {
        std::vector<double> r;
        for (std::size_t i = 0; i < values["host"].size() && i < values["bare"].size(); ++i)
            r.push_back(values["host"][i].get<double>() / values["bare"][i].get<double>());
        ratios.push_back(std::move(r));
    }
    // The warm-up can never end the run, as it leaves results_ empty. From then on repetition_
    // equals the number of counted repetitions.
    if (repetition_ > 0 && repetitions_.enough(ratios, repetition_)) {
        report();
        g_main_loop_quit(loop_);
        return;
    }
    ++repetition_;
    runRepetition();
}

void Bench::report() {
    // The median ratio has to be at most this: the host may take no longer than the bare print.
    constexpr double kTarget = 1.0;
    const std::string self = std::to_string(getpid());
    std::printf("Morvane PDF benchmark: %d repetitions (+1 warm-up; at least %d, then until the median ratio is\n"
                "known to ±%.0f %%, at most %d), medians, ms from request to reply; spread: the 95 %% confidence\n"
                "interval of the median ratio (order statistics)\n\n",
                repetition_, repetitions_.minimum, repetitions_.tolerance * 100, repetitions_.maximum);
    std::printf("%-6s %9s %9s %7s %7s   %-22s %-22s %-10s %-7s %s\n", "pages", "host", "bare", "ratio", "target",
                "longest stall host/bare", "WebKit children peak", "memory +", "", "spread");
    bool met = true;
    // Follows sizes_ and not the keys of results_, so the rows come in the order asked for; as
    // text, "100" sorts before "20".
    for (int pages : sizes_) {
        const Value& r = results_[std::to_string(pages)];
        std::vector<double> host, bare, ratios, memory;
        for (std::size_t i = 0; i < r["host"].size() && i < r["bare"].size(); ++i) {
            host.push_back(r["host"][i].get<double>());
            bare.push_back(r["bare"][i].get<double>());
            ratios.push_back(host.back() / bare.back());
        }
        for (const auto& kb : r["memoryKb"]) memory.push_back(kb.get<double>() / 1024);
        const morvane::bench::Spread spread = morvane::bench::spreadOf(ratios);
        // One missed size leaves this false for the rest of the table.
        met = met && spread.median <= kTarget;
        // The same keys that bare() builds for phase_, so the warm-up is in neither the stalls nor
        // the peaks.
        const std::string h = "host/" + std::to_string(pages), b = "bare/" + std::to_string(pages);
        char stalls[64], peak[64], growth[32];
        std::snprintf(stalls, sizeof stalls, "%.0f / %.0f ms", longestStallMs_[h], longestStallMs_[b]);
        std::snprintf(peak, sizeof peak, "%ld / %ld MB", childrenPeakByPhaseKb_[h] / 1024,
                      childrenPeakByPhaseKb_[b] / 1024);
        // Printed with its sign, since memory can also be lower after an export than before it.
        std::snprintf(growth, sizeof growth, "%+.0f MB", median(memory));
        std::printf("%-6d %9.0f %9.0f %6.2fx %6.2fx   %-22s %-22s %-10s %-7s ", pages, median(host), median(bare),
                    spread.median, kTarget, stalls, peak, growth, spread.median <= kTarget ? "met" : "MISSED");
        morvane::bench::printSpread(spread);
        std::printf("\n       each run host/bare:");
        for (std::size_t i = 0; i < host.size(); ++i) std::printf(" %.0f/%.0f", host[i], bare[i]);
        std::printf("\n       memory of the host and its children, 3 s after each export against just before:");
        for (double mb : memory) std::printf(" %+.0f", mb);
        std::printf(" MB\n");
    }
    // The peak of the host process alone, over its whole life and so including the warm-up.
    std::printf("\nhost process peak memory (VmHWM): %ld MB\n", statusKb(self, "VmHWM:") / 1024);
    std::printf("%s\n", met ? "All targets met." : "Some targets missed.");
    std::fflush(stdout);
    // A completed report counts as success whether or not the targets were met; the verdict is
    // only in the text.
    status_ = 0;
}

std::vector<int> sizesArgument(int argc, char** argv) {
    std::vector<int> sizes;
    std::stringstream list(argc > 2 ? argv[2] : "20,100");
    // Entries that are empty, not a number or not positive are dropped: "20,x,0,50" gives 20 and
    // 50.
    for (std::string item; std::getline(list, item, ',');)
        if (int n = std::atoi(item.c_str()); n > 0) sizes.push_back(n);
    return sizes;
}

}  // namespace

int main(int argc, char** argv) {
    // GTK has to be initialised before the first widget is made in run().
    gtk_init();
    morvane::bench::Repetitions repetitions;
    // atoi gives 0 for text that is no number, so such an argument falls back to the default just
    // like a missing one.
    repetitions.minimum = argc > 1 && std::atoi(argv[1]) > 0 ? std::atoi(argv[1]) : 6;
    // Never below the minimum: 15 repetitions with no third argument give a maximum of 15, not 12.
    repetitions.maximum = std::max(repetitions.minimum, argc > 3 && std::atoi(argv[3]) > 0 ? std::atoi(argv[3]) : 12);
    Bench bench(repetitions, sizesArgument(argc, argv));
    try {
        return bench.run();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "morvane_pdf_bench: %s\n", e.what());
        return 1;
    }
}
