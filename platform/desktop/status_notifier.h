// A tray icon for the desktops whose tray host speaks StatusNotifierItem
// (KDE Plasma, the wlroots bars, GNOME with the AppIndicator extension): the
// item exported on the session bus with its menu (dbus_menu.h), and
// registered with org.kde.StatusNotifierWatcher whenever one runs. Every
// callback runs on the main context of the thread that started the item.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "platform/desktop/dbus_menu.h"

namespace platform {

// ARGB32 pixels in network byte order, row by row, as the protocol sends them.
struct StatusIconPixmap {
    std::int32_t width = 0;
    std::int32_t height = 0;
    std::vector<std::uint8_t> argb;
};

// RGBA rows turned into the protocol's pixmap.
StatusIconPixmap pixmap_from_rgba(const std::vector<std::uint8_t>& rgba, std::uint32_t width, std::uint32_t height);

class StatusNotifier {
public:
    struct Config {
        std::string id;
        std::string title;
        std::string tooltip;
        // The icon theme's name for the icon ("" for none): hosts that find it
        // draw it at their own size, the others take the pixmaps.
        std::string icon_name;
        // The icon at each size it comes in.
        std::vector<StatusIconPixmap> icons;
        bool active = true;
        // The host opens the menu on a plain click rather than activating.
        bool item_is_menu = false;
    };
    struct Handlers {
        // The host's primary action on the icon, at a screen position (0, 0
        // when the host gives none).
        std::function<void(std::int32_t x, std::int32_t y)> activate;
        // An entry of the menu was clicked.
        std::function<void(std::int32_t id)> menu_clicked;
        // A watcher came or went, or a host began or stopped showing items.
        std::function<void()> host_changed;
    };

    // Exports the item on the session bus and follows the watcher from now
    // on. Fails only without a session bus.
    static base::Result<std::unique_ptr<StatusNotifier>> start(Config config, Handlers handlers);
    ~StatusNotifier();
    StatusNotifier(const StatusNotifier&) = delete;
    StatusNotifier& operator=(const StatusNotifier&) = delete;

    // A watcher runs on the bus.
    bool watcher_present() const;
    // The watcher took the item and reports a host that shows items.
    bool shown() const;

    // Shows these pixels from now on, in place of the themed icon too.
    void set_icon(StatusIconPixmap icon);
    void set_title(std::string title);
    void set_tooltip(std::string tooltip);
    void set_active(bool active);
    void set_item_is_menu(bool item_is_menu);
    // Replaces the menu's entries (the root's children).
    void set_menu(std::vector<DbusMenuNode> entries);

    struct State;

private:
    explicit StatusNotifier(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

}  // namespace platform
