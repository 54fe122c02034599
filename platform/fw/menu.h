// Menus and the tray of the web-view layer: the items a menu bar or a tray
// menu is made of, their accelerators, the events they report, the tray
// icon's description and the message dialog. The model is shared by both
// backends; an item's text and enabled state may change later, from any
// thread, and the backend shows the change.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace fw {

class AppHandle;

// A key chord as "CmdOrCtrl+Shift+D": modifiers, then one key, joined by
// "+". "CmdOrCtrl" (and "CommandOrControl") is the Ctrl key here.
struct Accelerator {
    bool ctrl = false;
    bool shift = false;
    bool alt = false;
    bool super = false;
    // A letter or digit in lower case, "F1".."F24", or one of the named keys
    // ("Enter", "Escape", "Tab", "Space", "Backspace", "Delete", "Insert",
    // "Home", "End", "PageUp", "PageDown", "Up", "Down", "Left", "Right",
    // "Plus", "Minus").
    std::string key;
    bool operator==(const Accelerator&) const = default;
};

base::Result<Accelerator> parse_accelerator(std::string_view text);

// What a predefined item does: the platform's standard action of its kind.
// Hide, hide others and show all belong to desktops that group windows by
// application; here they do nothing.
enum class Predefined { Hide, HideOthers, ShowAll, Undo, Redo, Cut, Copy, Paste, SelectAll, Minimize, CloseWindow };

class MenuItem;
using MenuItemPtr = std::shared_ptr<MenuItem>;

class MenuItem {
public:
    enum class Kind { Custom, Separator, Predefined };

    // A custom item reports its id when chosen. Fails on an empty id or an
    // accelerator that does not parse.
    static base::Result<MenuItemPtr> custom(std::string id, std::string text, bool enabled,
                                            std::optional<std::string_view> accelerator = std::nullopt);
    static MenuItemPtr separator();
    static MenuItemPtr predefined(Predefined action, std::string text);

    Kind kind() const { return kind_; }
    const std::string& id() const { return id_; }
    Predefined action() const { return action_; }
    const std::optional<Accelerator>& accelerator() const { return accelerator_; }

    std::string text() const;
    bool is_enabled() const;
    void set_text(std::string text);
    void set_enabled(bool enabled);

    // For the backends: `on_change` runs after each change of text or
    // enabled state, on the changing thread.
    void watch(std::function<void(const MenuItem&)> on_change);

private:
    MenuItem(Kind kind, std::string id, std::string text, bool enabled);
    void changed();

    Kind kind_;
    std::string id_;
    Predefined action_ = Predefined::Hide;
    std::optional<Accelerator> accelerator_;
    mutable std::mutex mutex_;
    std::string text_;
    bool enabled_;
    std::vector<std::function<void(const MenuItem&)>> watchers_;
};

struct Submenu {
    std::string text;
    std::vector<MenuItemPtr> items;
};

// A window's menu bar, submenus left to right.
struct MenuBar {
    std::vector<Submenu> submenus;
};

// A custom item of a menu bar or a tray menu was chosen.
struct MenuEvent {
    std::string id;
};

// Every menu event of the application goes to every registered handler, on
// the main thread.
using MenuEventHandler = std::function<void(AppHandle&, const MenuEvent&)>;

struct TrayIconEvent {
    enum class Kind { Click, DoubleClick };
    enum class Button { Left, Right, Middle };
    enum class ButtonState { Up, Down };
    Kind kind = Kind::Click;
    Button button = Button::Left;
    ButtonState state = ButtonState::Up;
};

using TrayIconEventHandler = std::function<void(AppHandle&, const TrayIconEvent&)>;

// RGBA pixels, row by row.
struct Icon {
    std::vector<std::uint8_t> rgba;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

struct TrayConfig {
    std::string id;
    Icon icon;
    std::string tooltip;
    std::vector<MenuItemPtr> menu;
    // Whether a left click opens the menu; otherwise only the context click
    // does.
    bool menu_on_left_click = true;
    // Registered among the application's menu handlers.
    MenuEventHandler on_menu_event;
    TrayIconEventHandler on_icon_event;
};

struct MessageDialog {
    enum class Kind { Info, Warning, Error };
    std::string title;
    std::string message;
    Kind kind = Kind::Info;
};

}  // namespace fw
