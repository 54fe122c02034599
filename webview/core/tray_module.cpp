/*
 * Lets pages make, find, change and remove tray icons, which the app keeps by a text id. A page
 * holds a tray as a resource that stores only that id, so a command on a `rid` first looks up the
 * id and then asks the app. Creation reads the options and handler before the app is touched; the
 * setters each fill one field of a `TrayChange` for `change` to apply. Clicks travel the other
 * way, from the app through the handler's channel to the page as JSON.
 */
#include "webview/core/tray_module.h"

#include <limits>

#include <fmt/format.h>

#include "webview/core/command_table.h"
#include "webview/core/image_module.h"
#include "webview/core/menu_module.h"
#include "webview/plugin_args.h"

namespace fw::core {
namespace {

using base::json::Json;

// A tray a page holds. The page's close takes the tray away; a page that
// goes leaves it (it may be the program's own tray, held by id).
class TrayResource : public Resource {
public:
    TrayResource(std::string tray_id, std::weak_ptr<AppHandle> app) : id(std::move(tray_id)), app_(std::move(app)) {}
    void close() override {
        // The app may be gone before the resource is. The result is ignored, so closing a tray
        // already removed by id is no error.
        if (auto app = app_.lock()) app->remove_tray(id);
    }
    void page_gone() override {}
    const std::string id;

private:
    std::weak_ptr<AppHandle> app_;
};

// Each call adds a new resource, so one tray can be held under several rids, and closing one of
// them removes the tray for all. The id is not checked here; callers make sure the tray exists.
Answer hold(const CommandCall& c, const std::string& id) {
    auto table = resource_table(c);
    if (!table) return base::err(table.error());
    return Json((*table)->add(c.window(), std::make_shared<TrayResource>(id, c.app())));
}

base::Result<std::string> tray_id(const CommandCall& c) {
    auto table = resource_table(c);
    if (!table) return base::err(table.error());
    auto rid = c.args().u32("rid");
    if (!rid) return base::err(rid.error());
    auto tray = (*table)->get<TrayResource>(c.window(), *rid);
    if (!tray) return base::err(tray.error());
    return (*tray)->id;
}

// The setters read their value before calling this, so a bad value is reported ahead of a bad
// `rid`.
Answer change(const CommandCall& c, const TrayChange& what) {
    auto id = tray_id(c);
    if (!id) return base::err(id.error());
    return done(c.app()->update_tray(*id, what));
}

// Only true is refused; false asks for nothing special, so pages that pass it still work.
base::Status refuse_template(bool as_template) {
    if (as_template) return base::err(unsupported_on_linux("a template tray icon"));
    return {};
}

base::Error refuse_temp_dir() { return base::err(unsupported_on_linux("a folder for tray icon files")); }

// [rid, kind] of a menu or submenu the page holds.
base::Result<MenuItemPtr> read_menu(const CommandCall& c, std::string_view key, const Json& v) {
    const CommandArgs args = c.args();
    if (!v.is_array() || v.size() != 2 || !v[0].is_number_unsigned() || !v[1].is_string()) {
        return base::err(args.error(key, "expected [rid, kind] of a menu"));
    }
    const auto kind = v[1].get<std::string>();
    if (kind != "Menu" && kind != "Submenu") return base::err(args.error(key, fmt::format("a {} is not a menu", kind)));
    const auto rid = v[0].get<std::uint64_t>();
    // Read as 64 bits and checked first, since the cast below would silently cut a larger number
    // down to what may be another object's id.
    if (rid > std::numeric_limits<ResourceId>::max()) {
        return base::err(args.error(key, fmt::format("resource id {} is out of range", rid)));
    }
    return held_item(c, static_cast<ResourceId>(rid), kind);
}

const char* button_name(TrayIconEvent::Button b) {
    switch (b) {
        case TrayIconEvent::Button::Left: return "Left";
        case TrayIconEvent::Button::Right: return "Right";
        case TrayIconEvent::Button::Middle: return "Middle";
    }
    return "Left";
}

Json event_json(const std::string& id, const TrayIconEvent& e) {
    // Every kind but Click is reported as a double click, and only a Click carries `buttonState`.
    const bool click = e.kind == TrayIconEvent::Kind::Click;
    Json out = {
        {"type", click ? "Click" : "DoubleClick"},
        {"id", id},
        {"position", {{"x", e.x}, {"y", e.y}}},
        {"rect",
         {{"position", {{"Physical", {{"x", e.area.x}, {"y", e.area.y}}}}},
          {"size", {{"Physical", {{"width", e.area.width}, {"height", e.area.height}}}}}}},
        {"button", button_name(e.button)},
    };
    if (click) out["buttonState"] = e.state == TrayIconEvent::ButtonState::Down ? "Down" : "Up";
    return out;
}

// Reads the options; every fault is one of `options`.
base::Result<TrayConfig> read_options(const CommandCall& c) {
    const CommandArgs args = c.args();
    TrayConfig tray;
    auto options = args.optional("options");
    if (!options) return base::err(options.error());
    // Missing options read as an empty map. `none` is a named local because `o` may refer to it
    // for the rest of the function.
    const Json none = Json::object();
    const Json& o = *options ? **options : none;
    if (!o.is_object()) return base::err(args.error("options", base::json::type_mismatch(o, "a map")));
    // An option set to null counts as missing, so the defaults apply to both.
    const auto field = [&](const char* name) -> const Json* {
        const Json* v = base::json::member(o, name);
        return v == nullptr || v->is_null() ? nullptr : v;
    };
    const auto text = [&](const char* name) -> base::Result<std::string> {
        const Json* v = field(name);
        if (v == nullptr) return std::string();
        if (!v->is_string()) {
            return base::err(args.error("options", fmt::format("`{}`: {}", name, base::json::type_mismatch(*v, "a string"))));
        }
        return v->get<std::string>();
    };
    const auto flag = [&](const char* name, bool otherwise) -> base::Result<bool> {
        const Json* v = field(name);
        if (v == nullptr) return otherwise;
        if (!v->is_boolean()) {
            return base::err(args.error("options", fmt::format("`{}`: {}", name, base::json::type_mismatch(*v, "a boolean"))));
        }
        return v->get<bool>();
    };
    auto id = text("id");
    if (!id) return base::err(id.error());
    tray.id = *id;
    // An id of "" counts as missing; either way the tray gets a unique number from the resource
    // table, as text.
    if (tray.id.empty()) {
        auto table = resource_table(c);
        if (!table) return base::err(table.error());
        tray.id = std::to_string((*table)->unique_number());
    }
    if (const Json* icon = field("icon")) {
        auto image = read_image(c, *icon);
        if (!image) return base::err(image.error());
        tray.icon = std::move(*image);
    }
    if (const Json* menu = field("menu")) {
        auto items = read_menu(c, "options", *menu);
        if (!items) return base::err(items.error());
        tray.menu_items = *items;
    }
    auto tooltip = text("tooltip");
    if (!tooltip) return base::err(tooltip.error());
    tray.tooltip = *tooltip;
    auto title = text("title");
    if (!title) return base::err(title.error());
    tray.title = *title;
    auto show_on_left = flag("showMenuOnLeftClick", true);
    if (!show_on_left) return base::err(show_on_left.error());
    auto on_left = flag("menuOnLeftClick", true);
    if (!on_left) return base::err(on_left.error());
    // `showMenuOnLeftClick` wins when present: with it false and `menuOnLeftClick` true the result
    // is false, and with neither it is true. Both are read first, so a value of the wrong type in
    // either is an error.
    tray.menu_on_left_click = field("showMenuOnLeftClick") ? *show_on_left : *on_left;
    auto as_template = flag("iconAsTemplate", false);
    if (!as_template) return base::err(as_template.error());
    if (auto st = refuse_template(*as_template); !st) return base::err(st.error());
    auto temp_dir = text("tempDirPath");
    if (!temp_dir) return base::err(temp_dir.error());
    // Tests the field, not the text, so even "" is refused; a value that is not a string has
    // already failed above.
    if (field("tempDirPath")) return refuse_temp_dir();
    return tray;
}

Answer new_tray(const CommandCall& c) {
    auto tray = read_options(c);
    if (!tray) return base::err(tray.error());
    auto handler = c.args().optional("handler");
    if (!handler) return base::err(handler.error());
    if (*handler) {
        auto channel = read_channel(c.args(), "handler", c.window());
        if (!channel) return base::err(channel.error());
        // The callback outlives this call, so it owns copies of the channel and the id. A failed
        // send is dropped, as no call is waiting for an answer.
        tray->on_icon_event = [channel = *channel, id = tray->id](AppHandle& app, const TrayIconEvent& e) {
            (void)channel.send(app, event_json(id, e));
        };
    }
    // Copied here because `tray` is moved from on the next line.
    const auto id = tray->id;
    if (auto st = c.app()->create_tray(std::move(*tray)); !st) return base::err(st.error());
    auto held = hold(c, id);
    if (!held) return held;
    return Json::array({std::move(*held), id});
}

// An unknown id answers null, not an error. A known one gets a fresh rid on each call, whoever
// made the tray.
Answer get_by_id(const CommandCall& c) {
    const auto id = c.text("id");
    return c.app()->has_tray(id) ? hold(c, id) : Answer(Json(nullptr));
}

// Resources that hold this id stay in the table, as they store the id and not the tray. Unlike
// their close, this reports a tray that is not there.
Answer remove_by_id(const CommandCall& c) {
    const auto id = c.text("id");
    if (!c.app()->remove_tray(id)) return base::err(fmt::format("there is no tray with id `{}`", id));
    return Json(nullptr);
}

// An icon that is not given becomes an empty `Icon`, so `set_icon` still sends a change.
base::Result<Icon> icon_arg(const CommandCall& c) {
    auto icon = c.args().optional("icon");
    if (!icon) return base::err(icon.error());
    return *icon ? read_image(c, **icon) : base::Result<Icon>(Icon{});
}

Answer set_icon(const CommandCall& c) {
    auto icon = icon_arg(c);
    if (!icon) return base::err(icon.error());
    TrayChange what;
    what.icon = std::move(*icon);
    return change(c, what);
}

Answer set_menu(const CommandCall& c) {
    auto menu = c.args().optional("menu");
    if (!menu) return base::err(menu.error());
    TrayChange what;
    // Set even when no menu is given, so the change carries a null menu instead of an untouched
    // field.
    what.menu = MenuItemPtr();
    if (*menu) {
        auto read = read_menu(c, "menu", **menu);
        if (!read) return base::err(read.error());
        what.menu = *read;
    }
    return change(c, what);
}

Answer set_tooltip(const CommandCall& c) {
    TrayChange what;
    // A missing tooltip is sent as "" rather than left out of the change; `set_title` does the
    // same.
    what.tooltip = c.opt_text("tooltip").value_or("");
    return change(c, what);
}

Answer set_title(const CommandCall& c) {
    TrayChange what;
    what.title = c.opt_text("title").value_or("");
    return change(c, what);
}

Answer set_visible(const CommandCall& c) {
    TrayChange what;
    what.visible = c.flag("visible");
    return change(c, what);
}

Answer set_show_menu_on_left_click(const CommandCall& c) {
    TrayChange what;
    what.menu_on_left_click = c.flag("onLeft");
    return change(c, what);
}

Answer set_icon_as_template(const CommandCall& c) {
    // The rid is checked although no tray is changed here, so a bad one is reported first; after
    // that, false succeeds and true is refused.
    if (auto id = tray_id(c); !id) return base::err(id.error());
    auto as_template = c.args().flag("asTemplate");
    if (!as_template) return base::err(as_template.error());
    return done(refuse_template(*as_template));
}

Answer set_icon_with_as_template(const CommandCall& c) {
    // Refused before the icon is read, so a true flag changes nothing; with false this is plain
    // `set_icon`.
    if (auto st = refuse_template(c.flag("asTemplate")); !st) return base::err(st.error());
    return set_icon(c);
}

Answer set_temp_dir_path(const CommandCall& c) {
    // Every call ends in an error; a bad rid is reported ahead of the unsupported folder.
    if (auto id = tray_id(c); !id) return base::err(id.error());
    return refuse_temp_dir();
}

}  // namespace

std::unique_ptr<Plugin> make_tray_module() {
    using enum ArgKind;
    // `rid`, `icon`, `menu`, `options` and `handler` are not listed: the code above reads them
    // through `c.args()` and must check each result itself.
    return make_module("tray", {
                    {"new", Runs::Sync, {}, new_tray},
                    {"get_by_id", Runs::Sync, {{"id", Text}}, get_by_id},
                    {"remove_by_id", Runs::Sync, {{"id", Text}}, remove_by_id},
                    {"set_icon", Runs::Sync, {}, set_icon},
                    {"set_menu", Runs::Sync, {}, set_menu},
                    {"set_tooltip", Runs::Sync, {{"tooltip", OptText}}, set_tooltip},
                    {"set_title", Runs::Sync, {{"title", OptText}}, set_title},
                    {"set_visible", Runs::Sync, {{"visible", Bool}}, set_visible},
                    {"set_temp_dir_path", Runs::Sync, {}, set_temp_dir_path},
                    {"set_icon_as_template", Runs::Sync, {}, set_icon_as_template},
                    {"set_icon_with_as_template", Runs::Sync, {{"asTemplate", Bool}}, set_icon_with_as_template},
                    {"set_show_menu_on_left_click", Runs::Sync, {{"onLeft", Bool}}, set_show_menu_on_left_click},
                });
}

}  // namespace fw::core
