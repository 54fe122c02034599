// What an application is built with: its identity, the windows it declares
// and the settings of its plugins.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "webview/menu.h"
#include "webview/window.h"

namespace fw {

struct AppConfig {
    std::string product_name;
    std::string version;
    // Reverse-domain name; the per-application folders are named after it.
    std::string identifier;
    std::vector<WindowConfig> windows;
    // Plugin name -> its settings.
    base::json::Json plugins = base::json::Json::object();
    // The icon windows and the tray show; none when the program has none.
    std::optional<Icon> default_window_icon;

    // The declaration of the window `label`, if there is one.
    std::optional<WindowConfig> window(const std::string& label) const {
        for (const auto& w : windows) {
            if (w.label == label) return w;
        }
        return std::nullopt;
    }
};

}  // namespace fw
