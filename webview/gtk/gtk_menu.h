// Menus and the tray icon on GTK: toolkit widgets made from the layer's menu
// model, kept in step with later changes of the items, and the status icon
// of the system tray. Everything here runs on the main thread.
#pragma once

#include <gtk/gtk.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "webview/menu.h"

namespace fw::gtk {

struct MenuActions {
    // A custom, check or icon item was chosen.
    std::function<void(const MenuItem& item)> custom;
    std::function<void(Predefined action)> predefined;
};

// The icon's pixels as the toolkit's image; null for an icon without
// pixels. Fails when the pixels do not fill the size.
base::Result<GdkPixbuf*> pixbuf_of(const Icon& icon);

// Makes the widgets of menus and updates them when their items, or the
// lists of items of menus and submenus, change.
class MenuWidgets {
public:
    // Runs a task on the main thread later.
    using Post = std::function<void(std::function<void()>)>;

    explicit MenuWidgets(Post post);
    ~MenuWidgets();
    MenuWidgets(const MenuWidgets&) = delete;
    MenuWidgets& operator=(const MenuWidgets&) = delete;

    // A menu bar whose accelerators go into `accel`.
    GtkWidget* menu_bar(const MenuBar& bar, GtkAccelGroup* accel, const MenuActions& actions);
    // A pop-up menu without accelerators.
    GtkWidget* menu(const std::vector<MenuItemPtr>& items, const MenuActions& actions);
    // A pop-up menu of the items of `list` (a menu or submenu), following
    // the list as it changes.
    GtkWidget* menu(const MenuItemPtr& list, const MenuActions& actions);

    // A widget kept in step with an item (opaque outside).
    struct Bound;
    using BoundList = std::vector<Bound>;

private:
    GtkWidget* item(const MenuItemPtr& item, GtkAccelGroup* accel, const MenuActions& actions);
    // Fills `shell` with the items of `list` and keeps it in step.
    void fill(GtkWidget* shell, const MenuItemPtr& list, GtkAccelGroup* accel, const MenuActions& actions);
    void bind(const MenuItemPtr& item, Bound bound);
    void refresh(const MenuItem& item);
    void refresh_shell(Bound& b, const MenuItem& list);

    Post post_;
    std::shared_ptr<BoundList> bound_;
    // Items already watched, each once.
    std::vector<std::weak_ptr<MenuItem>> watched_;
};

class SniTray;

// The icon of one tray with its menu: a StatusNotifierItem wherever a
// watcher runs, the XEmbed status icon (on X11) where none does. Both follow
// their hosts as they come and go.
class TrayIcon {
public:
    struct Handlers {
        std::function<void(const TrayIconEvent&)> icon_event;
        MenuActions menu_actions;
        MenuWidgets::Post post;
        // A host began or stopped showing the icon.
        std::function<void(bool shown)> shown_changed;
    };

    // Fails where neither kind of tray can ever show: no X11 display and no
    // session bus.
    static base::Result<std::unique_ptr<TrayIcon>> create(const TrayConfig& config, GtkWidget* menu,
                                                          Handlers handlers);
    ~TrayIcon();
    TrayIcon(const TrayIcon&) = delete;
    TrayIcon& operator=(const TrayIcon&) = delete;

    // Where the XEmbed icon sits on the screen, once a tray host shows it.
    std::optional<GdkRectangle> area() const;
    // A tray host shows the icon now.
    bool shown() const;
    GtkWidget* menu() const { return menu_; }
    const std::string& id() const { return id_; }

    base::Status set_icon(const Icon& icon);
    void set_tooltip(const std::string& tooltip);
    void set_title(const std::string& title);
    void set_visible(bool visible);
    // Replaces the menu (`widget`, made of the items of `list`); null: no menu.
    void set_menu(GtkWidget* widget, const MenuItemPtr& list);
    void set_menu_on_left_click(bool on_left);

private:
    TrayIcon() = default;
    static gboolean on_button(GtkStatusIcon* icon, GdkEventButton* event, gpointer self);
    static void on_popup(GtkStatusIcon* icon, guint button, guint time, gpointer self);
    static void on_activate(GtkStatusIcon* icon, gpointer self);

    void drop_menu();
    // The XEmbed icon shows only where no watcher runs.
    void sync_fallback();
    // Tells of a change of `shown()`.
    void report_shown();
    static void on_embedded(GtkStatusIcon* icon, GParamSpec*, gpointer self);

    std::string id_;
    bool visible_ = true;
    bool reported_shown_ = false;
    std::unique_ptr<SniTray> sni_;
    // Null off X11.
    GtkStatusIcon* icon_ = nullptr;
    GtkWidget* menu_ = nullptr;
    bool menu_on_left_click_ = true;
    Handlers handlers_;
};

}  // namespace fw::gtk
