// Cost of the page bridge over WebKit's own message round trip.
//
// One GTK window shows a small page in the host's web view. The page gets the real bridge
// as "pxfs" (FSBridge on a temporary library, with its RemoteServer and GLibMainThread) and
// a bare handler "echo" that answers at once on the main thread. The same requests go to
// both in one run, interleaved, and the medians over the repetitions are printed:
//   a. awaited "stat" requests, one after another (µs per request);
//   b. the same number of "stat" requests sent at once and awaited together (ms in all);
//   c. "read" of a 10 MiB file against an echo of a ready string of the same length (ms).
// The host also times each request from its arrival to its reply and the reply call
// itself, which shows how much of a round trip is spent in the host.
//
// Usage: morvane_bridge_bench [repetitions] [requests] [tests] [maximum]
//   repetitions: at least this many (10); then more until the median ratio of every test
//   is known to ±2 % (95 % confidence), at most maximum (3 × repetitions).
//   tests: a comma-separated subset of awaited,pipelined,read (all by default), e.g. to
//   profile one of them.

#include <gtk/gtk.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "Spread.h"
#include "bridge/Base64.h"
#include "bridge/FSBridge.h"
#include "platform/GLibMainThread.h"
#include "platform/gtk/WebKitView.h"
#include "remote/RemoteServer.h"

namespace {

using morvane::Reply;
using morvane::ReplyHandler;
using morvane::Value;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kBigFileSize = 10 * 1024 * 1024;
constexpr std::int64_t kSmallFileSize = 123;
constexpr int kDefaultRepetitions = 10;  // even, so each order of the pair runs as often
constexpr int kDefaultRequests = 5000;

constexpr const char* kPage = R"(<!doctype html>
<html><head><meta charset="utf-8"><title>bridge bench</title></head>
<body><p>Bridge benchmark running.</p></body></html>
)";

// Runs in the page, once per repetition. Timings come from performance.now() around the
// requests only. Repetition 0 warms up the JIT and both handlers and is not reported. Which handler
// goes first alternates between repetitions, and the awaited requests are split into
// blocks that alternate too, so a change in the machine's load hits both alike.
constexpr const char* kScript = R"JS(
const handlers = { bridge: window.webkit.messageHandlers.pxfs, echo: window.webkit.messageHandlers.echo };
const statRequest = () => ({ op: "stat", path: "data/small.txt" });

if (repetition === 0) {
  const first = await handlers.bridge.postMessage(statRequest());
  if (first.kind !== "file" || first.size !== smallSize) throw new Error("bad stat reply " + JSON.stringify(first));
  if (await handlers.echo.postMessage("ping") !== "ping") throw new Error("bad echo");
}

// Tells the host which test the next requests belong to, then lets the page settle.
async function phase(test, counted, pause = 10) {
  await handlers.echo.postMessage({ op: "phase", test, counted });
  await new Promise(r => setTimeout(r, pause));
}

const blocks = Math.min(10, requests);
async function awaited(order, counted) {
  const ms = { bridge: 0, echo: 0 };
  for (let b = 0; b < blocks; b++) {
    const n = Math.floor(requests * (b + 1) / blocks) - Math.floor(requests * b / blocks);
    for (const name of b % 2 === 0 ? order : [...order].reverse()) {
      await phase("awaited", counted);
      const h = handlers[name];
      const t0 = performance.now();
      for (let i = 0; i < n; i++) await h.postMessage(statRequest());
      ms[name] += performance.now() - t0;
    }
  }
  return ms;
}
async function pipelined(order, counted) {
  const ms = {};
  for (const name of order) {
    await phase("pipelined", counted);
    const h = handlers[name];
    const t0 = performance.now();
    const pending = new Array(requests);
    for (let i = 0; i < requests; i++) pending[i] = h.postMessage(statRequest());
    await Promise.all(pending);
    ms[name] = performance.now() - t0;
  }
  return ms;
}
async function read(order, counted) {
  const ms = {};
  for (const name of order) {
    // A read right after another one reuses memory the first left mapped and runs faster;
    // half a second idle before each read makes every read start alike.
    await phase("read", counted, 500);
    const h = handlers[name];
    let t0, text;
    if (name === "bridge") {
      t0 = performance.now();
      text = await h.postMessage({ op: "read", path: "data/big.bin" });
    } else {
      await h.postMessage({ op: "prepare" });  // the host makes its string ready, untimed
      t0 = performance.now();
      text = await h.postMessage({ op: "big" });
    }
    ms[name] = performance.now() - t0;
    if (typeof text !== "string" || text.length !== bigLength) throw new Error(name + " read returned " + (text && text.length));
    text = null;
  }
  return ms;
}

// One repetition per call; the host decides whether another one is needed.
const tests = { awaited, pipelined, read };
const selected = only.split(",").filter(t => t in tests);
const results = {};
const order = repetition % 2 === 0 ? ["bridge", "echo"] : ["echo", "bridge"];
for (const test of selected) results[test] = await tests[test](order, repetition > 0);
return results;
)JS";

using morvane::bench::median;

// The request's "op" when it is a string, else "".
std::string opOf(const Value& body) {
    if (!body.is_object()) return "";
    auto op = body.find("op");
    return op != body.end() && op->is_string() ? op->get<std::string>() : "";
}

double microseconds(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

// Host-side times of the requests of one test and handler, in µs.
struct HostTimes {
    std::vector<double> beforeReply;  // from the handler's call to its reply
    std::vector<double> replyCall;    // inside the reply: conversion and hand-over to WebKit
};

// The page's dialogs and pickers do not occur here; the delegate only hears of the load.
class Bench final : public morvane::WebViewDelegate {
public:
    Bench(morvane::bench::Repetitions repetitions, int requests, std::string tests)
        : repetitions_(repetitions), requests_(requests), tests_(std::move(tests)) {}

    int run();

    void didFinishLoad() override;
    void openInBrowser(const std::string&) override {}
    void runOpenPanel(const OpenPanelParameters&, OpenPanelCompletion done) override { done(std::nullopt); }
    void runAlert(const std::string&, std::function<void()> done) override { done(); }
    void runConfirm(const std::string&, std::function<void(bool)> done) override { done(false); }
    Decision mediaCapturePermission(MediaType) override { return Decision::deny; }

private:
    void makeLibrary();
    void echo(const Value& body, const ReplyHandler& reply);
    // A reply that records the host-side times of its request under the current test.
    ReplyHandler timed(const char* handler, ReplyHandler reply);
    void runRepetition();
    void repetitionDone(const morvane::ScriptResult& result);
    void report();
    void reportHostTimes();

    const morvane::bench::Repetitions repetitions_;
    int repetition_ = 0;  // the one running; 0 is the warm-up
    Value results_;       // test → handler → ms of each counted repetition
    const int requests_;
    const std::string tests_;
    std::filesystem::path library_;
    std::string bigText_;    // the base64 text of the big file, made once
    std::string readyText_;  // a copy of it that the next "big" echo hands over
    std::string phase_;      // the test running in the page, "" while not counted
    std::map<std::string, HostTimes> hostTimes_;  // by "test/handler"
    morvane::gtk::WebKitView* view_ = nullptr;    // while the main loop runs
    bool started_ = false;
    int status_ = 1;
    GMainLoop* loop_ = nullptr;
};

void Bench::makeLibrary() {
    char* made = g_dir_make_tmp("morvane-bridge-bench-XXXXXX", nullptr);
    if (made == nullptr) throw std::runtime_error("cannot make a temporary folder");
    library_ = made;
    g_free(made);
    std::filesystem::create_directories(library_ / "app");
    std::filesystem::create_directories(library_ / "data");
    std::ofstream(library_ / "app" / "index.html") << kPage;
    std::ofstream(library_ / "data" / "small.txt") << std::string(kSmallFileSize, 'x');

    std::string bytes(kBigFileSize, '\0');
    std::mt19937_64 random(42);
    for (std::size_t i = 0; i + 8 <= bytes.size(); i += 8) {
        std::uint64_t word = random();
        std::memcpy(bytes.data() + i, &word, 8);
    }
    std::ofstream(library_ / "data" / "big.bin", std::ios::binary)
        .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    bigText_ = morvane::base64Encode(bytes);
}

ReplyHandler Bench::timed(const char* handler, ReplyHandler reply) {
    if (phase_.empty()) return reply;
    HostTimes* times = &hostTimes_[phase_ + "/" + handler];
    return [times, reply = std::move(reply), received = Clock::now()](Reply answer) {
        Clock::time_point replying = Clock::now();
        reply(std::move(answer));
        times->beforeReply.push_back(microseconds(replying - received));
        times->replyCall.push_back(microseconds(Clock::now() - replying));
    };
}

// Answers at once on the main thread, the least any handler can do.
void Bench::echo(const Value& body, const ReplyHandler& reply) {
    if (body.is_string()) {
        reply(Reply::success(body));
        return;
    }
    const std::string name = opOf(body);
    if (name == "stat") {
        reply(Reply::success(Value{{"kind", "file"}, {"size", kSmallFileSize}}));
    } else if (name == "big") {
        reply(Reply::success(Value(std::move(readyText_))));
        readyText_.clear();
    } else if (name == "prepare") {
        readyText_ = bigText_;
        reply(Reply::success(true));
    } else if (name == "phase") {
        bool counted = body.value("counted", false);
        phase_ = counted ? body.value("test", "") : "";
        reply(Reply::success(true));
    } else {
        reply(Reply::failure("Error: unknown operation"));
    }
}

int Bench::run() {
    makeLibrary();
    loop_ = g_main_loop_new(nullptr, FALSE);
    {
        morvane::GLibMainThread mainThread;
        morvane::RemoteServer remote(library_.string(), mainThread);
        morvane::FSBridge bridge(library_.string(), remote, mainThread, "club");
        morvane::gtk::WebKitView view(*this);
        view.addMessageHandler("pxfs", [this, &bridge](Value body, ReplyHandler reply) {
            bridge.receive(std::move(body), timed("bridge", std::move(reply)));
        });
        view.addMessageHandler("echo", [this](Value body, ReplyHandler reply) {
            // The page's bookkeeping requests are not part of any measurement.
            const std::string op = opOf(body);
            bool bookkeeping = op == "phase" || op == "prepare";
            echo(body, bookkeeping ? std::move(reply) : timed("echo", std::move(reply)));
        });

        GtkWidget* window = gtk_window_new();
        gtk_window_set_title(GTK_WINDOW(window), "Morvane bridge benchmark");
        gtk_window_set_default_size(GTK_WINDOW(window), 1440, 900);
        gtk_window_set_child(GTK_WINDOW(window), view.widget());
        gtk_window_present(GTK_WINDOW(window));

        view_ = &view;
        view.loadFile((library_ / "app" / "index.html").string(), library_.string());
        g_main_loop_run(loop_);
        view_ = nullptr;
        gtk_window_destroy(GTK_WINDOW(window));
    }
    g_main_loop_unref(loop_);
    std::error_code ignored;
    std::filesystem::remove_all(library_, ignored);
    return status_;
}

void Bench::didFinishLoad() {
    if (started_ || view_ == nullptr) return;
    started_ = true;
    results_ = Value::object();
    runRepetition();
}

void Bench::runRepetition() {
    Value::object_t arguments{
        {"repetition", repetition_},
        {"requests", requests_},
        {"smallSize", kSmallFileSize},
        {"bigLength", static_cast<std::int64_t>(bigText_.size())},
        {"only", tests_},
    };
    view_->callAsync(kScript, arguments, [this](morvane::ScriptResult result) { repetitionDone(result); });
}

// Keeps a counted repetition's times, then runs another one until the median ratio of
// every test is known well enough.
void Bench::repetitionDone(const morvane::ScriptResult& result) {
    Value times = result.ok ? Value::parse(result.text, nullptr, false) : Value();
    if (!times.is_object()) {
        std::fprintf(stderr, "morvane_bridge_bench: the page script failed: %s\n", result.text.c_str());
        g_main_loop_quit(loop_);
        return;
    }
    if (repetition_ > 0) {
        for (auto& [test, byHandler] : times.items())
            for (auto& [handler, ms] : byHandler.items()) results_[test][handler].push_back(ms);
    }
    std::vector<std::vector<double>> ratios;
    for (auto& [test, byHandler] : results_.items()) {
        std::vector<double> r;
        for (std::size_t i = 0; i < byHandler["bridge"].size() && i < byHandler["echo"].size(); ++i)
            r.push_back(byHandler["bridge"][i].get<double>() / byHandler["echo"][i].get<double>());
        ratios.push_back(std::move(r));
    }
    if (repetition_ > 0 && repetitions_.enough(ratios, repetition_)) {
        report();
        g_main_loop_quit(loop_);
        return;
    }
    ++repetition_;
    runRepetition();
}

void Bench::report() {
    const Value& results = results_;

    struct Row {
        const char* test;
        const char* label;
        const char* unit;
        double scale;  // from the page's ms for the whole test to the unit shown
        double target;
    };
    const Row rows[] = {
        {"awaited", "a. awaited stat, one after another", "us/request", 1000.0 / requests_, 1.05},
        {"pipelined", "b. all stat requests at once", "ms total", 1.0, 1.05},
        {"read", "c. read 10 MiB (14 MiB base64 reply)", "ms", 1.0, 1.5},
    };

    std::printf("Morvane bridge benchmark: %d stat requests per run, %d repetitions (+1 warm-up; at least %d, then\n"
                "until the median ratio is known to ±%.0f %%, at most %d), medians\n",
                requests_, repetition_, repetitions_.minimum, repetitions_.tolerance * 100, repetitions_.maximum);
    std::printf("ratio: median over the repetitions of bridge/echo, each pair measured side by side;\n"
                "spread: its 95 %% confidence interval (order statistics)\n\n");
    std::printf("%-38s %-11s %10s %10s %7s %7s  %-8s %s\n", "test", "unit", "bridge", "echo", "ratio", "target", "",
                "spread");
    bool allMet = true;
    for (const Row& row : rows) {
        if (!results.contains(row.test)) continue;
        const Value& b = results[row.test]["bridge"];
        const Value& e = results[row.test]["echo"];
        std::vector<double> bridge, echo, ratios;
        for (std::size_t i = 0; i < b.size() && i < e.size(); ++i) {
            bridge.push_back(b[i].get<double>() * row.scale);
            echo.push_back(e[i].get<double>() * row.scale);
            if (echo.back() > 0) ratios.push_back(bridge.back() / echo.back());
        }
        const morvane::bench::Spread spread = morvane::bench::spreadOf(ratios);
        double ratio = spread.median;
        bool met = ratio <= row.target;
        allMet = allMet && met;
        std::printf("%-38s %-11s %10.1f %10.1f %6.2fx %6.2fx  %-8s ", row.label, row.unit, median(bridge),
                    median(echo), ratio, row.target, met ? "met" : "MISSED");
        morvane::bench::printSpread(spread);
        std::printf("\n");
    }

    std::printf("\nEach repetition, bridge/echo:\n");
    for (const Row& row : rows) {
        if (!results.contains(row.test)) continue;
        std::printf("  %-10s", row.test);
        const Value& b = results[row.test]["bridge"];
        const Value& e = results[row.test]["echo"];
        for (std::size_t i = 0; i < b.size() && i < e.size(); ++i)
            std::printf(" %.0f/%.0f", b[i].get<double>() * row.scale, e[i].get<double>() * row.scale);
        std::printf("\n");
    }
    reportHostTimes();
    std::printf("\n%s\n", allMet ? "All targets met." : "Some targets missed.");
    std::fflush(stdout);
    status_ = 0;
}

void Bench::reportHostTimes() {
    std::printf("\nHost side, median per request (us): from the handler's call to its reply, and the reply call\n");
    std::printf("(conversion to JavaScriptCore and hand-over to WebKit):\n");
    std::printf("  %-18s %14s %14s %10s\n", "test/handler", "before reply", "reply call", "requests");
    for (const char* test : {"awaited", "pipelined", "read"}) {
        for (const char* handler : {"bridge", "echo"}) {
            auto found = hostTimes_.find(std::string(test) + "/" + handler);
            if (found == hostTimes_.end()) continue;
            const HostTimes& times = found->second;
            std::printf("  %-18s %14.1f %14.1f %10zu\n", found->first.c_str(), median(times.beforeReply),
                        median(times.replyCall), times.beforeReply.size());
        }
    }
}

int positiveArgument(int argc, char** argv, int index, int fallback) {
    if (argc <= index) return fallback;
    int value = std::atoi(argv[index]);
    return value > 0 ? value : fallback;
}

}  // namespace

int main(int argc, char** argv) {
    gtk_init();
    morvane::bench::Repetitions repetitions;
    repetitions.minimum = positiveArgument(argc, argv, 1, kDefaultRepetitions);
    repetitions.maximum = std::max(repetitions.minimum, positiveArgument(argc, argv, 4, 3 * repetitions.minimum));
    Bench bench(repetitions, positiveArgument(argc, argv, 2, kDefaultRequests),
                argc > 3 ? argv[3] : "awaited,pipelined,read");
    try {
        return bench.run();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "morvane_bridge_bench: %s\n", e.what());
        return 1;
    }
}
