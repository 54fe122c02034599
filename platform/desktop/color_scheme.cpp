/*
 * Reports the desktop's colour preference from two sources that meet in `scheme_of`: one
 * asynchronous Read for the value at the start, and the SettingChanged signal for later values.
 * Both callbacks get a raw pointer to the heap-held State, whose destructor unsubscribes and
 * cancels the pending Read before it lets go of the bus.
 */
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
    // Takes a reference of its own so that the loop can swap each wrapper for its content. A Read
    // reply of (<<uint32 1>>) loses two layers and gives Dark; a bare uint32 skips the loop.
    // Another type or number gives NoPreference.
    dbus::VariantPtr v(g_variant_ref(value));
    while (g_variant_is_of_type(v.get(), G_VARIANT_TYPE_VARIANT)) v.reset(g_variant_get_variant(v.get()));
    if (!g_variant_is_of_type(v.get(), G_VARIANT_TYPE_UINT32)) return ColorScheme::NoPreference;
    const guint32 n = g_variant_get_uint32(v.get());
    return n == 1 ? ColorScheme::Dark : n == 2 ? ColorScheme::Light : ColorScheme::NoPreference;
}

}  // namespace

struct ColorSchemeWatch::State {
    std::function<void(ColorScheme)> on_scheme;
    GDBusConnection* bus = nullptr;
    GCancellable* cancel = nullptr;
    // Zero means not subscribed; GLib's subscription ids are never zero.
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
    GError* raw = nullptr;
    const dbus::VariantPtr reply(g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &raw));
    const dbus::ErrorPtr error(raw);
    // Cancelled (the watch is gone) or no portal: nothing to follow.
    if (!reply) return;
    // `data` may be used only after the reply check: a cancelled call still ends in this callback,
    // when the State is already destroyed.
    auto* state = static_cast<ColorSchemeWatch::State*>(data);
    const dbus::VariantPtr value(g_variant_get_child_value(reply.get(), 0));
    state->on_scheme(scheme_of(value.get()));
}

void on_changed(GDBusConnection*, const char*, const char*, const char*, const char*, GVariant* params,
                gpointer data) {
    const char* ns = nullptr;
    const char* key = nullptr;
    GVariant* raw = nullptr;
    // `&s` borrows the strings from `params`, while `v` hands over a new reference, which `value`
    // releases.
    g_variant_get(params, "(&s&sv)", &ns, &key, &raw);
    const dbus::VariantPtr value(raw);
    // The subscription lets through changes of every setting, so the wanted one is picked out
    // here.
    if (!std::strcmp(ns, NAMESPACE) && !std::strcmp(key, KEY)) {
        static_cast<ColorSchemeWatch::State*>(data)->on_scheme(scheme_of(value.get()));
    }
}

}  // namespace

ColorSchemeWatch::ColorSchemeWatch(std::function<void(ColorScheme)> on_scheme) : state_(std::make_unique<State>()) {
    state_->on_scheme = std::move(on_scheme);
    auto bus = dbus::connect(G_BUS_TYPE_SESSION);
    if (!bus) return;
    state_->bus = bus->release();
    state_->cancel = g_cancellable_new();
    // Subscribing before the Read leaves no gap in which a change could go unnoticed.
    state_->subscription = g_dbus_connection_signal_subscribe(
        state_->bus, PORTAL_NAME, SETTINGS, "SettingChanged", PORTAL_PATH, nullptr, G_DBUS_SIGNAL_FLAGS_NONE, on_changed,
        state_.get(), nullptr);
    g_dbus_connection_call(state_->bus, PORTAL_NAME, PORTAL_PATH, SETTINGS, "Read", g_variant_new("(ss)", NAMESPACE, KEY),
                           G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, -1, state_->cancel, on_read, state_.get());
}

ColorSchemeWatch::~ColorSchemeWatch() = default;

}  // namespace platform
