/*
 * Turns accelerator text and mnemonic labels into a normal form and keeps menus as trees of shared
 * items that can change while in use. Factories and insert check what they are given before an
 * item is built or changed, which keeps the trees free of cycles. A setter stores its value under
 * the item's own mutex, releases it and then calls that item's watchers; parents are not told. A
 * user's choice takes a separate path, through chosen() to the single callback set by on_chosen().
 */
#include "webview/menu.h"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "base/utf8.h"

namespace fw {
namespace {

// The spelling here is the one key_name returns, whatever case was typed. Plus needs a name
// because '+' separates the parts. Keep the array size equal to the number of names: a spare slot
// would be an empty name and would match an empty key, as in "Ctrl+".
constexpr std::array<std::string_view, 17> NAMED_KEYS = {"Enter", "Escape",   "Tab",  "Space", "Backspace", "Delete",
                                                         "Insert", "Home",    "End",  "PageUp", "PageDown", "Up",
                                                         "Down",   "Left",    "Right", "Plus",  "Minus"};

// Empty parts are kept, so the result has at least one element and "Ctrl++" gives "Ctrl", "" and
// "". The parts are views into the text and must not outlive it.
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

// Case is ignored and repeating a modifier changes nothing. "CmdOrCtrl" sets ctrl, while plain
// "Cmd" sets super. An unknown word, including an empty one, returns false and leaves the
// accelerator untouched.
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

// Normalizes a key to one spelling: "A" becomes "a", "f5" becomes "F5" and "pageup" becomes
// "PageUp".
std::optional<std::string> key_name(std::string_view word) {
    if (word.size() == 1) {
        const char c = word[0];
        if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return std::string(1, c);
        if (c >= 'A' && c <= 'Z') return std::string(1, static_cast<char>(c - 'A' + 'a'));
        return std::nullopt;
    }
    const std::string lower = base::utf8::ascii_lower(word);
    // At most two digits get this far, so the number stays small. A lone "f" was taken as a letter
    // above, and no named key starts with f, so returning early from this branch loses nothing.
    if (lower.size() >= 2 && lower.size() <= 3 && lower[0] == 'f') {
        int n = 0;
        for (char c : lower.substr(1)) {
            if (c < '0' || c > '9') return std::nullopt;
            n = n * 10 + (c - '0');
        }
        // "f12" counts up through 1 to 12 and gives "F12"; "F0", "F05" and "F25" are refused.
        if (n >= 1 && n <= 24 && lower[1] != '0') return "F" + std::to_string(n);
        return std::nullopt;
    }
    for (auto name : NAMED_KEYS) {
        if (base::utf8::ascii_lower(name) == lower) return std::string(name);
    }
    return std::nullopt;
}

}  // namespace

// Converts '&' mnemonics to '_' ones. Literal underscores are doubled so they are not taken for
// marks: "&Save_as" becomes "_Save__as" and "A && B" becomes "A & B". An '&' at the very end marks
// nothing and is kept.
std::string underline_mnemonic(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '_') {
            out += "__";
        } else if (c == '&' && i + 1 < text.size()) {
            out += text[i + 1] == '&' ? '&' : '_';
            // Skips the second '&' of a pair, which would otherwise be read as a mark for the
            // character after it.
            if (text[i + 1] == '&') ++i;
        } else {
            out += c;
        }
    }
    return out;
}

// The last part is the key and those before it are modifiers: "CmdOrCtrl+Shift+f5" gives ctrl,
// shift and "F5". A key alone is accepted; a modifier in last place, as in "Ctrl+Shift", is an
// unknown key.
base::Result<Accelerator> parse_accelerator(std::string_view text) {
    const auto fail = [&](std::string_view why) { return base::err(fmt::format("invalid accelerator `{}`: {}", text, why)); };
    const auto parts = split_plus(text);
    Accelerator a;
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

namespace {

// No text is a success without an accelerator. Empty text is not the same: it is parsed and
// refused.
base::Result<std::optional<Accelerator>> accelerator_of(std::optional<std::string_view> text) {
    if (!text) return std::optional<Accelerator>();
    auto a = parse_accelerator(*text);
    if (!a) return base::err(a.error());
    return std::optional<Accelerator>(std::move(*a));
}

}  // namespace

base::Result<MenuItemPtr> MenuItem::custom(std::string id, std::string text, bool enabled,
                                           std::optional<std::string_view> accelerator) {
    if (id.empty()) return base::err("a custom menu item needs an id");
    auto parsed = accelerator_of(accelerator);
    if (!parsed) return base::err(parsed.error());
    MenuItemPtr item(new MenuItem(Kind::Custom, std::move(id), std::move(text), enabled));
    item->accelerator_ = std::move(*parsed);
    return item;
}

// Built through custom, so the same id and accelerator rules apply. The kind is changed without
// locking because nobody else has the item yet.
base::Result<MenuItemPtr> MenuItem::check(std::string id, std::string text, bool enabled, bool checked,
                                          std::optional<std::string_view> accelerator) {
    auto item = custom(std::move(id), std::move(text), enabled, accelerator);
    if (!item) return item;
    (*item)->kind_ = Kind::Check;
    (*item)->checked_ = checked;
    return item;
}

base::Result<MenuItemPtr> MenuItem::with_icon(std::string id, std::string text, bool enabled, std::optional<Icon> icon,
                                              std::optional<std::string_view> accelerator) {
    auto item = custom(std::move(id), std::move(text), enabled, accelerator);
    if (!item) return item;
    (*item)->kind_ = Kind::Icon;
    (*item)->icon_ = std::move(icon);
    return item;
}

MenuItemPtr MenuItem::separator() { return MenuItemPtr(new MenuItem(Kind::Separator, "", "", true)); }

MenuItemPtr MenuItem::predefined(Predefined action, std::string text) {
    MenuItemPtr item(new MenuItem(Kind::Predefined, "", std::move(text), true));
    item->action_ = action;
    return item;
}

// Passing null to admit skips the cycle test: an item that does not exist yet cannot be inside its
// own children. Unlike custom, an empty id is accepted.
base::Result<MenuItemPtr> MenuItem::submenu(std::string id, std::string text, bool enabled,
                                            std::vector<MenuItemPtr> items) {
    if (auto st = admit(nullptr, items); !st) return base::err(st.error());
    MenuItemPtr item(new MenuItem(Kind::Submenu, std::move(id), std::move(text), enabled));
    item->items_ = std::move(items);
    return item;
}

base::Result<MenuItemPtr> MenuItem::menu(std::string id, std::vector<MenuItemPtr> items) {
    if (auto st = admit(nullptr, items); !st) return base::err(st.error());
    MenuItemPtr item(new MenuItem(Kind::Menu, std::move(id), "", true));
    item->items_ = std::move(items);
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

bool MenuItem::is_checked() const {
    std::lock_guard lock(mutex_);
    return checked_;
}

std::optional<Icon> MenuItem::icon() const {
    std::lock_guard lock(mutex_);
    return icon_;
}

std::optional<Accelerator> MenuItem::accelerator() const {
    std::lock_guard lock(mutex_);
    return accelerator_;
}

// Watchers run after the lock is released; one that reads text() inside it would deadlock. They
// are called even when the text is the same as before.
void MenuItem::set_text(std::string text) {
    {
        std::lock_guard lock(mutex_);
        text_ = std::move(text);
    }
    changed();
}

void MenuItem::set_enabled(bool enabled) {
    {
        std::lock_guard lock(mutex_);
        enabled_ = enabled;
    }
    changed();
}

void MenuItem::set_checked(bool checked) {
    {
        std::lock_guard lock(mutex_);
        // Setting the same state again tells nobody, so a watcher that writes the state back does
        // not set off an endless round of changes.
        if (checked_ == checked) return;
        checked_ = checked;
    }
    changed();
}

void MenuItem::set_icon(std::optional<Icon> icon) {
    {
        std::lock_guard lock(mutex_);
        icon_ = std::move(icon);
    }
    changed();
}

// Parsed before anything is stored, so bad text leaves the old accelerator in place. No text
// removes it.
base::Status MenuItem::set_accelerator(std::optional<std::string_view> accelerator) {
    auto parsed = accelerator_of(accelerator);
    if (!parsed) return base::err(parsed.error());
    {
        std::lock_guard lock(mutex_);
        accelerator_ = std::move(*parsed);
    }
    changed();
    return {};
}

std::vector<MenuItemPtr> MenuItem::items() const {
    std::lock_guard lock(mutex_);
    return items_;
}

// Searches depth first through copies from items(), so no lock is held while descending. The item
// itself does not count as held, which is why admit compares it separately. The search ends
// because admit keeps cycles out.
bool MenuItem::holds(const MenuItem* item) const {
    for (const auto& child : items()) {
        if (child.get() == item || child->holds(item)) return true;
    }
    return false;
}

// A menu is never an item of another; a submenu never holds itself, however
// deep.
base::Status MenuItem::admit(const MenuItem* into, const std::vector<MenuItemPtr>& items) {
    // If submenu A holds B, inserting A into B is refused because A->holds(B) is true. The whole
    // list is checked before insert changes anything, so one bad item refuses them all.
    for (const auto& item : items) {
        if (!item) return base::err("a menu item is missing");
        if (item->kind() == Kind::Menu) return base::err("a menu cannot be an item of another menu");
        if (into != nullptr && (item.get() == into || item->holds(into))) {
            return base::err("a submenu cannot hold itself");
        }
    }
    return {};
}

// A position equal to the size appends. The new items keep their order: a and b inserted at 1 into
// x, y give x, a, b, y. Watchers are told once for the whole batch.
base::Status MenuItem::insert(std::size_t position, std::vector<MenuItemPtr> items) {
    if (!holds_items()) return base::err("this menu item holds no items");
    if (auto st = admit(this, items); !st) return st;
    {
        std::lock_guard lock(mutex_);
        if (position > items_.size()) {
            return base::err(fmt::format("position {} is past the end of a menu of {} items", position, items_.size()));
        }
        items_.insert(items_.begin() + static_cast<std::ptrdiff_t>(position), items.begin(), items.end());
    }
    changed();
    return {};
}

// A position past the end returns null and tells no watcher. Otherwise the returned pointer keeps
// the item alive after it leaves the list.
MenuItemPtr MenuItem::remove_at(std::size_t position) {
    MenuItemPtr removed;
    {
        std::lock_guard lock(mutex_);
        if (position >= items_.size()) return nullptr;
        removed = items_[position];
        items_.erase(items_.begin() + static_cast<std::ptrdiff_t>(position));
    }
    changed();
    return removed;
}

// Matches by identity and looks only at direct children. If the item is listed twice, the first
// entry goes and the other stays.
base::Status MenuItem::remove(const MenuItemPtr& item) {
    {
        std::lock_guard lock(mutex_);
        const auto it = std::find(items_.begin(), items_.end(), item);
        if (it == items_.end()) return base::err("the item is not in this menu");
        items_.erase(it);
    }
    changed();
    return {};
}

// Replaces the previous callback, whereas watch adds to a list.
void MenuItem::on_chosen(std::function<void()> on_chosen) {
    std::lock_guard lock(mutex_);
    on_chosen_ = std::move(on_chosen);
}

// The callback is copied and run outside the lock, so it may change this item or even replace
// itself.
void MenuItem::chosen() const {
    std::function<void()> report;
    {
        std::lock_guard lock(mutex_);
        report = on_chosen_;
    }
    if (report) report();
}

// The item keeps the callback, so one that captures a shared pointer to this same item would keep
// it alive.
void MenuItem::watch(std::function<void(const MenuItem&)> on_change) {
    std::lock_guard lock(mutex_);
    watchers_.push_back(std::move(on_change));
}

// Call without mutex_ held. Watchers run on the thread that made the change, in the order they
// were added. They are called from a copy, so one added during the round is first told of the next
// change.
void MenuItem::changed() {
    std::vector<std::function<void(const MenuItem&)>> watchers;
    {
        std::lock_guard lock(mutex_);
        watchers = watchers_;
    }
    for (auto& w : watchers) w(*this);
}

}  // namespace fw
