#include "platform/desktop/status_notifier.h"

#include <gio/gio.h>
#include <unistd.h>

#include <atomic>
#include <cstring>

#include <fmt/format.h>

#include "platform/desktop/dbus_connection.h"

namespace platform {
namespace {

constexpr const char* ITEM_PATH = "/StatusNotifierItem";
constexpr const char* MENU_PATH = "/MenuBar";
constexpr const char* ITEM_IFACE = "org.kde.StatusNotifierItem";
constexpr const char* MENU_IFACE = "com.canonical.dbusmenu";
constexpr const char* WATCHER_NAME = "org.kde.StatusNotifierWatcher";
constexpr const char* WATCHER_PATH = "/StatusNotifierWatcher";

constexpr const char* INTROSPECTION = R"XML(<node>
 <interface name="org.kde.StatusNotifierItem">
  <property name="Category" type="s" access="read"/>
  <property name="Id" type="s" access="read"/>
  <property name="Title" type="s" access="read"/>
  <property name="Status" type="s" access="read"/>
  <property name="WindowId" type="i" access="read"/>
  <property name="IconName" type="s" access="read"/>
  <property name="IconThemePath" type="s" access="read"/>
  <property name="IconPixmap" type="a(iiay)" access="read"/>
  <property name="OverlayIconName" type="s" access="read"/>
  <property name="OverlayIconPixmap" type="a(iiay)" access="read"/>
  <property name="AttentionIconName" type="s" access="read"/>
  <property name="AttentionIconPixmap" type="a(iiay)" access="read"/>
  <property name="AttentionMovieName" type="s" access="read"/>
  <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
  <property name="ItemIsMenu" type="b" access="read"/>
  <property name="Menu" type="o" access="read"/>
  <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
  <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
  <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
  <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
  <signal name="NewTitle"/>
  <signal name="NewIcon"/>
  <signal name="NewAttentionIcon"/>
  <signal name="NewOverlayIcon"/>
  <signal name="NewToolTip"/>
  <signal name="NewStatus"><arg name="status" type="s"/></signal>
 </interface>
 <interface name="com.canonical.dbusmenu">
  <property name="Version" type="u" access="read"/>
  <property name="TextDirection" type="s" access="read"/>
  <property name="Status" type="s" access="read"/>
  <property name="IconThemePath" type="as" access="read"/>
  <method name="GetLayout">
   <arg type="i" name="parentId" direction="in"/><arg type="i" name="recursionDepth" direction="in"/>
   <arg type="as" name="propertyNames" direction="in"/>
   <arg type="u" name="revision" direction="out"/><arg type="(ia{sv}av)" name="layout" direction="out"/>
  </method>
  <method name="GetGroupProperties">
   <arg type="ai" name="ids" direction="in"/><arg type="as" name="propertyNames" direction="in"/>
   <arg type="a(ia{sv})" name="properties" direction="out"/>
  </method>
  <method name="GetProperty">
   <arg type="i" name="id" direction="in"/><arg type="s" name="name" direction="in"/>
   <arg type="v" name="value" direction="out"/>
  </method>
  <method name="Event">
   <arg type="i" name="id" direction="in"/><arg type="s" name="eventId" direction="in"/>
   <arg type="v" name="data" direction="in"/><arg type="u" name="timestamp" direction="in"/>
  </method>
  <method name="EventGroup">
   <arg type="a(isvu)" name="events" direction="in"/><arg type="ai" name="idErrors" direction="out"/>
  </method>
  <method name="AboutToShow">
   <arg type="i" name="id" direction="in"/><arg type="b" name="needUpdate" direction="out"/>
  </method>
  <method name="AboutToShowGroup">
   <arg type="ai" name="ids" direction="in"/>
   <arg type="ai" name="updatesNeeded" direction="out"/><arg type="ai" name="idErrors" direction="out"/>
  </method>
  <signal name="ItemsPropertiesUpdated">
   <arg type="a(ia{sv})" name="updatedProps"/><arg type="a(ias)" name="removedProps"/>
  </signal>
  <signal name="LayoutUpdated"><arg type="u" name="revision"/><arg type="i" name="parent"/></signal>
  <signal name="ItemActivationRequested"><arg type="i" name="id"/><arg type="u" name="timestamp"/></signal>
 </interface>
</node>)XML";

std::atomic<unsigned> NEXT_ITEM{1};

}  // namespace

struct StatusNotifier::State {
    Config config;
    Handlers handlers;
    GDBusConnection* bus = nullptr;
    GCancellable* cancel = nullptr;
    GDBusNodeInfo* info = nullptr;
    guint item_object = 0;
    guint menu_object = 0;
    guint own_id = 0;
    guint watch_id = 0;
    guint host_signals = 0;
    std::string name;
    bool name_owned = false;
    bool watcher = false;
    bool registered = false;
    bool registering = false;
    bool host = false;
    // Counts the watchers seen: an answer meant for a watcher that has gone
    // since is dropped.
    unsigned generation = 0;
    DbusMenuNode root;
    std::uint32_t revision = 1;

    ~State();
    bool shown() const { return watcher && registered && host; }
    void emit(const char* path, const char* iface, const char* signal, GVariant* args = nullptr);
    void changed(bool was_watcher, bool was_shown);
    void try_register();
    void read_host();
};

namespace {

// What an asynchronous call needs to find its item again, if still current.
struct Pending {
    StatusNotifier::State* state;
    unsigned generation;
};

bool still_current(GObject* source, GAsyncResult* result, gpointer data, GVariant** reply, StatusNotifier::State** out) {
    std::unique_ptr<Pending> pending(static_cast<Pending*>(data));
    GError* error = nullptr;
    *reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
    const bool cancelled = error && g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED);
    if (error) g_error_free(error);
    if (cancelled || pending->generation != pending->state->generation) {
        if (*reply) g_variant_unref(*reply);
        *reply = nullptr;
        return false;
    }
    *out = pending->state;
    return true;
}

GVariant* pixmaps(const StatusIconPixmap& icon) {
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("a(iiay)"));
    if (icon.width > 0 && icon.height > 0 && !icon.argb.empty()) {
        GVariant* bytes = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, icon.argb.data(), icon.argb.size(), 1);
        g_variant_builder_add(&b, "(ii@ay)", icon.width, icon.height, bytes);
    }
    return g_variant_builder_end(&b);
}

GVariant* node_properties(const DbusMenuNode& n) {
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("a{sv}"));
    if (n.separator) {
        g_variant_builder_add(&b, "{sv}", "type", g_variant_new_string("separator"));
    } else {
        g_variant_builder_add(&b, "{sv}", "label", g_variant_new_string(n.label.c_str()));
    }
    g_variant_builder_add(&b, "{sv}", "enabled", g_variant_new_boolean(n.enabled));
    g_variant_builder_add(&b, "{sv}", "visible", g_variant_new_boolean(n.visible));
    if (n.checked) {
        g_variant_builder_add(&b, "{sv}", "toggle-type", g_variant_new_string("checkmark"));
        g_variant_builder_add(&b, "{sv}", "toggle-state", g_variant_new_int32(*n.checked ? 1 : 0));
    }
    if (n.submenu) g_variant_builder_add(&b, "{sv}", "children-display", g_variant_new_string("submenu"));
    return g_variant_builder_end(&b);
}

// The root carries only the submenu mark.
GVariant* layout(const DbusMenuNode& n, int depth) {
    GVariantBuilder children;
    g_variant_builder_init(&children, G_VARIANT_TYPE("av"));
    if (depth != 0) {
        for (const auto& c : n.children) g_variant_builder_add(&children, "v", layout(c, depth < 0 ? -1 : depth - 1));
    }
    GVariant* props = nullptr;
    if (n.id == 0) {
        GVariantBuilder b;
        g_variant_builder_init(&b, G_VARIANT_TYPE("a{sv}"));
        g_variant_builder_add(&b, "{sv}", "children-display", g_variant_new_string("submenu"));
        props = g_variant_builder_end(&b);
    } else {
        props = node_properties(n);
    }
    return g_variant_new("(i@a{sv}@av)", n.id, props, g_variant_builder_end(&children));
}

const DbusMenuNode* find_node(const DbusMenuNode& n, std::int32_t id) {
    if (n.id == id) return &n;
    for (const auto& c : n.children) {
        if (const auto* found = find_node(c, id)) return found;
    }
    return nullptr;
}

GVariant* item_property(const StatusNotifier::State& s, const char* name) {
    const auto& c = s.config;
    if (!std::strcmp(name, "Category")) return g_variant_new_string("ApplicationStatus");
    if (!std::strcmp(name, "Id")) return g_variant_new_string(c.id.c_str());
    if (!std::strcmp(name, "Title")) return g_variant_new_string(c.title.c_str());
    if (!std::strcmp(name, "Status")) return g_variant_new_string(c.active ? "Active" : "Passive");
    if (!std::strcmp(name, "WindowId")) return g_variant_new_int32(0);
    if (!std::strcmp(name, "IconPixmap")) return pixmaps(c.icon);
    if (!std::strcmp(name, "OverlayIconPixmap") || !std::strcmp(name, "AttentionIconPixmap")) return pixmaps({});
    if (!std::strcmp(name, "ToolTip")) {
        return g_variant_new("(s@a(iiay)ss)", "", pixmaps({}), c.title.c_str(), c.tooltip.c_str());
    }
    if (!std::strcmp(name, "ItemIsMenu")) return g_variant_new_boolean(c.item_is_menu);
    if (!std::strcmp(name, "Menu")) return g_variant_new_object_path(MENU_PATH);
    // The names of themed icons: this item sends its pixels instead.
    return g_variant_new_string("");
}

GVariant* menu_property(const StatusNotifier::State&, const char* name) {
    if (!std::strcmp(name, "Version")) return g_variant_new_uint32(3);
    if (!std::strcmp(name, "TextDirection")) return g_variant_new_string("ltr");
    if (!std::strcmp(name, "Status")) return g_variant_new_string("normal");
    return g_variant_new_strv(nullptr, 0);
}

GVariant* get_property(GDBusConnection*, const char*, const char*, const char* iface, const char* name, GError**,
                       gpointer data) {
    const auto& s = *static_cast<StatusNotifier::State*>(data);
    return !std::strcmp(iface, ITEM_IFACE) ? item_property(s, name) : menu_property(s, name);
}

void item_call(StatusNotifier::State& s, const char* method, GVariant* params, GDBusMethodInvocation* call) {
    g_dbus_method_invocation_return_value(call, nullptr);
    if (!std::strcmp(method, "Activate")) {
        gint32 x = 0, y = 0;
        g_variant_get(params, "(ii)", &x, &y);
        if (s.handlers.activate) s.handlers.activate(x, y);
    }
    // The host shows the menu itself; a secondary click and scrolling mean
    // nothing to this item.
}

// Runs a click on a live, enabled entry; false for an id that names none.
bool menu_event(StatusNotifier::State& s, std::int32_t id, const char* event) {
    const DbusMenuNode* n = id == 0 ? nullptr : find_node(s.root, id);
    if (n == nullptr) return false;
    if (!std::strcmp(event, "clicked") && n->enabled && !n->separator && !n->submenu && s.handlers.menu_clicked) {
        s.handlers.menu_clicked(id);
    }
    return true;
}

void menu_call(StatusNotifier::State& s, const char* method, GVariant* params, GDBusMethodInvocation* call) {
    if (!std::strcmp(method, "GetLayout")) {
        gint32 parent = 0, depth = -1;
        g_variant_get(params, "(ii@as)", &parent, &depth, nullptr);
        const DbusMenuNode* n = find_node(s.root, parent);
        if (n == nullptr) {
            g_dbus_method_invocation_return_dbus_error(call, "com.canonical.dbusmenu.Error.UnknownId",
                                                       "there is no menu entry of that id");
            return;
        }
        g_dbus_method_invocation_return_value(call, g_variant_new("(u@(ia{sv}av))", s.revision, layout(*n, depth)));
    } else if (!std::strcmp(method, "GetGroupProperties")) {
        GVariantIter* ids = nullptr;
        g_variant_get(params, "(ai@as)", &ids, nullptr);
        GVariantBuilder b;
        g_variant_builder_init(&b, G_VARIANT_TYPE("a(ia{sv})"));
        gint32 id = 0;
        while (g_variant_iter_next(ids, "i", &id)) {
            if (const auto* n = find_node(s.root, id); n && id != 0) {
                g_variant_builder_add(&b, "(i@a{sv})", id, node_properties(*n));
            }
        }
        g_variant_iter_free(ids);
        g_dbus_method_invocation_return_value(call, g_variant_new("(@a(ia{sv}))", g_variant_builder_end(&b)));
    } else if (!std::strcmp(method, "GetProperty")) {
        gint32 id = 0;
        const char* name = nullptr;
        g_variant_get(params, "(i&s)", &id, &name);
        const DbusMenuNode* n = id == 0 ? nullptr : find_node(s.root, id);
        GVariant* value = nullptr;
        if (n != nullptr) {
            GVariant* props = g_variant_ref_sink(node_properties(*n));
            value = g_variant_lookup_value(props, name, nullptr);
            g_variant_unref(props);
        }
        if (value == nullptr) {
            g_dbus_method_invocation_return_dbus_error(call, "com.canonical.dbusmenu.Error.UnknownProperty",
                                                       "no such property");
            return;
        }
        g_dbus_method_invocation_return_value(call, g_variant_new("(v)", value));
        g_variant_unref(value);
    } else if (!std::strcmp(method, "Event")) {
        gint32 id = 0;
        const char* event = nullptr;
        g_variant_get(params, "(i&s@vu)", &id, &event, nullptr, nullptr);
        const std::string what = event;
        if (find_node(s.root, id) == nullptr || id == 0) {
            g_dbus_method_invocation_return_dbus_error(call, "com.canonical.dbusmenu.Error.UnknownId",
                                                       "there is no menu entry of that id");
            return;
        }
        // The host hears back before the entry's work runs.
        g_dbus_method_invocation_return_value(call, nullptr);
        menu_event(s, id, what.c_str());
    } else if (!std::strcmp(method, "EventGroup")) {
        GVariantIter* events = nullptr;
        g_variant_get(params, "(a(isvu))", &events);
        std::vector<std::pair<std::int32_t, std::string>> todo;
        GVariantBuilder errors;
        g_variant_builder_init(&errors, G_VARIANT_TYPE("ai"));
        gint32 id = 0;
        const char* event = nullptr;
        while (g_variant_iter_next(events, "(i&svu)", &id, &event, nullptr, nullptr)) {
            if (id == 0 || find_node(s.root, id) == nullptr) {
                g_variant_builder_add(&errors, "i", id);
            } else {
                todo.emplace_back(id, event);
            }
        }
        g_variant_iter_free(events);
        g_dbus_method_invocation_return_value(call, g_variant_new("(@ai)", g_variant_builder_end(&errors)));
        for (const auto& [i, e] : todo) menu_event(s, i, e.c_str());
    } else if (!std::strcmp(method, "AboutToShow")) {
        g_dbus_method_invocation_return_value(call, g_variant_new("(b)", FALSE));
    } else if (!std::strcmp(method, "AboutToShowGroup")) {
        g_dbus_method_invocation_return_value(call, g_variant_new("(@ai@ai)", g_variant_new_array(G_VARIANT_TYPE_INT32, nullptr, 0),
                                                                  g_variant_new_array(G_VARIANT_TYPE_INT32, nullptr, 0)));
    } else {
        g_dbus_method_invocation_return_dbus_error(call, "org.freedesktop.DBus.Error.UnknownMethod", "unknown method");
    }
}

void method_call(GDBusConnection*, const char*, const char*, const char* iface, const char* method, GVariant* params,
                 GDBusMethodInvocation* call, gpointer data) {
    auto& s = *static_cast<StatusNotifier::State*>(data);
    if (!std::strcmp(iface, ITEM_IFACE)) {
        item_call(s, method, params, call);
    } else {
        menu_call(s, method, params, call);
    }
}

const GDBusInterfaceVTable VTABLE{method_call, get_property, nullptr, {}};

void on_registered(GObject* source, GAsyncResult* result, gpointer data) {
    GVariant* reply = nullptr;
    StatusNotifier::State* s = nullptr;
    if (!still_current(source, result, data, &reply, &s)) return;
    s->registering = false;
    if (reply == nullptr) return;  // the watcher refused; it stays unshown
    g_variant_unref(reply);
    const bool was_shown = s->shown();
    s->registered = true;
    s->read_host();
    s->changed(s->watcher, was_shown);
}

void on_host_read(GObject* source, GAsyncResult* result, gpointer data) {
    GVariant* reply = nullptr;
    StatusNotifier::State* s = nullptr;
    if (!still_current(source, result, data, &reply, &s) || reply == nullptr) return;
    GVariant* value = nullptr;
    g_variant_get(reply, "(v)", &value);
    const bool was_shown = s->shown();
    s->host = g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(value);
    g_variant_unref(value);
    g_variant_unref(reply);
    s->changed(s->watcher, was_shown);
}

void on_watcher_signal(GDBusConnection*, const char*, const char*, const char*, const char* signal, GVariant*,
                       gpointer data) {
    auto* s = static_cast<StatusNotifier::State*>(data);
    if (!std::strcmp(signal, "StatusNotifierHostRegistered") || !std::strcmp(signal, "StatusNotifierHostUnregistered")) {
        s->read_host();
    }
}

void on_watcher_appeared(GDBusConnection*, const char*, const char*, gpointer data) {
    auto* s = static_cast<StatusNotifier::State*>(data);
    const bool was_shown = s->shown();
    const bool was_watcher = s->watcher;
    ++s->generation;
    s->watcher = true;
    s->registered = false;
    s->registering = false;
    s->host = false;
    s->try_register();
    s->changed(was_watcher, was_shown);
}

void on_watcher_vanished(GDBusConnection*, const char*, gpointer data) {
    auto* s = static_cast<StatusNotifier::State*>(data);
    const bool was_shown = s->shown();
    const bool was_watcher = s->watcher;
    ++s->generation;
    s->watcher = false;
    s->registered = false;
    s->registering = false;
    s->host = false;
    s->changed(was_watcher, was_shown);
}

void on_name_acquired(GDBusConnection*, const char*, gpointer data) {
    auto* s = static_cast<StatusNotifier::State*>(data);
    s->name_owned = true;
    s->try_register();
}

void on_name_lost(GDBusConnection*, const char*, gpointer data) { static_cast<StatusNotifier::State*>(data)->name_owned = false; }

}  // namespace

StatusNotifier::State::~State() {
    if (bus) {
        if (host_signals) g_dbus_connection_signal_unsubscribe(bus, host_signals);
        if (watch_id) g_bus_unwatch_name(watch_id);
        if (own_id) g_bus_unown_name(own_id);
        if (item_object) g_dbus_connection_unregister_object(bus, item_object);
        if (menu_object) g_dbus_connection_unregister_object(bus, menu_object);
    }
    if (cancel) {
        g_cancellable_cancel(cancel);
        g_object_unref(cancel);
    }
    if (info) g_dbus_node_info_unref(info);
    if (bus) g_object_unref(bus);
}

void StatusNotifier::State::emit(const char* path, const char* iface, const char* signal, GVariant* args) {
    g_dbus_connection_emit_signal(bus, nullptr, path, iface, signal, args, nullptr);
}

void StatusNotifier::State::changed(bool was_watcher, bool was_shown) {
    if ((was_watcher != watcher || was_shown != shown()) && handlers.host_changed) handlers.host_changed();
}

void StatusNotifier::State::try_register() {
    if (!name_owned || !watcher || registered || registering) return;
    registering = true;
    g_dbus_connection_call(bus, WATCHER_NAME, WATCHER_PATH, WATCHER_NAME, "RegisterStatusNotifierItem",
                           g_variant_new("(s)", name.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE, -1, cancel,
                           on_registered, new Pending{this, generation});
}

void StatusNotifier::State::read_host() {
    if (!watcher) return;
    g_dbus_connection_call(bus, WATCHER_NAME, WATCHER_PATH, "org.freedesktop.DBus.Properties", "Get",
                           g_variant_new("(ss)", WATCHER_NAME, "IsStatusNotifierHostRegistered"), G_VARIANT_TYPE("(v)"),
                           G_DBUS_CALL_FLAGS_NONE, -1, cancel, on_host_read, new Pending{this, generation});
}

StatusIconPixmap pixmap_from_rgba(const std::vector<std::uint8_t>& rgba, std::uint32_t width, std::uint32_t height) {
    StatusIconPixmap out;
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

base::Result<std::unique_ptr<StatusNotifier>> StatusNotifier::start(Config config, Handlers handlers) {
    auto s = std::make_unique<State>();
    s->config = std::move(config);
    s->handlers = std::move(handlers);
    auto bus = dbus::connect(G_BUS_TYPE_SESSION);
    if (!bus) return base::err(fmt::format("no session bus: {}", bus.error()));
    s->bus = bus->release();
    GError* error = nullptr;
    s->cancel = g_cancellable_new();
    s->info = g_dbus_node_info_new_for_xml(INTROSPECTION, nullptr);
    s->item_object = g_dbus_connection_register_object(s->bus, ITEM_PATH, s->info->interfaces[0], &VTABLE, s.get(),
                                                       nullptr, &error);
    if (s->item_object != 0) {
        s->menu_object = g_dbus_connection_register_object(s->bus, MENU_PATH, s->info->interfaces[1], &VTABLE,
                                                           s.get(), nullptr, &error);
    }
    if (s->item_object == 0 || s->menu_object == 0) {
        std::string why = error ? error->message : "unknown error";
        if (error) g_error_free(error);
        return base::err(fmt::format("cannot export the tray item: {}", why));
    }
    s->name = fmt::format("org.kde.StatusNotifierItem-{}-{}", ::getpid(), NEXT_ITEM.fetch_add(1));
    s->own_id = g_bus_own_name_on_connection(s->bus, s->name.c_str(), G_BUS_NAME_OWNER_FLAGS_NONE, on_name_acquired,
                                             on_name_lost, s.get(), nullptr);
    s->host_signals = g_dbus_connection_signal_subscribe(s->bus, WATCHER_NAME, WATCHER_NAME, nullptr, WATCHER_PATH,
                                                         nullptr, G_DBUS_SIGNAL_FLAGS_NONE, on_watcher_signal, s.get(),
                                                         nullptr);
    s->watch_id = g_bus_watch_name_on_connection(s->bus, WATCHER_NAME, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                                 on_watcher_appeared, on_watcher_vanished, s.get(), nullptr);
    return std::unique_ptr<StatusNotifier>(new StatusNotifier(std::move(s)));
}

StatusNotifier::StatusNotifier(std::unique_ptr<State> state) : state_(std::move(state)) {}
StatusNotifier::~StatusNotifier() = default;

bool StatusNotifier::watcher_present() const { return state_->watcher; }
bool StatusNotifier::shown() const { return state_->shown(); }

void StatusNotifier::set_icon(StatusIconPixmap icon) {
    state_->config.icon = std::move(icon);
    state_->emit(ITEM_PATH, ITEM_IFACE, "NewIcon");
}

void StatusNotifier::set_title(std::string title) {
    state_->config.title = std::move(title);
    state_->emit(ITEM_PATH, ITEM_IFACE, "NewTitle");
    state_->emit(ITEM_PATH, ITEM_IFACE, "NewToolTip");
}

void StatusNotifier::set_tooltip(std::string tooltip) {
    state_->config.tooltip = std::move(tooltip);
    state_->emit(ITEM_PATH, ITEM_IFACE, "NewToolTip");
}

void StatusNotifier::set_active(bool active) {
    state_->config.active = active;
    state_->emit(ITEM_PATH, ITEM_IFACE, "NewStatus", g_variant_new("(s)", active ? "Active" : "Passive"));
}

void StatusNotifier::set_item_is_menu(bool item_is_menu) { state_->config.item_is_menu = item_is_menu; }

void StatusNotifier::set_menu(std::vector<DbusMenuNode> entries) {
    state_->root.children = std::move(entries);
    ++state_->revision;
    state_->emit(MENU_PATH, MENU_IFACE, "LayoutUpdated", g_variant_new("(ui)", state_->revision, 0));
}

}  // namespace platform
