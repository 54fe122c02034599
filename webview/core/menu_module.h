// The "menu" core module: menus and menu items the pages make and hold by
// resource id ("plugin:menu|{command}"). Every call names the object by
// `rid` and the `kind` the page holds it as: "Menu", "Submenu", "MenuItem",
// "Check", "Icon" or "Predefined".
//
// | command             | arguments                              | answer                     |
// |---------------------|----------------------------------------|----------------------------|
// | new                 | kind, options, handler (a channel)     | [rid, id]                  |
// | append / prepend    | rid, kind, items                       | null                       |
// | insert              | rid, kind, items, position             | null                       |
// | remove              | rid, kind, item ([rid, kind])          | null                       |
// | remove_at           | rid, kind, position                    | [rid, id, kind] or null    |
// | items               | rid, kind                              | [[rid, id, kind], …]       |
// | get                 | rid, kind, id                          | [rid, id, kind] or null    |
// | popup               | rid, kind, window?, at? (a position)   | null                       |
// | create_default      |                                        | [rid, id]                  |
// | set_as_app_menu     | rid                                    | the previous menu or null  |
// | set_as_window_menu  | rid, window?                           | the previous menu or null  |
// | text / set_text     | rid, kind (, text)                     | the text / null            |
// | is_enabled / set_enabled | rid, kind (, enabled)             | the state / null           |
// | is_checked / set_checked | rid, kind (, checked)             | the state / null           |
// | set_accelerator     | rid, kind, accelerator (or null)       | null                       |
// | set_icon            | rid, kind, icon (an image, or null)    | null                       |
//
// An item in `items` (and in the options' `items`) is [rid, kind] for an
// object the page holds, or the options of a new one: with `item` a
// predefined item, with `checked` a check item, with `items` a submenu,
// with `icon` an icon item, else a plain item. An item made without an `id`
// gets a number of its own. When the user chooses an item made by `new`,
// its id goes to the call's `handler` channel (after the application's menu
// handlers). The answers of `items`, `get` and `remove_at` are new resource
// ids. The app menu is put on every window open at the time; the previous
// menu answered is the one the calling window showed. The macOS-only
// commands (`set_as_windows_menu_for_nsapp`, `set_as_help_menu_for_nsapp`)
// and items (Services, About, native icons) answer the unsupported error.
#pragma once

#include <memory>
#include <string_view>

#include "base/result.h"
#include "webview/command_table.h"
#include "webview/menu.h"
#include "webview/plugin.h"
#include "webview/resources.h"

namespace fw::core {


std::unique_ptr<Plugin> make_menu_module();

// A menu or menu item the pages hold.
class MenuResource : public Resource {
public:
    explicit MenuResource(MenuItemPtr menu_item) : item(std::move(menu_item)) {}
    const MenuItemPtr item;
};

// The kind the pages call an item by.
std::string_view kind_name(MenuItem::Kind kind);

// The item of resource `rid` that the page holds as `kind`; "resource id
// {rid} is invalid" when it holds no such object.
base::Result<MenuItemPtr> held_item(const CommandCall& c, ResourceId rid, std::string_view kind);

}  // namespace fw::core
