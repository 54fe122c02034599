/*
 * Serves a tree of menu entries over D-Bus and turns the host's click events into calls of
 * `clicked`. GLib hands each request to `method_call`, which passes it to one handler; the
 * handlers look entries up by id in the State's tree and answer from what it holds at that moment.
 * `set_entries` replaces the tree, raises the revision and signals the change, upon which a host
 * can fetch the layout again. Id 0 stands for the root throughout, so no entry may use it.
 */
#include "platform/desktop/dbus_menu.h"

#include <gio/gio.h>

#include <cstring>

#include <fmt/format.h>

#include "platform/desktop/dbus_connection.h"
#include "platform/desktop/dbus_interfaces.h"

namespace platform {

struct DbusMenuExporter::State {
    dbus::ConnectionPtr bus;
    dbus::NodeInfoPtr info;
    std::string path;
    Clicked clicked;
    guint object = 0;
    DbusMenuNode root;
    std::uint32_t revision = 1;

    // The body runs before the members are destroyed, so `bus` is still there to unregister from.
    // Zero means the registration failed or was never made.
    ~State() {
        if (object != 0) g_dbus_connection_unregister_object(bus.get(), object);
    }
};

namespace {

constexpr const char* MENU_IFACE = "com.canonical.dbusmenu";
constexpr const char* UNKNOWN_ID = "com.canonical.dbusmenu.Error.UnknownId";

// Returns a floating reference, which a builder or `g_variant_new` takes over; any other caller
// has to sink it.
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
    // An entry without a value in `checked` gets no toggle at all, while one holding false is sent
    // as a checkmark with state 0.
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
    // `@` inserts the values already built and takes over their floating references.
    return g_variant_new("(i@a{sv}@av)", n.id, props, g_variant_builder_end(&children));
}

// Searches depth first and gives the first match. The pointer leads into the tree and is valid
// only until `set_entries` replaces the children.
const DbusMenuNode* find_node(const DbusMenuNode& n, std::int32_t id) {
    if (n.id == id) return &n;
    for (const auto& c : n.children) {
        if (const auto* found = find_node(c, id)) return found;
    }
    return nullptr;
}

// An entry of the menu; the root is none.
const DbusMenuNode* find_entry(const DbusMenuExporter::State& s, std::int32_t id) {
    return id == 0 ? nullptr : find_node(s.root, id);
}

// Runs a click on a live, enabled entry.
void menu_event(DbusMenuExporter::State& s, std::int32_t id, const char* event) {
    const DbusMenuNode* n = find_entry(s, id);
    if (n == nullptr) return;
    // Other event names are ignored, and so are clicks on disabled entries, separators and
    // submenus. `n` is not used after the call, as the callback might replace the entries.
    if (!std::strcmp(event, "clicked") && n->enabled && !n->separator && !n->submenu && s.clicked) s.clicked(id);
}

void get_layout(const DbusMenuExporter::State& s, GVariant* params, GDBusMethodInvocation* call) {
    gint32 parent = 0, depth = -1;
    // The null skips the list of property names, so entries are sent with all their properties.
    g_variant_get(params, "(ii@as)", &parent, &depth, nullptr);
    // Uses `find_node` and not `find_entry`, because a host asks for the whole menu with parent 0.
    const DbusMenuNode* n = find_node(s.root, parent);
    if (n == nullptr) {
        g_dbus_method_invocation_return_dbus_error(call, UNKNOWN_ID, "there is no menu entry of that id");
        return;
    }
    g_dbus_method_invocation_return_value(call, g_variant_new("(u@(ia{sv}av))", s.revision, layout(*n, depth)));
}

void get_group_properties(const DbusMenuExporter::State& s, GVariant* params, GDBusMethodInvocation* call) {
    GVariantIter* ids = nullptr;
    g_variant_get(params, "(ai@as)", &ids, nullptr);
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("a(ia{sv})"));
    gint32 id = 0;
    while (g_variant_iter_next(ids, "i", &id)) {
        // Ids without an entry, 0 among them, are left out of the answer and cause no error.
        if (const auto* n = find_entry(s, id)) g_variant_builder_add(&b, "(i@a{sv})", id, node_properties(*n));
    }
    g_variant_iter_free(ids);
    g_dbus_method_invocation_return_value(call, g_variant_new("(@a(ia{sv}))", g_variant_builder_end(&b)));
}

void get_property(const DbusMenuExporter::State& s, GVariant* params, GDBusMethodInvocation* call) {
    gint32 id = 0;
    const char* name = nullptr;
    g_variant_get(params, "(i&s)", &id, &name);
    dbus::VariantPtr value;
    if (const DbusMenuNode* n = find_entry(s, id)) {
        // The floating result is sunk because `props` will release it; without that the release
        // would have no matching reference.
        const dbus::VariantPtr props(g_variant_ref_sink(node_properties(*n)));
        // The null type accepts a value of any type. A property the entry does not carry, such as
        // "toggle-state" where `checked` is empty, gives null and the error below, as an unknown
        // id does.
        value.reset(g_variant_lookup_value(props.get(), name, nullptr));
    }
    if (!value) {
        g_dbus_method_invocation_return_dbus_error(call, "com.canonical.dbusmenu.Error.UnknownProperty",
                                                   "no such property");
        return;
    }
    g_dbus_method_invocation_return_value(call, g_variant_new("(v)", value.get()));
}

void event(DbusMenuExporter::State& s, GVariant* params, GDBusMethodInvocation* call) {
    gint32 id = 0;
    const char* name = nullptr;
    g_variant_get(params, "(i&s@vu)", &id, &name, nullptr, nullptr);
    // `name` points into `params`, which belongs to the invocation; answering gives the invocation
    // up, so the text is copied first.
    const std::string what = name;
    if (find_entry(s, id) == nullptr) {
        g_dbus_method_invocation_return_dbus_error(call, UNKNOWN_ID, "there is no menu entry of that id");
        return;
    }
    // The host hears back before the entry's work runs.
    g_dbus_method_invocation_return_value(call, nullptr);
    menu_event(s, id, what.c_str());
}

void event_group(DbusMenuExporter::State& s, GVariant* params, GDBusMethodInvocation* call) {
    GVariantIter* events = nullptr;
    g_variant_get(params, "(a(isvu))", &events);
    // Holds copies of the event names, since the clicks run after the answer, when `params` may be
    // gone. Unknown ids go into `errors` and do not stop the others.
    std::vector<std::pair<std::int32_t, std::string>> todo;
    GVariantBuilder errors;
    g_variant_builder_init(&errors, G_VARIANT_TYPE("ai"));
    gint32 id = 0;
    const char* name = nullptr;
    while (g_variant_iter_next(events, "(i&svu)", &id, &name, nullptr, nullptr)) {
        if (find_entry(s, id) == nullptr) {
            g_variant_builder_add(&errors, "i", id);
        } else {
            todo.emplace_back(id, name);
        }
    }
    g_variant_iter_free(events);
    g_dbus_method_invocation_return_value(call, g_variant_new("(@ai)", g_variant_builder_end(&errors)));
    // `menu_event` looks each id up again, so an entry that an earlier click in the group took
    // away is skipped.
    for (const auto& [i, e] : todo) menu_event(s, i, e.c_str());
}

// Each branch must answer `call` exactly once, on its error paths too, or the host is left waiting
// for a reply.
void method_call(GDBusConnection*, const char*, const char*, const char*, const char* method, GVariant* params,
                 GDBusMethodInvocation* call, gpointer data) {
    auto& s = *static_cast<DbusMenuExporter::State*>(data);
    if (!std::strcmp(method, "GetLayout")) {
        get_layout(s, params, call);
    } else if (!std::strcmp(method, "GetGroupProperties")) {
        get_group_properties(s, params, call);
    } else if (!std::strcmp(method, "GetProperty")) {
        get_property(s, params, call);
    } else if (!std::strcmp(method, "Event")) {
        event(s, params, call);
    } else if (!std::strcmp(method, "EventGroup")) {
        event_group(s, params, call);
    } else if (!std::strcmp(method, "AboutToShow")) {
        // FALSE tells the host that its layout needs no refresh before showing; changes are
        // announced by `set_entries` instead.
        g_dbus_method_invocation_return_value(call, g_variant_new("(b)", FALSE));
    } else if (!std::strcmp(method, "AboutToShowGroup")) {
        g_dbus_method_invocation_return_value(
            call, g_variant_new("(@ai@ai)", g_variant_new_array(G_VARIANT_TYPE_INT32, nullptr, 0),
                                g_variant_new_array(G_VARIANT_TYPE_INT32, nullptr, 0)));
    } else {
        g_dbus_method_invocation_return_dbus_error(call, "org.freedesktop.DBus.Error.UnknownMethod", "unknown method");
    }
}

GVariant* read_property(GDBusConnection*, const char*, const char*, const char*, const char* name, GError**,
                        gpointer) {
    if (!std::strcmp(name, "Version")) return g_variant_new_uint32(3);
    if (!std::strcmp(name, "TextDirection")) return g_variant_new_string("ltr");
    if (!std::strcmp(name, "Status")) return g_variant_new_string("normal");
    // Any other name is answered with an empty string array, so a property of another type needs a
    // line of its own above.
    return g_variant_new_strv(nullptr, 0);
}

// The null third slot is the setter: the properties are read-only.
const GDBusInterfaceVTable VTABLE{method_call, read_property, nullptr, {}};

}  // namespace

base::Result<std::unique_ptr<DbusMenuExporter>> DbusMenuExporter::start(GDBusConnection* bus, std::string path,
                                                                        Clicked clicked) {
    auto info = dbus::parse_interface(dbus::DBUS_MENU_XML);
    if (!info) return base::err(info.error());
    auto s = std::make_unique<State>();
    // Takes a reference of its own, so the caller keeps the one it holds.
    s->bus.reset(G_DBUS_CONNECTION(g_object_ref(bus)));
    s->info = std::move(*info);
    s->path = std::move(path);
    s->clicked = std::move(clicked);
    GError* error = nullptr;
    // GLib keeps `s.get()` as the callbacks' data. The State lives on the heap, so that address
    // stays the same when its owner moves into the exporter.
    s->object = g_dbus_connection_register_object(bus, s->path.c_str(), s->info->interfaces[0], &VTABLE, s.get(),
                                                  nullptr, &error);
    if (s->object == 0) {
        return base::err(fmt::format("cannot export the menu: {}", dbus::take_error(error, "unknown error")));
    }
    return std::unique_ptr<DbusMenuExporter>(new DbusMenuExporter(std::move(s)));
}

DbusMenuExporter::DbusMenuExporter(std::unique_ptr<State> state) : state_(std::move(state)) {}
DbusMenuExporter::~DbusMenuExporter() = default;

const std::string& DbusMenuExporter::path() const { return state_->path; }

void DbusMenuExporter::set_entries(std::vector<DbusMenuNode> entries) {
    state_->root.children = std::move(entries);
    // The tree and revision change before the signal goes out, so a GetLayout it prompts sees
    // both. The revision starts at 1, so the first call announces 2; the 0 names the root, meaning
    // the whole menu changed.
    ++state_->revision;
    g_dbus_connection_emit_signal(state_->bus.get(), nullptr, state_->path.c_str(), MENU_IFACE, "LayoutUpdated",
                                  g_variant_new("(ui)", state_->revision, 0), nullptr);
}

}  // namespace platform
