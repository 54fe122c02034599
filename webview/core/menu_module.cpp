/*
 * Builds, changes and shows menus for the pages, which hold the items by resource id. Options from
 * a page pass through a field reader into an item builder, which calls itself through the list
 * reader for nested items; the finished item is stored for the calling window and its id returned.
 * Later commands name a held item by id and kind, look it up, test that its kind fits the
 * operation, and then act on it. Items are shared through pointers, so a change made through a
 * resource id shows in the menu that contains the item.
 */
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
using Item = base::Result<MenuItemPtr>;
using Items = base::Result<std::vector<MenuItemPtr>>;

// The kinds as the pages spell them. They must stay equal to the names kind_name gives, because
// held_item compares the two as text.
constexpr std::array<std::string_view, 6> KINDS = {"Menu", "MenuItem", "Predefined", "Submenu", "Check", "Icon"};

// An unknown kind is refused here, so the code that follows can compare against the six names and
// needs no error case of its own.
base::Result<std::string> read_kind(const CommandArgs& args, std::string_view key) {
    auto kind = args.text(key);
    if (!kind) return kind;
    if (std::find(KINDS.begin(), KINDS.end(), *kind) == KINDS.end()) {
        return base::err(args.error(key, fmt::format("unknown variant `{}`, expected one of `Menu`, `MenuItem`, "
                                                     "`Predefined`, `Submenu`, `Check`, `Icon`",
                                                     *kind)));
    }
    return kind;
}

// The fields of one options object; every fault is one of the argument
// `key`.
class Fields {
public:
    // Keeps references to the arguments and the options and a view of the key, so all three must
    // outlive this object.
    Fields(const CommandArgs& args, std::string_view key, const Json& v) : args_(args), key_(key), v_(v) {}

    // The options are an object.
    base::Status check() const {
        if (!v_.is_object()) return invalid(base::json::type_mismatch(v_, "a map"));
        return {};
    }
    // A field that is null counts as absent: `{"text": null}` reads the same as `{}`.
    const Json* get(const char* name) const {
        const Json* v = base::json::member(v_, name);
        return v == nullptr || v->is_null() ? nullptr : v;
    }
    // An absent field succeeds with an empty optional; a field of the wrong type is an error.
    // Callers have to tell these two apart.
    base::Result<std::optional<std::string>> opt_text(const char* name) const {
        const Json* v = get(name);
        if (v == nullptr) return std::optional<std::string>();
        if (!v->is_string()) return invalid(fmt::format("`{}`: {}", name, base::json::type_mismatch(*v, "a string")));
        return std::optional<std::string>(v->get<std::string>());
    }
    base::Result<std::string> text(const char* name) const {
        auto t = opt_text(name);
        if (!t) return base::err(t.error());
        // Only absence is refused. An empty string counts as given and passes.
        if (!*t) return invalid(fmt::format("missing field `{}`", name));
        return std::move(**t);
    }
    // `otherwise` applies to an absent or null field. A value such as 1 or "true" is an error and
    // is not converted.
    base::Result<bool> flag(const char* name, bool otherwise) const {
        const Json* v = get(name);
        if (v == nullptr) return otherwise;
        if (!v->is_boolean()) return invalid(fmt::format("`{}`: {}", name, base::json::type_mismatch(*v, "a boolean")));
        return v->get<bool>();
    }
    base::Error invalid(const std::string& cause) const { return base::err(args_.error(key_, cause)); }

private:
    const CommandArgs& args_;
    std::string_view key_;
    const Json& v_;
};

// ---------------------------------------------------------------- items

base::Result<std::string> item_id(const CommandCall& c, const Fields& f) {
    // An absent or empty id is replaced by a number from the resource table, written as text. The
    // table is needed in that case alone, so an item with its own id can be built without one.
    auto id = f.opt_text("id");
    if (!id) return base::err(id.error());
    if (*id && !(*id)->empty()) return **id;
    auto table = resource_table(c);
    if (!table) return base::err(table.error());
    return std::to_string((*table)->unique_number());
}

// Passes a built item through, and turns a refusal by the item's factory into an error of the
// options argument, so the page learns which argument was at fault.
Item made(const Fields& f, Item item) {
    if (!item) return f.invalid(item.error());
    return item;
}

// `name` is what the page sends, and `text` is the label used when the page gives none.
struct PredefinedName {
    std::string_view name;
    Predefined action;
    std::string_view text;
};

// Separator, Services and About are left out because predefined_item handles them before it
// searches this table.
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

// The label is the page's `text` or else the table's: `{"item": "Fullscreen"}` shows "Toggle Full
// Screen", and adding `"text": "Zoom"` shows "Zoom". No id is read for these items.
Item predefined_item(const Fields& f) {
    const Json* which = f.get("item");
    if (which == nullptr) return f.invalid("missing field `item`");
    // About arrives as an object, unlike the others, which are strings. It must be tested before
    // the string check, which would otherwise report it as a wrong type.
    if (which->is_object() && base::json::member(*which, "About")) return base::err(unsupported_on_linux("the About menu item"));
    if (!which->is_string()) return f.invalid(fmt::format("`item`: {}", base::json::type_mismatch(*which, "a string")));
    const auto name = which->get<std::string>();
    if (name == "Separator") return MenuItem::separator();
    if (name == "Services") return base::err(unsupported_on_linux("the Services menu item"));
    for (const auto& p : PREDEFINED) {
        if (p.name != name) continue;
        auto text = f.opt_text("text");
        if (!text) return base::err(text.error());
        return MenuItem::predefined(p.action, text->value_or(std::string(p.text)));
    }
    return f.invalid(fmt::format("unknown predefined menu item `{}`", name));
}

// Declared ahead because the builders are recursive: make_item reads a submenu's items through
// option_items and read_items, which calls make_item for each entry given as options.
Item make_item(const CommandCall& c, std::string_view kind, const Fields& f, std::string_view key);

Items read_items(const CommandCall& c, std::string_view key, const Json& list);

// A menu without `items` starts empty. Faults in nested items are reported under the same outer
// argument key.
Items option_items(const CommandCall& c, const Fields& f, std::string_view key) {
    const Json* items = f.get("items");
    return items ? read_items(c, key, *items) : Items(std::vector<MenuItemPtr>{});
}

Item icon_item(const CommandCall& c, const Fields& f, const std::string& id, const std::string& text, bool enabled,
               const std::optional<std::string>& accelerator) {
    // Tested before `icon`, so options that give both are refused.
    if (f.get("nativeIcon")) return base::err(unsupported_on_linux("native menu icons"));
    // Stays empty when the options carry no icon; the item is still of the Icon kind, and set_icon
    // can give it a picture later.
    std::optional<Icon> image;
    if (const Json* icon = f.get("icon")) {
        auto read = read_image(c, *icon);
        if (!read) return base::err(read.error());
        image = std::move(*read);
    }
    return made(f, MenuItem::with_icon(id, text, enabled, image, accelerator));
}

// Fields are read in the order in which kinds drop out: a predefined item needs no id, a menu has
// no text or enabled state, and a submenu has no accelerator. A fault in a field that a kind does
// not use therefore goes unreported.
Item make_item(const CommandCall& c, std::string_view kind, const Fields& f, std::string_view key) {
    if (auto st = f.check(); !st) return base::err(st.error());
    if (kind == "Predefined") return predefined_item(f);
    auto id = item_id(c, f);
    if (!id) return base::err(id.error());
    if (kind == "Menu") {
        auto items = option_items(c, f, key);
        if (!items) return base::err(items.error());
        return made(f, MenuItem::menu(*id, std::move(*items)));
    }
    auto text = f.text("text");
    if (!text) return base::err(text.error());
    auto enabled = f.flag("enabled", true);
    if (!enabled) return base::err(enabled.error());
    if (kind == "Submenu") {
        auto items = option_items(c, f, key);
        if (!items) return base::err(items.error());
        return made(f, MenuItem::submenu(*id, *text, *enabled, std::move(*items)));
    }
    auto accelerator = f.opt_text("accelerator");
    if (!accelerator) return base::err(accelerator.error());
    if (kind == "Check") {
        auto checked = f.flag("checked", false);
        if (!checked) return base::err(checked.error());
        return made(f, MenuItem::check(*id, *text, *enabled, *checked, *accelerator));
    }
    if (kind == "Icon") return icon_item(c, f, *id, *text, *enabled, *accelerator);
    // What is left is the plain item. The kind was checked by read_kind or chosen by
    // kind_of_options, so no other name arrives here.
    return made(f, MenuItem::custom(*id, *text, *enabled, *accelerator));
}

// An options object names its kind by the fields it gives.
std::string_view kind_of_options(const Json& v) {
    // Presence decides, not the value: `"checked": false` still makes a check item, while a null
    // field does not count.
    const auto given = [&](const char* name) {
        const Json* field = base::json::member(v, name);
        return field != nullptr && !field->is_null();
    };
    // The first match wins, so the order settles mixed options. An entry with both `items` and
    // `icon` becomes a Submenu, and one with `text` alone becomes a MenuItem.
    if (given("item")) return "Predefined";
    if (given("checked")) return "Check";
    if (given("items")) return "Submenu";
    if (given("icon") || given("nativeIcon")) return "Icon";
    return "MenuItem";
}

// [rid, kind]: an object the page holds.
Item held_entry(const CommandCall& c, std::string_view key, const Json& v) {
    const CommandArgs args = c.args();
    // Callers have already made sure that `v` is an array. A negative or fractional id fails here,
    // as does a pair in the wrong order: `[7, "Check"]` passes and `["Check", 7]` does not.
    if (v.size() != 2 || !v[0].is_number_unsigned() || !v[1].is_string()) {
        return base::err(args.error(key, "expected [rid, kind] or the options of a menu item"));
    }
    const auto kind = v[1].get<std::string>();
    if (std::find(KINDS.begin(), KINDS.end(), kind) == KINDS.end()) {
        return base::err(args.error(key, fmt::format("unknown variant `{}`", kind)));
    }
    const auto rid = v[0].get<std::uint64_t>();
    // Checked before the cast, which could wrap a larger number onto the id of some other held
    // item.
    if (rid > std::numeric_limits<ResourceId>::max()) {
        return base::err(args.error(key, fmt::format("resource id {} is out of range", rid)));
    }
    return held_item(c, static_cast<ResourceId>(rid), kind);
}

// The list may mix held items, written as arrays, with options for new ones, and its order is
// kept. The first bad entry ends the reading with its error, and the items read before it are
// dropped.
Items read_items(const CommandCall& c, std::string_view key, const Json& list) {
    const CommandArgs args = c.args();
    if (!list.is_array()) return base::err(args.error(key, base::json::type_mismatch(list, "a sequence")));
    std::vector<MenuItemPtr> out;
    for (const auto& entry : list) {
        auto item = entry.is_array() ? held_entry(c, key, entry)
                                     : make_item(c, kind_of_options(entry), Fields(args, key, entry), key);
        if (!item) return base::err(item.error());
        out.push_back(std::move(*item));
    }
    return out;
}

// ---------------------------------------------------------------- answers

Answer hold(const CommandCall& c, const MenuItemPtr& item) {
    // Adds a new table entry on each call, even for an item that is already held, so two resource
    // ids can lead to one item. The kind is part of the answer because the page has to send it
    // back with the id.
    auto table = resource_table(c);
    if (!table) return base::err(table.error());
    const auto rid = (*table)->add(c.window(), std::make_shared<MenuResource>(item));
    return Json::array({rid, item->id(), kind_name(item->kind())});
}

// Answers without the kind, which the page knows from the command it called: it named the kind
// itself, or the result is a Menu.
Answer hold_new(const CommandCall& c, const MenuItemPtr& item) {
    auto table = resource_table(c);
    if (!table) return base::err(table.error());
    const auto rid = (*table)->add(c.window(), std::make_shared<MenuResource>(item));
    return Json::array({rid, item->id()});
}

// The kind sent by the page must match the held item, as held_item checks; a wrong one fails like
// an unknown id.
Item target(const CommandCall& c) {
    auto kind = read_kind(c.args(), "kind");
    if (!kind) return base::err(kind.error());
    return held_item(c, c.u32("rid"), *kind);
}

// A failed lookup passes through unchanged. A held item that cannot contain others gives an error
// such as "a Check holds no items".
Item container(const CommandCall& c) {
    auto item = target(c);
    if (item && !(*item)->holds_items()) {
        return base::err(fmt::format("a {} holds no items", kind_name((*item)->kind())));
    }
    return item;
}

// An item that has `what`, or the call fails.
Item having(const CommandCall& c, std::string_view what, bool (*has)(Kind)) {
    // The predicate is asked after the lookup has succeeded. A check item's accelerator passes,
    // while a submenu gives "a Submenu has no accelerator".
    auto item = target(c);
    if (item && !has((*item)->kind())) return base::err(fmt::format("a {} has no {}", kind_name((*item)->kind()), what));
    return item;
}

// A predefined item has text that can be changed; a separator does not, although both are called
// "Predefined" towards the page.
bool has_text(Kind k) { return k != Kind::Menu && k != Kind::Separator; }
// Stricter than has_text: a predefined item has text but no enabled state that a page may read or
// set.
bool has_state(Kind k) { return k != Kind::Menu && k != Kind::Separator && k != Kind::Predefined; }
bool has_check(Kind k) { return k == Kind::Check; }
bool has_icon(Kind k) { return k == Kind::Icon; }
bool has_accelerator(Kind k) { return k == Kind::Custom || k == Kind::Check || k == Kind::Icon; }

// ---------------------------------------------------------------- commands

Answer new_item(const CommandCall& c) {
    const CommandArgs args = c.args();
    auto kind = read_kind(args, "kind");
    if (!kind) return base::err(kind.error());
    const Json* options = c.opt_value("options");
    // Stands in for missing options, so that the builder's own checks decide. A Menu can be made
    // from nothing, while a MenuItem fails with "missing field `text`".
    const Json none = Json::object();
    auto item = make_item(c, *kind, Fields(args, "options", options ? *options : none), "options");
    if (!item) return base::err(item.error());
    // A handler is read when the item reports being chosen, and is ignored for other items. The
    // callback holds the application weakly, so a menu does not keep it alive and a choice made
    // after it is gone does nothing. It carries the item's id rather than the item.
    if (c.opt_value("handler") && (*item)->reports()) {
        auto channel = read_channel(args, "handler", c.window());
        if (!channel) return base::err(channel.error());
        (*item)->on_chosen([app = std::weak_ptr<AppHandle>(c.app()), channel = *channel, id = (*item)->id()] {
            if (auto a = app.lock()) (void)channel.send(*a, Json(id));
        });
    }
    return hold_new(c, *item);
}

// An empty position means the end. The new items are read in full before the menu is touched, so a
// bad entry leaves it unchanged.
Answer insert_at(const CommandCall& c, std::optional<std::size_t> position) {
    auto menu = container(c);
    if (!menu) return base::err(menu.error());
    auto list = c.args().required("items");
    if (!list) return base::err(list.error());
    auto items = read_items(c, "items", **list);
    if (!items) return base::err(items.error());
    // The end is taken from the current count: appending to a menu of three items inserts at 3.
    // The menu's insert decides about a position beyond the end, and its error becomes the answer.
    return done((*menu)->insert(position.value_or((*menu)->items().size()), std::move(*items)));
}

Answer append(const CommandCall& c) { return insert_at(c, std::nullopt); }
Answer prepend(const CommandCall& c) { return insert_at(c, 0); }
Answer insert(const CommandCall& c) {
    return insert_at(c, c.u32("position"));
}

Answer remove(const CommandCall& c) {
    auto menu = container(c);
    if (!menu) return base::err(menu.error());
    auto entry = c.args().required("item");
    if (!entry) return base::err(entry.error());
    // Removing needs an item that the page already holds. Options would describe a new item, so
    // they are refused here, although insert accepts them.
    if (!(*entry)->is_array()) return base::err(c.args().error("item", base::json::type_mismatch(**entry, "[rid, kind]")));
    auto item = held_entry(c, "item", **entry);
    if (!item) return base::err(item.error());
    return done((*menu)->remove(*item));
}

// The position goes through c.args(), whose result is tested, because the command table does not
// list it for this command.
Answer remove_at(const CommandCall& c) {
    auto menu = container(c);
    if (!menu) return base::err(menu.error());
    auto position = c.args().u32("position");
    if (!position) return base::err(position.error());
    auto removed = (*menu)->remove_at(*position);
    // The removed item is held anew, so the page can keep using it or insert it elsewhere. When
    // nothing was removed the answer is null.
    return removed ? hold(c, removed) : Answer(Json(nullptr));
}

// Holds each direct child and answers a list of [rid, id, kind]. A failure to hold one child ends
// the call with that error.
Answer items(const CommandCall& c) {
    auto menu = container(c);
    if (!menu) return base::err(menu.error());
    Json out = Json::array();
    for (const auto& item : (*menu)->items()) {
        auto held = hold(c, item);
        if (!held) return held;
        out.push_back(std::move(*held));
    }
    return out;
}

Answer get(const CommandCall& c) {
    auto menu = container(c);
    if (!menu) return base::err(menu.error());
    auto id = c.args().text("id");
    if (!id) return base::err(id.error());
    // Searches the direct children and does not go into submenus. With a repeated id the first
    // item wins; with no match the answer is null.
    for (const auto& item : (*menu)->items()) {
        if (item->id() == *id) return hold(c, item);
    }
    return Json(nullptr);
}

Answer popup(const CommandCall& c) {
    auto menu = container(c);
    if (!menu) return base::err(menu.error());
    auto label = c.args().opt_text("window");
    if (!label) return base::err(label.error());
    // Without a `window` argument the menu opens in the window that made the call.
    WindowPtr window = c.app()->get_window(*label ? **label : c.window());
    if (!window) return base::err("window not found");
    auto given = c.args().optional("at");
    if (!given) return base::err(given.error());
    std::optional<PhysicalPosition> at;
    // The position is read with the chosen window at hand, which is why the window is looked up
    // first. Without `at`, the window gets an empty position.
    if (*given) {
        auto read = read_position(c, "at", *window);
        if (!read) return base::err(read.error());
        at = *read;
    }
    return done(window->popup_menu(*menu, at));
}

// The standard menu of this desktop: the window's and the editing actions.
Item default_menu(const CommandCall& c) {
    // The table serves here for its unique numbers alone, which become the ids of the menu and its
    // three submenus. Nothing is stored yet; create_default does that with the finished menu.
    auto table = resource_table(c);
    if (!table) return base::err(table.error());
    const auto id = [&] { return std::to_string((*table)->unique_number()); };
    const auto p = [](Predefined a, const char* text) { return MenuItem::predefined(a, text); };
    auto file = MenuItem::submenu(id(), "File", true, {p(Predefined::CloseWindow, "Close Window"),
                                                       p(Predefined::Quit, "Quit")});
    // Creating a submenu can fail, so each one is tested before the last line dereferences it.
    if (!file) return file;
    auto edit = MenuItem::submenu(id(), "Edit", true,
                                  {p(Predefined::Undo, "Undo"), p(Predefined::Redo, "Redo"),
                                   MenuItem::separator(), p(Predefined::Cut, "Cut"), p(Predefined::Copy, "Copy"),
                                   p(Predefined::Paste, "Paste"), MenuItem::separator(),
                                   p(Predefined::SelectAll, "Select All")});
    if (!edit) return edit;
    auto window = MenuItem::submenu(id(), "Window", true,
                                    {p(Predefined::Minimize, "Minimize"), p(Predefined::Maximize, "Maximize"),
                                     MenuItem::separator(), p(Predefined::CloseWindow, "Close Window")});
    if (!window) return window;
    return MenuItem::menu(id(), {*file, *edit, *window});
}

Answer create_default(const CommandCall& c) {
    auto menu = default_menu(c);
    if (!menu) return base::err(menu.error());
    return hold_new(c, *menu);
}

// The commands that use this send no kind, so it is fixed here: the id of a held submenu is
// refused.
Item held_menu(const CommandCall& c) {
    return held_item(c, c.u32("rid"), "Menu");
}

// The page's menu a window showed, as the page gets it back.
Answer previous(const CommandCall& c, const WindowPtr& window) {
    // A missing window, a window without a bar and a bar without a page's menu all answer null.
    auto bar = window ? window->menu() : nullptr;
    return bar && bar->menu ? hold_new(c, bar->menu) : Answer(Json(nullptr));
}

// The bar is const and shared, so set_as_app_menu can give the same one to all windows.
std::shared_ptr<const MenuBar> bar_of(const MenuItemPtr& menu) { return std::make_shared<const MenuBar>(menu); }

Answer set_as_app_menu(const CommandCall& c) {
    auto menu = held_menu(c);
    if (!menu) return base::err(menu.error());
    // The old menu must be fetched before the loop below, which would replace it with the new one.
    // The page gets back what its own window showed, although the change goes to all windows.
    Answer answer = previous(c, c.app()->get_window(c.window()));
    if (!answer) return answer;
    const auto bar = bar_of(*menu);
    for (const auto& w : c.app()->windows()) {
        if (auto st = w->set_menu(bar); !st) return base::err(st.error());
    }
    return answer;
}

Answer set_as_window_menu(const CommandCall& c) {
    auto menu = held_menu(c);
    if (!menu) return base::err(menu.error());
    auto label = c.args().opt_text("window");
    if (!label) return base::err(label.error());
    // Receives both the wanted label and the caller's. Without a `window` argument the two are the
    // same.
    auto window = own_window(*c.app(), *label ? **label : c.window(), c.window());
    if (!window) return base::err(window.error());
    // Taken before set_menu for the same reason as in set_as_app_menu.
    Answer answer = previous(c, *window);
    if (!answer) return answer;
    if (auto st = (*window)->set_menu(bar_of(*menu)); !st) return base::err(st.error());
    return answer;
}

Answer text(const CommandCall& c) {
    return answer_with(having(c, "text", has_text), [](MenuItemPtr item) { return Json(item->text()); });
}

// The item is checked before the new text is read, so a separator is reported as having no text
// even when the argument is missing too.
Answer set_text(const CommandCall& c) {
    auto item = having(c, "text", has_text);
    if (!item) return base::err(item.error());
    auto text = c.args().text("text");
    if (!text) return base::err(text.error());
    (*item)->set_text(*text);
    return Json(nullptr);
}

Answer is_enabled(const CommandCall& c) {
    return answer_with(having(c, "enabled state", has_state), [](MenuItemPtr item) { return Json(item->is_enabled()); });
}

Answer set_enabled(const CommandCall& c) {
    auto item = having(c, "enabled state", has_state);
    if (!item) return base::err(item.error());
    // The flag has no default here, unlike the `enabled` field in an item's options, which counts
    // as true when absent.
    auto enabled = c.args().flag("enabled");
    if (!enabled) return base::err(enabled.error());
    (*item)->set_enabled(*enabled);
    return Json(nullptr);
}

Answer is_checked(const CommandCall& c) {
    return answer_with(having(c, "checked state", has_check), [](MenuItemPtr item) { return Json(item->is_checked()); });
}

// Accepts check items alone. The state is set to the given value and not toggled, so repeating the
// call changes nothing more.
Answer set_checked(const CommandCall& c) {
    auto item = having(c, "checked state", has_check);
    if (!item) return base::err(item.error());
    auto checked = c.args().flag("checked");
    if (!checked) return base::err(checked.error());
    (*item)->set_checked(*checked);
    return Json(nullptr);
}

// An absent accelerator is passed on as an empty optional rather than refused.
Answer set_accelerator(const CommandCall& c) {
    auto item = having(c, "accelerator", has_accelerator);
    if (!item) return base::err(item.error());
    auto accelerator = c.args().opt_text("accelerator");
    if (!accelerator) return base::err(accelerator.error());
    if (auto st = (*item)->set_accelerator(*accelerator); !st) {
        // The item parses the text itself, so its error is framed here as a fault of the
        // `accelerator` argument.
        return base::err(c.args().error("accelerator", st.error()));
    }
    return Json(nullptr);
}

Answer set_icon(const CommandCall& c) {
    auto item = having(c, "icon", has_icon);
    if (!item) return base::err(item.error());
    auto icon = c.args().optional("icon");
    if (!icon) return base::err(icon.error());
    // Stays empty when the page gives no icon, and is handed to the item in that state. An icon
    // that cannot be read ends the call before the item changes.
    std::optional<Icon> image;
    if (*icon) {
        auto read = read_image(c, **icon);
        if (!read) return base::err(read.error());
        image = std::move(*read);
    }
    (*item)->set_icon(image);
    return Json(nullptr);
}

Answer set_as_windows_menu_for_nsapp(const CommandCall&) { return base::err(unsupported_on_linux("the macOS Window menu")); }
Answer set_as_help_menu_for_nsapp(const CommandCall&) { return base::err(unsupported_on_linux("the macOS Help menu")); }

}  // namespace

// Separators share the name "Predefined" because pages create them through that kind. A held
// separator is therefore found when the page asks for a "Predefined" item.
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
    // Reached only by a value outside the enumerators, since the switch returns for all the named
    // kinds.
    return "MenuItem";
}

// A wrong kind gives the same error as an unknown id. If id 5 holds a check item, asking for 5 as
// "Submenu" answers that the resource id is invalid. The lookup uses the calling window.
base::Result<MenuItemPtr> held_item(const CommandCall& c, ResourceId rid, std::string_view kind) {
    auto table = resource_table(c);
    if (!table) return base::err(table.error());
    auto held = (*table)->get<MenuResource>(c.window(), rid);
    if (!held) return base::err(held.error());
    if (kind_name((*held)->item->kind()) != kind) return base::err(ResourceTable::invalid(rid));
    return (*held)->item;
}

// The table does not list all that the bodies read. Arguments such as `items`, `text` or `at` are
// fetched through c.args(), where the body tests the result itself; `rid` and insert's `position`
// are read without such a test, so their entries here must stay.
std::unique_ptr<Plugin> make_menu_module() {
    using enum ArgKind;
    // Most commands are about an item the page holds: its kind and number.
    const std::vector<ArgumentDef> held{{"kind", Text}, {"rid", U32}};
    return make_module("menu", {
                                   {"new", Runs::Sync, {{"kind", Text}, {"options", OptValue}, {"handler", OptValue}},
                                    new_item},
                                   {"append", Runs::Sync, held, append},
                                   {"prepend", Runs::Sync, held, prepend},
                                   {"insert", Runs::Sync, {{"position", U32}, {"kind", Text}, {"rid", U32}}, insert},
                                   {"remove", Runs::Sync, held, remove},
                                   {"remove_at", Runs::Sync, held, remove_at},
                                   {"items", Runs::Sync, held, items},
                                   {"get", Runs::Sync, held, get},
                                   {"popup", Runs::Sync, held, popup},
                                   {"create_default", Runs::Sync, {}, create_default},
                                   {"set_as_app_menu", Runs::Sync, {{"rid", U32}}, set_as_app_menu},
                                   {"set_as_window_menu", Runs::Sync, {{"rid", U32}}, set_as_window_menu},
                                   {"text", Runs::Sync, held, text},
                                   {"set_text", Runs::Sync, held, set_text},
                                   {"is_enabled", Runs::Sync, held, is_enabled},
                                   {"set_enabled", Runs::Sync, held, set_enabled},
                                   {"set_accelerator", Runs::Sync, held, set_accelerator},
                                   {"set_as_windows_menu_for_nsapp", Runs::Sync, {}, set_as_windows_menu_for_nsapp},
                                   {"set_as_help_menu_for_nsapp", Runs::Sync, {}, set_as_help_menu_for_nsapp},
                                   {"is_checked", Runs::Sync, held, is_checked},
                                   {"set_checked", Runs::Sync, held, set_checked},
                                   {"set_icon", Runs::Sync, held, set_icon},
                               });
}

}  // namespace fw::core
