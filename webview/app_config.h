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
    // The same icon at further sizes, smallest first: windows carry them all
    // and the tray and notifications pick theirs, so a desktop draws the one
    // that fits rather than a scaled copy.
    std::vector<Icon> icon_sizes;

    // The icon at `size` pixels when the program ships it, else the default.
    std::optional<Icon> icon_at(std::uint32_t size) const {
        for (const auto& icon : icon_sizes) {
            if (icon.width == size) return icon;
        }
        return default_window_icon;
    }

    // The declaration of the window `label`, if there is one.
    std::optional<WindowConfig> window(const std::string& label) const {
        for (const auto& w : windows) {
            if (w.label == label) return w;
        }
        return std::nullopt;
    }
};

}  // namespace fw
