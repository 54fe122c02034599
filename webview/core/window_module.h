// The "window" core module: the framework's window API
// ("plugin:window|{command}"). Every command takes `label` (optional): the
// window it is about, the calling window when absent. A query may name any
// window; an operation that changes a window (show, hide, close, minimize,
// set_focus, set_position, set_size, start_dragging,
// internal_toggle_maximize) is refused for any window but the caller's own.
// No such window: "window not found".
//
// | command                  | arguments            | answer                                        |
// |--------------------------|----------------------|-----------------------------------------------|
// | get_all_windows          | none                 | the labels of all windows                      |
// | is_visible, is_focused, is_maximized,          | label | bool                                   |
// | is_minimized, is_fullscreen, is_decorated,     |       |                                        |
// | is_resizable, is_maximizable, is_minimizable,  |       |                                        |
// | is_closable, is_always_on_top, is_enabled      |       |                                        |
// | title                    | label                | the title                                      |
// | theme                    | label                | "light", "dark" or null                        |
// | scale_factor             | label                | number                                         |
// | inner_position,          | label                | {x, y} in physical pixels                      |
// | outer_position           |                      |                                                |
// | inner_size, outer_size   | label                | {width, height} in physical pixels             |
// | current_monitor,         | label                | Monitor {name, position, size, workArea        |
// | primary_monitor          |                      | {position, size}, scaleFactor} or null         |
// | available_monitors       | label                | list of Monitor                                |
// | monitor_from_point       | label, x, y          | the Monitor holding the point, or null         |
// | cursor_position          | label                | {x, y}: the pointer on the screen              |
// | activity_name,           | label                | unsupported: they name a phone's activity and |
// | scene_identifier         |                      | scene                                          |
// | show, hide, close,       | label                | null                                           |
// | minimize, set_focus,     |                      |                                                |
// | start_dragging,          |                      |                                                |
// | internal_toggle_maximize |                      | (maximizes or restores a resizable, maximizable |
// |                          |                      | window; does nothing to another)               |
// | set_position             | label, value (Position) | null                                        |
// | set_size                 | label, value (Size)  | null                                           |
//
// Position: {"Physical":{"x","y"}} or {"Logical":{"x","y"}}; Size the same
// with "width" and "height"; logical values are scaled by the window's
// scale factor.
#pragma once

#include <memory>

#include "webview/plugin.h"

namespace fw::core {

std::unique_ptr<Plugin> make_window_module();

}  // namespace fw::core
