// webview/core: the framework's core modules (event, window, webview, app,
// path, image, resources, menu, tray) and their command table.
//
// The framework's core modules, served to every application beside its
// registered plugins: event, window, webview, app, path, image, resources,
// menu and tray.
// A registered plugin of the same name comes first.
#pragma once

#include <memory>
#include <string_view>
#include <vector>

#include "webview/plugin.h"

namespace fw::core {

class CoreModules {
public:
    CoreModules();
    // The module `name` ("window", "path", …); null when there is none.
    Plugin* find(std::string_view name) const;
    const std::vector<std::unique_ptr<Plugin>>& all() const { return modules_; }

private:
    std::vector<std::unique_ptr<Plugin>> modules_;
};

}  // namespace fw::core
