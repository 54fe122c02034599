/*
 * Puts a tray item and its menu on the session bus and keeps it registered with whatever watcher
 * is running. `start` exports both objects, then asks for a bus name and watches for the watcher;
 * once both are there the item registers, and after that it reads whether a host is present. The
 * GDBus callbacks and the public methods share one State without a lock, so they belong on the
 * thread whose main context delivers the callbacks. Each coming or going of a watcher raises a
 * generation number, which voids answers still on their way from the last one.
 */
#include "platform/desktop/status_notifier.h"

#include <gio/gio.h>
#include <unistd.h>

#include <atomic>
#include <cstring>

#include <fmt/format.h>

#include "platform/desktop/dbus_connection.h"
#include "platform/desktop/dbus_interfaces.h"

namespace platform {
namespace {

constexpr const char* ITEM_PATH = "/StatusNotifierItem";
constexpr const char* MENU_PATH = "/MenuBar";
constexpr const char* ITEM_IFACE = "org.kde.StatusNotifierItem";
constexpr const char* WATCHER_NAME = "org.kde.StatusNotifierWatcher";
constexpr const char* WATCHER_PATH = "/StatusNotifierWatcher";

// Ends the item's bus name, so that several items in one process do not collide: process 4242 gets
// "org.kde.StatusNotifierItem-4242-1", then "-4242-2".
std::atomic<unsigned> NEXT_ITEM{1};

}  // namespace

// GDBus callbacks hold the plain address of this object, so it must stay where it was allocated;
// only the unique_ptr to it is moved.
struct StatusNotifier::State {
    Config config;
    Handlers handlers;
    dbus::ConnectionPtr bus;
    GCancellable* cancel = nullptr;
    dbus::NodeInfoPtr info;
    std::unique_ptr<DbusMenuExporter> menu;
    // Zero in any of these ids means not set up, which lets the destructor undo a start that
    // failed halfway.
    guint item_object = 0;
    guint own_id = 0;
    guint watch_id = 0;
    guint host_signals = 0;
    std::string name;
    bool name_owned = false;
    bool watcher = false;
    bool registered = false;
    // True while a registration call is under way, so that a second trigger does not send another.
    bool registering = false;
    bool host = false;
    // Counts the watchers seen: an answer meant for a watcher that has gone
    // since is dropped.
    unsigned generation = 0;

    ~State();
    // All three are needed: a watcher without a host takes the registration but has nothing that
    // draws the icon.
    bool shown() const { return watcher && registered && host; }
    void emit(const char* signal, GVariant* args = nullptr);
    void changed(bool was_watcher, bool was_shown);
    void try_register();
    void read_host();
};

namespace {

// What an asynchronous call needs to find its item again, if still current.
struct Pending {
    // Not owned, and dangling once the item is gone; finish_call decides whether it may be used.
    StatusNotifier::State* state;
    unsigned generation;
};

// The reply of a call made for the item, or nothing when it failed; `out`
// is set only while the item and the watcher it was meant for are current.
dbus::VariantPtr finish_call(GObject* source, GAsyncResult* result, gpointer data, StatusNotifier::State** out) {
    // Takes ownership of what the caller allocated with `new`, so it is freed on every path.
    std::unique_ptr<Pending> pending(static_cast<Pending*>(data));
    GError* raw_error = nullptr;
    dbus::VariantPtr reply(g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &raw_error));
    const dbus::ErrorPtr error(raw_error);
    const bool cancelled = error && g_error_matches(error.get(), G_IO_ERROR, G_IO_ERROR_CANCELLED);
    // The order matters. The destructor of State cancels its calls, so after a cancellation
    // `state` may point to freed memory and must not be read for its generation. For a call that
    // merely failed, `out` is still set, which lets on_registered clear its flag.
    if (cancelled || pending->generation != pending->state->generation) return nullptr;
    *out = pending->state;
    return reply;
}

// Returns a floating reference for the caller to pass on. Entries without size or bytes are left
// out, and with no entries the result is an empty array that still has the right type.
GVariant* pixmaps(const std::vector<StatusIconPixmap>& icons) {
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("a(iiay)"));
    for (const auto& icon : icons) {
        if (icon.width <= 0 || icon.height <= 0 || icon.argb.empty()) continue;
        GVariant* bytes = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, icon.argb.data(), icon.argb.size(), 1);
        g_variant_builder_add(&b, "(ii@ay)", icon.width, icon.height, bytes);
    }
    return g_variant_builder_end(&b);
}

// Answers from the current config on each read, so the setters need only store a value and signal
// the change.
GVariant* item_property(GDBusConnection*, const char*, const char*, const char*, const char* name, GError**,
                        gpointer data) {
    const auto& c = static_cast<StatusNotifier::State*>(data)->config;
    if (!std::strcmp(name, "Category")) return g_variant_new_string("ApplicationStatus");
    if (!std::strcmp(name, "Id")) return g_variant_new_string(c.id.c_str());
    if (!std::strcmp(name, "Title")) return g_variant_new_string(c.title.c_str());
    if (!std::strcmp(name, "Status")) return g_variant_new_string(c.active ? "Active" : "Passive");
    if (!std::strcmp(name, "WindowId")) return g_variant_new_int32(0);
    if (!std::strcmp(name, "IconName")) return g_variant_new_string(c.icon_name.c_str());
    if (!std::strcmp(name, "IconPixmap")) return pixmaps(c.icons);
    // These two are arrays, so they need an empty array; the empty string at the end would have
    // the wrong type.
    if (!std::strcmp(name, "OverlayIconPixmap") || !std::strcmp(name, "AttentionIconPixmap")) return pixmaps({});
    if (!std::strcmp(name, "ToolTip")) {
        return g_variant_new("(s@a(iiay)ss)", "", pixmaps({}), c.title.c_str(), c.tooltip.c_str());
    }
    if (!std::strcmp(name, "ItemIsMenu")) return g_variant_new_boolean(c.item_is_menu);
    if (!std::strcmp(name, "Menu")) return g_variant_new_object_path(MENU_PATH);
    // The theme path and the overlay, attention and movie names: none.
    return g_variant_new_string("");
}

void item_call(GDBusConnection*, const char*, const char*, const char*, const char* method, GVariant* params,
               GDBusMethodInvocation* call, gpointer data) {
    auto& s = *static_cast<StatusNotifier::State*>(data);
    // Answered first and for each method, so the host waits neither for the handler nor for an
    // answer to a call this item ignores. The invocation is used up here and must not be touched
    // again.
    g_dbus_method_invocation_return_value(call, nullptr);
    if (!std::strcmp(method, "Activate")) {
        gint32 x = 0, y = 0;
        g_variant_get(params, "(ii)", &x, &y);
        if (s.handlers.activate) s.handlers.activate(x, y);
    }
    // The host shows the menu itself; a secondary click and scrolling mean
    // nothing to this item.
}

// The empty third entry is the property setter: hosts can read the properties but not write them.
const GDBusInterfaceVTable VTABLE{item_call, item_property, nullptr, {}};

void on_registered(GObject* source, GAsyncResult* result, gpointer data) {
    StatusNotifier::State* s = nullptr;
    const auto reply = finish_call(source, result, data, &s);
    // The answer was cancelled or belongs to an earlier watcher. The flags now describe a newer
    // registration, so they stay as they are.
    if (s == nullptr) return;
    s->registering = false;
    if (!reply) return;  // the watcher refused; it stays unshown
    const bool was_shown = s->shown();
    s->registered = true;
    s->read_host();
    // The present `watcher` is passed as the old value because it did not change here; only a
    // change in `shown` is reported.
    s->changed(s->watcher, was_shown);
}

void on_host_read(GObject* source, GAsyncResult* result, gpointer data) {
    StatusNotifier::State* s = nullptr;
    const auto reply = finish_call(source, result, data, &s);
    if (s == nullptr || !reply) return;
    GVariant* raw_value = nullptr;
    g_variant_get(reply.get(), "(v)", &raw_value);
    // Unpacking "(v)" hands out a new reference, which this owner releases.
    const dbus::VariantPtr value(raw_value);
    const bool was_shown = s->shown();
    // A value of another type counts as no host, since reading it as a boolean would be invalid.
    s->host = g_variant_is_of_type(value.get(), G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(value.get());
    s->changed(s->watcher, was_shown);
}

void on_watcher_signal(GDBusConnection*, const char*, const char*, const char*, const char* signal, GVariant*,
                       gpointer data) {
    auto* s = static_cast<StatusNotifier::State*>(data);
    if (!std::strcmp(signal, "StatusNotifierHostRegistered") || !std::strcmp(signal, "StatusNotifierHostUnregistered")) {
        // Asks again instead of trusting the signal's name: when one of two hosts leaves, the
        // other can still show the item.
        s->read_host();
    }
}

// A watcher came (or went): whatever the last one knew of the item is void.
void watcher_changed(StatusNotifier::State& s, bool present) {
    // Both old values are taken before any flag changes, as `changed` compares them with the new
    // state.
    const bool was_shown = s.shown();
    const bool was_watcher = s.watcher;
    // Suppose a registration went out at generation 3 and the watcher restarts: its going makes 4
    // and its return 5, so a late answer marked 3 no longer matches and is dropped.
    ++s.generation;
    s.watcher = present;
    s.registered = false;
    s.registering = false;
    s.host = false;
    // Must come after the resets and the new generation: try_register does nothing while
    // `registered` or `registering` is set, and it stamps its call with the current number.
    if (present) s.try_register();
    s.changed(was_watcher, was_shown);
}

void on_watcher_appeared(GDBusConnection*, const char*, const char*, gpointer data) {
    watcher_changed(*static_cast<StatusNotifier::State*>(data), true);
}

void on_watcher_vanished(GDBusConnection*, const char*, gpointer data) {
    watcher_changed(*static_cast<StatusNotifier::State*>(data), false);
}

void on_name_acquired(GDBusConnection*, const char*, gpointer data) {
    auto* s = static_cast<StatusNotifier::State*>(data);
    s->name_owned = true;
    // The name and the watcher may arrive in either order. Both callbacks try, and the one that
    // comes second gets through.
    s->try_register();
}

void on_name_lost(GDBusConnection*, const char*, gpointer data) { static_cast<StatusNotifier::State*>(data)->name_owned = false; }

}  // namespace

// Signals, watches and exports that carry this address go first, then the menu while the bus is
// still there. Calls under way are cancelled last; their callbacks may still run afterwards, and
// finish_call recognises them by the cancelled error.
StatusNotifier::State::~State() {
    if (bus) {
        if (host_signals) g_dbus_connection_signal_unsubscribe(bus.get(), host_signals);
        if (watch_id) g_bus_unwatch_name(watch_id);
        if (own_id) g_bus_unown_name(own_id);
        if (item_object) g_dbus_connection_unregister_object(bus.get(), item_object);
    }
    menu.reset();
    if (cancel) {
        g_cancellable_cancel(cancel);
        g_object_unref(cancel);
    }
}

void StatusNotifier::State::emit(const char* signal, GVariant* args) {
    g_dbus_connection_emit_signal(bus.get(), nullptr, ITEM_PATH, ITEM_IFACE, signal, args, nullptr);
}

// Callers pass the state from before their change. The handler runs only if one of the two values
// really differs, so repeated host reads with the same answer stay silent.
void StatusNotifier::State::changed(bool was_watcher, bool was_shown) {
    if ((was_watcher != watcher || was_shown != shown()) && handlers.host_changed) handlers.host_changed();
}

// Sends the registration once the bus name is owned and a watcher is present. The Pending made
// here is freed by finish_call when the answer comes.
void StatusNotifier::State::try_register() {
    if (!name_owned || !watcher || registered || registering) return;
    registering = true;
    g_dbus_connection_call(bus.get(), WATCHER_NAME, WATCHER_PATH, WATCHER_NAME, "RegisterStatusNotifierItem",
                           g_variant_new("(s)", name.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE, -1, cancel,
                           on_registered, new Pending{this, generation});
}

void StatusNotifier::State::read_host() {
    if (!watcher) return;
    g_dbus_connection_call(bus.get(), WATCHER_NAME, WATCHER_PATH, "org.freedesktop.DBus.Properties", "Get",
                           g_variant_new("(ss)", WATCHER_NAME, "IsStatusNotifierHostRegistered"), G_VARIANT_TYPE("(v)"),
                           G_DBUS_CALL_FLAGS_NONE, -1, cancel, on_host_read, new Pending{this, generation});
}

// Moves alpha from last to first in each pixel: the bytes 10, 20, 30, 255 become 255, 10, 20, 30.
// A zero size or too short a buffer gives an empty pixmap, which `pixmaps` later leaves out;
// surplus bytes are ignored.
StatusIconPixmap pixmap_from_rgba(const std::vector<std::uint8_t>& rgba, std::uint32_t width, std::uint32_t height) {
    StatusIconPixmap out;
    // Widened before multiplying: in 32 bits, 65536 by 65536 would wrap to 0.
    const std::size_t pixels = static_cast<std::size_t>(width) * height;
    if (pixels == 0 || rgba.size() < pixels * 4) return out;
    out.width = static_cast<std::int32_t>(width);
    out.height = static_cast<std::int32_t>(height);
    out.argb.resize(pixels * 4);
    for (std::size_t i = 0; i < pixels; ++i) {
        out.argb[i * 4] = rgba[i * 4 + 3];
        out.argb[i * 4 + 1] = rgba[i * 4];
        out.argb[i * 4 + 2] = rgba[i * 4 + 1];
        out.argb[i * 4 + 3] = rgba[i * 4 + 2];
    }
    return out;
}

// Any early return destroys the State, whose destructor takes back whatever was already set up.
// The objects are exported before the name is requested, so a host that learns of the item finds
// them in place.
base::Result<std::unique_ptr<StatusNotifier>> StatusNotifier::start(Config config, Handlers handlers) {
    auto info = dbus::parse_interface(dbus::STATUS_NOTIFIER_ITEM_XML);
    if (!info) return base::err(info.error());
    auto s = std::make_unique<State>();
    s->config = std::move(config);
    s->handlers = std::move(handlers);
    s->info = std::move(*info);
    auto bus = dbus::connect(G_BUS_TYPE_SESSION);
    if (!bus) return base::err(fmt::format("no session bus: {}", bus.error()));
    s->bus = std::move(*bus);
    s->cancel = g_cancellable_new();
    GError* error = nullptr;
    // Hands out the address of the State, which stays the same when `s` is moved into the
    // StatusNotifier below.
    s->item_object = g_dbus_connection_register_object(s->bus.get(), ITEM_PATH, s->info->interfaces[0], &VTABLE,
                                                       s.get(), nullptr, &error);
    if (s->item_object == 0) {
        return base::err(fmt::format("cannot export the tray item: {}", dbus::take_error(error, "unknown error")));
    }
    auto menu = DbusMenuExporter::start(s->bus.get(), MENU_PATH, s->handlers.menu_clicked);
    if (!menu) return base::err(fmt::format("cannot export the tray item: {}", menu.error()));
    s->menu = std::move(*menu);
    s->name = fmt::format("org.kde.StatusNotifierItem-{}-{}", ::getpid(), NEXT_ITEM.fetch_add(1));
    s->own_id = g_bus_own_name_on_connection(s->bus.get(), s->name.c_str(), G_BUS_NAME_OWNER_FLAGS_NONE,
                                             on_name_acquired, on_name_lost, s.get(), nullptr);
    s->host_signals = g_dbus_connection_signal_subscribe(s->bus.get(), WATCHER_NAME, WATCHER_NAME, nullptr,
                                                         WATCHER_PATH, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
                                                         on_watcher_signal, s.get(), nullptr);
    // The answers come through the main context, not during this call, so the item registers only
    // once a main loop runs.
    s->watch_id = g_bus_watch_name_on_connection(s->bus.get(), WATCHER_NAME, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                                 on_watcher_appeared, on_watcher_vanished, s.get(), nullptr);
    return std::unique_ptr<StatusNotifier>(new StatusNotifier(std::move(s)));
}

StatusNotifier::StatusNotifier(std::unique_ptr<State> state) : state_(std::move(state)) {}
StatusNotifier::~StatusNotifier() = default;

bool StatusNotifier::watcher_present() const { return state_->watcher; }
bool StatusNotifier::shown() const { return state_->shown(); }

void StatusNotifier::set_icon(StatusIconPixmap icon) {
    // A name would win over the new pixels at hosts that prefer themed icons.
    state_->config.icon_name.clear();
    // Replaces the whole list of sizes with this one; an empty pixmap leaves the item without an
    // icon.
    state_->config.icons = {std::move(icon)};
    state_->emit("NewIcon");
}

void StatusNotifier::set_title(std::string title) {
    state_->config.title = std::move(title);
    state_->emit("NewTitle");
    // The tooltip property carries the title as well, so hosts must read it again too.
    state_->emit("NewToolTip");
}

void StatusNotifier::set_tooltip(std::string tooltip) {
    state_->config.tooltip = std::move(tooltip);
    state_->emit("NewToolTip");
}

void StatusNotifier::set_active(bool active) {
    state_->config.active = active;
    // Unlike the other signals sent here, this one carries the new value itself.
    state_->emit("NewStatus", g_variant_new("(s)", active ? "Active" : "Passive"));
}

// Sends no signal, so a host sees the new value when it next reads the property.
void StatusNotifier::set_item_is_menu(bool item_is_menu) { state_->config.item_is_menu = item_is_menu; }

void StatusNotifier::set_menu(std::vector<DbusMenuNode> entries) { state_->menu->set_entries(std::move(entries)); }

}  // namespace platform
