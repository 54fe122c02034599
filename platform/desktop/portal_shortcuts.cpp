/*
 * Turns one keyboard shortcut granted by the desktop portal into held keys that a listener can
 * poll. bind_shortcut spells the keys as trigger text, connects to the session bus, finds the
 * portal's connection, opens a session there, subscribes to the signals and then asks for the
 * binding; later steps need the owner and session path found by earlier ones. From then on
 * Activated and Deactivated signals wait in the reader's own main context until read_held_keys
 * runs it and turns two flags into an answer. Destroying the reader closes the session and the bus
 * connection.
 */
#include "platform/desktop/portal_shortcuts.h"

#include <algorithm>

#include <fmt/format.h>

#include "platform/desktop/portal.h"
#include "platform/desktop/portal_request.h"

namespace platform::portal {
namespace {

using dbus::VariantPtr;

constexpr const char* SHORTCUTS_INTERFACE = "org.freedesktop.portal.GlobalShortcuts";

// Left and right keys give the same word: LControl and RControl both become CTRL. An empty result
// marks a key that is no modifier, which trigger_text must then name by its symbol.
std::optional<std::string_view> modifier_word(ShortcutKey k) {
    const auto name = shortcut_key_name(k);
    if (name == "LControl" || name == "RControl") return "CTRL";
    if (name == "LShift" || name == "RShift") return "SHIFT";
    if (name == "LAlt" || name == "RAlt") return "ALT";
    if (name == "LMeta" || name == "RMeta") return "LOGO";
    return std::nullopt;
}

struct ContextUnref {
    void operator()(GMainContext* c) const { g_main_context_unref(c); }
};

// One bound shortcut: its session, and the state its signals leave.
class PortalShortcut final : public KeyboardState {
public:
    // Takes over the bus connection and a session that is already open. The signal handlers get
    // this object's raw address, so it must stay where it was built; bind_shortcut keeps it on the
    // heap.
    PortalShortcut(dbus::ConnectionPtr bus, std::string owner, std::string session, std::string id,
                   std::vector<ShortcutKey> keys)
        : bus_(std::move(bus)), context_(g_main_context_new()), owner_(std::move(owner)), session_(std::move(session)),
          id_(std::move(id)), keys_(std::move(keys)) {
        // std::unique drops neighbouring repeats only, hence the sort before it: keys given as B,
        // A, B are reported as A, B.
        std::sort(keys_.begin(), keys_.end());
        keys_.erase(std::unique(keys_.begin(), keys_.end()), keys_.end());
        // The signals are handled where the keys are read, on the reading
        // thread, when it runs this context.
        g_main_context_push_thread_default(context_.get());
        // GLib delivers a signal to the context that was the thread's default at the time of
        // subscribing, so both calls must stay between the push and the pop.
        activated_ = subscribe("Activated", on_activated);
        deactivated_ = subscribe("Deactivated", on_deactivated);
        g_main_context_pop_thread_default(context_.get());
    }

    // Closing the session is a blocking call limited to 1000 ms. Its outcome is ignored, as a
    // destructor has no caller to report to, and the connection is closed last because the Close
    // call still travels over it.
    ~PortalShortcut() override {
        g_dbus_connection_signal_unsubscribe(bus_.get(), activated_);
        g_dbus_connection_signal_unsubscribe(bus_.get(), deactivated_);
        VariantPtr reply(g_dbus_connection_call_sync(bus_.get(), owner_.c_str(), session_.c_str(),
                                                     "org.freedesktop.portal.Session", "Close", nullptr, nullptr,
                                                     G_DBUS_CALL_FLAGS_NONE, 1000, nullptr, nullptr));
        (void)g_dbus_connection_close_sync(bus_.get(), nullptr, nullptr);
    }

    GDBusConnection* connection() const { return bus_.get(); }
    const std::string& owner() const { return owner_; }

    // If Activated and Deactivated both arrive between two reads, down_ is false again but
    // pressed_since_read_ is true: this read returns the keys and the next one returns none. While
    // the trigger stays down, down_ alone keeps the keys held.
    std::vector<ShortcutKey> read_held_keys() override {
        // FALSE makes an iteration return at once when nothing is ready, so the loop empties the
        // queue without blocking the caller.
        while (g_main_context_iteration(context_.get(), FALSE)) {
        }
        const bool held = down_ || pressed_since_read_;
        pressed_since_read_ = false;
        return held ? keys_ : std::vector<ShortcutKey>{};
    }

private:
    // Only the portal's own connection can press the shortcut.
    guint subscribe(const char* signal, GDBusSignalCallback callback) {
        // The null argument filter also lets through signals for other sessions and shortcuts; the
        // handlers sort those out with ours().
        return g_dbus_connection_signal_subscribe(bus_.get(), owner_.c_str(), SHORTCUTS_INTERFACE, signal, PORTAL_PATH,
                                                  nullptr, G_DBUS_SIGNAL_FLAGS_NONE, callback, this, nullptr);
    }

    // Whether a signal's (session, shortcut, ...) names this binding.
    bool ours(GVariant* parameters) const {
        // g_variant_get requires a value that fits its format, so the type is checked first. The &
        // forms lend pointers into `parameters` and the nulls skip the last two members, which
        // leaves nothing to free.
        if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(osta{sv})"))) return false;
        const gchar* session = nullptr;
        const gchar* id = nullptr;
        g_variant_get(parameters, "(&o&sta{sv})", &session, &id, nullptr, nullptr);
        return session_ == session && id_ == id;
    }

    static void on_activated(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                             GVariant* parameters, gpointer data) {
        auto* self = static_cast<PortalShortcut*>(data);
        if (!self->ours(parameters)) return;
        self->down_ = true;
        self->pressed_since_read_ = true;
    }

    // Leaves pressed_since_read_ alone, so a release handled in the same read does not erase the
    // press before it.
    static void on_deactivated(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                               GVariant* parameters, gpointer data) {
        auto* self = static_cast<PortalShortcut*>(data);
        if (self->ours(parameters)) self->down_ = false;
    }

    dbus::ConnectionPtr bus_;
    std::unique_ptr<GMainContext, ContextUnref> context_;
    std::string owner_;
    std::string session_;
    std::string id_;
    std::vector<ShortcutKey> keys_;
    guint activated_ = 0;
    guint deactivated_ = 0;
    bool down_ = false;
    bool pressed_since_read_ = false;
};

// Returns the object path of the new session, which later names it in BindShortcuts, in the
// signals and in Close.
base::Result<std::string> create_session(GDBusConnection* bus, const std::string& owner,
                                         std::chrono::milliseconds timeout) {
    auto response = call_and_wait(
        bus, owner, SHORTCUTS_INTERFACE, "CreateSession",
        [](const std::string& token) {
            GVariantBuilder options;
            g_variant_builder_init(&options, G_VARIANT_TYPE("a{sv}"));
            g_variant_builder_add(&options, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
            // A second token, separate from the request's own: one names the Request object, the
            // other the session.
            g_variant_builder_add(&options, "{sv}", "session_handle_token",
                                  g_variant_new_string(new_token("session").c_str()));
            return g_variant_new("(a{sv})", &options);
        },
        timeout);
    if (!response) return base::err(response.error());
    if (response->code != 0) return base::err(fmt::format("The desktop portal refused a shortcut session ({})", response->code));
    VariantPtr handle(g_variant_lookup_value(response->results.get(), "session_handle", nullptr));
    // Both a plain string and an object path are accepted, and g_variant_get_string reads either.
    // The type test comes first because the lookup was made without an expected type.
    if (!handle || !(g_variant_is_of_type(handle.get(), G_VARIANT_TYPE_STRING) ||
                     g_variant_is_of_type(handle.get(), G_VARIANT_TYPE_OBJECT_PATH))) {
        return base::err("The desktop portal answered without a shortcut session");
    }
    return std::string(g_variant_get_string(handle.get(), nullptr));
}

// Success means more than response code 0: the reply must also list the id that was asked for.
base::Status bind_in_session(GDBusConnection* bus, const std::string& owner, const std::string& session,
                             const ShortcutBinding& binding, const std::string& trigger) {
    auto response = call_and_wait(
        bus, owner, SHORTCUTS_INTERFACE, "BindShortcuts",
        [&](const std::string& token) {
            GVariantBuilder shortcut;
            g_variant_builder_init(&shortcut, G_VARIANT_TYPE("a{sv}"));
            g_variant_builder_add(&shortcut, "{sv}", "description",
                                  g_variant_new_string(binding.description.c_str()));
            g_variant_builder_add(&shortcut, "{sv}", "preferred_trigger", g_variant_new_string(trigger.c_str()));
            GVariantBuilder shortcuts;
            g_variant_builder_init(&shortcuts, G_VARIANT_TYPE("a(sa{sv})"));
            // Adding the open builder as a child ends it and takes its contents, so `shortcut`
            // must be complete by this line and is not used after it.
            g_variant_builder_add(&shortcuts, "(sa{sv})", binding.id.c_str(), &shortcut);
            GVariantBuilder options;
            g_variant_builder_init(&options, G_VARIANT_TYPE("a{sv}"));
            g_variant_builder_add(&options, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
            return g_variant_new("(oa(sa{sv})sa{sv})", session.c_str(), &shortcuts, "", &options);
        },
        binding.timeout);
    if (!response) return base::err(response.error());
    if (response->code != 0) return base::err(fmt::format("The desktop portal refused the shortcut ({})", response->code));
    VariantPtr bound(g_variant_lookup_value(response->results.get(), "shortcuts", G_VARIANT_TYPE("a(sa{sv})")));
    if (bound) {
        GVariantIter iter;
        g_variant_iter_init(&iter, bound.get());
        const gchar* id = nullptr;
        // The id is borrowed from `bound` and the properties are skipped, so returning from inside
        // the loop leaks nothing.
        while (g_variant_iter_next(&iter, "(&sa{sv})", &id, nullptr)) {
            if (binding.id == id) return {};
        }
    }
    return base::err("The desktop portal did not bind the shortcut");
}

}  // namespace

// The order of `keys` does not affect the order of the modifiers: RShift, LControl and a key named
// v give "CTRL+SHIFT+v". Modifiers alone give no trigger, and neither does a plain key without a
// symbol name.
std::optional<std::string> trigger_text(const std::vector<ShortcutKey>& keys) {
    std::vector<std::string_view> modifiers;
    std::optional<std::string> symbol;
    for (const auto k : keys) {
        if (const auto word = modifier_word(k)) {
            // Holding both LShift and RShift in the list must still give a single SHIFT.
            if (std::find(modifiers.begin(), modifiers.end(), *word) == modifiers.end()) modifiers.push_back(*word);
        } else {
            symbol = keysym_name(k);
            if (!symbol) return std::nullopt;
        }
    }
    if (!symbol) return std::nullopt;
    std::string text;
    for (const auto word : {"CTRL", "SHIFT", "ALT", "LOGO"}) {
        if (std::find(modifiers.begin(), modifiers.end(), word) != modifiers.end()) text += std::string(word) + "+";
    }
    return text + *symbol;
}

// The binding's timeout applies to the owner lookup, the session and the binding separately, so
// the whole call can take longer than that one value.
base::Result<std::unique_ptr<KeyboardState>> bind_shortcut(const ShortcutBinding& binding) {
    const auto trigger = trigger_text(binding.keys);
    if (!trigger) return base::err("The shortcut has no key the desktop portal can name");
    auto bus = dbus::connect(G_BUS_TYPE_SESSION);
    if (!bus) return base::err(bus.error());
    auto owner = portal_owner(bus->get(), binding.timeout);
    if (!owner) return base::err(owner.error());
    auto session = create_session(bus->get(), *owner, binding.timeout);
    if (!session) return base::err(session.error());
    // Subscribed before the binding, so no press is lost in between.
    auto reader = std::make_unique<PortalShortcut>(std::move(*bus), *owner, *session, binding.id, binding.keys);
    // `*bus` was moved into the reader above, so the connection is borrowed back from it. If the
    // binding fails, leaving the function destroys the reader, which also closes the session.
    GDBusConnection* connection = reader->connection();
    if (auto bound = bind_in_session(connection, reader->owner(), *session, binding, *trigger); !bound) {
        return base::err(bound.error());
    }
    return std::unique_ptr<KeyboardState>(std::move(reader));
}

}  // namespace platform::portal
