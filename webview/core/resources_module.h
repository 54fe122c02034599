// The "resources" core module ("plugin:resources|{command}").
//
// | command | arguments | answer                                                |
// |---------|-----------|-------------------------------------------------------|
// | close   | rid       | null; the resource is released ("resource id {rid} is |
// |         |           | invalid" when the caller's window holds no such one)  |
#pragma once

#include <memory>

#include "webview/plugin.h"

namespace fw::core {

std::unique_ptr<Plugin> make_resources_module();

}  // namespace fw::core
