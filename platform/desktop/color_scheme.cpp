#include "platform/desktop/color_scheme.h"

#include <gio/gio.h>

#include <cstring>

#include "platform/desktop/dbus_connection.h"
#include "platform/desktop/portal_request.h"

namespace platform {
namespace {

using portal::PORTAL_NAME;
using portal::PORTAL_PATH;
constexpr const char* SETTINGS = "org.freedesktop.portal.Settings";
constexpr const char* NAMESPACE = "org.freedesktop.appearance";
constexpr const char* KEY = "color-scheme";

// Older portals answer Read with the value inside a second variant.
ColorScheme scheme_of(GVariant* value) {
    GVariant* v = g_variant_ref(value);
    while (g_variant_is_of_type(v, G_VARIANT_TYPE_VARIANT)) {
        GVariant* inner = g_variant_get_variant(v);
        g_variant_unref(v);
        v = inner;
    }
    ColorScheme out = ColorScheme::NoPreference;
    if (g_variant_is_of_type(v, G_VARIANT_TYPE_UINT32)) {
        const guint32 n = g_variant_get_uint32(v);
        out = n == 1 ? ColorScheme::Dark : n == 2 ? ColorScheme::Light : ColorScheme::NoPreference;
    }
    g_variant_unref(v);
    return out;
}

}  // namespace

struct ColorSchemeWatch::State {
    std::function<void(ColorScheme)> on_scheme;
    GDBusConnection* bus = nullptr;
    GCancellable* cancel = nullptr;
    guint subscription = 0;

    ~State() {
        if (subscription) g_dbus_connection_signal_unsubscribe(bus, subscription);
        if (cancel) {
            g_cancellable_cancel(cancel);
            g_object_unref(cancel);
        }
        if (bus) g_object_unref(bus);
    }
};

namespace {

void on_read(GObject* source, GAsyncResult* result, gpointer data) {
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
    if (reply == nullptr) {
        // Cancelled (the watch is gone) or no portal: nothing to follow.
        g_error_free(error);
        return;
    }
    auto* state = static_cast<ColorSchemeWatch::State*>(data);
    GVariant* value = g_variant_get_child_value(reply, 0);
    state->on_scheme(scheme_of(value));
    g_variant_unref(value);
    g_variant_unref(reply);
}

void on_changed(GDBusConnection*, const char*, const char*, const char*, const char*, GVariant* params,
                gpointer data) {
    const char* ns = nullptr;
    const char* key = nullptr;
    GVariant* value = nullptr;
    g_variant_get(params, "(&s&sv)", &ns, &key, &value);
    if (!std::strcmp(ns, NAMESPACE) && !std::strcmp(key, KEY)) {
        static_cast<ColorSchemeWatch::State*>(data)->on_scheme(scheme_of(value));
    }
    g_variant_unref(value);
}

}  // namespace

ColorSchemeWatch::ColorSchemeWatch(std::function<void(ColorScheme)> on_scheme) : state_(std::make_unique<State>()) {
    state_->on_scheme = std::move(on_scheme);
    auto bus = dbus::connect(G_BUS_TYPE_SESSION);
    if (!bus) return;
    state_->bus = bus->release();
    state_->cancel = g_cancellable_new();
    state_->subscription = g_dbus_connection_signal_subscribe(
        state_->bus, PORTAL_NAME, SETTINGS, "SettingChanged", PORTAL_PATH, nullptr, G_DBUS_SIGNAL_FLAGS_NONE, on_changed,
        state_.get(), nullptr);
    g_dbus_connection_call(state_->bus, PORTAL_NAME, PORTAL_PATH, SETTINGS, "Read", g_variant_new("(ss)", NAMESPACE, KEY),
                           G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, -1, state_->cancel, on_read, state_.get());
}

ColorSchemeWatch::~ColorSchemeWatch() = default;

}  // namespace platform
