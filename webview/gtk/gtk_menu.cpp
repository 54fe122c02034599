/*
 * Turns menu items into GTK widgets that follow later changes to those items, and puts an icon
 * with a menu into the system tray. MenuWidgets records the widgets it binds in one shared list; a
 * changed item posts a task that looks its widgets up there and rewrites them, while a changed
 * item list rebuilds its shell. The list drops a widget when GTK destroys it, so code that
 * destroys or adds widgets must not rely on positions in it afterwards. TrayIcon runs a
 * status-notifier item and, on X11, a GTK status icon side by side, showing the latter while no
 * notifier watcher is present.
 */
#include "webview/gtk/gtk_menu.h"

#include "webview/gtk/gtk_sni_tray.h"

#include "platform/desktop/glib_owner.h"

#include <X11/Xutil.h>
#include <gdk/gdkx.h>
// Xlib names a macro after a word our result types use.
#undef Status

#include <algorithm>

#include <fmt/format.h>

namespace fw::gtk {
namespace {

using Task = std::function<void()>;

void run_task(GtkWidget*, gpointer data) { (*static_cast<Task*>(data))(); }

void free_task(gpointer data, GClosure*) { delete static_cast<Task*>(data); }

void on_activate_item(GtkWidget* widget, Task task) {
    // The signal closure owns the heap copy of the task: GLib calls free_task when the handler is
    // disconnected or the widget is finalized, which also releases whatever the task captured.
    g_signal_connect_data(widget, "activate", G_CALLBACK(run_task), new Task(std::move(task)), free_task,
                          GConnectFlags(0));
}

// GDK key names are case-sensitive, so "Space" has to become "space" and "PageUp" has to become
// "Page_Up". A name outside the table, such as "F5", goes to GDK as it stands, and one GDK doesn't
// know yields GDK_KEY_VoidSymbol.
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
    // Collected in an int because C++ has no built-in |= that assigns back to a plain enum; the
    // sum is cast once at the end.
    int mods = 0;
    if (a.ctrl) mods |= GDK_CONTROL_MASK;
    if (a.shift) mods |= GDK_SHIFT_MASK;
    if (a.alt) mods |= GDK_MOD1_MASK;
    if (a.super) mods |= GDK_SUPER_MASK;
    return GdkModifierType(mods);
}

}  // namespace

// Menu icons are shown at the toolkit's small icon size.
constexpr int MENU_ICON_SIZE = 16;

// Three outcomes: an error for inconsistent data, a null pixbuf for an empty icon, or a new pixbuf
// whose reference the caller must release. Callers therefore test both the result and the pointer.
base::Result<GdkPixbuf*> pixbuf_of(const Icon& icon) {
    if (icon.rgba.empty() && (icon.width == 0 || icon.height == 0)) return static_cast<GdkPixbuf*>(nullptr);
    // Four bytes per pixel are required exactly: a 2x2 icon needs 16. Pixels with a zero
    // dimension, or dimensions without pixels, are errors too. Widening the width first makes the
    // product be computed in size_t.
    if (icon.width == 0 || icon.height == 0 ||
        icon.rgba.size() != static_cast<std::size_t>(icon.width) * icon.height * 4) {
        return base::err(fmt::format("invalid icon: {}x{} with {} bytes of RGBA", icon.width, icon.height,
                                     icon.rgba.size()));
    }
    // g_bytes_new copies the pixels and the pixbuf takes its own reference to that copy, so the
    // icon may go away and the local reference is dropped at once.
    GBytes* bytes = g_bytes_new(icon.rgba.data(), icon.rgba.size());
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(icon.width),
                                                  static_cast<int>(icon.height), static_cast<int>(icon.width * 4));
    g_bytes_unref(bytes);
    return pixbuf;
}

// A widget showing an item (or, for a shell, the items of a list); the
// widget is kept alive as long as it is in this list, and leaves it when
// it is destroyed.
struct MenuWidgets::Bound {
    // Weak, so being shown doesn't keep an item alive through this list; the activation handler
    // holds the strong reference where one is needed.
    std::weak_ptr<MenuItem> item;
    GtkWidget* widget = nullptr;
    // Null for popup and tray menus, whose items then carry no accelerators.
    GtkAccelGroup* accel = nullptr;
    // Kept so that a rebuilt shell can give its new widgets the same callbacks.
    MenuActions actions;
    // The accelerator the widget carries.
    std::optional<Accelerator> accelerator;
    // A shell: the items it shows, in order.
    bool shell = false;
    // Compared by address to detect a changed list, and not dereferenced.
    std::vector<const MenuItem*> shown;
};

namespace {

// Runs on a widget's "destroy" signal. The weak pointer covers widgets that outlive their
// MenuWidgets. Since the entry is erased before the list's reference is released, a repeated
// "destroy" finds no entry and releases nothing twice.
void on_bound_destroyed(GtkWidget* widget, gpointer data) {
    auto bound = static_cast<std::weak_ptr<std::vector<MenuWidgets::Bound>>*>(data)->lock();
    if (!bound) return;
    const auto it = std::find_if(bound->begin(), bound->end(), [&](const auto& b) { return b.widget == widget; });
    if (it == bound->end()) return;
    bound->erase(it);
    g_object_unref(widget);
}

void free_weak_list(gpointer data, GClosure*) {
    delete static_cast<std::weak_ptr<std::vector<MenuWidgets::Bound>>*>(data);
}

// A missing, empty or invalid icon leaves the image null, which clears the picture the widget had.
// Other icons are stretched to the square menu size, so 32x16 pixels become 16x16 whatever their
// proportions.
void show_icon(GtkWidget* widget, const std::optional<Icon>& icon) {
    GtkWidget* image = nullptr;
    if (icon) {
        if (auto pixbuf = pixbuf_of(*icon); pixbuf && *pixbuf) {
            GdkPixbuf* small = gdk_pixbuf_scale_simple(*pixbuf, MENU_ICON_SIZE, MENU_ICON_SIZE, GDK_INTERP_BILINEAR);
            // Scaling made a separate pixbuf, so the full-size one can go; the image widget below
            // likewise takes its own reference to the small one.
            g_object_unref(*pixbuf);
            image = gtk_image_new_from_pixbuf(small);
            g_object_unref(small);
        }
    }
    // The image menu item is the toolkit's menu item with an image; it is
    // marked deprecated in favour of a hand-made box that loses the
    // accelerator label.
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    gtk_image_menu_item_set_image(GTK_IMAGE_MENU_ITEM(widget), image);
    G_GNUC_END_IGNORE_DEPRECATIONS
}

// Removal needs the very key and modifiers that were added, hence the record in the entry. Going
// from Ctrl+S to Ctrl+Shift+S removes the first and adds the second; an equal value returns early,
// so the accelerator isn't added twice.
void show_accelerator(MenuWidgets::Bound& b, const std::optional<Accelerator>& wanted) {
    if (b.accel == nullptr || b.accelerator == wanted) return;
    if (b.accelerator) {
        gtk_widget_remove_accelerator(b.widget, b.accel, keyval_of(b.accelerator->key), modifiers_of(*b.accelerator));
    }
    if (wanted) {
        gtk_widget_add_accelerator(b.widget, "activate", b.accel, keyval_of(wanted->key), modifiers_of(*wanted),
                                   GTK_ACCEL_VISIBLE);
    }
    b.accelerator = wanted;
}

}  // namespace

// The list is shared so that destroy handlers and posted tasks can hold weak pointers to it; its
// expiry tells them that this object is gone.
MenuWidgets::MenuWidgets(Post post) : post_(std::move(post)), bound_(std::make_shared<BoundList>()) {}

MenuWidgets::~MenuWidgets() {
    // Taken out first, so that the destroy handlers find nothing to release.
    auto bound = std::move(*bound_);
    // A moved-from vector has no guaranteed content, so it is emptied explicitly.
    bound_->clear();
    for (auto& b : bound) g_object_unref(b.widget);
}

// Enters a widget in the list with a reference of its own, and watches the item the first time it
// is bound. An item can have several entries: a submenu has one for its menu item and one for the
// shell that opens from it.
void MenuWidgets::bind(const MenuItemPtr& item, Bound bound) {
    GtkWidget* widget = GTK_WIDGET(g_object_ref(bound.widget));
    g_signal_connect_data(widget, "destroy", G_CALLBACK(on_bound_destroyed),
                          new std::weak_ptr<BoundList>(bound_), free_weak_list, GConnectFlags(0));
    bound_->push_back(std::move(bound));
    // Expired items are pruned here, so the watch list doesn't grow as menus are rebuilt with new
    // items.
    std::erase_if(watched_, [](const auto& w) { return w.expired(); });
    for (const auto& w : watched_) {
        // One watch per item is enough, because refresh updates all the widgets bound to it.
        if (w.lock() == item) return;
    }
    watched_.push_back(item);
    // The change may come from any thread; the widgets change on the main
    // thread, to the item's state as it then is.
    item->watch([post = post_, self = this, alive = std::weak_ptr<BoundList>(bound_),
                 key = std::weak_ptr<MenuItem>(item)](const MenuItem&) {
        post([self, alive, key] {
            // The list's life stands for that of self, which must not be touched once the list has
            // expired. The item is checked separately, as it may have gone while the task was
            // waiting.
            if (alive.expired()) return;
            if (auto live = key.lock()) self->refresh(*live);
        });
    });
}

void MenuWidgets::refresh(const MenuItem& item) {
    // Held while they change: a shell's rebuild destroys widgets of the list.
    std::vector<GtkWidget*> widgets;
    for (const auto& b : *bound_) {
        if (b.item.lock().get() == &item) widgets.push_back(GTK_WIDGET(g_object_ref(b.widget)));
    }
    for (GtkWidget* widget : widgets) {
        // Looked up again for each widget: rebuilding a shell earlier in this loop may have
        // removed this entry or moved it within the vector.
        const auto it = std::find_if(bound_->begin(), bound_->end(), [&](const Bound& b) { return b.widget == widget; });
        if (it != bound_->end()) {
            if (it->shell) {
                refresh_shell(*it, item);
            } else {
                gtk_menu_item_set_label(GTK_MENU_ITEM(widget), underline_mnemonic(item.text()).c_str());
                gtk_widget_set_sensitive(widget, item.is_enabled());
                if (item.kind() == MenuItem::Kind::Check) {
                    // If this changes the mark, GTK emits "activate"; the handler set in item()
                    // sees the mark equal to the item's state and reports nothing.
                    gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(widget), item.is_checked());
                }
                if (item.kind() == MenuItem::Kind::Icon) show_icon(widget, item.icon());
                show_accelerator(*it, item.accelerator());
            }
        }
        g_object_unref(widget);
    }
}

// Rebuilds the whole shell when the sequence of items differs: going from A, B to A, C, B destroys
// both old widgets and makes three. A change that leaves the sequence alone returns early and
// keeps the widgets.
void MenuWidgets::refresh_shell(Bound& b, const MenuItem& list) {
    const auto items = list.items();
    std::vector<const MenuItem*> now;
    for (const auto& i : items) now.push_back(i.get());
    if (now == b.shown) return;
    // Recorded before anything is destroyed, while b still refers to this shell's entry.
    b.shown = now;
    // Copied out because b lies inside the list's vector: destroying the children erases entries
    // and shifts the rest, and item() appends entries and may reallocate. From the destroy loop
    // on, b must not be used.
    GtkWidget* shell = b.widget;
    GtkAccelGroup* accel = b.accel;
    const MenuActions actions = b.actions;
    GList* children = gtk_container_get_children(GTK_CONTAINER(shell));
    for (GList* c = children; c != nullptr; c = c->next) gtk_widget_destroy(GTK_WIDGET(c->data));
    g_list_free(children);
    for (const auto& i : items) gtk_menu_shell_append(GTK_MENU_SHELL(shell), item(i, accel, actions));
    gtk_widget_show_all(shell);
}

void MenuWidgets::fill(GtkWidget* shell, const MenuItemPtr& list, GtkAccelGroup* accel, const MenuActions& actions) {
    // Built as a local and bound last, since the item() calls below append to the list themselves
    // and would invalidate a reference into it.
    Bound b;
    b.item = list;
    b.widget = shell;
    b.accel = accel;
    b.actions = actions;
    b.shell = true;
    for (const auto& i : list->items()) {
        gtk_menu_shell_append(GTK_MENU_SHELL(shell), item(i, accel, actions));
        b.shown.push_back(i.get());
    }
    bind(list, std::move(b));
}

GtkWidget* MenuWidgets::item(const MenuItemPtr& item, GtkAccelGroup* accel, const MenuActions& actions) {
    using Kind = MenuItem::Kind;
    // Separators aren't bound, so refresh doesn't reach them; a rebuild still removes them,
    // because it walks the container's children rather than the list.
    if (item->kind() == Kind::Separator) return gtk_separator_menu_item_new();
    GtkWidget* widget = nullptr;
    if (item->kind() == Kind::Check) {
        widget = gtk_check_menu_item_new_with_mnemonic(underline_mnemonic(item->text()).c_str());
        // Set before the activation handler is connected, so the initial mark isn't reported as a
        // choice.
        gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(widget), item->is_checked());
    } else if (item->kind() == Kind::Icon) {
        G_GNUC_BEGIN_IGNORE_DEPRECATIONS
        widget = gtk_image_menu_item_new_with_mnemonic(underline_mnemonic(item->text()).c_str());
        gtk_image_menu_item_set_always_show_image(GTK_IMAGE_MENU_ITEM(widget), TRUE);
        G_GNUC_END_IGNORE_DEPRECATIONS
        show_icon(widget, item->icon());
    } else {
        widget = gtk_menu_item_new_with_mnemonic(underline_mnemonic(item->text()).c_str());
    }
    gtk_widget_set_sensitive(widget, item->is_enabled());
    if (item->kind() == Kind::Submenu) {
        GtkWidget* sub = gtk_menu_new();
        if (accel) gtk_menu_set_accel_group(GTK_MENU(sub), accel);
        // Recursion builds nested submenus to whatever depth the items have, and binds the new
        // menu as a shell of this same item.
        fill(sub, item, accel, actions);
        gtk_menu_item_set_submenu(GTK_MENU_ITEM(widget), sub);
    } else if (item->reports()) {
        // The widget keeps its item: whoever made the menu may have let go of
        // it, and the choice must still be reported.
        on_activate_item(widget, [custom = actions.custom, live = item, widget] {
            if (live->kind() == Kind::Check) {
                // The toolkit flips the mark before it reports the choice;
                // a mark already as the item has it was set from the item.
                const bool active = gtk_check_menu_item_get_active(GTK_CHECK_MENU_ITEM(widget));
                // A click on an unchecked item arrives with active true and the item still false,
                // so the item is updated and the choice reported. After refresh has set the mark
                // both are true, and the handler stops here.
                if (active == live->is_checked()) return;
                live->set_checked(active);
            }
            if (custom) custom(*live);
        });
    } else {
        on_activate_item(widget, [predefined = actions.predefined, action = item->action()] {
            if (predefined) predefined(action);
        });
    }
    Bound b;
    b.item = item;
    b.widget = widget;
    b.accel = accel;
    b.actions = actions;
    // Called before the entry is moved into the list, so the stored entry already knows which
    // accelerator the widget carries.
    show_accelerator(b, item->accelerator());
    bind(item, std::move(b));
    return widget;
}

GtkWidget* MenuWidgets::menu_bar(const MenuBar& bar, GtkAccelGroup* accel, const MenuActions& actions) {
    GtkWidget* widget = gtk_menu_bar_new();
    if (bar.menu) {
        // A bar given as one list is bound as a shell, so items added to or removed from that list
        // later appear in the bar.
        fill(widget, bar.menu, accel, actions);
        return widget;
    }
    // Here neither the top-level entries nor their menus are bound: their text and membership stay
    // as built, while the items inside still follow their own changes.
    for (const auto& sub : bar.submenus) {
        GtkWidget* top = gtk_menu_item_new_with_mnemonic(underline_mnemonic(sub.text).c_str());
        GtkWidget* menu = gtk_menu_new();
        gtk_menu_set_accel_group(GTK_MENU(menu), accel);
        for (const auto& i : sub.items) gtk_menu_shell_append(GTK_MENU_SHELL(menu), item(i, accel, actions));
        gtk_menu_item_set_submenu(GTK_MENU_ITEM(top), menu);
        gtk_menu_shell_append(GTK_MENU_SHELL(widget), top);
    }
    return widget;
}

// Shows a fixed set of items; the overload taking a list also follows additions and removals.
GtkWidget* MenuWidgets::menu(const std::vector<MenuItemPtr>& items, const MenuActions& actions) {
    GtkWidget* widget = gtk_menu_new();
    for (const auto& i : items) gtk_menu_shell_append(GTK_MENU_SHELL(widget), item(i, nullptr, actions));
    gtk_widget_show_all(widget);
    return widget;
}

GtkWidget* MenuWidgets::menu(const MenuItemPtr& list, const MenuActions& actions) {
    GtkWidget* widget = gtk_menu_new();
    fill(widget, list, nullptr, actions);
    gtk_widget_show_all(widget);
    return widget;
}

// ---------------------------------------------------------------- tray

namespace {

// The icon's class name is its id. The toolkit's own setter hides and
// re-creates the already shown icon window to change it, which leaves the
// tray host's map events unbalanced (a toolkit critical on every start); the
// property is written on the window as it stands instead.
void name_icon_window(GtkStatusIcon* icon, std::string id) {
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    const ::Window tray_window = gtk_status_icon_get_x11_window_id(icon);
    G_GNUC_END_IGNORE_DEPRECATIONS
    if (tray_window == 0) return;
    // Xlib's hint takes writable char pointers, which is why the id is passed by value; the same
    // text serves as instance name and class name.
    XClassHint hint{id.data(), id.data()};
    XSetClassHint(gdk_x11_display_get_xdisplay(gdk_display_get_default()), tray_window, &hint);
}

}  // namespace

base::Result<std::unique_ptr<TrayIcon>> TrayIcon::create(const TrayConfig& config, GtkWidget* menu,
                                                         Handlers handlers) {
    auto pixbuf = pixbuf_of(config.icon);
    if (!pixbuf) return base::err(pixbuf.error());
    // Holds the pixbuf's reference until this function returns, on the error path as well; a
    // status icon made from it takes its own.
    const platform::glib::Owned<GdkPixbuf> image(*pixbuf);

    std::unique_ptr<TrayIcon> self(new TrayIcon);
    TrayIcon* raw = self.get();
    SniTray::Handlers sni;
    // These are copies, because the handlers themselves are moved into the object further down.
    sni.menu_actions = handlers.menu_actions;
    sni.post = handlers.post;
    sni.icon_event = handlers.icon_event;
    // The raw pointer stays valid when the unique_ptr is handed to the caller, since the object
    // itself doesn't move.
    sni.host_changed = [raw] { raw->sync_fallback(); };
    auto item = SniTray::start(config, std::move(sni));
    GdkDisplay* display = gdk_display_get_default();
    const bool x11 = display != nullptr && GDK_IS_X11_DISPLAY(display);
    // One route is enough: without a notifier item X11 still has the status icon, and without X11
    // the notifier item serves alone. The menu has not been taken over yet, so it is untouched on
    // failure.
    if (!item && !x11) return base::err("no system tray is available on this display");
    if (item) self->sni_ = std::move(*item);

    self->id_ = config.id;
    self->visible_ = config.visible;
    // Takes over a floating reference or adds one, so the menu lives until drop_menu.
    if (menu) self->menu_ = GTK_WIDGET(g_object_ref_sink(menu));
    self->menu_on_left_click_ = config.menu_on_left_click;
    self->handlers_ = std::move(handlers);
    if (!x11) return self;
    // The status icon is the toolkit's only tray icon on X11; it is marked
    // deprecated for other platforms' sake. It waits for a tray host of its
    // own accord.
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    self->icon_ = *pixbuf ? gtk_status_icon_new_from_pixbuf(*pixbuf) : gtk_status_icon_new();
    // An empty title is replaced by the tooltip.
    gtk_status_icon_set_title(self->icon_, (config.title.empty() ? config.tooltip : config.title).c_str());
    gtk_status_icon_set_tooltip_text(self->icon_, config.tooltip.c_str());
    gtk_status_icon_set_visible(self->icon_, config.visible);
    G_GNUC_END_IGNORE_DEPRECATIONS
    name_icon_window(self->icon_, config.id);
    g_signal_connect(self->icon_, "button-press-event", G_CALLBACK(on_button), self.get());
    g_signal_connect(self->icon_, "button-release-event", G_CALLBACK(on_button), self.get());
    g_signal_connect(self->icon_, "popup-menu", G_CALLBACK(on_popup), self.get());
    g_signal_connect(self->icon_, "activate", G_CALLBACK(on_activate), self.get());
    g_signal_connect(self->icon_, "notify::embedded", G_CALLBACK(on_embedded), self.get());
    return self;
}

void TrayIcon::sync_fallback() {
    // The status icon stands in only while the tray should be visible and no watcher is present.
    // With both a watcher and visible_ true, show is false and the notifier item represents the
    // application alone.
    const bool show = visible_ && !(sni_ && sni_->watcher_present());
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    if (icon_ && show != static_cast<bool>(gtk_status_icon_get_visible(icon_))) {
        gtk_status_icon_set_visible(icon_, show);
        // The class hint belongs to the X window, so it is written again for the window the icon
        // has once shown.
        if (show) name_icon_window(icon_, id_);
    }
    G_GNUC_END_IGNORE_DEPRECATIONS
    report_shown();
}

// Reports changes rather than states: a repeated value is dropped. The new value is stored before
// the handler runs, so a handler that leads back here doesn't get the same report again.
void TrayIcon::report_shown() {
    const bool now = shown();
    if (now == reported_shown_) return;
    reported_shown_ = now;
    if (handlers_.shown_changed) handlers_.shown_changed(now);
}

// A tray host can take in or drop the icon without a call to this class, so the embedded property
// is watched as well.
void TrayIcon::on_embedded(GtkStatusIcon*, GParamSpec*, gpointer data) { static_cast<TrayIcon*>(data)->report_shown(); }

// Being visible isn't enough for the status icon: until a tray host has embedded it, it counts as
// not shown.
bool TrayIcon::shown() const {
    if (!visible_) return false;
    if (sni_ && sni_->shown()) return true;
    if (icon_ == nullptr) return false;
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    return gtk_status_icon_get_visible(icon_) && gtk_status_icon_is_embedded(icon_);
    G_GNUC_END_IGNORE_DEPRECATIONS
}

TrayIcon::~TrayIcon() {
    if (icon_) {
        // Disconnected first, because the icon may outlive this reference and its handlers carry a
        // pointer to this object.
        g_signal_handlers_disconnect_by_data(icon_, this);
        g_object_unref(icon_);
    }
    drop_menu();
}

void TrayIcon::drop_menu() {
    if (menu_) {
        // Destroying makes other holders let go, including the MenuWidgets list through its
        // destroy handler; the unref then releases this object's own reference. Clearing the
        // pointer makes a second call do nothing.
        gtk_widget_destroy(menu_);
        g_object_unref(menu_);
        menu_ = nullptr;
    }
}

G_GNUC_BEGIN_IGNORE_DEPRECATIONS

base::Status TrayIcon::set_icon(const Icon& icon) {
    // Converted before either tray route is touched, so an invalid icon returns an error and
    // leaves both as they were.
    auto pixbuf = pixbuf_of(icon);
    if (!pixbuf) return base::err(pixbuf.error());
    if (sni_) sni_->set_icon(icon);
    if (icon_ == nullptr) {
        if (*pixbuf) g_object_unref(*pixbuf);
        return {};
    }
    if (*pixbuf) {
        gtk_status_icon_set_from_pixbuf(icon_, *pixbuf);
        g_object_unref(*pixbuf);
    } else {
        // An empty icon is valid and clears the picture.
        gtk_status_icon_set_from_pixbuf(icon_, nullptr);
    }
    return {};
}

void TrayIcon::set_tooltip(const std::string& tooltip) {
    if (sni_) sni_->set_tooltip(tooltip);
    if (icon_) gtk_status_icon_set_tooltip_text(icon_, tooltip.c_str());
}

void TrayIcon::set_title(const std::string& title) {
    if (sni_) sni_->set_title(title);
    if (icon_) gtk_status_icon_set_title(icon_, title.c_str());
}

G_GNUC_END_IGNORE_DEPRECATIONS

void TrayIcon::set_visible(bool visible) {
    visible_ = visible;
    if (sni_) sni_->set_visible(visible);
    // Comes last because it reads visible_ and the notifier item's state, then reports the change
    // if the overall result differs.
    sync_fallback();
}

void TrayIcon::set_menu(GtkWidget* widget, const MenuItemPtr& list) {
    // The widget serves the status icon and the list serves the notifier item, so both must
    // describe the same menu. A null widget leaves the status icon without one.
    drop_menu();
    if (widget) menu_ = GTK_WIDGET(g_object_ref_sink(widget));
    if (sni_) sni_->set_menu(list, {});
}

void TrayIcon::set_menu_on_left_click(bool on_left) {
    menu_on_left_click_ = on_left;
    if (sni_) sni_->set_menu_on_left_click(on_left);
}

// Known only for an embedded status icon; with the notifier item alone there is no rectangle to
// give.
std::optional<GdkRectangle> TrayIcon::area() const {
    if (icon_ == nullptr) return std::nullopt;
    GdkRectangle rect{};
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    if (!gtk_status_icon_is_embedded(icon_)) return std::nullopt;
    if (!gtk_status_icon_get_geometry(icon_, nullptr, &rect, nullptr)) return std::nullopt;
    G_GNUC_END_IGNORE_DEPRECATIONS
    return rect;
}

gboolean TrayIcon::on_button(GtkStatusIcon*, GdkEventButton* event, gpointer data) {
    auto* self = static_cast<TrayIcon*>(data);
    TrayIconEvent e;
    e.x = static_cast<std::int32_t>(event->x_root);
    e.y = static_cast<std::int32_t>(event->y_root);
    // Without a known area the event still goes out, with its area left at the default.
    if (const auto area = self->area()) {
        e.area = {area->x, area->y, static_cast<std::uint32_t>(area->width), static_cast<std::uint32_t>(area->height)};
    }
    // Buttons beyond the first three are passed on to GTK without an event.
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
    // With no event given, GTK places the menu by the event it is currently handling.
    if (self->menu_) gtk_menu_popup_at_pointer(GTK_MENU(self->menu_), nullptr);
}

void TrayIcon::on_activate(GtkStatusIcon*, gpointer data) {
    auto* self = static_cast<TrayIcon*>(data);
    // The activation opens the menu only if left clicks are set to do so; the click itself has
    // already been reported by on_button.
    if (self->menu_on_left_click_ && self->menu_) gtk_menu_popup_at_pointer(GTK_MENU(self->menu_), nullptr);
}

}  // namespace fw::gtk
