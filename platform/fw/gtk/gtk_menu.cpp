/*
 * Builds GTK menus from menu items and shows a tray icon with such a menu. Each labelled widget is
 * recorded beside its item, and a watcher on the item posts later changes of text or enabled state
 * to the main thread, where they reach the recorded widgets. Activating a widget runs a heap-held
 * task that calls the action callbacks. The tray icon is made only when a tray host is running,
 * and its static signal handlers find their object through the data pointer, so they are
 * disconnected before that object goes away.
 */
#include "platform/fw/gtk/gtk_menu.h"

#include <X11/Xutil.h>
#include <gdk/gdkx.h>
// Xlib names a macro after a word our result types use.
#undef Status

#include <fmt/format.h>

namespace fw::gtk {
namespace {

using Task = std::function<void()>;

void run_task(GtkWidget*, gpointer data) { (*static_cast<Task*>(data))(); }

// GLib calls this when the handler is disconnected or its widget goes away, so a task lives
// exactly as long as its connection.
void free_task(gpointer data, GClosure*) { delete static_cast<Task*>(data); }

void on_activate_item(GtkWidget* widget, Task task) {
    g_signal_connect_data(widget, "activate", G_CALLBACK(run_task), new Task(std::move(task)), free_task,
                          GConnectFlags(0));
}

// Translates the key names that GDK spells differently, such as "PageUp" to "Page_Up". A name
// outside the table, such as "F5", goes to GDK unchanged.
guint keyval_of(const std::string& key) {
    static const std::pair<const char*, const char*> NAMED[] = {
        {"Enter", "Return"},   {"Escape", "Escape"},     {"Tab", "Tab"},     {"Space", "space"},
        {"Backspace", "BackSpace"}, {"Delete", "Delete"}, {"Insert", "Insert"}, {"Home", "Home"},
        {"End", "End"},        {"PageUp", "Page_Up"},    {"PageDown", "Page_Down"}, {"Up", "Up"},
        {"Down", "Down"},      {"Left", "Left"},         {"Right", "Right"}, {"Plus", "plus"},
        {"Minus", "minus"}};
    for (const auto& [ours, gdk] : NAMED) {
        if (key == ours) return gdk_keyval_from_name(gdk);
    }
    return gdk_keyval_from_name(key.c_str());
}

GdkModifierType modifiers_of(const Accelerator& a) {
    int mods = 0;
    if (a.ctrl) mods |= GDK_CONTROL_MASK;
    if (a.shift) mods |= GDK_SHIFT_MASK;
    if (a.alt) mods |= GDK_MOD1_MASK;
    if (a.super) mods |= GDK_SUPER_MASK;
    return GdkModifierType(mods);
}

}  // namespace

// A widget showing an item; the widget is kept alive as long as this list.
struct MenuWidgets::Bound {
    // Weak, so a widget does not keep its item alive. Once the item is gone, lock() gives null and
    // the entry matches no change.
    std::weak_ptr<MenuItem> item;
    GtkWidget* widget;
};

MenuWidgets::MenuWidgets(Post post) : post_(std::move(post)), bound_(std::make_shared<std::vector<Bound>>()) {}

// Dropping bound_ afterwards makes the weak pointers in the watchers expire, so updates still
// queued find nothing to do. The widgets are released here, which GTK expects on the main thread.
MenuWidgets::~MenuWidgets() {
    for (auto& b : *bound_) g_object_unref(b.widget);
}

void MenuWidgets::bind(const MenuItemPtr& item, GtkWidget* widget) {
    // The extra reference leaves a new widget's floating one in place for the menu that will hold
    // it.
    bound_->push_back({item, GTK_WIDGET(g_object_ref(widget))});
    // The change may come from any thread; the widgets change on the main
    // thread, with the values as they were when the change was made.
    item->watch([post = post_, weak = std::weak_ptr<std::vector<Bound>>(bound_)](const MenuItem& changed) {
        // The address serves only for comparison and is never dereferenced, as the item may be
        // gone when the task runs. Text and state are copied for the same reason.
        post([weak, key = &changed, text = changed.text(), enabled = changed.is_enabled()] {
            auto bound = weak.lock();
            if (!bound) return;
            for (auto& b : *bound) {
                auto live = b.item.lock();
                // No break after a match: one item may be shown by several widgets, and all of
                // them need the new values.
                if (live.get() != key) continue;
                gtk_menu_item_set_label(GTK_MENU_ITEM(b.widget), text.c_str());
                gtk_widget_set_sensitive(b.widget, enabled);
            }
        });
    });
}

// Separators return early and are not bound, having no label or state to update. The tasks copy
// the callback and the id or action, so they depend on neither `actions` nor the item staying
// alive.
GtkWidget* MenuWidgets::item(const MenuItemPtr& item, GtkAccelGroup* accel, const MenuActions& actions) {
    if (item->kind() == MenuItem::Kind::Separator) return gtk_separator_menu_item_new();
    GtkWidget* widget = gtk_menu_item_new_with_label(item->text().c_str());
    gtk_widget_set_sensitive(widget, item->is_enabled());
    if (item->kind() == MenuItem::Kind::Custom) {
        on_activate_item(widget, [custom = actions.custom, id = item->id()] {
            if (custom) custom(id);
        });
        // Popup menus pass a null group, so their items get no shortcut.
        if (accel && item->accelerator()) {
            const auto& a = *item->accelerator();
            gtk_widget_add_accelerator(widget, "activate", accel, keyval_of(a.key), modifiers_of(a), GTK_ACCEL_VISIBLE);
        }
    } else {
        on_activate_item(widget, [predefined = actions.predefined, action = item->action()] {
            if (predefined) predefined(action);
        });
    }
    bind(item, widget);
    return widget;
}

// Submenu titles are plain labels that follow no later change; only the items below them are
// bound. Unlike menu(), this does not show the widgets, so the caller has to.
GtkWidget* MenuWidgets::menu_bar(const MenuBar& bar, GtkAccelGroup* accel, const MenuActions& actions) {
    GtkWidget* widget = gtk_menu_bar_new();
    for (const auto& sub : bar.submenus) {
        GtkWidget* top = gtk_menu_item_new_with_label(sub.text.c_str());
        GtkWidget* menu = gtk_menu_new();
        gtk_menu_set_accel_group(GTK_MENU(menu), accel);
        for (const auto& i : sub.items) gtk_menu_shell_append(GTK_MENU_SHELL(menu), item(i, accel, actions));
        gtk_menu_item_set_submenu(GTK_MENU_ITEM(top), menu);
        gtk_menu_shell_append(GTK_MENU_SHELL(widget), top);
    }
    return widget;
}

GtkWidget* MenuWidgets::menu(const std::vector<MenuItemPtr>& items, const MenuActions& actions) {
    GtkWidget* widget = gtk_menu_new();
    for (const auto& i : items) gtk_menu_shell_append(GTK_MENU_SHELL(widget), item(i, nullptr, actions));
    gtk_widget_show_all(widget);
    return widget;
}

// ---------------------------------------------------------------- tray

// The tray protocol: a host owns the selection "_NET_SYSTEM_TRAY_S{screen}".
bool tray_host_present() {
    GdkDisplay* display = gdk_display_get_default();
    // The X11 calls below are valid only on an X11 display; elsewhere, as on Wayland, the answer
    // is no host.
    if (display == nullptr || !GDK_IS_X11_DISPLAY(display)) return false;
    Display* x = gdk_x11_display_get_xdisplay(display);
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    const int screen = gdk_x11_screen_get_screen_number(gdk_screen_get_default());
    G_GNUC_END_IGNORE_DEPRECATIONS
    const std::string name = fmt::format("_NET_SYSTEM_TRAY_S{}", screen);
    // For screen 0 the name is "_NET_SYSTEM_TRAY_S0"; an owner of None means that no tray is
    // running.
    return XGetSelectionOwner(x, XInternAtom(x, name.c_str(), False)) != None;
}

// The checks come before `menu` is touched, so after an error it still belongs to the caller. On
// success the icon holds it and destroys it at the end.
base::Result<std::unique_ptr<TrayIcon>> TrayIcon::create(const TrayConfig& config, GtkWidget* menu,
                                                         Handlers handlers) {
    const auto& icon = config.icon;
    // The pixbuf trusts the given size, so a short buffer would be read past its end. A 32x32 icon
    // needs 32 * 32 * 4 = 4096 bytes; the cast makes the product be computed in size_t.
    if (icon.width == 0 || icon.height == 0 ||
        icon.rgba.size() != static_cast<std::size_t>(icon.width) * icon.height * 4) {
        return base::err(fmt::format("invalid icon: {}x{} with {} bytes of RGBA", icon.width, icon.height,
                                     icon.rgba.size()));
    }
    if (!tray_host_present()) return base::err("no system tray is available on this display");

    // g_bytes_new copies the pixels and the pixbuf keeps its own reference, so neither `config`
    // nor `bytes` has to outlive this step. A row takes width * 4 bytes, 128 for a width of 32.
    GBytes* bytes = g_bytes_new(icon.rgba.data(), icon.rgba.size());
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(icon.width),
                                                  static_cast<int>(icon.height), static_cast<int>(icon.width * 4));
    g_bytes_unref(bytes);

    std::unique_ptr<TrayIcon> self(new TrayIcon);
    // Takes over the floating reference of a new menu, which has no parent widget to hold it.
    self->menu_ = GTK_WIDGET(g_object_ref_sink(menu));
    self->menu_on_left_click_ = config.menu_on_left_click;
    self->handlers_ = std::move(handlers);
    // The status icon is the toolkit's only tray icon on X11; it is marked
    // deprecated for other platforms' sake.
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    self->icon_ = gtk_status_icon_new_from_pixbuf(pixbuf);
    gtk_status_icon_set_title(self->icon_, config.tooltip.c_str());
    gtk_status_icon_set_tooltip_text(self->icon_, config.tooltip.c_str());
    const ::Window tray_window = gtk_status_icon_get_x11_window_id(self->icon_);
    G_GNUC_END_IGNORE_DEPRECATIONS
    // The icon's class name is its id. The toolkit's own setter hides and
    // re-creates the already shown icon window to change it, which leaves the
    // tray host's map events unbalanced (a toolkit critical on every start);
    // the property is written on the window as it stands instead.
    std::string id = config.id;
    XClassHint hint{id.data(), id.data()};
    XSetClassHint(gdk_x11_display_get_xdisplay(gdk_display_get_default()), tray_window, &hint);
    g_object_unref(pixbuf);
    // The raw pointer stays valid when the unique_ptr is moved, since the object itself does not
    // move.
    g_signal_connect(self->icon_, "button-press-event", G_CALLBACK(on_button), self.get());
    g_signal_connect(self->icon_, "button-release-event", G_CALLBACK(on_button), self.get());
    g_signal_connect(self->icon_, "popup-menu", G_CALLBACK(on_popup), self.get());
    g_signal_connect(self->icon_, "activate", G_CALLBACK(on_activate), self.get());
    return self;
}

TrayIcon::~TrayIcon() {
    if (icon_) {
        // Must come first: if something else still holds the icon, a later signal would otherwise
        // reach a destroyed object.
        g_signal_handlers_disconnect_by_data(icon_, this);
        g_object_unref(icon_);
    }
    if (menu_) {
        // Destroying takes the menu down even if others hold references; our own reference keeps
        // the memory valid until the unref.
        gtk_widget_destroy(menu_);
        g_object_unref(menu_);
    }
}

std::optional<GdkRectangle> TrayIcon::area() const {
    GdkRectangle rect{};
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    if (!gtk_status_icon_is_embedded(icon_)) return std::nullopt;
    if (!gtk_status_icon_get_geometry(icon_, nullptr, &rect, nullptr)) return std::nullopt;
    G_GNUC_END_IGNORE_DEPRECATIONS
    return rect;
}

// GDK sends a double click on top of the single ones, so the handler sees Down, Up, Down,
// DoubleClick, Up. Other buttons and triple clicks are not reported.
gboolean TrayIcon::on_button(GtkStatusIcon*, GdkEventButton* event, gpointer data) {
    auto* self = static_cast<TrayIcon*>(data);
    TrayIconEvent e;
    switch (event->button) {
        case 1: e.button = TrayIconEvent::Button::Left; break;
        case 2: e.button = TrayIconEvent::Button::Middle; break;
        case 3: e.button = TrayIconEvent::Button::Right; break;
        default: return FALSE;
    }
    if (event->type == GDK_BUTTON_PRESS) {
        e.kind = TrayIconEvent::Kind::Click;
        e.state = TrayIconEvent::ButtonState::Down;
    } else if (event->type == GDK_BUTTON_RELEASE) {
        e.kind = TrayIconEvent::Kind::Click;
        e.state = TrayIconEvent::ButtonState::Up;
    } else if (event->type == GDK_2BUTTON_PRESS) {
        e.kind = TrayIconEvent::Kind::DoubleClick;
        e.state = TrayIconEvent::ButtonState::Down;
    } else {
        return FALSE;
    }
    if (self->handlers_.icon_event) self->handlers_.icon_event(e);
    // The toolkit still turns the clicks into "activate" and "popup-menu".
    return FALSE;
}

void TrayIcon::on_popup(GtkStatusIcon*, guint, guint, gpointer data) {
    auto* self = static_cast<TrayIcon*>(data);
    // With a null event GTK uses the one being handled, so this belongs inside a signal handler.
    gtk_menu_popup_at_pointer(GTK_MENU(self->menu_), nullptr);
}

void TrayIcon::on_activate(GtkStatusIcon*, gpointer data) {
    auto* self = static_cast<TrayIcon*>(data);
    // When the flag is off, a left click opens no menu and the application learns of it through
    // icon_event alone.
    if (self->menu_on_left_click_) gtk_menu_popup_at_pointer(GTK_MENU(self->menu_), nullptr);
}

}  // namespace fw::gtk
