// The "tray" core module: system tray icons the pages make and hold by
// resource id ("plugin:tray|{command}").
//
// | command                     | arguments                         | answer          |
// |-----------------------------|-----------------------------------|-----------------|
// | new                         | options, handler (a channel)      | [rid, id]       |
// | get_by_id                   | id                                | rid or null     |
// | remove_by_id                | id                                | null            |
// | set_icon                    | rid, icon (an image, or null)     | null            |
// | set_menu                    | rid, menu ([rid, kind] or null)   | null            |
// | set_tooltip / set_title     | rid, tooltip / title (or null)    | null            |
// | set_visible                 | rid, visible                      | null            |
// | set_show_menu_on_left_click | rid, onLeft                       | null            |
// | set_icon_as_template        | rid, asTemplate                   | null            |
// | set_icon_with_as_template   | rid, icon, asTemplate             | null            |
// | set_temp_dir_path           | rid, path                         | (unsupported)   |
//
// The options are {id, icon, menu, tooltip, title, menuOnLeftClick or
// showMenuOnLeftClick, iconAsTemplate, tempDirPath}; a tray of an id already
// there replaces it, and one made without an id gets a number of its own.
// An image is an image's resource id, a PNG file's path or a PNG file's
// bytes; a menu is a "Menu" or "Submenu" the page holds, whose later changes
// the tray menu follows. Clicks on the icon go to the `handler` channel as
// {type, id, position, rect, button, buttonState}. Closing a tray's
// resource takes the tray away; a page that goes leaves its trays.
//
// Template icons are macOS-only: asking for one answers the unsupported
// error. The status icon shows the image it is given, so there is no folder
// of icon files to choose: `set_temp_dir_path` and `tempDirPath` answer the
// unsupported error too.
#pragma once

#include <memory>

#include "webview/plugin.h"

namespace fw::core {

std::unique_ptr<Plugin> make_tray_module();

}  // namespace fw::core
