// The "app" core module: what the framework's app API asks of the
// application ("plugin:app|{command}").
//
// | command                   | arguments                | answer                                      |
// |---------------------------|--------------------------|---------------------------------------------|
// | name                      | none                     | the product name                            |
// | version                   | none                     | the application's version                   |
// | identifier                | none                     | the reverse-domain identifier               |
// | shell_version             | none                     | the version of the web view the layer runs  |
// | bundle_type               | none                     | null: the package is none of the framework's |
// |                           |                          | bundle kinds                                |
// | supports_multiple_windows | none                     | true                                        |
// | register_listener         | event, handler (number)  | unsupported: the app events (the back       |
// |                           |                          | button) belong to phones                    |
// | remove_listener           | event, id (number)       | unsupported, as above                       |
#pragma once

#include <memory>

#include "webview/plugin.h"

namespace fw::core {

std::unique_ptr<Plugin> make_app_module();

}  // namespace fw::core
