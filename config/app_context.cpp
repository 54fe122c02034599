/*
 * Assembles the values the web-view framework is started with, all from compiled-in data. The last
 * function drives the rest: it fills the configuration, decodes the icons, then builds the
 * manifests and resolves the capabilities against them, in that order because the permission
 * tables are derived from the manifests. Failures are treated in two ways: built-in text that does
 * not parse ends in a panic through expect, while an icon that cannot be decoded is logged and its
 * field stays empty. The helpers share no mutable state and hand their results back by value.
 */
#include "config/app_context.h"

#include <png.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstring>

#include <fmt/format.h>

#include "base/version.h"
#include "base/log.h"
#include "base/panic.h"
#include "config/acl.h"
#include "config/app_icon_data.h"

namespace config {

namespace {

// No system metric gives an icon size here; this is the size the icon
// resource is loaded at when a system reports none.
constexpr std::uint32_t ICON_SIZE = 32;

// For results computed from built-in constants, where a failure means the constant itself is
// wrong. Input that can fail at run time, such as icon decoding, is checked by its caller instead.
template <class T>
T expect(base::Result<T> result) {
    if (!result) base::panic(fmt::format("a failed result was taken as a success: {}", result.error()));
    return std::move(result).value();
}

// A URL needs a scheme ("about:blank" has no authority and is still one).
base::Result<std::string> checked_url(std::string text) {
    // Requiring colon > 0 rejects an empty scheme and also guards the read of text[0].
    // "about:blank" has its colon at 5 and passes; "localhost" has none and fails, as does
    // "about:", where nothing follows the colon. What comes after the colon is not examined
    // further.
    const auto colon = text.find(':');
    const bool scheme_ok = colon != std::string::npos && colon > 0 && std::isalpha(static_cast<unsigned char>(text[0])) &&
                           std::all_of(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(colon), [](char c) {
                               // The cast matters because the character functions are undefined
                               // for negative values, which bytes above 127 become where char is
                               // signed.
                               return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
                           });
    if (!scheme_ok || colon + 1 == text.size()) return base::err("relative URL without a base: " + text);
    return text;
}

// The label "main" is repeated in main_capability and in the overlay's shares_web_process_of.
// Grants are tied to the window label, so renaming it here alone would leave this window without
// its permissions.
WindowDeclaration main_window() {
    WindowDeclaration d;
    fw::WindowConfig& w = d.window;
    w.label = "main";
    w.url = expect(checked_url("about:blank"));
    w.title = "Tovrane";
    w.create = false;  // the set-up hook creates it on the loading page
    w.width = 1280;
    w.height = 800;
    w.min_size = fw::LogicalSize{768, 600};
    d.title_bar_style = TitleBarStyle::Overlay;
    d.hidden_title = true;
    d.traffic_light_position = Position{16, 30};
    return d;
}

// The label must equal the window named in overlay_capability, or the grants made there would not
// reach this window.
WindowDeclaration overlay_window() {
    WindowDeclaration d;
    fw::WindowConfig& w = d.window;
    w.label = "meeting-recording-overlay";
    w.url = expect(checked_url("about:blank"));
    w.title = "Tovrane Meeting Recording";
    w.width = 540;
    w.height = 150;
    w.center = true;
    w.resizable = false;
    w.maximizable = false;
    w.closable = false;
    w.focus = false;
    w.transparent = true;
    w.visible = false;
    w.decorations = false;
    w.always_on_top = true;
    w.visible_on_all_workspaces = true;
    w.skip_taskbar = true;
    w.shadow = false;
    w.drag_drop_enabled = false;
    // Hidden most of the time: it rides on the main window's web process.
    w.shares_web_process_of = "main";
    d.accept_first_mouse = true;
    return d;
}

// Hosts the pages load scripts, styles, fonts and frames from.
constexpr const char* SCRIPT_CDN = "https://cdn.jsdelivr.net";
constexpr const char* CSS_CDN = "https://cdn.tailwindcss.com";
constexpr const char* ANALYTICS = "https://www.googletagmanager.com";
constexpr const char* SCRIPT_CDN_2 = "https://unpkg.com";
// The two service hosts are listed for scripts and frames. connect-src does not name them because
// its https: source already covers them.
constexpr const char* SERVICE_CN = "https://api.tovrane.cn";
constexpr const char* SERVICE_INTL = "https://api.tovrane.ai";
constexpr const char* FONT_CSS = "https://fonts.googleapis.com";
constexpr const char* FONT_FILES = "https://fonts.gstatic.com";

// Renders the directives in list order as "name sources; name sources;". A directive with its own
// source list does not inherit from default-src, so each list has to be complete by itself.
std::string content_security_policy() {
    // The trailing colon makes this a scheme source, "tovrane-app:", which matches addresses of
    // that scheme. Without it the policy would read the word as a host name.
    const std::string app = std::string(APP_PROTOCOL) + ":";
    const std::string self_inline = "'self' 'unsafe-inline' 'unsafe-eval' blob: data:";
    const std::vector<std::pair<std::string, std::string>> directives{
        {"default-src", self_inline},
        {"script-src", fmt::format("{} {} {} {} {} {} {} {}", self_inline, app, SCRIPT_CDN, CSS_CDN, ANALYTICS,
                                   SCRIPT_CDN_2, SERVICE_CN, SERVICE_INTL)},
        {"style-src", fmt::format("'self' 'unsafe-inline' {} {}", FONT_CSS, CSS_CDN)},
        {"img-src", "'self' data: https: http: blob:"},
        {"font-src", fmt::format("'self' data: {}", FONT_FILES)},
        {"connect-src", fmt::format("'self' https: http: wss: blob: data: {} ipc: {} {} {} {} {}", app, SCRIPT_CDN,
                                    CSS_CDN, FONT_CSS, ANALYTICS, SCRIPT_CDN_2)},
        {"frame-src", fmt::format("'self' blob: {} {}", SERVICE_CN, SERVICE_INTL)},
        {"object-src", "'none'"},
        {"base-uri", "'self'"},
        {"form-action", "'self'"},
    };
    std::string out;
    for (const auto& [name, sources] : directives) {
        // The separator goes in front of each directive but the first; the closing semicolon is
        // added once, after the loop.
        if (!out.empty()) out += "; ";
        out += name + " " + sources;
    }
    return out + ";";
}

base::json::OrderedJson plugin_settings() {
    base::json::OrderedJson plugins = base::json::OrderedJson::object();
    plugins["deep-link"] = {{"desktop", {{"schemes", {"tovrane"}}}}};
    // An empty object: the file plugin gets no settings here, and its path limits come from the
    // permission tables.
    plugins["fs"] = base::json::OrderedJson::object();
    plugins["shell"] = {{"open", true}};
    return plugins;
}

// Ties libpng's read state to a scope, so that each return from decode_icon releases it, including
// the size mismatch that leaves between the two read calls. libpng requires a zeroed structure
// with the version set before the first call.
struct PngImage {
    png_image image{};
    PngImage() {
        std::memset(&image, 0, sizeof image);
        image.version = PNG_IMAGE_VERSION;
    }
    ~PngImage() { png_image_free(&image); }
};

}  // namespace

// Accepts exactly three dot-separated numbers. "1.20.3" gives 1, 20 and 3; "1.2" fails at the
// missing second dot, and "1.02.3" fails because "02" is two characters long and starts with a
// zero, while a lone "0" is accepted.
base::Result<SemVer> parse_semver(std::string_view text) {
    SemVer out;
    std::uint64_t* parts[] = {&out.major, &out.minor, &out.patch};
    const char* p = text.data();
    const char* end = text.data() + text.size();
    for (std::size_t i = 0; i < 3; ++i) {
        if (i > 0) {
            if (p == end || *p != '.') return base::err(fmt::format("invalid version {}", text));
            ++p;
        }
        // from_chars stops at end, so the view needs no terminator. It takes no sign or leading
        // space for an unsigned value, and an empty part or a number beyond 64 bits comes back as
        // an error.
        const auto [next, ec] = std::from_chars(p, end, *parts[i]);
        // No leading zeros in a version number.
        if (ec != std::errc{} || (next - p > 1 && *p == '0')) return base::err(fmt::format("invalid version {}", text));
        p = next;
    }
    // Anything left after the third number is refused, so "1.2.3-beta" is an error and not 1.2.3.
    if (p != end) return base::err(fmt::format("invalid version {}", text));
    return out;
}

namespace {

// The size in the table must agree with the size in the PNG header. The check comes before the
// pixel buffer is allocated.
base::Result<fw::Icon> decode_icon(const AppIconPng& png_file) {
    PngImage png;
    if (!png_image_begin_read_from_memory(&png.image, png_file.data, png_file.length)) {
        return base::err(png.image.message);
    }
    // The format must be set between the two read calls, since PNG_IMAGE_SIZE and the final read
    // both depend on it. RGBA takes 4 bytes a pixel, so a 32x32 image needs 4096 bytes.
    png.image.format = PNG_FORMAT_RGBA;
    if (png.image.width != png_file.size || png.image.height != png_file.size) {
        return base::err(fmt::format("the icon resource has no {}x{} image", png_file.size, png_file.size));
    }
    fw::Icon out;
    out.width = png.image.width;
    out.height = png.image.height;
    out.rgba.resize(PNG_IMAGE_SIZE(png.image));
    // A row stride of 0 means tightly packed rows, which matches the buffer size computed above.
    // No background is needed because alpha is kept, and no colour map because the format has
    // none.
    if (!png_image_finish_read(&png.image, nullptr, out.rgba.data(), 0, nullptr)) return base::err(png.image.message);
    return out;
}

}  // namespace

// Looks for an exact size match; no other size is scaled to fit.
base::Result<fw::Icon> load_app_icon() {
    for (std::size_t i = 0; i < APP_ICON_PNG_COUNT; ++i) {
        if (APP_ICON_PNGS[i].size == ICON_SIZE) return decode_icon(APP_ICON_PNGS[i]);
    }
    return base::err(fmt::format("the icon resource has no {}x{} image", ICON_SIZE, ICON_SIZE));
}

// All or nothing: the first image that fails to decode drops those already decoded. The table's
// order is kept.
base::Result<std::vector<fw::Icon>> load_app_icons() {
    std::vector<fw::Icon> out;
    for (std::size_t i = 0; i < APP_ICON_PNG_COUNT; ++i) {
        auto icon = decode_icon(APP_ICON_PNGS[i]);
        if (!icon) return base::err(icon.error());
        out.push_back(std::move(*icon));
    }
    return out;
}

ApplicationContext build_application_context() {
    ApplicationContext ctx;
    ApplicationConfig& c = ctx.config;
    c.product_name = PRODUCT_NAME;
    c.version = std::string(base::version());
    c.identifier = APP_IDENTIFIER;
    c.windows = {main_window(), overlay_window()};
    c.content_security_policy = content_security_policy();
    // These names are configuration data. The permission tables are resolved from capabilities()
    // further down, so a change to this list alone grants or removes nothing.
    c.capabilities = {"default", "meeting-recording-overlay", "agent-debug", "connector-events"};
    // DEV_ORIGIN_PATTERN has the same host and port and must change along with this address, or
    // pages from it would no longer match their grants.
    c.dev_url = expect(checked_url(DEV_URL));
    c.icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns", "icons/icon.ico"};
    c.plugins = plugin_settings();

    if (auto icon = load_app_icon()) {
        ctx.default_window_icon = std::move(*icon);
    } else {
        base::log::warn("tovrane", "failed to load the default window icon from the application icon resource: {}",
                        icon.error());
    }
    if (auto icons = load_app_icons()) {
        ctx.icons = std::move(*icons);
    } else {
        base::log::warn("tovrane", "failed to load the application icon's sizes: {}", icons.error());
    }

    ctx.package = PackageIdentity{PRODUCT_NAME, expect(parse_semver(base::version())), "Tovrane Team",
                                  PACKAGE_DESCRIPTION, "tovrane"};
    ctx.manifests = build_manifest_table();
    ctx.acl = resolve_capabilities(ctx.manifests, capabilities());
    return ctx;
}

}  // namespace config
