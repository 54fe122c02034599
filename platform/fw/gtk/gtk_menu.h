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
#include "platform/fw/menu.h"

namespace fw::gtk {

struct MenuActions {
    std::function<void(const std::string& id)> custom;
    std::function<void(Predefined action)> predefined;
};

// Makes the widgets of menus and updates them when their items change.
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

private:
    struct Bound;
    GtkWidget* item(const MenuItemPtr& item, GtkAccelGroup* accel, const MenuActions& actions);
    void bind(const MenuItemPtr& item, GtkWidget* widget);

    Post post_;
    std::shared_ptr<std::vector<Bound>> bound_;
};

// Whether a system tray host runs on the default screen.
bool tray_host_present();

// The status icon of one tray with its pop-up menu.
class TrayIcon {
public:
    struct Handlers {
        std::function<void(const TrayIconEvent&)> icon_event;
    };

    static base::Result<std::unique_ptr<TrayIcon>> create(const TrayConfig& config, GtkWidget* menu,
                                                          Handlers handlers);
    ~TrayIcon();
    TrayIcon(const TrayIcon&) = delete;
    TrayIcon& operator=(const TrayIcon&) = delete;

    // Where the icon sits on the screen, once a tray host shows it.
    std::optional<GdkRectangle> area() const;
    GtkWidget* menu() const { return menu_; }

private:
    TrayIcon() = default;
    static gboolean on_button(GtkStatusIcon* icon, GdkEventButton* event, gpointer self);
    static void on_popup(GtkStatusIcon* icon, guint button, guint time, gpointer self);
    static void on_activate(GtkStatusIcon* icon, gpointer self);

    GtkStatusIcon* icon_ = nullptr;
    GtkWidget* menu_ = nullptr;
    bool menu_on_left_click_ = true;
    Handlers handlers_;
};

}  // namespace fw::gtk
