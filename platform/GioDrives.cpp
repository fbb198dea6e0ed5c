/*
 * Lists mount points and unmounts one of them by one of three routes: ejecting, unmounting through
 * GIO, or the umount system call. The caller's callback is moved to the heap and passed as user
 * data to whichever route is chosen. That route's finishing function takes it back, calls it once
 * with nothing or an error text, and frees it.
 */
#include "platform/GioDrives.h"

#include <gio/gio.h>
#include <gio/gunixmounts.h>
#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <utility>

#include "platform/GLibPtr.h"

namespace morvane {
namespace {

using Done = std::function<void(std::optional<std::string>)>;

// Takes ownership of the error, so callers must not free it; a null error still yields a text,
// since an empty optional would mean success.
std::optional<std::string> errorText(GError* raw) {
    GErrorPtr error(raw);
    return error ? std::string(error->message) : std::string("unknown failure");
}

// The volume monitor's mount whose root is path, if it has one.
GObjectPtr<GMount> monitoredMount(const std::string& path) {
    auto monitor = GObjectPtr<GVolumeMonitor>::adopt(g_volume_monitor_get());
    GList* mounts = g_volume_monitor_get_mounts(monitor.get());
    GObjectPtr<GMount> found;
    for (GList* item = mounts; item != nullptr; item = item->next) {
        auto* mount = static_cast<GMount*>(item->data);
        auto root = GObjectPtr<GFile>::adopt(g_mount_get_root(mount));
        GCharPtr rootPath(g_file_get_path(root.get()));
        // The comparison is exact text: "/media/card/" does not match a root of "/media/card", and
        // unmount then takes the system call route. The extra reference keeps the match alive when
        // the list is freed below.
        if (!found && rootPath && path == rootPath.get()) found = GObjectPtr<GMount>::retain(mount);
    }
    g_list_free_full(mounts, g_object_unref);
    return found;
}

void ejected(GObject* source, GAsyncResult* result, gpointer data) {
    std::unique_ptr<Done> done(static_cast<Done*>(data));
    GError* error = nullptr;
    if (g_mount_eject_with_operation_finish(G_MOUNT(source), result, &error))
        (*done)(std::nullopt);
    else
        (*done)(errorText(error));
}

void unmounted(GObject* source, GAsyncResult* result, gpointer data) {
    std::unique_ptr<Done> done(static_cast<Done*>(data));
    GError* error = nullptr;
    if (g_mount_unmount_with_operation_finish(G_MOUNT(source), result, &error))
        (*done)(std::nullopt);
    else
        (*done)(errorText(error));
}

// The umount system call, run on GIO's worker threads.
void unmountInThread(GTask* task, gpointer, gpointer data, GCancellable*) {
    const char* path = static_cast<const char*>(data);
    // Without flags a file system still in use is refused with EBUSY, neither forced nor detached
    // lazily.
    if (::umount2(path, 0) == 0)
        g_task_return_boolean(task, TRUE);
    else
        g_task_return_new_error(task, G_IO_ERROR, g_io_error_from_errno(errno), "%s", std::strerror(errno));
}

void unmountedInThread(GObject*, GAsyncResult* result, gpointer data) {
    std::unique_ptr<Done> done(static_cast<Done*>(data));
    GError* error = nullptr;
    if (g_task_propagate_boolean(G_TASK(result), &error))
        (*done)(std::nullopt);
    else
        (*done)(errorText(error));
}

}  // namespace

std::vector<std::string> GioDrives::mountPoints() {
    std::vector<std::string> paths;
    GList* mounts = g_unix_mounts_get(nullptr);
    for (GList* item = mounts; item != nullptr; item = item->next) {
        auto* entry = static_cast<GUnixMountEntry*>(item->data);
        // The entry owns this string, so it is copied before the list is freed.
        paths.emplace_back(g_unix_mount_get_mount_path(entry));
    }
    g_list_free_full(mounts, reinterpret_cast<GDestroyNotify>(g_unix_mount_free));
    return paths;
}

void GioDrives::unmount(const std::string& path, Done done) {
    // Must outlive this call, as the operation ends later. Exactly one of ejected, unmounted and
    // unmountedInThread receives it and deletes it.
    auto* callback = new Done(std::move(done));
    // The local handle may go while the operation is pending, because GIO holds a reference to the
    // source object until the callback has run.
    if (GObjectPtr<GMount> mount = monitoredMount(path)) {
        if (g_mount_can_eject(mount.get()))
            g_mount_eject_with_operation(mount.get(), G_MOUNT_UNMOUNT_NONE, nullptr, nullptr, ejected, callback);
        else
            g_mount_unmount_with_operation(mount.get(), G_MOUNT_UNMOUNT_NONE, nullptr, nullptr, unmounted, callback);
        return;
    }
    // A task reports back in the main context that was the thread's default when it was created.
    // Creating it on the main thread is what brings done back there, although the work runs on a
    // worker.
    GTask* task = g_task_new(nullptr, nullptr, unmountedInThread, callback);
    // The worker may run after the caller's string is gone, so the task owns a copy and frees it.
    g_task_set_task_data(task, g_strdup(path.c_str()), g_free);
    g_task_run_in_thread(task, unmountInThread);
    // The running task keeps its own reference until its callback has returned.
    g_object_unref(task);
}

}  // namespace morvane
