#pragma once
// Takes drags of importable local files (match videos and their XML files) off the web view
// and hands the files to a callback; every other drag is left to the web view untouched.

#include <gtk/gtk.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace morvane {

class FSBridge;
namespace gtk {
class WebKitView;
}

class DropTarget {
public:
    using Handler = std::function<void(std::vector<std::string> files)>;

    // Watches drags over view; onDrop gets the importable files of a completed drop, in the
    // drag's order. view must outlive this object.
    DropTarget(GtkWidget* view, Handler onDrop);
    ~DropTarget();
    DropTarget(const DropTarget&) = delete;
    DropTarget& operator=(const DropTarget&) = delete;

    // The local files of a dragged file list that may be imported, in its order. Web
    // links are not local files; folders are not entered.
    static std::vector<std::string> importableFiles(const GValue* fileList);

private:
    // Whether the drag being offered started in this application.
    static bool fromThisApplication(GtkDropTarget* target);
    static void onValue(GtkDropTarget* target, GParamSpec*, DropTarget* self);
    static GdkDragAction onMotion(GtkDropTarget*, double, double, DropTarget* self);
    static void onLeave(GtkDropTarget*, DropTarget* self);
    static gboolean onDrop(GtkDropTarget*, const GValue* value, double, double, DropTarget* self);
    static gboolean holdCopy(gpointer self);
    void release();

    GtkWidget* view_;
    GtkDropTarget* target_;  // owned by view_
    Handler onDrop_;
    bool ours_ = false;  // the drag over the view carries importable files
    guint holder_ = 0;   // the timer that keeps the drag's action at COPY while it is ours
};

// The drop target of the page's view: a drop hands its files to the bridge (setDropped)
// and tells the page how many arrived (window.__morvaneDropped(n)), which then imports them
// with "addFiles". view and bridge must outlive the result.
std::unique_ptr<DropTarget> attachDropTarget(gtk::WebKitView& view, FSBridge& bridge);

}  // namespace morvane
