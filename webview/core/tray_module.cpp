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
        if (auto app = app_.lock()) app->remove_tray(id);
    }
    void page_gone() override {}
    const std::string id;

private:
    std::weak_ptr<AppHandle> app_;
};

Json hold(Call& c, const std::string& id) {
    return resource_table(c).add(c.window(), std::make_shared<TrayResource>(id, c.invocation.app));
}

std::string tray_id(Call& c) { return take(resource_table(c).get<TrayResource>(c.window(), c.args.u32("rid")))->id; }

void change(Call& c, const TrayChange& what) { take(c.app.update_tray(tray_id(c), what)); }

void refuse_template(bool as_template) {
    if (as_template) fail(unsupported("a template tray icon"));
}

[[noreturn]] void refuse_temp_dir() { fail(unsupported("a folder for tray icon files")); }

// [rid, kind] of a menu or submenu the page holds.
MenuItemPtr read_menu(Call& c, std::string_view key, const Json& v) {
    if (!v.is_array() || v.size() != 2 || !v[0].is_number_unsigned() || !v[1].is_string()) {
        c.args.invalid(key, "expected [rid, kind] of a menu");
    }
    const auto kind = v[1].get<std::string>();
    if (kind != "Menu" && kind != "Submenu") c.args.invalid(key, fmt::format("a {} is not a menu", kind));
    const auto rid = v[0].get<std::uint64_t>();
    if (rid > std::numeric_limits<ResourceId>::max()) c.args.invalid(key, fmt::format("resource id {} is out of range", rid));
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
TrayConfig read_options(Call& c) {
    TrayConfig tray;
    const Json* options = c.args.opt_value("options");
    const Json none = Json::object();
    const Json& o = options ? *options : none;
    if (!o.is_object()) c.args.invalid("options", base::json::type_mismatch(o, "a map"));
    const auto field = [&](const char* name) -> const Json* {
        const Json* v = base::json::member(o, name);
        return v == nullptr || v->is_null() ? nullptr : v;
    };
    const auto text = [&](const char* name) -> std::optional<std::string> {
        const Json* v = field(name);
        if (v == nullptr) return std::nullopt;
        if (!v->is_string()) c.args.invalid("options", fmt::format("`{}`: {}", name, base::json::type_mismatch(*v, "a string")));
        return v->get<std::string>();
    };
    const auto flag = [&](const char* name) -> std::optional<bool> {
        const Json* v = field(name);
        if (v == nullptr) return std::nullopt;
        if (!v->is_boolean()) c.args.invalid("options", fmt::format("`{}`: {}", name, base::json::type_mismatch(*v, "a boolean")));
        return v->get<bool>();
    };
    tray.id = text("id").value_or("");
    if (tray.id.empty()) tray.id = std::to_string(resource_table(c).unique_number());
    if (const Json* icon = field("icon")) tray.icon = read_image(c, *icon);
    if (const Json* menu = field("menu")) tray.menu_items = read_menu(c, "options", *menu);
    tray.tooltip = text("tooltip").value_or("");
    tray.title = text("title").value_or("");
    tray.menu_on_left_click = flag("showMenuOnLeftClick").value_or(flag("menuOnLeftClick").value_or(true));
    refuse_template(flag("iconAsTemplate").value_or(false));
    if (text("tempDirPath")) refuse_temp_dir();
    return tray;
}

Json new_tray(Call& c) {
    TrayConfig tray = read_options(c);
    if (c.args.opt_value("handler")) {
        auto channel = take(read_channel(CommandArgs(c.args.command(), c.invocation.args), "handler", c.window()));
        tray.on_icon_event = [channel, id = tray.id](AppHandle& app, const TrayIconEvent& e) {
            (void)channel.send(app, event_json(id, e));
        };
    }
    const auto id = tray.id;
    take(c.app.create_tray(std::move(tray)));
    return Json::array({hold(c, id), id});
}

Json get_by_id(Call& c) {
    const auto id = c.args.text("id");
    return c.app.has_tray(id) ? hold(c, id) : Json(nullptr);
}

Json remove_by_id(Call& c) {
    const auto id = c.args.text("id");
    if (!c.app.remove_tray(id)) fail(fmt::format("there is no tray with id `{}`", id));
    return nullptr;
}

Icon icon_arg(Call& c) {
    const Json* icon = c.args.opt_value("icon");
    return icon ? read_image(c, *icon) : Icon{};
}

Json set_icon(Call& c) {
    TrayChange what;
    what.icon = icon_arg(c);
    change(c, what);
    return nullptr;
}

Json set_menu(Call& c) {
    const Json* menu = c.args.opt_value("menu");
    TrayChange what;
    what.menu = menu ? read_menu(c, "menu", *menu) : MenuItemPtr();
    change(c, what);
    return nullptr;
}

Json set_tooltip(Call& c) {
    TrayChange what;
    what.tooltip = c.args.opt_text("tooltip").value_or("");
    change(c, what);
    return nullptr;
}

Json set_title(Call& c) {
    TrayChange what;
    what.title = c.args.opt_text("title").value_or("");
    change(c, what);
    return nullptr;
}

Json set_visible(Call& c) {
    TrayChange what;
    what.visible = c.args.flag("visible");
    change(c, what);
    return nullptr;
}

Json set_show_menu_on_left_click(Call& c) {
    TrayChange what;
    what.menu_on_left_click = c.args.flag("onLeft");
    change(c, what);
    return nullptr;
}

Json set_icon_as_template(Call& c) {
    (void)tray_id(c);
    refuse_template(c.args.flag("asTemplate"));
    return nullptr;
}

Json set_icon_with_as_template(Call& c) {
    refuse_template(c.args.flag("asTemplate"));
    TrayChange what;
    what.icon = icon_arg(c);
    change(c, what);
    return nullptr;
}

Json set_temp_dir_path(Call& c) {
    (void)tray_id(c);
    refuse_temp_dir();
}

}  // namespace

std::unique_ptr<Plugin> make_tray_module() {
    return std::make_unique<TableModule>("tray", std::vector<Command>{
                                                     {"new", new_tray},
                                                     {"get_by_id", get_by_id},
                                                     {"remove_by_id", remove_by_id},
                                                     {"set_icon", set_icon},
                                                     {"set_menu", set_menu},
                                                     {"set_tooltip", set_tooltip},
                                                     {"set_title", set_title},
                                                     {"set_visible", set_visible},
                                                     {"set_temp_dir_path", set_temp_dir_path},
                                                     {"set_icon_as_template", set_icon_as_template},
                                                     {"set_icon_with_as_template", set_icon_with_as_template},
                                                     {"set_show_menu_on_left_click", set_show_menu_on_left_click},
                                                 });
}

}  // namespace fw::core
