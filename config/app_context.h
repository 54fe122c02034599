// The application context the web-view framework is built with: identity,
// window declarations, security settings, plugin settings, package identity,
// default window icon and the permission tables. All compiled in.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "config/capabilities.h"
#include "config/permissions.h"
#include "webview/menu.h"
#include "webview/window.h"

namespace config {

struct Position {
    double x = 0;
    double y = 0;
};

enum class TitleBarStyle { Visible, Overlay };

// How one window is created: what the window layer builds it from, plus the
// settings it has no use for on this platform (macOS title bar and window
// buttons, web-view features it does not offer), carried as declared.
struct WindowDeclaration {
    fw::WindowConfig window;
    TitleBarStyle title_bar_style = TitleBarStyle::Visible;
    bool hidden_title = false;
    std::optional<Position> traffic_light_position;  // macOS window buttons
    bool accept_first_mouse = false;                 // macOS
    bool link_previews = true;
    bool autofill = true;
    bool content_protected = false;
    bool browser_extensions = false;
    bool use_https_scheme = false;
};

struct ApplicationConfig {
    std::string product_name;
    std::optional<std::string> main_binary_name;
    std::string version;
    std::string identifier;
    std::vector<WindowDeclaration> windows;
    std::string content_security_policy;
    std::vector<std::string> capabilities;
    std::string dev_url;
    std::vector<std::string> icons;
    base::json::OrderedJson plugins;  // plugin name -> settings, in insertion order
};

struct SemVer {
    std::uint64_t major = 0;
    std::uint64_t minor = 0;
    std::uint64_t patch = 0;
};

struct PackageIdentity {
    std::string name;
    SemVer version;
    std::string authors;
    std::string description;
    std::string package_name;
};

struct ApplicationContext {
    ApplicationConfig config;
    PackageIdentity package;
    std::optional<fw::Icon> default_window_icon;  // RGBA pixels, row by row
    // The same icon at every size the program ships, smallest first.
    std::vector<fw::Icon> icons;
    ManifestTable manifests;
    ResolvedTables acl;
};

inline constexpr const char* PRODUCT_NAME = "Tovrane CN";
inline constexpr const char* APP_IDENTIFIER = "com.tovrane.desktop";
inline constexpr const char* PACKAGE_DESCRIPTION = "Tovrane desktop AI assistant";
inline constexpr const char* DEV_URL = "http://localhost:3515/";

// Parses "major.minor.patch".
base::Result<SemVer> parse_semver(std::string_view text);

// The program's own icon at the icon size, decoded to RGBA.
base::Result<fw::Icon> load_app_icon();
// The program's own icon at every size it ships, smallest first.
base::Result<std::vector<fw::Icon>> load_app_icons();

// Builds the whole context in one pass; a built-in value that fails to parse
// raises a panic (none does).
ApplicationContext build_application_context();

}  // namespace config
