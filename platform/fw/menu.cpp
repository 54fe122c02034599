/*
 * Parses accelerator strings and holds the state of menu items that may change while shown. An
 * accelerator is split at each plus sign; its leading parts set modifier flags and its last part
 * becomes one canonical key name. A custom item is built only after its accelerator has parsed, so
 * a bad one yields an error and no item. The setters store the new value under the item's mutex,
 * release it and then run the registered watchers on the calling thread.
 */
#include "platform/fw/menu.h"

#include <array>

#include <fmt/format.h>

#include "base/utf8.h"

namespace fw {
namespace {

constexpr std::array<std::string_view, 17> NAMED_KEYS = {"Enter", "Escape",   "Tab",  "Space", "Backspace", "Delete",
                                                         "Insert", "Home",    "End",  "PageUp", "PageDown", "Up",
                                                         "Down",   "Left",    "Right", "Plus",  "Minus"};

// Keeps empty parts, so the result has at least one entry even for empty text. "Ctrl++" gives
// "Ctrl" and two empty parts and fails to parse; the plus key is written "Plus".
std::vector<std::string_view> split_plus(std::string_view text) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    for (;;) {
        const auto plus = text.find('+', start);
        parts.push_back(text.substr(start, plus == std::string_view::npos ? std::string_view::npos : plus - start));
        if (plus == std::string_view::npos) return parts;
        start = plus + 1;
    }
}

// Ignores case and accepts repeats. "Cmd" alone sets super, while "CmdOrCtrl" sets ctrl.
bool set_modifier(Accelerator& a, std::string_view word) {
    const std::string w = base::utf8::ascii_lower(word);
    if (w == "cmdorctrl" || w == "commandorcontrol" || w == "ctrl" || w == "control") {
        a.ctrl = true;
    } else if (w == "shift") {
        a.shift = true;
    } else if (w == "alt" || w == "option") {
        a.alt = true;
    } else if (w == "super" || w == "cmd" || w == "command" || w == "meta") {
        a.super = true;
    } else {
        return false;
    }
    return true;
}

std::optional<std::string> key_name(std::string_view word) {
    if (word.size() == 1) {
        const char c = word[0];
        if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return std::string(1, c);
        if (c >= 'A' && c <= 'Z') return std::string(1, static_cast<char>(c - 'A' + 'a'));
        return std::nullopt;
    }
    const std::string lower = base::utf8::ascii_lower(word);
    // Two or three characters starting with f can only be a function key, as no named key has that
    // shape. The length limit keeps n at 99 or less; "F12" gives 12, while "F0", "F05" and "F25"
    // are refused.
    if (lower.size() >= 2 && lower.size() <= 3 && lower[0] == 'f') {
        int n = 0;
        for (char c : lower.substr(1)) {
            if (c < '0' || c > '9') return std::nullopt;
            n = n * 10 + (c - '0');
        }
        if (n >= 1 && n <= 24 && lower[1] != '0') return "F" + std::to_string(n);
        return std::nullopt;
    }
    for (auto name : NAMED_KEYS) {
        if (base::utf8::ascii_lower(name) == lower) return std::string(name);
    }
    return std::nullopt;
}

}  // namespace

base::Result<Accelerator> parse_accelerator(std::string_view text) {
    const auto fail = [&](std::string_view why) { return base::err(fmt::format("invalid accelerator `{}`: {}", text, why)); };
    const auto parts = split_plus(text);
    Accelerator a;
    // Stops before the last part, which is the key: "CmdOrCtrl+Shift+D" sets ctrl and shift, then
    // yields key "d".
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
        if (!set_modifier(a, parts[i])) return fail(fmt::format("unknown modifier `{}`", parts[i]));
    }
    const auto key = key_name(parts.back());
    if (!key) return fail(fmt::format("unknown key `{}`", parts.back()));
    a.key = *key;
    return a;
}

MenuItem::MenuItem(Kind kind, std::string id, std::string text, bool enabled)
    : kind_(kind), id_(std::move(id)), text_(std::move(text)), enabled_(enabled) {}

base::Result<MenuItemPtr> MenuItem::custom(std::string id, std::string text, bool enabled,
                                           std::optional<std::string_view> accelerator) {
    if (id.empty()) return base::err("a custom menu item needs an id");
    std::optional<Accelerator> parsed;
    if (accelerator) {
        auto a = parse_accelerator(*accelerator);
        if (!a) return base::err(a.error());
        parsed = std::move(*a);
    }
    MenuItemPtr item(new MenuItem(Kind::Custom, std::move(id), std::move(text), enabled));
    // Set before the item is handed out, because accelerator() reads it without the mutex.
    item->accelerator_ = std::move(parsed);
    return item;
}

MenuItemPtr MenuItem::separator() { return MenuItemPtr(new MenuItem(Kind::Separator, "", "", true)); }

MenuItemPtr MenuItem::predefined(Predefined action, std::string text) {
    MenuItemPtr item(new MenuItem(Kind::Predefined, "", std::move(text), true));
    item->action_ = action;
    return item;
}

std::string MenuItem::text() const {
    std::lock_guard lock(mutex_);
    return text_;
}

bool MenuItem::is_enabled() const {
    std::lock_guard lock(mutex_);
    return enabled_;
}

void MenuItem::set_text(std::string text) {
    {
        std::lock_guard lock(mutex_);
        text_ = std::move(text);
    }
    // Must come after the lock's scope, since changed() takes the same non-recursive mutex.
    changed();
}

void MenuItem::set_enabled(bool enabled) {
    {
        std::lock_guard lock(mutex_);
        enabled_ = enabled;
    }
    changed();
}

void MenuItem::watch(std::function<void(const MenuItem&)> on_change) {
    std::lock_guard lock(mutex_);
    watchers_.push_back(std::move(on_change));
}

void MenuItem::changed() {
    std::vector<std::function<void(const MenuItem&)>> watchers;
    {
        std::lock_guard lock(mutex_);
        watchers = watchers_;
    }
    // Runs on a copy with the mutex free, so a watcher may call text(), is_enabled() or watch() on
    // this item. A watcher added meanwhile is first run at the next change.
    for (auto& w : watchers) w(*this);
}

}  // namespace fw
