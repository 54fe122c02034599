// The tray icon as a StatusNotifierItem: the layer's tray menu turned into
// the exported dbusmenu entries, kept in step as its items change, and the
// host's clicks turned back into the layer's menu and icon events. Main
// thread only.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/desktop/status_notifier.h"
#include "webview/gtk/gtk_menu.h"
#include "webview/menu.h"

namespace fw::gtk {

class SniTray {
public:
    struct Handlers {
        MenuActions menu_actions;
        MenuWidgets::Post post;
        std::function<void(const TrayIconEvent&)> icon_event;
        // A watcher came or went, or the host began or stopped showing it.
        std::function<void()> host_changed;
    };

    // Fails without a session bus.
    static base::Result<std::unique_ptr<SniTray>> start(const TrayConfig& config, Handlers handlers);
    ~SniTray();
    SniTray(const SniTray&) = delete;
    SniTray& operator=(const SniTray&) = delete;

    bool watcher_present() const { return item_->watcher_present(); }
    bool shown() const { return item_->shown(); }

    // The menu shows the items of `list` when set, `items` otherwise.
    void set_menu(MenuItemPtr list, std::vector<MenuItemPtr> items);
    void set_icon(const Icon& icon) { item_->set_icon(platform::pixmap_from_rgba(icon.rgba, icon.width, icon.height)); }
    void set_tooltip(const std::string& tooltip) { item_->set_tooltip(tooltip); }
    void set_title(const std::string& title) { item_->set_title(title); }
    void set_visible(bool visible) { item_->set_active(visible); }
    void set_menu_on_left_click(bool on_left) { item_->set_item_is_menu(on_left); }

    struct Model;

private:
    SniTray() = default;
    void clicked(std::int32_t id);

    std::shared_ptr<Model> model_;
    MenuActions actions_;
    std::unique_ptr<platform::StatusNotifier> item_;
};

}  // namespace fw::gtk
