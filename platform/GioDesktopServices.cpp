/*
 * Hands URIs to the desktop without blocking the caller. Showing an item is a chain of callbacks:
 * showItem works out both URIs, busReady sends the file manager call, and showItemsReturned looks
 * at the reply. One heap-allocated ShowRequest travels along as user data, released into each
 * asynchronous call and taken back by its callback. A failure to get the bus or a failed call ends
 * in opening the folder instead.
 */
#include "platform/GioDesktopServices.h"

#include <gio/gio.h>

#include <memory>

#include "platform/GLibPtr.h"

namespace morvane {
namespace {

// How long the file manager call may take before it fails, which opens the folder.
constexpr int kFileManagerTimeoutMs = 10000;

void launchDefault(const std::string& uri) {
    g_app_info_launch_default_for_uri_async(
        uri.c_str(), nullptr, nullptr,
        [](GObject*, GAsyncResult* result, gpointer) {
            // Nothing waits for the outcome; finishing only releases the error.
            GError* error = nullptr;
            if (!g_app_info_launch_default_for_uri_finish(result, &error)) g_error_free(error);
        },
        nullptr);
}

// An item being shown: its URI for the file manager and its folder's URI for the fallback.
struct ShowRequest {
    std::string itemURI;
    std::string folderURI;
};

void showItemsReturned(GObject* source, GAsyncResult* result, gpointer data) {
    // Last owner of the request, which is freed on both the success and the fallback path.
    std::unique_ptr<ShowRequest> request(static_cast<ShowRequest*>(data));
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
    if (reply != nullptr) {
        g_variant_unref(reply);
        return;
    }
    g_error_free(error);
    launchDefault(request->folderURI);
}

void busReady(GObject*, GAsyncResult* result, gpointer data) {
    std::unique_ptr<ShowRequest> request(static_cast<ShowRequest*>(data));
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_finish(result, &error);
    if (bus == nullptr) {
        g_error_free(error);
        launchDefault(request->folderURI);
        return;
    }
    GVariantBuilder items;
    g_variant_builder_init(&items, G_VARIANT_TYPE("as"));
    g_variant_builder_add(&items, "s", request->itemURI.c_str());
    g_dbus_connection_call(bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                           "org.freedesktop.FileManager1", "ShowItems", g_variant_new("(ass)", &items, ""),
                           nullptr, G_DBUS_CALL_FLAGS_NONE, kFileManagerTimeoutMs, nullptr, showItemsReturned,
                           request.release());
    // The pending call holds its own reference to the connection, so ours can go now.
    g_object_unref(bus);
}

}  // namespace

void GioDesktopServices::openURI(const std::string& uri) { launchDefault(uri); }

void GioDesktopServices::showItem(const std::string& path) {
    GFile* item = g_file_new_for_path(path.c_str());
    GFile* parent = g_file_get_parent(item);
    auto request = std::make_unique<ShowRequest>();
    request->itemURI = GCharPtr(g_file_get_uri(item)).get();
    // The root folder has no parent, so for "/" the fallback opens the item itself.
    request->folderURI = GCharPtr(g_file_get_uri(parent != nullptr ? parent : item)).get();
    if (parent != nullptr) g_object_unref(parent);
    g_object_unref(item);
    g_bus_get(G_BUS_TYPE_SESSION, nullptr, busReady, request.release());
}

}  // namespace morvane
