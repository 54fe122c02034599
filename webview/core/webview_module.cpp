#include "webview/core/webview_module.h"

#include <algorithm>
#include <cctype>

#include <fmt/format.h>

#include "webview/core/command_table.h"
#include "webview/core/window_values.h"
#include "platform/net/url.h"

namespace fw::core {
namespace {

using base::json::Json;

bool valid_label(std::string_view label) {
    return !label.empty() && std::all_of(label.begin(), label.end(), [](char ch) {
        return std::isalnum(static_cast<unsigned char>(ch)) || ch == '-' || ch == '/' || ch == ':' || ch == '_';
    });
}

// Reads the window options; every fault is one of `options`.
class Options {
public:
    Options(const Args& args) : args_(args), v_(args.value("options")) {
        if (!v_.is_object()) args.invalid("options", type_mismatch(v_, "a map"));
    }

    const Json* get(const char* key, bool (Json::*is)() const noexcept, const char* expected) const {
        const Json* v = base::json::member(v_, key);
        if (v == nullptr || v->is_null()) return nullptr;
        if (!((*v).*is)()) args_.invalid("options", fmt::format("`{}`: {}", key, type_mismatch(*v, expected)));
        return v;
    }
    void text(const char* key, std::string& out) const {
        if (const Json* v = get(key, &Json::is_string, "a string")) out = v->get<std::string>();
    }
    void flag(const char* key, bool& out) const {
        if (const Json* v = get(key, &Json::is_boolean, "a boolean")) out = v->get<bool>();
    }
    void number(const char* key, double& out) const {
        if (const Json* v = get(key, &Json::is_number, "a number")) out = v->get<double>();
    }
    std::optional<double> number(const char* key) const {
        const Json* v = get(key, &Json::is_number, "a number");
        return v ? std::optional<double>(v->get<double>()) : std::nullopt;
    }
    std::optional<LogicalSize> size(const char* w, const char* h) const {
        const auto width = number(w);
        const auto height = number(h);
        if (!width && !height) return std::nullopt;
        return LogicalSize{width.value_or(0), height.value_or(0)};
    }
    [[noreturn]] void invalid(const std::string& cause) const { args_.invalid("options", cause); }

private:
    const Args& args_;
    const Json& v_;
};

// A relative address is a page of the calling page's origin.
std::string page_url(const std::string& url, const std::string& caller) {
    if (platform::url::scheme_and_path(url)) return url;
    const auto origin = platform::url::origin_of(caller);
    if (!origin) fail(fmt::format("invalid url `{}`: the calling page has no origin to resolve it against", url));
    const bool default_port = (origin->scheme == "http" && origin->port == 80) ||
                              (origin->scheme == "https" && origin->port == 443);
    std::string base = origin->scheme + "://" + origin->host;
    if (!default_port) base += ":" + std::to_string(origin->port);
    return base + (url.starts_with('/') ? "" : "/") + url;
}

WindowConfig read_window_options(Call& c) {
    const Options o(c.args);
    WindowConfig w;
    o.text("label", w.label);
    if (!valid_label(w.label)) {
        o.invalid("Window labels must only include alphanumeric characters, `-`, `/`, `:` and `_`.");
    }
    std::string url = "index.html";
    o.text("url", url);
    w.url = page_url(url, c.invocation.origin);
    o.text("title", w.title);
    o.number("width", w.width);
    o.number("height", w.height);
    w.x = o.number("x");
    w.y = o.number("y");
    w.min_size = o.size("minWidth", "minHeight");
    w.max_size = o.size("maxWidth", "maxHeight");
    if (w.width <= 0 || w.height <= 0 || w.width > 100000 || w.height > 100000) {
        o.invalid("`width` and `height` must be between 0 and 100000");
    }
    o.flag("center", w.center);
    o.flag("resizable", w.resizable);
    o.flag("maximizable", w.maximizable);
    o.flag("minimizable", w.minimizable);
    o.flag("closable", w.closable);
    o.flag("fullscreen", w.fullscreen);
    o.flag("focus", w.focus);
    o.flag("transparent", w.transparent);
    o.flag("maximized", w.maximized);
    o.flag("visible", w.visible);
    o.flag("decorations", w.decorations);
    o.flag("alwaysOnTop", w.always_on_top);
    o.flag("alwaysOnBottom", w.always_on_bottom);
    o.flag("visibleOnAllWorkspaces", w.visible_on_all_workspaces);
    o.flag("skipTaskbar", w.skip_taskbar);
    o.flag("shadow", w.shadow);
    o.flag("dragDropEnabled", w.drag_drop_enabled);
    o.flag("incognito", w.incognito);
    return w;
}

Json create_webview_window(Call& c) {
    const WindowConfig config = read_window_options(c);
    if (c.app.get_window(config.label)) fail(fmt::format("a window with label `{}` already exists", config.label));
    (void)take(c.app.create_window(config, nullptr));
    return nullptr;
}

Json get_all_webviews(Call& c) {
    Json out = Json::array();
    for (const auto& w : c.app.windows()) out.push_back({{"windowLabel", w->label()}, {"label", w->label()}});
    return out;
}

Json webview_position(Call& c) { return to_json(take(named_window(c)->webview_position())); }
Json webview_size(Call& c) { return to_json(take(named_window(c)->webview_size())); }

Json set_webview_size(Call& c) {
    const auto w = own_window(c);
    take(w->set_webview_size(read_size(c, "value", *w)));
    return nullptr;
}

Json internal_toggle_devtools(Call& c) {
    take(own_window(c)->toggle_devtools());
    return nullptr;
}

}  // namespace

std::unique_ptr<Plugin> make_webview_module() {
    return std::make_unique<TableModule>("webview", std::vector<Command>{
                                                        {"create_webview_window", create_webview_window},
                                                        {"get_all_webviews", get_all_webviews},
                                                        {"webview_position", webview_position},
                                                        {"webview_size", webview_size},
                                                        {"set_webview_size", set_webview_size},
                                                        {"internal_toggle_devtools", internal_toggle_devtools},
                                                    });
}

}  // namespace fw::core
