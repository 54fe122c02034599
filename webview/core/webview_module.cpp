/*
 * Serves the "webview" commands by turning a call's arguments into operations on the app's windows
 * and web views. Creating a window runs its options through one reader that remembers the first
 * fault, resolves the address against the calling page, and then hands a complete config to the
 * app. The other commands, apart from the listing, first find a window and then the web view
 * stored under that window's label. Failures travel back as error results and become the answer,
 * and the table at the end ties command names to functions.
 */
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

// The empty label needs its own test, because `all_of` is true for an empty range.
bool valid_label(std::string_view label) {
    return !label.empty() && std::all_of(label.begin(), label.end(), [](char ch) {
        // `isalnum` is undefined for negative values, which a signed char gives for bytes above
        // 127, hence the cast.
        return std::isalnum(static_cast<unsigned char>(ch)) || ch == '-' || ch == '/' || ch == ':' || ch == '_';
    });
}

// Reads the window options; every fault is one of `options`, and the first
// one is kept.
class Options {
public:
    // Both arguments are kept as references, so they must outlive the reader. A value that is not
    // a map is recorded as a fault at once, after which each read finds nothing.
    Options(const CommandArgs& args, const Json& v) : args_(args), v_(v) {
        if (!v_.is_object()) invalid(type_mismatch(v_, "a map"));
    }

    // Looks up one key and checks its type with the given predicate, so the typed readers below
    // share one body. An absent key and an explicit null both return null without a fault; a wrong
    // type returns null and records one. After the first fault no key is looked at again.
    const Json* get(const char* key, bool (Json::*is)() const noexcept, const char* expected) {
        if (error_ || !v_.is_object()) return nullptr;
        const Json* v = base::json::member(v_, key);
        if (v == nullptr || v->is_null()) return nullptr;
        if (!((*v).*is)()) {
            invalid(fmt::format("`{}`: {}", key, type_mismatch(*v, expected)));
            return nullptr;
        }
        return v;
    }
    // Writes to `out` only when a string was found, so the caller's value beforehand acts as the
    // default; `flag` and `number` work the same way.
    void text(const char* key, std::string& out) {
        if (const Json* v = get(key, &Json::is_string, "a string")) out = v->get<std::string>();
    }
    void flag(const char* key, bool& out) {
        if (const Json* v = get(key, &Json::is_boolean, "a boolean")) out = v->get<bool>();
    }
    void number(const char* key, double& out) {
        if (const Json* v = get(key, &Json::is_number, "a number")) out = v->get<double>();
    }
    std::optional<double> number(const char* key) {
        const Json* v = get(key, &Json::is_number, "a number");
        return v ? std::optional<double>(v->get<double>()) : std::nullopt;
    }
    // One side is enough to make a size, and the missing one becomes 0: a `minWidth` of 300 alone
    // gives 300 by 0. With neither side there is no size at all.
    std::optional<LogicalSize> size(const char* w, const char* h) {
        const auto width = number(w);
        const auto height = number(h);
        if (!width && !height) return std::nullopt;
        return LogicalSize{width.value_or(0), height.value_or(0)};
    }
    // Keeps the first fault only.
    void invalid(const std::string& cause) {
        if (!error_) error_ = args_.error("options", cause);
    }
    const std::optional<std::string>& error() const { return error_; }

private:
    const CommandArgs& args_;
    const Json& v_;
    std::optional<std::string> error_;
};

// A relative address is a page of the calling page's origin.
base::Result<std::string> page_url(const std::string& url, const std::string& caller) {
    // An address that already parses with a scheme is returned unchanged; only the rest needs the
    // caller's origin.
    if (platform::url::scheme_and_path(url)) return url;
    const auto origin = platform::url::origin_of(caller);
    if (!origin) {
        return base::err(fmt::format("invalid url `{}`: the calling page has no origin to resolve it against", url));
    }
    const bool default_port = (origin->scheme == "http" && origin->port == 80) ||
                              (origin->scheme == "https" && origin->port == 443);
    std::string base = origin->scheme + "://" + origin->host;
    if (!default_port) base += ":" + std::to_string(origin->port);
    return base + (url.starts_with('/') ? "" : "/") + url;
}

// Builds the config field by field over its defaults, so an option left out keeps the default of
// `WindowConfig`. A missing label is no exception: the default then goes through the label check.
base::Result<WindowConfig> read_window_options(const CommandCall& c) {
    const CommandArgs args = c.args();
    Options o(args, c.value("options"));
    WindowConfig w;
    o.text("label", w.label);
    if (!o.error() && !valid_label(w.label)) {
        o.invalid("Window labels must only include alphanumeric characters, `-`, `/`, `:` and `_`.");
    }
    std::string url = "index.html";
    o.text("url", url);
    // Faults so far must be reported before the address is resolved, since an error from
    // `page_url` is returned directly and would otherwise hide an earlier one.
    if (o.error()) return base::err(*o.error());
    auto page = page_url(url, c.invocation().origin);
    if (!page) return base::err(page.error());
    w.url = *page;
    o.text("title", w.title);
    o.number("width", w.width);
    o.number("height", w.height);
    w.x = o.number("x");
    w.y = o.number("y");
    w.min_size = o.size("minWidth", "minHeight");
    w.max_size = o.size("maxWidth", "maxHeight");
    // Zero is refused and 100000 itself is accepted. The sizes are tested only while no fault is
    // recorded, as a failed read leaves the default in place.
    if (!o.error() && (w.width <= 0 || w.height <= 0 || w.width > 100000 || w.height > 100000)) {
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
    // One test covers all the reads since the address, because the reader keeps the first fault
    // and ignores what follows.
    if (o.error()) return base::err(*o.error());
    return w;
}

Answer create_webview_window(const CommandCall& c) {
    auto config = read_window_options(c);
    if (!config) return base::err(config.error());
    // A label identifies one window, so a taken one is answered with its own message before the
    // app is asked to create anything.
    if (c.app()->get_window(config->label)) {
        return base::err(fmt::format("a window with label `{}` already exists", config->label));
    }
    if (auto made = c.app()->create_window(*config, nullptr); !made) return base::err(made.error());
    return Json(nullptr);
}

Answer get_all_webviews(const CommandCall& c) {
    Json out = Json::array();
    // Both fields carry the window's label, as the web view is stored under the same one.
    for (const auto& w : c.app()->windows()) out.push_back({{"windowLabel", w->label()}, {"label", w->label()}});
    return out;
}

// The web view of the window the call names.
base::Result<WebViewPtr> named_webview(const CommandCall& c) {
    // Works in two steps, window and then web view; a window without a web view gets the same
    // message as a missing window.
    auto w = named_window(c);
    if (!w) return base::err(w.error());
    WebViewPtr view = c.app()->get_webview((*w)->label());
    if (!view) return base::err("window not found");
    return view;
}

// The web view of the calling window (or of the one it names, when that is
// its own), with that window.
base::Result<std::pair<WindowPtr, WebViewPtr>> own_webview(const CommandCall& c) {
    auto w = own_window(c);
    if (!w) return base::err(w.error());
    WebViewPtr view = c.app()->get_webview((*w)->label());
    if (!view) return base::err("window not found");
    // The window goes along with the view because `set_webview_size` needs it to read a size.
    return std::pair{*w, view};
}

// Shared by the position and size queries: the type of the result selects the `to_json` overload,
// and an error passes through `answer_with`.
template <class T>
Answer position_or_size(base::Result<T> r) {
    return answer_with(std::move(r), [](T v) { return to_json(v); });
}

Answer webview_position(const CommandCall& c) {
    auto view = named_webview(c);
    if (!view) return base::err(view.error());
    return position_or_size((*view)->position());
}

Answer webview_size(const CommandCall& c) {
    auto view = named_webview(c);
    if (!view) return base::err(view.error());
    return position_or_size((*view)->size());
}

Answer set_webview_size(const CommandCall& c) {
    auto own = own_webview(c);
    if (!own) return base::err(own.error());
    // The window is passed in because a logical size depends on its scale factor; the resize
    // itself is then asked of the web view.
    auto size = read_size(c, "value", *own->first);
    if (!size) return base::err(size.error());
    return done(own->second->resize(*size));
}

Answer internal_toggle_devtools(const CommandCall& c) {
    auto own = own_webview(c);
    if (!own) return base::err(own.error());
    return done(own->second->toggle_devtools());
}

}  // namespace

// Only `create_webview_window` declares an argument here; the `value` of `set_webview_size` is
// read in the function body by `read_size`.
std::unique_ptr<Plugin> make_webview_module() {
    return make_module("webview", {
                       {"create_webview_window", Runs::Sync, {{"options", ArgKind::Value}}, create_webview_window},
                       {"get_all_webviews", Runs::Sync, {}, get_all_webviews},
                       {"webview_position", Runs::Sync, {}, webview_position},
                       {"webview_size", Runs::Sync, {}, webview_size},
                       {"set_webview_size", Runs::Sync, {}, set_webview_size},
                       {"internal_toggle_devtools", Runs::Sync, {}, internal_toggle_devtools},
                   });
}

}  // namespace fw::core
