// The GTK backend's menus and tray: what chosen items do, a window's menu
// bar and pop-up menus, and the tray icons. The widgets themselves are made
// by gtk_menu.cpp.
#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "webview/gtk/gtk_backend.h"

namespace fw::gtk {

// The builder is made on first use. Its post function holds the backend weakly, because the
// backend owns the builder and a strong pointer would keep both alive for good. A task that
// arrives once the backend is gone is dropped.
MenuWidgets& GtkBackend::menu_widgets() {
    if (!menu_widgets_) {
        menu_widgets_ = std::make_unique<MenuWidgets>([weak = weak_from_this()](std::function<void()> task) {
            if (auto self = weak.lock()) self->post(std::move(task));
        });
    }
    return *menu_widgets_;
}

// Makes the callbacks that menu widgets and tray icons call for a chosen item. They may outlive
// the backend, so each one locks a weak pointer first and does nothing when that fails.
MenuActions GtkBackend::menu_actions(const std::string& window_label) {
    MenuActions actions;
    actions.custom = [weak = weak_from_this()](const MenuItem& item) {
        auto self = weak.lock();
        if (!self) return;
        self->guard([&] {
            // The application's menu handlers hear of the choice by id first, the item's own
            // callback comes second.
            self->core_->menu_event(*self, MenuEvent{item.id()});
            item.chosen();
        });
    };
    // The label is kept, not the window: the window is looked up at the moment of the choice, so
    // one closed in the meantime is simply not found.
    actions.predefined = [weak = weak_from_this(), window_label](Predefined action) {
        auto self = weak.lock();
        if (!self) return;
        self->guard([&] { self->predefined_action(window_label, action); });
    };
    return actions;
}

// The group must already be on the window for the accelerators to work, which is why set_menu adds
// it before it calls this.
GtkWidget* GtkBackend::make_menu_bar(GtkWin& win, const MenuBar& bar, GtkAccelGroup* accel) {
    return menu_widgets().menu_bar(bar, accel, menu_actions(win.label()));
}

GtkWidget* GtkBackend::make_popup(GtkWin& win, const MenuItemPtr& menu) {
    return menu_widgets().menu(menu, menu_actions(win.label()));
}

// The standard actions on the window whose menu holds the item. Hiding the
// application, hiding the others and showing all belong to desktops that
// group windows by application; here they do nothing.
void GtkBackend::predefined_action(const std::string& label, Predefined action) {
    auto window = std::static_pointer_cast<GtkWin>(get_window(label));
    // A window can still be known by its label after its widget is gone, so both are checked
    // before the casts and calls below.
    if (!window || window->widget == nullptr) return;
    GtkWindow* w = GTK_WINDOW(window->widget);
    WebKitWebView* view = window->view;
    switch (action) {
        case Predefined::Hide:
        case Predefined::HideOthers:
        case Predefined::ShowAll: break;
        case Predefined::Undo: webkit_web_view_execute_editing_command(view, WEBKIT_EDITING_COMMAND_UNDO); break;
        case Predefined::Redo: webkit_web_view_execute_editing_command(view, WEBKIT_EDITING_COMMAND_REDO); break;
        case Predefined::Cut: webkit_web_view_execute_editing_command(view, WEBKIT_EDITING_COMMAND_CUT); break;
        case Predefined::Copy: webkit_web_view_execute_editing_command(view, WEBKIT_EDITING_COMMAND_COPY); break;
        case Predefined::Paste: webkit_web_view_execute_editing_command(view, WEBKIT_EDITING_COMMAND_PASTE); break;
        case Predefined::SelectAll:
            webkit_web_view_execute_editing_command(view, WEBKIT_EDITING_COMMAND_SELECT_ALL);
            break;
        case Predefined::Minimize: gtk_window_iconify(w); break;
        case Predefined::Maximize:
            // One item serves both ways: it restores a maximized window and maximizes any other.
            if (gtk_window_is_maximized(w)) {
                gtk_window_unmaximize(w);
            } else {
                gtk_window_maximize(w);
            }
            break;
        case Predefined::Fullscreen: {
            // The toolkit's window has no getter for fullscreen, so the state bits of the
            // underlying GdkWindow are read. A window not yet realized has none and counts as not
            // fullscreen, so the item asks for fullscreen.
            GdkWindow* g = gtk_widget_get_window(GTK_WIDGET(w));
            if (g && (gdk_window_get_state(g) & GDK_WINDOW_STATE_FULLSCREEN)) {
                gtk_window_unfullscreen(w);
            } else {
                gtk_window_fullscreen(w);
            }
            break;
        }
        case Predefined::Quit: request_exit(0); break;
        // As the window manager's close button: the close handlers decide.
        case Predefined::CloseWindow: gtk_window_close(w); break;
    }
}

// A list takes precedence over loose items, and only widgets made from a list follow items that
// are added or removed later. A tray belongs to no window, hence the empty label.
GtkWidget* GtkBackend::tray_menu(const MenuItemPtr& list, const std::vector<MenuItemPtr>& items) {
    return list ? menu_widgets().menu(list, menu_actions("")) : menu_widgets().menu(items, menu_actions(""));
}

// Gives the end iterator when no tray has the id. The result holds only until `trays_` next
// changes, so callers use it at once, inside the same main-thread task.
std::vector<std::unique_ptr<TrayIcon>>::iterator GtkBackend::find_tray(const std::string& id) {
    return std::find_if(trays_.begin(), trays_.end(), [&](const auto& t) { return t->id() == id; });
}

// Makes the tray on the main thread and puts it in the place of one with the same id. The
// configuration moves into the task, and the handlers copy the callbacks they need from it.
base::Status GtkBackend::create_tray(TrayConfig config) {
    return call_on_main([this, config = std::move(config)]() -> base::Status {
        TrayIcon::Handlers handlers;
        handlers.icon_event = [weak = weak_from_this(), on_icon = config.on_icon_event](const TrayIconEvent& event) {
            auto self = weak.lock();
            if (!self || !on_icon) return;
            self->guard([&] { on_icon(*self, event); });
        };
        handlers.shown_changed = [weak = weak_from_this(), on_host = config.on_host_change](bool shown) {
            auto self = weak.lock();
            if (!self || !on_host) return;
            self->guard([&] { on_host(*self, shown); });
        };
        handlers.menu_actions = menu_actions("");
        handlers.post = [weak = weak_from_this()](std::function<void()> task) {
            if (auto self = weak.lock()) self->post(std::move(task));
        };
        GtkWidget* menu = tray_menu(config.menu_items, config.menu);
        auto tray = TrayIcon::create(config, menu, std::move(handlers));
        if (!tray) {
            // The failed call leaves the menu without an owner, so it is destroyed here.
            gtk_widget_destroy(menu);
            return base::err(tray.error());
        }
        // The old tray goes only after the new one exists, so a failed creation leaves the old one
        // in place. The search runs before the new tray is added and so cannot match it.
        if (auto old = find_tray(config.id); old != trays_.end()) trays_.erase(old);
        trays_.push_back(std::move(*tray));
        if (config.on_menu_event) core_->add_menu_handler(config.on_menu_event);
        return {};
    });
}

bool GtkBackend::has_tray(const std::string& id) {
    // A call that cannot reach the main thread counts as no tray, the same answer as for an
    // unknown id.
    return call_on_main([this, id]() -> base::Result<bool> { return find_tray(id) != trays_.end(); }).value_or(false);
}

base::Status GtkBackend::update_tray(const std::string& id, const TrayChange& change) {
    return call_on_main([this, id, change]() -> base::Status {
        // The changes are applied in turn, and fields that are not set leave the tray as it is.
        // Only the icon can fail; it comes first, so a bad icon stops the update before anything
        // else has changed.
        const auto it = find_tray(id);
        if (it == trays_.end()) return base::err("there is no tray with id `" + id + "`");
        TrayIcon& tray = **it;
        if (change.icon) {
            if (auto st = tray.set_icon(*change.icon); !st) return st;
        }
        if (change.tooltip) tray.set_tooltip(*change.tooltip);
        if (change.title) tray.set_title(*change.title);
        if (change.visible) tray.set_visible(*change.visible);
        // The field has two levels: unset keeps the present menu, set to null takes the menu away,
        // and set to a list builds new widgets for it. The list goes along so that the tray can
        // follow it.
        if (change.menu) tray.set_menu(*change.menu ? tray_menu(*change.menu, {}) : nullptr, *change.menu);
        if (change.menu_on_left_click) tray.set_menu_on_left_click(*change.menu_on_left_click);
        return {};
    });
}

bool GtkBackend::tray_shown(const std::string& id) {
    return call_on_main([this, id]() -> base::Result<bool> {
               const auto it = find_tray(id);
               return it != trays_.end() && (*it)->shown();
           })
        .value_or(false);
}

bool GtkBackend::remove_tray(const std::string& id) {
    return call_on_main([this, id]() -> base::Result<bool> {
               const auto it = find_tray(id);
               if (it == trays_.end()) return false;
               // Erasing the entry destroys the TrayIcon. The result is true only when there was
               // one to erase.
               trays_.erase(it);
               return true;
           })
        .value_or(false);
}

// Asks the first tray in the list only. Replacing a tray moves it to the back: with trays a and b,
// making a again leaves b to answer. No tray, no known place and a failed call all give an empty
// result.
std::optional<GdkRectangle> GtkBackend::tray_area() {
    auto area = call_on_main([this]() -> base::Result<std::optional<GdkRectangle>> {
        if (trays_.empty()) return std::optional<GdkRectangle>();
        return trays_.front()->area();
    });
    if (!area) return std::nullopt;
    return *area;
}

std::shared_ptr<const MenuBar> GtkWin::menu() const {
    // The model is written on the thread that calls set_menu, so reading it needs the lock. The
    // shared pointer keeps the returned bar alive when another replaces it.
    std::lock_guard lock(menu_mutex);
    return menu_model;
}

namespace {

gboolean destroy_widget(gpointer widget) {
    gtk_widget_destroy(GTK_WIDGET(widget));
    return G_SOURCE_REMOVE;
}

// A chosen item reports after the menu closes: the menu goes once that is
// done.
void on_popup_closed(GtkMenuShell* menu, gpointer) {
    // The idle source holds its own reference, so the pointer stays valid even if the menu is
    // destroyed before the source runs. The reference is released when the source is removed after
    // its single run.
    g_idle_add_full(G_PRIORITY_DEFAULT_IDLE, destroy_widget, g_object_ref(menu), g_object_unref);
}

}  // namespace

// Builds fresh widgets for each call, and they live until the menu closes. Without a position the
// menu opens at the pointer.
base::Status GtkWin::popup_menu(MenuItemPtr menu, std::optional<PhysicalPosition> at) {
    auto backend = backend_.lock();
    if (!backend) return base::err("the application is gone");
    return with_window([this, backend, menu, at](GtkWindow* w, WebKitWebView*) -> base::Status {
        GtkWidget* popup = backend->make_popup(*this, menu);
        // A shown menu keeps its items, even when the page lets go of them.
        g_object_set_data_full(G_OBJECT(popup), "tovrane-menu", new MenuItemPtr(menu),
                               [](gpointer held) { delete static_cast<MenuItemPtr*>(held); });
        // Attached, the menu is destroyed along with the window if that goes first.
        gtk_menu_attach_to_widget(GTK_MENU(popup), GTK_WIDGET(w), nullptr);
        g_signal_connect(popup, "deactivate", G_CALLBACK(on_popup_closed), nullptr);
        GdkWindow* window = gtk_widget_get_window(GTK_WIDGET(w));
        if (window == nullptr) {
            // This menu never opened, so no "deactivate" will come to clean it up.
            gtk_widget_destroy(popup);
            return base::err("the window is not shown");
        }
        // The toolkit grabs the pointer for a menu with the event that opened
        // it; a page's call comes with none, so the menu gets one of its own.
        GdkEvent* trigger = gtk_get_current_event();
        if (trigger == nullptr) {
            trigger = gdk_event_new(GDK_BUTTON_PRESS);
            // Freeing the event drops a reference on its window, so the event must be given one of
            // its own.
            trigger->button.window = GDK_WINDOW(g_object_ref(window));
            trigger->button.time = GDK_CURRENT_TIME;
            // The pointer device is needed for the grab and for finding where the pointer is.
            gdk_event_set_device(trigger, gdk_seat_get_pointer(gdk_display_get_default_seat(gdk_window_get_display(window))));
        }
        if (at) {
            // The position is in physical pixels while the toolkit counts in scaled ones: at scale
            // 2, (300, 80) becomes (150, 40). The menu's top left corner is put on that point,
            // relative to the window.
            const int scale = scale_of(w);
            const GdkRectangle rect{at->x / scale, at->y / scale, 1, 1};
            gtk_menu_popup_at_rect(GTK_MENU(popup), window, &rect, GDK_GRAVITY_NORTH_WEST, GDK_GRAVITY_NORTH_WEST,
                                   trigger);
        } else {
            gtk_menu_popup_at_pointer(GTK_MENU(popup), trigger);
        }
        gdk_event_free(trigger);
        return {};
    });
}

base::Status GtkWin::set_menu(std::shared_ptr<const MenuBar> menu) {
    auto backend = backend_.lock();
    if (!backend) return base::err("the application is gone");
    {
        // The model is stored before the widgets change, so menu() gives the new bar even while
        // the main thread has yet to show it. The lock ends with this block and is not held during
        // the widget work.
        std::lock_guard lock(menu_mutex);
        menu_model = menu;
    }
    return with_window([this, backend, menu](GtkWindow* w, WebKitWebView*) -> base::Status {
        // The old bar and its accelerator group go first, so shortcuts of the old menu stop
        // working with it.
        if (menu_bar) gtk_widget_destroy(menu_bar);
        if (accel) gtk_window_remove_accel_group(w, accel);
        // Both pointers are cleared before the early return: with a null menu nothing replaces
        // them, and they would point to freed objects.
        menu_bar = nullptr;
        accel = nullptr;
        if (!menu) return {};
        GtkAccelGroup* group = gtk_accel_group_new();
        gtk_window_add_accel_group(w, group);
        g_object_unref(group);  // the window holds it
        accel = group;
        menu_bar = backend->make_menu_bar(*this, *menu, group);
        gtk_box_pack_start(GTK_BOX(box), menu_bar, FALSE, FALSE, 0);
        gtk_widget_show_all(menu_bar);
        return {};
    });
}

std::optional<TrayArea> tray_icon_area(AppHandle& app) {
    auto* backend = dynamic_cast<GtkBackend*>(&app);
    if (backend == nullptr) return std::nullopt;
    auto area = backend->tray_area();
    if (!area) return std::nullopt;
    return TrayArea{area->x, area->y, area->width, area->height};
}

namespace {

// Lists the items depth first, each with the path of its parents: a menu File holding Open gives
// "File" and then "File/Open". Separators are left out, and an item without a label adds an empty
// text.
void collect_texts(GtkWidget* shell, const std::string& prefix, std::vector<std::string>& out) {
    GList* children = gtk_container_get_children(GTK_CONTAINER(shell));
    for (GList* c = children; c != nullptr; c = c->next) {
        if (!GTK_IS_MENU_ITEM(c->data) || GTK_IS_SEPARATOR_MENU_ITEM(c->data)) continue;
        const char* label = gtk_menu_item_get_label(GTK_MENU_ITEM(c->data));
        const std::string text = prefix + (label ? label : "");
        out.push_back(text);
        if (GtkWidget* sub = gtk_menu_item_get_submenu(GTK_MENU_ITEM(c->data))) collect_texts(sub, text + "/", out);
    }
    // Only the list itself belongs to this function; the widgets in it stay with the shell.
    g_list_free(children);
}

}  // namespace

base::Result<std::vector<std::string>> menu_bar_texts(Window& window) {
    auto* win = dynamic_cast<GtkWin*>(&window);
    if (win == nullptr) return base::err("not a window of this backend");
    auto backend = win->backend_.lock();
    if (!backend) return base::err("the application is gone");
    return backend->call_on_main([win]() -> base::Result<std::vector<std::string>> {
        // A bar that exists but is not mapped, as in a hidden window, counts as not shown.
        if (win->menu_bar == nullptr || !gtk_widget_get_mapped(win->menu_bar)) {
            return base::err("the window shows no menu bar");
        }
        std::vector<std::string> out;
        collect_texts(win->menu_bar, "", out);
        return out;
    });
}

}  // namespace fw::gtk
