#include "platform/gtk/WebKitPdfRenderer.h"

#include <gtk/gtk.h>
#include <webkit/webkit.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include "platform/GLibPtr.h"

namespace morvane::gtk {
namespace {

// Time a report with scripts of its own is given after the load before it is printed, for
// what those scripts do late (timers, animation frames, charts drawn after the load). A
// report without scripts cannot change after its load and is printed at once.
constexpr guint kSettleMilliseconds = 400;
// How long a whole export may take, from the request to the written file: a report that
// never finishes loading (a script that never returns) is given up then.
constexpr guint kExportPatienceSeconds = 60;
// Reports load nothing but data: URLs. Every other subresource (web addresses, files of the
// computer, blobs) is blocked by WebKit's content blocker before any request is made, so a
// report can neither fetch nor send anything, and its PDF holds only what the page gave.
// about: is the report document itself (loaded as about:blank).
constexpr const char* kReportFilterRules = R"JSON([
  {"trigger": {"url-filter": ".*"}, "action": {"type": "block"}},
  {"trigger": {"url-filter": "^data:"}, "action": {"type": "ignore-previous-rules"}},
  {"trigger": {"url-filter": "^about:"}, "action": {"type": "ignore-previous-rules"}}
])JSON";
constexpr const char* kReportFilterName = "reports-load-only-data";
// GTK page sizes are in points; a CSS px is 0.75 pt.
constexpr double kPointsPerPx = 0.75;

// The number of ".page" elements, the body's margins (top, right, bottom, left) and
// whether the document runs scripts of its own (1 or 0), once the fonts have loaded.
constexpr const char* kCountPagesScript = R"JS(
await document.fonts.ready;
const style = document.body ? getComputedStyle(document.body) : null;
const margin = (side) => (style ? parseFloat(style[side]) || 0 : 0);
const scripted = document.scripts.length > 0 ||
    [...document.querySelectorAll('*')].some((e) => [...e.attributes].some((a) => a.name.startsWith('on')));
return [document.querySelectorAll('.page').length,
        margin('marginTop'), margin('marginRight'), margin('marginBottom'), margin('marginLeft'), scripted ? 1 : 0];
)JS";

// Workarounds for GTK 4.8 printing and WebKitGTK 2.50's print layout.
namespace print_quirks {

// GTK's file printer is named by a translated text; a print job addressed to another
// name finds no printer. Can go when GTK gives the file printer a fixed name.
const char* printToFilePrinter() { return g_dgettext("gtk40", "Print to File"); }

struct Margins {
    double top = 0, right = 0, bottom = 0, left = 0;
};

std::string px(double value) { return std::to_string(std::max(0.0, value)) + "px"; }

// WebKit's print layout differs from the page's three ways, each undone here on the body:
// - it scales the print so that the document's whole width fits the paper, so content
//   wider than the page would shrink every page: the body's margin box is made exactly the
//   page width and clips what overflows it (paint containment, which also keeps the
//   overflow out of the document's size; the root element cannot do this, its overflow
//   always counts);
// - anything below the last page (an element past the stack) would start one more PDF
//   page: the body's margin box is made exactly pages × page height;
// - it paginates by layout, pushing a line or a box that straddles a page's edge onto the
//   next page, so a stack that does not start at the top would drift: the body is made an
//   atomic inline box, which WebKit cannot break and so cuts at the pages' edges, each PDF
//   page showing exactly its rectangle of the document.
// Can go when WebKitGTK can print a document as rectangles at a fixed scale.
std::string pageBoxStyle(double width, double height, int pages, const Margins& margins) {
    return "body{display:inline-block!important;vertical-align:top!important;box-sizing:border-box!important;"
           "contain:paint!important;width:" +
           px(width - margins.left - margins.right) + "!important;min-width:0!important;max-width:none!important;" +
           "height:" + px(pages * height - margins.top - margins.bottom) +
           "!important;min-height:0!important;max-height:none!important}";
}

// GTK adds every file it prints to the user's recent files (recently-used.xbel) once the
// application has a name, and offers no switch per print job. The setting is turned off
// while exports run. GTK records the file from a file query that completes some time after
// the job has ended, so the setting comes back only after a quiet while with no export.
// Can go when GTK prints to a file without recording it.
class RecentFilesOff {
public:
    RecentFilesOff() {
        if (gtk_settings_get_default() == nullptr) return;
        if (active_++ == 0) {
            if (restoreTimer_ != 0) {
                g_source_remove(std::exchange(restoreTimer_, 0));
            } else {
                gboolean enabled = FALSE;
                g_object_get(gtk_settings_get_default(), "gtk-recent-files-enabled", &enabled, nullptr);
                saved_ = enabled;
                g_object_set(gtk_settings_get_default(), "gtk-recent-files-enabled", FALSE, nullptr);
            }
        }
        counted_ = true;
    }
    ~RecentFilesOff() {
        if (!counted_ || --active_ != 0) return;
        restoreTimer_ = g_timeout_add_seconds(kQuietSeconds, [](gpointer) -> gboolean {
            restoreTimer_ = 0;
            if (GtkSettings* settings = gtk_settings_get_default())
                g_object_set(settings, "gtk-recent-files-enabled", saved_, nullptr);
            return G_SOURCE_REMOVE;
        }, nullptr);
    }
    RecentFilesOff(const RecentFilesOff&) = delete;
    RecentFilesOff& operator=(const RecentFilesOff&) = delete;

private:
    static constexpr guint kQuietSeconds = 5;
    static inline int active_ = 0;
    static inline guint restoreTimer_ = 0;
    static inline gboolean saved_ = TRUE;
    bool counted_ = false;
};

}  // namespace print_quirks

void addStyleSheet(WebKitUserContentManager* manager, const std::string& css) {
    WebKitUserStyleSheet* sheet = webkit_user_style_sheet_new(css.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                              WEBKIT_USER_STYLE_LEVEL_USER, nullptr, nullptr);
    webkit_user_content_manager_add_style_sheet(manager, sheet);
    webkit_user_style_sheet_unref(sheet);
}

// One report: its web view, the page count, the settling pause and the print. Owned by
// the Rendering handed to the caller; every callback holds it weakly, and stop() ends all
// of them, so nothing reports once the caller has let go.
class Export : public std::enable_shared_from_this<Export> {
public:
    Export(double width, double height, std::string fileURI, std::function<void(PdfRenderResult)> done)
        : width_(width), height_(height), fileURI_(std::move(fileURI)), done_(std::move(done)) {}
    ~Export() { stop(); }
    Export(const Export&) = delete;
    Export& operator=(const Export&) = delete;

    // Starts the clock of the whole export.
    void arm();
    // Loads html into a new view that loads no subresource but data: URLs (filter), in the
    // web process started for related.
    void begin(const std::string& html, WebKitWebView* related, WebKitUserContentFilter* filter);
    // Ends the export with a load failure (the report could not be set up).
    void fail(const std::string& why) { report({PdfRenderResult::Outcome::loadFailed, why}); }
    void stop();

private:
    using Weak = std::weak_ptr<Export>;
    struct CountCall {
        Weak target;
        unsigned number;
    };

    static gboolean onDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer self);
    static void onLoadChanged(WebKitWebView*, WebKitLoadEvent event, gpointer self);
    static gboolean onLoadFailed(WebKitWebView*, WebKitLoadEvent, char*, GError* error, gpointer self);
    static void onWebProcessTerminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer self);
    static void onPagesCounted(GObject* source, GAsyncResult* result, gpointer weak);
    static gboolean onSettled(gpointer weak);
    static void onPrintFailed(WebKitPrintOperation*, GError* error, gpointer self);
    static void onPrintFinished(WebKitPrintOperation*, gpointer self);

    void countPages(WebKitWebView* view);
    void pagesCounted(int count, const print_quirks::Margins& margins, bool scripted);
    void print();
    // Hands result to done from the main loop, once; later results are dropped.
    void report(PdfRenderResult result);

    const double width_;
    const double height_;
    const std::string fileURI_;
    std::function<void(PdfRenderResult)> done_;
    print_quirks::RecentFilesOff recentFilesOff_;
    GObjectPtr<WebKitUserContentManager> manager_;
    GObjectPtr<WebKitWebView> view_;
    GObjectPtr<WebKitPrintOperation> print_;
    GObjectPtr<GCancellable> cancellable_ = GObjectPtr<GCancellable>::adopt(g_cancellable_new());
    guint settleTimer_ = 0;
    guint deadline_ = 0;
    bool loadFailed_ = false;
    unsigned countCalls_ = 0;
    bool reported_ = false;
    bool stopped_ = false;
    bool printed_ = false;
    std::optional<std::string> printError_;
};

void Export::arm() {
    deadline_ = g_timeout_add_seconds_full(
        G_PRIORITY_DEFAULT, kExportPatienceSeconds,
        [](gpointer weak) -> gboolean {
            if (auto self = static_cast<Weak*>(weak)->lock()) {
                self->deadline_ = 0;
                self->report({PdfRenderResult::Outcome::loadFailed,
                              "the report did not finish in " + std::to_string(kExportPatienceSeconds) + " seconds"});
                // A report whose script never returns keeps its web process busy for good:
                // it is ended, not just left.
                if (self->view_) webkit_web_view_terminate_web_process(self->view_.get());
            }
            return G_SOURCE_REMOVE;
        },
        new Weak(weak_from_this()), [](gpointer weak) { delete static_cast<Weak*>(weak); });
}

void Export::begin(const std::string& html, WebKitWebView* related, WebKitUserContentFilter* filter) {
    if (stopped_ || reported_) return;
    manager_ = GObjectPtr<WebKitUserContentManager>::adopt(webkit_user_content_manager_new());
    webkit_user_content_manager_add_filter(manager_.get(), filter);
    // Never shown and never put in a window: the sink reference is the only one. It takes
    // over the web process (and the network session) of the related view, which the
    // renderer started ahead of time and lets go of now; no other report ever runs in it.
    view_ = GObjectPtr<WebKitWebView>::adopt(WEBKIT_WEB_VIEW(g_object_ref_sink(g_object_new(
        WEBKIT_TYPE_WEB_VIEW, "related-view", related, "user-content-manager", manager_.get(), nullptr))));

    g_signal_connect(view_.get(), "decide-policy", G_CALLBACK(onDecidePolicy), this);
    g_signal_connect(view_.get(), "load-changed", G_CALLBACK(onLoadChanged), this);
    g_signal_connect(view_.get(), "load-failed", G_CALLBACK(onLoadFailed), this);
    g_signal_connect(view_.get(), "web-process-terminated", G_CALLBACK(onWebProcessTerminated), this);

    // Without a size, vw and vh are 0 in the report's layout.
    GtkAllocation allocation{0, 0, static_cast<int>(std::ceil(width_)), static_cast<int>(std::ceil(height_))};
    gtk_widget_size_allocate(GTK_WIDGET(view_.get()), &allocation, -1);
    webkit_web_view_load_html(view_.get(), html.c_str(), nullptr);
}

void Export::stop() {
    if (stopped_) return;
    stopped_ = true;
    g_cancellable_cancel(cancellable_.get());
    if (settleTimer_ != 0) g_source_remove(std::exchange(settleTimer_, 0));
    if (deadline_ != 0) g_source_remove(std::exchange(deadline_, 0));
    if (print_) g_signal_handlers_disconnect_by_data(print_.get(), this);
    if (view_) {
        g_signal_handlers_disconnect_by_data(view_.get(), this);
        webkit_web_view_stop_loading(view_.get());
        // Given up before it was printed (the caller let go, or it failed): its web process
        // may still be running the report's scripts.
        if (!printed_) webkit_web_view_terminate_web_process(view_.get());
    }
    print_ = {};
    view_ = {};
    manager_ = {};
}

gboolean Export::onDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                gpointer) {
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
    // The report is the HTML given, loaded as about:blank; links, scripts and forms
    // cannot take the view anywhere else, nor open windows.
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && uri != nullptr && g_str_equal(uri, "about:blank")) {
        webkit_policy_decision_use(decision);
        return TRUE;
    }
    webkit_policy_decision_ignore(decision);
    return TRUE;
}

void Export::onLoadChanged(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
    auto* self = static_cast<Export*>(data);
    // A failed load also ends with FINISHED, after load-failed has reported it.
    if (event != WEBKIT_LOAD_FINISHED || self->loadFailed_) return;
    self->countPages(view);
}

void Export::countPages(WebKitWebView* view) {
    webkit_web_view_call_async_javascript_function(view, kCountPagesScript, -1, nullptr, nullptr, nullptr,
                                                   cancellable_.get(), onPagesCounted,
                                                   new CountCall{weak_from_this(), ++countCalls_});
}

gboolean Export::onLoadFailed(WebKitWebView*, WebKitLoadEvent, char*, GError* error, gpointer data) {
    // A navigation refused above is not a failure of the report.
    if (g_error_matches(error, WEBKIT_POLICY_ERROR, WEBKIT_POLICY_ERROR_FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE))
        return TRUE;
    auto* self = static_cast<Export*>(data);
    self->loadFailed_ = true;
    self->report({PdfRenderResult::Outcome::loadFailed, error->message});
    return TRUE;
}

void Export::onWebProcessTerminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer data) {
    const char* what = reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "the report used too much memory"
                                                                          : "the report's web process ended";
    static_cast<Export*>(data)->report({PdfRenderResult::Outcome::loadFailed, what});
}

void Export::onPagesCounted(GObject* source, GAsyncResult* result, gpointer data) {
    std::unique_ptr<CountCall> call(static_cast<CountCall*>(data));
    GError* rawError = nullptr;
    GObjectPtr<JSCValue> value = GObjectPtr<JSCValue>::adopt(
        webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &rawError));
    GErrorPtr error(rawError);
    auto self = call->target.lock();
    if (!self || self->stopped_ || self->reported_ || call->number != self->countCalls_) return;
    // A script that fails or gives no whole number counts as one page.
    int count = 1;
    print_quirks::Margins margins;
    bool scripted = true;  // unknown: given the pause
    if (value && jsc_value_is_array(value.get())) {
        auto number = [&](unsigned index) {
            GObjectPtr<JSCValue> item = GObjectPtr<JSCValue>::adopt(jsc_value_object_get_property_at_index(value.get(), index));
            return item && jsc_value_is_number(item.get()) ? jsc_value_to_double(item.get()) : 0.0;
        };
        double pages = number(0);
        if (pages >= 2 && pages <= INT_MAX && pages == std::floor(pages)) count = static_cast<int>(pages);
        margins = {number(1), number(2), number(3), number(4)};
        scripted = number(5) != 0;
    }
    self->pagesCounted(count, margins, scripted);
}

void Export::pagesCounted(int count, const print_quirks::Margins& margins, bool scripted) {
    addStyleSheet(manager_.get(), print_quirks::pageBoxStyle(width_, height_, count, margins));
    settleTimer_ = g_timeout_add_full(G_PRIORITY_DEFAULT, scripted ? kSettleMilliseconds : 0, onSettled,
                                      new Weak(weak_from_this()), [](gpointer weak) { delete static_cast<Weak*>(weak); });
}

gboolean Export::onSettled(gpointer data) {
    if (auto self = static_cast<Weak*>(data)->lock()) {
        self->settleTimer_ = 0;
        self->print();
    }
    return G_SOURCE_REMOVE;
}

void Export::print() {
    GObjectPtr<GtkPrintSettings> settings = GObjectPtr<GtkPrintSettings>::adopt(gtk_print_settings_new());
    gtk_print_settings_set_printer(settings.get(), print_quirks::printToFilePrinter());
    gtk_print_settings_set(settings.get(), GTK_PRINT_SETTINGS_OUTPUT_URI, fileURI_.c_str());
    // The file printer writes only "pdf"; "ps" and "svg" end without a file or an error.
    gtk_print_settings_set(settings.get(), GTK_PRINT_SETTINGS_OUTPUT_FILE_FORMAT, "pdf");

    // The paper is the page, with no margins; CSS @page rules are not consulted.
    GtkPaperSize* paper = gtk_paper_size_new_custom("morvane-report", "Report", width_ * kPointsPerPx,
                                                    height_ * kPointsPerPx, GTK_UNIT_POINTS);
    GObjectPtr<GtkPageSetup> setup = GObjectPtr<GtkPageSetup>::adopt(gtk_page_setup_new());
    gtk_page_setup_set_orientation(setup.get(), GTK_PAGE_ORIENTATION_PORTRAIT);
    gtk_page_setup_set_paper_size(setup.get(), paper);
    gtk_print_settings_set_paper_size(settings.get(), paper);
    gtk_paper_size_free(paper);
    gtk_page_setup_set_top_margin(setup.get(), 0, GTK_UNIT_POINTS);
    gtk_page_setup_set_bottom_margin(setup.get(), 0, GTK_UNIT_POINTS);
    gtk_page_setup_set_left_margin(setup.get(), 0, GTK_UNIT_POINTS);
    gtk_page_setup_set_right_margin(setup.get(), 0, GTK_UNIT_POINTS);

    print_ = GObjectPtr<WebKitPrintOperation>::adopt(webkit_print_operation_new(view_.get()));
    webkit_print_operation_set_print_settings(print_.get(), settings.get());
    webkit_print_operation_set_page_setup(print_.get(), setup.get());
    // "failed" comes just before "finished"; a missing printer emits both inside print().
    g_signal_connect(print_.get(), "failed", G_CALLBACK(onPrintFailed), this);
    g_signal_connect(print_.get(), "finished", G_CALLBACK(onPrintFinished), this);
    webkit_print_operation_print(print_.get());
}

void Export::onPrintFailed(WebKitPrintOperation*, GError* error, gpointer data) {
    auto* self = static_cast<Export*>(data);
    if (!self->printError_) self->printError_ = error != nullptr ? error->message : "printing failed";
}

void Export::onPrintFinished(WebKitPrintOperation*, gpointer data) {
    auto* self = static_cast<Export*>(data);
    self->printed_ = true;
    if (self->printError_) self->report({PdfRenderResult::Outcome::printFailed, *self->printError_});
    else self->report({PdfRenderResult::Outcome::written, {}});
}

void Export::report(PdfRenderResult result) {
    if (reported_ || stopped_) return;
    reported_ = true;
    struct Pending {
        Weak target;
        PdfRenderResult result;
    };
    // From the main loop, never inside WebKit's or GTK's signal: the receiver may release
    // this export, its view and its print operation straight away.
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
            auto* pending = static_cast<Pending*>(data);
            auto self = pending->target.lock();
            if (self && !self->stopped_ && self->done_) {
                auto done = std::move(self->done_);
                done(std::move(pending->result));
            }
            return G_SOURCE_REMOVE;
        },
        new Pending{weak_from_this(), std::move(result)}, [](gpointer data) { delete static_cast<Pending*>(data); });
}

}  // namespace

class WebKitPdfRenderer::ExportHandle final : public PdfRenderer::Rendering {
public:
    ExportHandle(std::shared_ptr<Export> report, WebKitPdfRenderer& renderer)
        : export_(std::move(report)), renderer_(renderer) {
        renderer_.exportStarted();
    }
    ~ExportHandle() override {
        export_->stop();
        renderer_.exportEnded();
    }

private:
    std::shared_ptr<Export> export_;
    WebKitPdfRenderer& renderer_;
};

std::unique_ptr<PdfRenderer::Rendering> WebKitPdfRenderer::render(const std::string& html, const std::string& file,
                                                                  double width, double height,
                                                                  std::function<void(PdfRenderResult)> done) {
    GCharPtr uri(g_filename_to_uri(file.c_str(), nullptr, nullptr));
    if (!uri) throw std::invalid_argument("not a file path: " + file);
    auto report = std::make_shared<Export>(width, height, uri.get(), std::move(done));
    report->arm();
    auto handle = std::make_unique<ExportHandle>(report, *this);
    if (filter_) {
        report->begin(html, takeWarmView().get(), filter_.get());
    } else if (filterError_) {
        report->fail(*filterError_);
    } else {
        std::weak_ptr<Export> weak = report;
        waiting_.push_back([this, weak, html] {
            auto waiting = weak.lock();
            if (!waiting) return;
            if (filter_) waiting->begin(html, takeWarmView().get(), filter_.get());
            else waiting->fail(*filterError_);
        });
        compileFilter();
    }
    return handle;
}

GObjectPtr<WebKitWebView> WebKitPdfRenderer::takeWarmView() {
    GObjectPtr<WebKitWebView> view = GObjectPtr<WebKitWebView>::retain(warmView());
    // Once the report's view is made, it holds the process alone: the process ends with the
    // report, and with it whatever the report left in it.
    if (coolTimer_ != 0) g_source_remove(std::exchange(coolTimer_, 0));
    g_signal_handlers_disconnect_by_data(warm_.get(), this);
    warm_ = {};
    return view;
}

void WebKitPdfRenderer::startWarmView() {
    if (!filter_) return;
    if (coolTimer_ != 0) g_source_remove(std::exchange(coolTimer_, 0));
    warmView();
    coolTimer_ = g_timeout_add_seconds(kWarmSeconds, [](gpointer self) -> gboolean {
        auto* renderer = static_cast<WebKitPdfRenderer*>(self);
        renderer->coolTimer_ = 0;
        renderer->dropWarmView();
        return G_SOURCE_REMOVE;
    }, this);
}

WebKitWebView* WebKitPdfRenderer::warmView() {
    if (warm_) return warm_.get();
    if (!session_) session_ = GObjectPtr<WebKitNetworkSession>::adopt(webkit_network_session_new_ephemeral());
    // It shows nothing but an empty document, and reports reach nothing through it: it has no
    // message handlers, loads nothing but data: URLs and goes nowhere but about:blank.
    GObjectPtr<WebKitUserContentManager> manager =
        GObjectPtr<WebKitUserContentManager>::adopt(webkit_user_content_manager_new());
    webkit_user_content_manager_add_filter(manager.get(), filter_.get());
    warm_ = GObjectPtr<WebKitWebView>::adopt(WEBKIT_WEB_VIEW(g_object_ref_sink(g_object_new(
        WEBKIT_TYPE_WEB_VIEW, "network-session", session_.get(), "user-content-manager", manager.get(), nullptr))));
    g_signal_connect(warm_.get(), "decide-policy",
                     G_CALLBACK(+[](WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                    gpointer) -> gboolean {
                         if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
                         WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
                             WEBKIT_NAVIGATION_POLICY_DECISION(decision));
                         const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
                         if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && uri != nullptr &&
                             g_str_equal(uri, "about:blank"))
                             webkit_policy_decision_use(decision);
                         else
                             webkit_policy_decision_ignore(decision);
                         return TRUE;
                     }),
                     nullptr);
    // Should its process end before a report uses it, the next report starts another.
    g_signal_connect(warm_.get(), "web-process-terminated",
                     G_CALLBACK(+[](WebKitWebView*, WebKitWebProcessTerminationReason, gpointer self) {
                         static_cast<WebKitPdfRenderer*>(self)->dropWarmView();
                     }),
                     this);
    webkit_web_view_load_uri(warm_.get(), "about:blank");
    return warm_.get();
}

void WebKitPdfRenderer::dropWarmView() {
    if (coolTimer_ != 0) g_source_remove(std::exchange(coolTimer_, 0));
    if (!warm_) return;
    g_signal_handlers_disconnect_by_data(warm_.get(), this);
    // Released from the main loop, never inside one of its own signals.
    g_idle_add_once([](gpointer view) { g_object_unref(view); }, g_object_ref(warm_.get()));
    warm_ = {};
}

WebKitPdfRenderer::~WebKitPdfRenderer() {
    if (coolTimer_ != 0) g_source_remove(coolTimer_);
    if (warm_) g_signal_handlers_disconnect_by_data(warm_.get(), this);
}

void WebKitPdfRenderer::exportStarted() {
    ++exports_;
    if (coolTimer_ != 0) g_source_remove(std::exchange(coolTimer_, 0));
}

void WebKitPdfRenderer::exportEnded() {
    if (--exports_ > 0) return;
    startWarmView();
}

void WebKitPdfRenderer::compileFilter() {
    if (store_) return;  // already compiling
    // WebKit compiles rule sets into a store on disk; the user's cache folder holds it.
    GCharPtr folder(g_build_filename(g_get_user_cache_dir(), "morvane", "content-filters", nullptr));
    store_ = GObjectPtr<WebKitUserContentFilterStore>::adopt(webkit_user_content_filter_store_new(folder.get()));
    GBytes* rules = g_bytes_new_static(kReportFilterRules, std::strlen(kReportFilterRules));
    webkit_user_content_filter_store_save(
        store_.get(), kReportFilterName, rules, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
            GError* rawError = nullptr;
            WebKitUserContentFilter* filter = webkit_user_content_filter_store_save_finish(
                WEBKIT_USER_CONTENT_FILTER_STORE(source), result, &rawError);
            GErrorPtr error(rawError);
            static_cast<WebKitPdfRenderer*>(data)->filterCompiled(filter, error.get());
        },
        this);
    g_bytes_unref(rules);
}

void WebKitPdfRenderer::filterCompiled(WebKitUserContentFilter* filter, const GError* error) {
    if (filter != nullptr) {
        filter_ = FilterPtr(filter);
    } else {
        // Without the filter no report is loaded: it could reach the network.
        filterError_ = std::string("reports can't be set up to load nothing from outside: ") +
                       (error != nullptr ? error->message : "the content filter could not be compiled");
        std::fprintf(stderr, "morvane: %s\n", filterError_->c_str());
    }
    for (auto& begin : std::exchange(waiting_, {})) begin();
}

}  // namespace morvane::gtk
