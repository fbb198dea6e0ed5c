#include "shell/DropTarget.h"

#include <cstdint>
#include <utility>

#include "bridge/FSBridge.h"
#include "jobs/AddJob.h"
#include "platform/GLibPtr.h"
#include "platform/gtk/WebKitView.h"

namespace morvane {
namespace {

// WebKit watches every drag over the view and, some 40 ms after the pointer enters, sets
// the drag's action itself; on a quick drop the source could end with MOVE and delete the
// original file. While a drag is ours its action is set back to COPY more often than that.
constexpr guint kHoldCopyMs = 15;

}  // namespace

DropTarget::DropTarget(GtkWidget* view, Handler handler)
    : view_(view), target_(gtk_drop_target_new(GDK_TYPE_FILE_LIST, GDK_ACTION_COPY)), onDrop_(std::move(handler)) {
    // The file list is read as soon as the drag enters, so the decision is made before
    // the drop. Capture phase: this controller sees the drag before WebKit's own.
    gtk_drop_target_set_preload(target_, TRUE);
    gtk_event_controller_set_propagation_phase(GTK_EVENT_CONTROLLER(target_), GTK_PHASE_CAPTURE);
    g_signal_connect(target_, "notify::value", G_CALLBACK(onValue), this);
    g_signal_connect(target_, "motion", G_CALLBACK(onMotion), this);
    g_signal_connect(target_, "leave", G_CALLBACK(onLeave), this);
    g_signal_connect(target_, "drop", G_CALLBACK(onDrop), this);
    gtk_widget_add_controller(view_, GTK_EVENT_CONTROLLER(target_));
}

DropTarget::~DropTarget() {
    release();
    g_signal_handlers_disconnect_by_data(target_, this);
    gtk_widget_remove_controller(view_, GTK_EVENT_CONTROLLER(target_));
}

std::vector<std::string> DropTarget::importableFiles(const GValue* fileList) {
    std::vector<std::string> files;
    if (fileList == nullptr || !G_VALUE_HOLDS(fileList, GDK_TYPE_FILE_LIST)) return files;
    auto* list = static_cast<GdkFileList*>(g_value_get_boxed(fileList));
    if (list == nullptr) return files;
    GSList* items = gdk_file_list_get_files(list);
    for (GSList* item = items; item != nullptr; item = item->next) {
        GFile* file = G_FILE(item->data);
        if (!g_file_is_native(file)) continue;
        GCharPtr path(g_file_get_path(file));
        if (path && isAddable(path.get())) files.emplace_back(path.get());
    }
    g_slist_free(items);
    return files;
}

// A drag that started in this application (the page's own, made by WebKit) has a GdkDrag
// here; only drags from other programs may bring files in. A page could otherwise name any
// local file in a drag of its own and have it imported.
bool DropTarget::fromThisApplication(GtkDropTarget* target) {
    GdkDrop* drop = gtk_drop_target_get_current_drop(target);
    return drop != nullptr && gdk_drop_get_drag(drop) != nullptr;
}

void DropTarget::onValue(GtkDropTarget* target, GParamSpec*, DropTarget* self) {
    const GValue* value = gtk_drop_target_get_value(target);
    if (value == nullptr) return;
    if (fromThisApplication(target) || importableFiles(value).empty()) {
        // Not ours: the web view gets this drag as if the host were not there.
        self->release();
        gtk_drop_target_reject(target);
        return;
    }
    self->ours_ = true;
    if (self->holder_ == 0) self->holder_ = g_timeout_add(kHoldCopyMs, holdCopy, self);
    holdCopy(self);
}

GdkDragAction DropTarget::onMotion(GtkDropTarget*, double, double, DropTarget* self) {
    if (self->ours_) holdCopy(self);
    return GDK_ACTION_COPY;
}

void DropTarget::onLeave(GtkDropTarget*, DropTarget* self) { self->release(); }

gboolean DropTarget::onDrop(GtkDropTarget* target, const GValue* value, double, double, DropTarget* self) {
    if (fromThisApplication(target)) {
        self->release();
        return FALSE;
    }
    holdCopy(self);
    self->release();
    std::vector<std::string> files = importableFiles(value);
    if (files.empty()) return FALSE;
    if (self->onDrop_) self->onDrop_(std::move(files));
    return TRUE;
}

gboolean DropTarget::holdCopy(gpointer data) {
    auto* self = static_cast<DropTarget*>(data);
    if (GdkDrop* drop = gtk_drop_target_get_current_drop(self->target_))
        gdk_drop_status(drop, GDK_ACTION_COPY, GDK_ACTION_COPY);
    return G_SOURCE_CONTINUE;
}

void DropTarget::release() {
    if (holder_ != 0) g_source_remove(holder_);
    holder_ = 0;
    ours_ = false;
}

std::unique_ptr<DropTarget> attachDropTarget(gtk::WebKitView& view, FSBridge& bridge) {
    return std::make_unique<DropTarget>(view.widget(), [&view, &bridge](std::vector<std::string> files) {
        const auto count = static_cast<std::int64_t>(files.size());
        bridge.setDropped(std::move(files));
        view.callAsync("if (window.__morvaneDropped) window.__morvaneDropped(n)", {{"n", count}});
    });
}

}  // namespace morvane
