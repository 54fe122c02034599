// Menus and the tray of the web-view layer: the items a menu bar or a tray
// menu is made of, their accelerators, the events they report, the tray
// icon's description and the message dialog. The model is shared by both
// backends; an item's state and a menu's list of items may change later,
// from any thread, and the backend shows the change.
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

// An item's text marks its mnemonic with "&" ("&File"; "&&" is a plain "&").
// The toolkits mark it with "_": this is the text in their form, with a
// plain "_" doubled.
std::string underline_mnemonic(std::string_view text);

// What a predefined item does: the platform's standard action of its kind.
// Hide, hide others and show all belong to desktops that group windows by
// application; here they do nothing.
// Maximize and full screen toggle the window's state; quit asks the
// application to exit.
enum class Predefined {
    Hide,
    HideOthers,
    ShowAll,
    Undo,
    Redo,
    Cut,
    Copy,
    Paste,
    SelectAll,
    Minimize,
    Maximize,
    Fullscreen,
    CloseWindow,
    Quit
};

// RGBA pixels, row by row.
struct Icon {
    std::vector<std::uint8_t> rgba;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

class MenuItem;
using MenuItemPtr = std::shared_ptr<MenuItem>;

class MenuItem {
public:
    // A check item shows a check mark the user flips; an icon item shows an
    // image beside its text. A submenu holds items of its own; a menu is a
    // list of items with no text (a menu bar's or a pop-up menu's content).
    enum class Kind { Custom, Separator, Predefined, Check, Icon, Submenu, Menu };

    // A custom item reports its id when chosen. Fails on an empty id or an
    // accelerator that does not parse.
    static base::Result<MenuItemPtr> custom(std::string id, std::string text, bool enabled,
                                            std::optional<std::string_view> accelerator = std::nullopt);
    static base::Result<MenuItemPtr> check(std::string id, std::string text, bool enabled, bool checked,
                                           std::optional<std::string_view> accelerator = std::nullopt);
    static base::Result<MenuItemPtr> with_icon(std::string id, std::string text, bool enabled, std::optional<Icon> icon,
                                               std::optional<std::string_view> accelerator = std::nullopt);
    static MenuItemPtr separator();
    static MenuItemPtr predefined(Predefined action, std::string text);
    // Fails when `items` holds a menu.
    static base::Result<MenuItemPtr> submenu(std::string id, std::string text, bool enabled,
                                             std::vector<MenuItemPtr> items);
    static base::Result<MenuItemPtr> menu(std::string id, std::vector<MenuItemPtr> items);

    Kind kind() const { return kind_; }
    const std::string& id() const { return id_; }
    Predefined action() const { return action_; }
    // Whether the user can choose it (custom, check and icon items).
    bool reports() const { return kind_ == Kind::Custom || kind_ == Kind::Check || kind_ == Kind::Icon; }
    // Whether it holds items (submenus and menus).
    bool holds_items() const { return kind_ == Kind::Submenu || kind_ == Kind::Menu; }

    std::string text() const;
    bool is_enabled() const;
    bool is_checked() const;
    std::optional<Icon> icon() const;
    std::optional<Accelerator> accelerator() const;
    void set_text(std::string text);
    void set_enabled(bool enabled);
    void set_checked(bool checked);
    void set_icon(std::optional<Icon> icon);
    // None removes the accelerator; fails when the text does not parse.
    base::Status set_accelerator(std::optional<std::string_view> accelerator);

    // The items of a submenu or menu.
    std::vector<MenuItemPtr> items() const;
    // Inserts `items` before `position` (the count appends). Fails past the
    // end, for a menu among `items`, or for an item that would hold itself.
    base::Status insert(std::size_t position, std::vector<MenuItemPtr> items);
    // Takes out the item at `position`; none past the end.
    MenuItemPtr remove_at(std::size_t position);
    // Takes out `item`; fails when it is not among the items.
    base::Status remove(const MenuItemPtr& item);

    // Runs `on_chosen` (after the application's menu handlers) each time the
    // user chooses this item.
    void on_chosen(std::function<void()> on_chosen);
    // For the backends: the user chose this item.
    void chosen() const;

    // For the backends: `on_change` runs after each change of the item or
    // of its list of items, on the changing thread.
    void watch(std::function<void(const MenuItem&)> on_change);

private:
    MenuItem(Kind kind, std::string id, std::string text, bool enabled);
    void changed();
    bool holds(const MenuItem* item) const;
    static base::Status admit(const MenuItem* into, const std::vector<MenuItemPtr>& items);

    Kind kind_;
    std::string id_;
    Predefined action_ = Predefined::Hide;
    mutable std::mutex mutex_;
    std::optional<Accelerator> accelerator_;
    std::string text_;
    bool enabled_;
    bool checked_ = false;
    std::optional<Icon> icon_;
    std::vector<MenuItemPtr> items_;
    std::function<void()> on_chosen_;
    std::vector<std::function<void(const MenuItem&)>> watchers_;
};

struct Submenu {
    std::string text;
    std::vector<MenuItemPtr> items;
};

// A window's menu bar: submenus left to right, or the items of `menu` (a
// menu made by a page), which the bar follows as they change.
struct MenuBar {
    MenuBar() = default;
    MenuBar(std::vector<Submenu> bar_submenus) : submenus(std::move(bar_submenus)) {}
    explicit MenuBar(MenuItemPtr page_menu) : menu(std::move(page_menu)) {}

    std::vector<Submenu> submenus;
    MenuItemPtr menu;
};

// A custom item of a menu bar or a tray menu was chosen.
struct MenuEvent {
    std::string id;
};

// Every menu event of the application goes to every registered handler, on
// the main thread.
using MenuEventHandler = std::function<void(AppHandle&, const MenuEvent&)>;

// Where a tray icon sits on the screen, in pixels.
struct TrayIconArea {
    std::int32_t x = 0, y = 0;
    std::uint32_t width = 0, height = 0;
};

struct TrayIconEvent {
    enum class Kind { Click, DoubleClick };
    enum class Button { Left, Right, Middle };
    enum class ButtonState { Up, Down };
    Kind kind = Kind::Click;
    Button button = Button::Left;
    ButtonState state = ButtonState::Up;
    // Where the pointer was on the screen, and where the icon sits.
    std::int32_t x = 0, y = 0;
    TrayIconArea area{};
};

using TrayIconEventHandler = std::function<void(AppHandle&, const TrayIconEvent&)>;
// A tray host began (true) or stopped (false) showing the icon.
using TrayHostHandler = std::function<void(AppHandle&, bool shown)>;

struct TrayConfig {
    std::string id;
    // No pixels: an icon without an image.
    Icon icon;
    // The same image at the sizes tray hosts draw, for those that pick one.
    std::vector<Icon> icon_sizes;
    // The icon theme's name for the image, for hosts that draw themed icons
    // at their own size; a later icon change replaces it with the pixels.
    std::string icon_name;
    std::string tooltip;
    // The icon's title, where a tray host shows one.
    std::string title;
    bool visible = true;
    std::vector<MenuItemPtr> menu;
    // A menu (or submenu) whose items the tray menu shows, followed as they
    // change; it stands for `menu` when set.
    MenuItemPtr menu_items;
    // Whether a left click opens the menu; otherwise only the context click
    // does.
    bool menu_on_left_click = true;
    // Registered among the application's menu handlers.
    MenuEventHandler on_menu_event;
    TrayIconEventHandler on_icon_event;
    TrayHostHandler on_host_change;
};

// What changes of a tray; each value given replaces the tray's own.
struct TrayChange {
    std::optional<Icon> icon;
    std::optional<std::string> tooltip;
    std::optional<std::string> title;
    std::optional<bool> visible;
    // A null menu takes the menu away.
    std::optional<MenuItemPtr> menu;
    std::optional<bool> menu_on_left_click;
};

struct MessageDialog {
    enum class Kind { Info, Warning, Error };
    std::string title;
    std::string message;
    Kind kind = Kind::Info;
};

}  // namespace fw
