// The "webview" core module: the framework's webview API
// ("plugin:webview|{command}"). Each window here holds one web view under
// its own label. As with windows, a query may name any web view and an
// operation only the caller's own.
//
// | command                  | arguments             | answer                                        |
// |--------------------------|-----------------------|-----------------------------------------------|
// | create_webview_window    | options {label, url,  | null once the window is open; the new window  |
// |                          | title, width, height, | holds the grants of its label. A relative url |
// |                          | x, y, center, …}      | is taken from the calling page's origin       |
// | get_all_webviews         | none                  | [{windowLabel, label}]                        |
// | webview_position         | label                 | {x, y}: the web view's place in its window     |
// | webview_size             | label                 | {width, height}                               |
// | set_webview_size         | label, value (Size)   | null; the window is resized around it         |
// | internal_toggle_devtools | label                 | null; opens or closes the inspector           |
//
// Window labels hold only letters, digits, '-', '/', ':' and '_'; a label
// in use: "a window with label `{label}` already exists".
#pragma once

#include <memory>

#include "webview/plugin.h"

namespace fw::core {

std::unique_ptr<Plugin> make_webview_module();

}  // namespace fw::core
