#include "shell/Application.h"

#include <cstdlib>
#include <utility>

struct MorvaneApplication {
    GtkApplication parent;
    std::string* activationToken;
};

struct MorvaneApplicationClass {
    GtkApplicationClass parent;
};

G_DEFINE_TYPE(MorvaneApplication, morvane_application, GTK_TYPE_APPLICATION)

namespace {

MorvaneApplication* self(GApplication* app) {
    return G_TYPE_CHECK_INSTANCE_CAST(app, morvane_application_get_type(), MorvaneApplication);
}

// The launcher's token: XDG_ACTIVATION_TOKEN on Wayland, DESKTOP_STARTUP_ID on X11.
const char* launcherToken() {
    for (const char* name : {"XDG_ACTIVATION_TOKEN", "DESKTOP_STARTUP_ID"}) {
        const char* token = std::getenv(name);
        if (token != nullptr && *token != '\0' && g_utf8_validate(token, -1, nullptr)) return token;
    }
    return nullptr;
}

// In the second start, which hands its activation to the running copy. GTK adds the token
// only once it has opened a display, which a start that hands over never does; then it is
// added here under the same names.
void addPlatformData(GApplication* app, GVariantBuilder* builder) {
    G_APPLICATION_CLASS(morvane_application_parent_class)->add_platform_data(app, builder);
    if (gdk_display_get_default() != nullptr) return;
    if (const char* token = launcherToken()) {
        g_variant_builder_add(builder, "{sv}", "activation-token", g_variant_new_string(token));
        g_variant_builder_add(builder, "{sv}", "desktop-startup-id", g_variant_new_string(token));
    }
}

// In the running copy, before it handles an activation.
void beforeEmit(GApplication* app, GVariant* platformData) {
    G_APPLICATION_CLASS(morvane_application_parent_class)->before_emit(app, platformData);
    const char* token = nullptr;
    if (!g_variant_lookup(platformData, "activation-token", "&s", &token))
        g_variant_lookup(platformData, "desktop-startup-id", "&s", &token);
    *self(app)->activationToken = token != nullptr ? token : "";
}

void afterEmit(GApplication* app, GVariant* platformData) {
    self(app)->activationToken->clear();
    G_APPLICATION_CLASS(morvane_application_parent_class)->after_emit(app, platformData);
}

void finalize(GObject* object) {
    delete self(G_APPLICATION(object))->activationToken;
    G_OBJECT_CLASS(morvane_application_parent_class)->finalize(object);
}

}  // namespace

static void morvane_application_init(MorvaneApplication* app) { app->activationToken = new std::string; }

static void morvane_application_class_init(MorvaneApplicationClass* klass) {
    G_APPLICATION_CLASS(klass)->add_platform_data = addPlatformData;
    G_APPLICATION_CLASS(klass)->before_emit = beforeEmit;
    G_APPLICATION_CLASS(klass)->after_emit = afterEmit;
    G_OBJECT_CLASS(klass)->finalize = finalize;
}

namespace morvane {

GtkApplication* newApplication(const char* id, GApplicationFlags flags) {
    return GTK_APPLICATION(
        g_object_new(morvane_application_get_type(), "application-id", id, "flags", flags, nullptr));
}

std::string takeActivationToken(GtkApplication* app) {
    return std::exchange(*self(G_APPLICATION(app))->activationToken, std::string());
}

}  // namespace morvane
