#include "webview/core/menu_module.h"

#include <algorithm>
#include <array>
#include <limits>

#include <fmt/format.h>

#include "webview/core/command_table.h"
#include "webview/core/image_module.h"
#include "webview/core/window_values.h"
#include "webview/plugin_args.h"

namespace fw::core {
namespace {

using base::json::Json;
using Kind = MenuItem::Kind;

constexpr std::array<std::string_view, 6> KINDS = {"Menu", "MenuItem", "Predefined", "Submenu", "Check", "Icon"};

std::string read_kind(const Args& args, std::string_view key) {
    auto kind = args.text(key);
    if (std::find(KINDS.begin(), KINDS.end(), kind) == KINDS.end()) {
        args.invalid(key, fmt::format("unknown variant `{}`, expected one of `Menu`, `MenuItem`, `Predefined`, "
                                      "`Submenu`, `Check`, `Icon`",
                                      kind));
    }
    return kind;
}

// The fields of one options object; every fault is one of the argument
// `key`.
class Fields {
public:
    Fields(const Args& args, std::string_view key, const Json& v) : args_(args), key_(key), v_(v) {
        if (!v_.is_object()) args.invalid(key, base::json::type_mismatch(v_, "a map"));
    }

    const Json* get(const char* name) const {
        const Json* v = base::json::member(v_, name);
        return v == nullptr || v->is_null() ? nullptr : v;
    }
    std::optional<std::string> opt_text(const char* name) const {
        const Json* v = get(name);
        if (v == nullptr) return std::nullopt;
        if (!v->is_string()) invalid(fmt::format("`{}`: {}", name, base::json::type_mismatch(*v, "a string")));
        return v->get<std::string>();
    }
    std::string text(const char* name) const {
        auto t = opt_text(name);
        if (!t) invalid(fmt::format("missing field `{}`", name));
        return *t;
    }
    bool flag(const char* name, bool otherwise) const {
        const Json* v = get(name);
        if (v == nullptr) return otherwise;
        if (!v->is_boolean()) invalid(fmt::format("`{}`: {}", name, base::json::type_mismatch(*v, "a boolean")));
        return v->get<bool>();
    }
    [[noreturn]] void invalid(const std::string& cause) const { args_.invalid(key_, cause); }

private:
    const Args& args_;
    std::string_view key_;
    const Json& v_;
};

// ---------------------------------------------------------------- items

std::string item_id(Call& c, const Fields& f) {
    auto id = f.opt_text("id");
    if (id && !id->empty()) return *id;
    return std::to_string(resource_table(c).unique_number());
}

MenuItemPtr made(const Fields& f, base::Result<MenuItemPtr> item) {
    if (!item) f.invalid(item.error());
    return *item;
}

struct PredefinedName {
    std::string_view name;
    Predefined action;
    std::string_view text;
};

constexpr std::array<PredefinedName, 14> PREDEFINED = {{
    {"Copy", Predefined::Copy, "Copy"},
    {"Cut", Predefined::Cut, "Cut"},
    {"Paste", Predefined::Paste, "Paste"},
    {"SelectAll", Predefined::SelectAll, "Select All"},
    {"Undo", Predefined::Undo, "Undo"},
    {"Redo", Predefined::Redo, "Redo"},
    {"Minimize", Predefined::Minimize, "Minimize"},
    {"Maximize", Predefined::Maximize, "Maximize"},
    {"Fullscreen", Predefined::Fullscreen, "Toggle Full Screen"},
    {"Hide", Predefined::Hide, "Hide"},
    {"HideOthers", Predefined::HideOthers, "Hide Others"},
    {"ShowAll", Predefined::ShowAll, "Show All"},
    {"CloseWindow", Predefined::CloseWindow, "Close Window"},
    {"Quit", Predefined::Quit, "Quit"},
}};

MenuItemPtr predefined_item(const Fields& f) {
    const Json* which = f.get("item");
    if (which == nullptr) f.invalid("missing field `item`");
    if (which->is_object() && base::json::member(*which, "About")) fail(unsupported("the About menu item"));
    if (!which->is_string()) f.invalid(fmt::format("`item`: {}", base::json::type_mismatch(*which, "a string")));
    const auto name = which->get<std::string>();
    if (name == "Separator") return MenuItem::separator();
    if (name == "Services") fail(unsupported("the Services menu item"));
    for (const auto& p : PREDEFINED) {
        if (p.name == name) return MenuItem::predefined(p.action, f.opt_text("text").value_or(std::string(p.text)));
    }
    f.invalid(fmt::format("unknown predefined menu item `{}`", name));
}

MenuItemPtr make_item(Call& c, std::string_view kind, const Fields& f, std::string_view key);

std::vector<MenuItemPtr> read_items(Call& c, std::string_view key, const Json& list);

std::vector<MenuItemPtr> option_items(Call& c, const Fields& f, std::string_view key) {
    const Json* items = f.get("items");
    return items ? read_items(c, key, *items) : std::vector<MenuItemPtr>{};
}

MenuItemPtr make_item(Call& c, std::string_view kind, const Fields& f, std::string_view key) {
    if (kind == "Predefined") return predefined_item(f);
    if (kind == "Menu") return made(f, MenuItem::menu(item_id(c, f), option_items(c, f, key)));
    const auto id = item_id(c, f);
    const auto text = f.text("text");
    const bool enabled = f.flag("enabled", true);
    if (kind == "Submenu") return made(f, MenuItem::submenu(id, text, enabled, option_items(c, f, key)));
    const auto accelerator = f.opt_text("accelerator");
    if (kind == "Check") return made(f, MenuItem::check(id, text, enabled, f.flag("checked", false), accelerator));
    if (kind == "Icon") {
        if (f.get("nativeIcon")) fail(unsupported("native menu icons"));
        const Json* icon = f.get("icon");
        return made(f, MenuItem::with_icon(id, text, enabled, icon ? std::optional(read_image(c, *icon)) : std::nullopt,
                                           accelerator));
    }
    return made(f, MenuItem::custom(id, text, enabled, accelerator));
}

// An options object names its kind by the fields it gives.
std::string_view kind_of_options(const Json& v) {
    const auto given = [&](const char* name) {
        const Json* field = base::json::member(v, name);
        return field != nullptr && !field->is_null();
    };
    if (given("item")) return "Predefined";
    if (given("checked")) return "Check";
    if (given("items")) return "Submenu";
    if (given("icon") || given("nativeIcon")) return "Icon";
    return "MenuItem";
}

// [rid, kind]: an object the page holds.
MenuItemPtr held_entry(Call& c, std::string_view key, const Json& v) {
    if (v.size() != 2 || !v[0].is_number_unsigned() || !v[1].is_string()) {
        c.args.invalid(key, "expected [rid, kind] or the options of a menu item");
    }
    const auto kind = v[1].get<std::string>();
    if (std::find(KINDS.begin(), KINDS.end(), kind) == KINDS.end()) {
        c.args.invalid(key, fmt::format("unknown variant `{}`", kind));
    }
    const auto rid = v[0].get<std::uint64_t>();
    if (rid > std::numeric_limits<ResourceId>::max()) c.args.invalid(key, fmt::format("resource id {} is out of range", rid));
    return held_item(c, static_cast<ResourceId>(rid), kind);
}

std::vector<MenuItemPtr> read_items(Call& c, std::string_view key, const Json& list) {
    if (!list.is_array()) c.args.invalid(key, base::json::type_mismatch(list, "a sequence"));
    std::vector<MenuItemPtr> out;
    for (const auto& entry : list) {
        if (entry.is_array()) {
            out.push_back(held_entry(c, key, entry));
        } else {
            const Fields f(c.args, key, entry);
            out.push_back(make_item(c, kind_of_options(entry), f, key));
        }
    }
    return out;
}

// ---------------------------------------------------------------- answers

Json hold(Call& c, const MenuItemPtr& item) {
    const auto rid = resource_table(c).add(c.window(), std::make_shared<MenuResource>(item));
    return Json::array({rid, item->id(), kind_name(item->kind())});
}

Json hold_new(Call& c, const MenuItemPtr& item) {
    const auto rid = resource_table(c).add(c.window(), std::make_shared<MenuResource>(item));
    return Json::array({rid, item->id()});
}

MenuItemPtr target(Call& c) {
    const auto kind = read_kind(c.args, "kind");
    return held_item(c, c.args.u32("rid"), kind);
}

MenuItemPtr container(Call& c) {
    auto item = target(c);
    if (!item->holds_items()) fail(fmt::format("a {} holds no items", kind_name(item->kind())));
    return item;
}

// An item that has `what`, or the call fails.
MenuItemPtr having(Call& c, std::string_view what, bool (*has)(Kind)) {
    auto item = target(c);
    if (!has(item->kind())) fail(fmt::format("a {} has no {}", kind_name(item->kind()), what));
    return item;
}

bool has_text(Kind k) { return k != Kind::Menu && k != Kind::Separator; }
bool has_state(Kind k) { return k != Kind::Menu && k != Kind::Separator && k != Kind::Predefined; }
bool has_check(Kind k) { return k == Kind::Check; }
bool has_icon(Kind k) { return k == Kind::Icon; }
bool has_accelerator(Kind k) { return k == Kind::Custom || k == Kind::Check || k == Kind::Icon; }

// ---------------------------------------------------------------- commands

Json new_item(Call& c) {
    const auto kind = read_kind(c.args, "kind");
    const Json* options = c.args.opt_value("options");
    const Json none = Json::object();
    const Fields f(c.args, "options", options ? *options : none);
    auto item = make_item(c, kind, f, "options");
    if (c.args.opt_value("handler") && item->reports()) {
        auto channel = take(read_channel(CommandArgs(c.args.command(), c.invocation.args), "handler", c.window()));
        item->on_chosen([app = std::weak_ptr<AppHandle>(c.invocation.app), channel, id = item->id()] {
            if (auto a = app.lock()) (void)channel.send(*a, Json(id));
        });
    }
    return hold_new(c, item);
}

Json insert_at(Call& c, std::optional<std::size_t> position) {
    auto menu = container(c);
    auto items = read_items(c, "items", c.args.value("items"));
    take(menu->insert(position.value_or(menu->items().size()), std::move(items)));
    return nullptr;
}

Json append(Call& c) { return insert_at(c, std::nullopt); }
Json prepend(Call& c) { return insert_at(c, 0); }
Json insert(Call& c) { return insert_at(c, c.args.u32("position")); }

Json remove(Call& c) {
    auto menu = container(c);
    const Json& entry = c.args.value("item");
    if (!entry.is_array()) c.args.invalid("item", base::json::type_mismatch(entry, "[rid, kind]"));
    take(menu->remove(held_entry(c, "item", entry)));
    return nullptr;
}

Json remove_at(Call& c) {
    auto menu = container(c);
    auto removed = menu->remove_at(c.args.u32("position"));
    return removed ? hold(c, removed) : Json(nullptr);
}

Json items(Call& c) {
    Json out = Json::array();
    for (const auto& item : container(c)->items()) out.push_back(hold(c, item));
    return out;
}

Json get(Call& c) {
    auto menu = container(c);
    const auto id = c.args.text("id");
    for (const auto& item : menu->items()) {
        if (item->id() == id) return hold(c, item);
    }
    return nullptr;
}

Json popup(Call& c) {
    auto menu = container(c);
    const auto label = c.args.opt_text("window");
    WindowPtr window = c.app.get_window(label ? *label : c.window());
    if (!window) fail("window not found");
    std::optional<PhysicalPosition> at;
    if (c.args.opt_value("at")) at = read_position(c, "at", *window);
    take(window->popup_menu(menu, at));
    return nullptr;
}

// The standard menu of this desktop: the window's and the editing actions.
MenuItemPtr default_menu(Call& c) {
    const auto id = [&] { return std::to_string(resource_table(c).unique_number()); };
    const auto p = [](Predefined a, const char* text) { return MenuItem::predefined(a, text); };
    auto file = take(MenuItem::submenu(id(), "File", true, {p(Predefined::CloseWindow, "Close Window"),
                                                           p(Predefined::Quit, "Quit")}));
    auto edit = take(MenuItem::submenu(id(), "Edit", true,
                                       {p(Predefined::Undo, "Undo"), p(Predefined::Redo, "Redo"),
                                        MenuItem::separator(), p(Predefined::Cut, "Cut"), p(Predefined::Copy, "Copy"),
                                        p(Predefined::Paste, "Paste"), MenuItem::separator(),
                                        p(Predefined::SelectAll, "Select All")}));
    auto window = take(MenuItem::submenu(id(), "Window", true,
                                         {p(Predefined::Minimize, "Minimize"), p(Predefined::Maximize, "Maximize"),
                                          MenuItem::separator(), p(Predefined::CloseWindow, "Close Window")}));
    return take(MenuItem::menu(id(), {file, edit, window}));
}

Json create_default(Call& c) { return hold_new(c, default_menu(c)); }

MenuItemPtr held_menu(Call& c) { return held_item(c, c.args.u32("rid"), "Menu"); }

// The page's menu a window showed, as the page gets it back.
Json previous(Call& c, const WindowPtr& window) {
    auto bar = window ? window->menu() : nullptr;
    return bar && bar->menu ? hold_new(c, bar->menu) : Json(nullptr);
}

std::shared_ptr<const MenuBar> bar_of(const MenuItemPtr& menu) { return std::make_shared<const MenuBar>(menu); }

Json set_as_app_menu(Call& c) {
    auto menu = held_menu(c);
    Json answer = previous(c, c.app.get_window(c.window()));
    const auto bar = bar_of(menu);
    for (const auto& w : c.app.windows()) take(w->set_menu(bar));
    return answer;
}

Json set_as_window_menu(Call& c) {
    auto menu = held_menu(c);
    const auto label = c.args.opt_text("window");
    auto window = own_window(c.app, label ? *label : c.window(), c.window());
    Json answer = previous(c, window);
    take(window->set_menu(bar_of(menu)));
    return answer;
}

Json text(Call& c) { return having(c, "text", has_text)->text(); }

Json set_text(Call& c) {
    auto item = having(c, "text", has_text);
    item->set_text(c.args.text("text"));
    return nullptr;
}

Json is_enabled(Call& c) { return having(c, "enabled state", has_state)->is_enabled(); }

Json set_enabled(Call& c) {
    auto item = having(c, "enabled state", has_state);
    item->set_enabled(c.args.flag("enabled"));
    return nullptr;
}

Json is_checked(Call& c) { return having(c, "checked state", has_check)->is_checked(); }

Json set_checked(Call& c) {
    auto item = having(c, "checked state", has_check);
    item->set_checked(c.args.flag("checked"));
    return nullptr;
}

Json set_accelerator(Call& c) {
    auto item = having(c, "accelerator", has_accelerator);
    const auto accelerator = c.args.opt_text("accelerator");
    if (auto st = item->set_accelerator(accelerator); !st) c.args.invalid("accelerator", st.error());
    return nullptr;
}

Json set_icon(Call& c) {
    auto item = having(c, "icon", has_icon);
    const Json* icon = c.args.opt_value("icon");
    item->set_icon(icon ? std::optional(read_image(c, *icon)) : std::nullopt);
    return nullptr;
}

Json set_as_windows_menu_for_nsapp(Call&) { fail(unsupported("the macOS Window menu")); }
Json set_as_help_menu_for_nsapp(Call&) { fail(unsupported("the macOS Help menu")); }

}  // namespace

std::string_view kind_name(MenuItem::Kind kind) {
    switch (kind) {
        case Kind::Custom: return "MenuItem";
        case Kind::Separator:
        case Kind::Predefined: return "Predefined";
        case Kind::Check: return "Check";
        case Kind::Icon: return "Icon";
        case Kind::Submenu: return "Submenu";
        case Kind::Menu: return "Menu";
    }
    return "MenuItem";
}

MenuItemPtr held_item(Call& c, ResourceId rid, std::string_view kind) {
    auto held = take(resource_table(c).get<MenuResource>(c.window(), rid));
    if (kind_name(held->item->kind()) != kind) fail(ResourceTable::invalid(rid));
    return held->item;
}

std::unique_ptr<Plugin> make_menu_module() {
    return std::make_unique<TableModule>("menu", std::vector<Command>{
                                                     {"new", new_item},
                                                     {"append", append},
                                                     {"prepend", prepend},
                                                     {"insert", insert},
                                                     {"remove", remove},
                                                     {"remove_at", remove_at},
                                                     {"items", items},
                                                     {"get", get},
                                                     {"popup", popup},
                                                     {"create_default", create_default},
                                                     {"set_as_app_menu", set_as_app_menu},
                                                     {"set_as_window_menu", set_as_window_menu},
                                                     {"text", text},
                                                     {"set_text", set_text},
                                                     {"is_enabled", is_enabled},
                                                     {"set_enabled", set_enabled},
                                                     {"set_accelerator", set_accelerator},
                                                     {"set_as_windows_menu_for_nsapp", set_as_windows_menu_for_nsapp},
                                                     {"set_as_help_menu_for_nsapp", set_as_help_menu_for_nsapp},
                                                     {"is_checked", is_checked},
                                                     {"set_checked", set_checked},
                                                     {"set_icon", set_icon},
                                                 });
}

}  // namespace fw::core
