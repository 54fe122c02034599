/*
 * Reads which keys are down on an X display and translates between three ways of naming a key:
 * vocabulary names, virtual-key codes and X key symbols. Names and codes are matched through one
 * table built on first use, and symbols become codes in a single function that the lookups and the
 * reader share. Opening a reader maps the keycodes to codes once; a later read asks the server for
 * its key bitmap and passes the set bits through that map. A name added to the table is reported
 * by the reader only if a key symbol leads to its code.
 */
#include "platform/desktop/keyboard_state.h"

#include <array>
#include <bitset>
#include <deque>
#include <string>

#include "platform/desktop/x11.h"

namespace platform {
namespace {

struct NamedKey {
    // A view, not a copy: the text must outlive the table, which holds for the string literals
    // below and for the strings kept in `owned`.
    std::string_view name;
    std::uint16_t code;
};

// The vocabulary with the virtual-key code of each name.
const std::vector<NamedKey>& vocabulary() {
    // Built on the first call and kept until the program exits, so the views shortcut_key_name
    // hands out stay valid. C++ runs this initialiser once even if several threads arrive
    // together.
    static const std::vector<NamedKey> keys = [] {
        // A deque's push_back leaves existing elements in place. In a vector, growth would move
        // short strings, whose characters live inside the object, and leave the views in `out`
        // dangling.
        static std::deque<std::string> owned;  // names made from patterns; never moved
        std::vector<NamedKey> out;
        const auto add_made = [&](std::string name, std::uint16_t code) {
            // Stored first, so that the view is taken from the string's final home and not from
            // the parameter, which dies when the lambda returns.
            owned.push_back(std::move(name));
            out.push_back({owned.back(), code});
        };
        // Codes run consecutively within each pattern: "Key7" gets 0x37, "C" gets 0x43, "F20" gets
        // 0x70 + 19 = 0x83 and "Numpad5" gets 0x65.
        for (int d = 0; d <= 9; ++d) add_made("Key" + std::to_string(d), static_cast<std::uint16_t>(0x30 + d));
        for (char c = 'A'; c <= 'Z'; ++c) add_made(std::string(1, c), static_cast<std::uint16_t>(c));
        for (int f = 1; f <= 20; ++f) add_made("F" + std::to_string(f), static_cast<std::uint16_t>(0x70 + f - 1));
        for (int d = 0; d <= 9; ++d) add_made("Numpad" + std::to_string(d), static_cast<std::uint16_t>(0x60 + d));
        // No code appears twice in the finished table, so looking a name up from its code has one
        // answer. Keep it so when adding entries.
        const NamedKey fixed[] = {
            {"Backspace", 0x08},     {"Tab", 0x09},          {"Enter", 0x0D},         {"CapsLock", 0x14},
            {"Escape", 0x1B},        {"Space", 0x20},        {"PageUp", 0x21},        {"PageDown", 0x22},
            {"End", 0x23},           {"Home", 0x24},         {"Left", 0x25},          {"Up", 0x26},
            {"Right", 0x27},         {"Down", 0x28},         {"Insert", 0x2D},        {"Delete", 0x2E},
            {"LMeta", 0x5B},         {"RMeta", 0x5C},        {"NumpadMultiply", 0x6A}, {"NumpadAdd", 0x6B},
            {"NumpadSubtract", 0x6D}, {"NumpadDecimal", 0x6E}, {"NumpadDivide", 0x6F}, {"NumpadEquals", 0x92},
            {"LShift", 0xA0},        {"RShift", 0xA1},       {"LControl", 0xA2},      {"RControl", 0xA3},
            {"LAlt", 0xA4},          {"RAlt", 0xA5},         {"Semicolon", 0xBA},     {"Equal", 0xBB},
            {"Comma", 0xBC},         {"Minus", 0xBD},        {"Dot", 0xBE},           {"Slash", 0xBF},
            {"Grave", 0xC0},         {"LeftBracket", 0xDB},  {"BackSlash", 0xDC},     {"RightBracket", 0xDD},
            {"Apostrophe", 0xDE},
            // Names without a key of their own.
            {"Command", 0x100},      {"LOption", 0x101},     {"ROption", 0x102},      {"NumpadEnter", 0x103},
        };
        out.insert(out.end(), std::begin(fixed), std::end(fixed));
        return out;
    }();
    return keys;
}

ShortcutKey key(std::uint16_t code) { return static_cast<ShortcutKey>(code); }

// Keys are physical: the keypad's navigation symbols (level 1 without Num
// Lock) name nothing, so a keypad key falls through to its digit.
std::optional<std::uint16_t> code_for_keysym(unsigned long sym) {
    // A symbol keeps its offset within its range: XK_c gives 0x41 + 2 = 0x43, and so does XK_C,
    // because Shift does not make it another key.
    if (sym >= XK_0 && sym <= XK_9) return static_cast<std::uint16_t>(0x30 + (sym - XK_0));
    if (sym >= XK_a && sym <= XK_z) return static_cast<std::uint16_t>(0x41 + (sym - XK_a));
    if (sym >= XK_A && sym <= XK_Z) return static_cast<std::uint16_t>(0x41 + (sym - XK_A));
    if (sym >= XK_F1 && sym <= XK_F20) return static_cast<std::uint16_t>(0x70 + (sym - XK_F1));
    if (sym >= XK_KP_0 && sym <= XK_KP_9) return static_cast<std::uint16_t>(0x60 + (sym - XK_KP_0));
    switch (sym) {
        case XK_BackSpace: return 0x08;
        case XK_Tab: return 0x09;
        // Both Enter keys share one code, so a held keypad Enter is reported as "Enter" and not as
        // "NumpadEnter".
        case XK_Return:
        case XK_KP_Enter: return 0x0D;
        case XK_Caps_Lock: return 0x14;
        case XK_Escape: return 0x1B;
        case XK_space: return 0x20;
        case XK_Prior: return 0x21;
        case XK_Next: return 0x22;
        case XK_End: return 0x23;
        case XK_Home: return 0x24;
        case XK_Left: return 0x25;
        case XK_Up: return 0x26;
        case XK_Right: return 0x27;
        case XK_Down: return 0x28;
        case XK_Insert: return 0x2D;
        case XK_Delete: return 0x2E;
        case XK_Super_L: return 0x5B;
        case XK_Super_R: return 0x5C;
        case XK_KP_Multiply: return 0x6A;
        case XK_KP_Add: return 0x6B;
        case XK_KP_Subtract: return 0x6D;
        case XK_KP_Decimal: return 0x6E;
        case XK_KP_Divide: return 0x6F;
        case XK_KP_Equal: return 0x92;
        case XK_Shift_L: return 0xA0;
        case XK_Shift_R: return 0xA1;
        case XK_Control_L: return 0xA2;
        case XK_Control_R: return 0xA3;
        case XK_Alt_L: return 0xA4;
        // On layouts with AltGr the right Alt key carries XK_ISO_Level3_Shift instead; both count
        // as "RAlt".
        case XK_Alt_R:
        case XK_ISO_Level3_Shift: return 0xA5;
        case XK_semicolon: return 0xBA;
        case XK_equal: return 0xBB;
        case XK_comma: return 0xBC;
        case XK_minus: return 0xBD;
        case XK_period: return 0xBE;
        case XK_slash: return 0xBF;
        case XK_grave: return 0xC0;
        case XK_bracketleft: return 0xDB;
        case XK_backslash: return 0xDC;
        case XK_bracketright: return 0xDD;
        case XK_apostrophe: return 0xDE;
        default: return std::nullopt;
    }
}

struct DisplayCloser {
    void operator()(Display* d) const { XCloseDisplay(d); }
};

// One connection, and per X keycode the virtual-key code it reports (0:
// none), fixed when the reader opens.
class X11KeyboardState : public KeyboardState {
public:
    // The display must be open, since build_table uses it unchecked. The call sits in the body
    // because both members have to be initialised by then.
    explicit X11KeyboardState(std::unique_ptr<Display, DisplayCloser> display) : display_(std::move(display)) {
        build_table();
    }

    std::vector<ShortcutKey> read_held_keys() override {
        char keymap[32] = {};
        XQueryKeymap(display_.get(), keymap);
        std::bitset<256> held;
        for (int keycode = 0; keycode < 256; ++keycode) {
            // The bitmap has one bit for each keycode, lowest bit first: keycode 38 is bit 6 of
            // byte 4.
            if ((static_cast<unsigned char>(keymap[keycode / 8]) >> (keycode % 8)) & 1U) {
                // Zero means the keycode names no key. Collecting into a set gives two held keys
                // with one code, such as the two Enter keys, a single entry.
                if (const auto vk = table_[static_cast<std::size_t>(keycode)]) held.set(vk);
            }
        }
        std::vector<ShortcutKey> out;
        // Walking the codes upwards gives the ascending order the interface promises, whatever the
        // order of the keycodes.
        for (std::uint16_t vk = 1; vk < 256; ++vk) {
            if (held.test(vk)) out.push_back(key(vk));
        }
        return out;
    }

private:
    // A keycode takes the first symbol of its first group (level 1, then
    // level 2) that names a key.
    void build_table() {
        int min_code = 0;
        int max_code = 0;
        XDisplayKeycodes(display_.get(), &min_code, &max_code);
        int per_code = 0;
        // Both ends are included: keycodes 8 to 255 make 248 entries.
        const int count = max_code - min_code + 1;
        KeySym* syms = XGetKeyboardMapping(display_.get(), static_cast<KeyCode>(min_code), count, &per_code);
        // Without a mapping the table stays all zero and the reader reports no keys.
        if (!syms) return;
        for (int i = 0; i < count; ++i) {
            // The minimum keeps a mapping with one symbol for each keycode from reading into the
            // next keycode's row. The second level matters where the first names nothing: a French
            // top-row key with XK_ampersand, then XK_1, becomes "Key1" (0x31), and a keypad key
            // with XK_KP_End, then XK_KP_1, becomes "Numpad1" (0x61).
            for (int level = 0; level < std::min(per_code, 2); ++level) {
                const auto code = code_for_keysym(syms[i * per_code + level]);
                if (code) {
                    // The narrowing loses nothing, since the largest code code_for_keysym returns
                    // is 0xDE. A code above 0xFF would need wider entries here and a larger set in
                    // read_held_keys.
                    table_[static_cast<std::size_t>(min_code + i)] = static_cast<std::uint8_t>(*code);
                    break;
                }
            }
        }
        XFree(syms);
    }

    std::unique_ptr<Display, DisplayCloser> display_;
    // Indexed by X keycode. It is filled once, so a keyboard mapping changed later is seen only by
    // a newly opened reader.
    std::array<std::uint8_t, 256> table_{};
};

}  // namespace

std::optional<ShortcutKey> parse_shortcut_key(std::string_view name) {
    for (const auto& k : vocabulary()) {
        if (k.name == name) return key(k.code);
    }
    return std::nullopt;
}

// The inverse of parse_shortcut_key; a code outside the vocabulary gives an empty view.
std::string_view shortcut_key_name(ShortcutKey k) {
    for (const auto& entry : vocabulary()) {
        if (key(entry.code) == k) return entry.name;
    }
    return {};
}

std::optional<ShortcutKey> key_for_keysym(unsigned long keysym) {
    const auto code = code_for_keysym(keysym);
    if (!code) return std::nullopt;
    return key(*code);
}

// Inverts code_for_keysym by trying symbols until one maps to `k`, so a symbol added there is
// found here only if it lies in one of the ranges. For "Enter" the last range meets XK_Return
// before XK_KP_Enter, which gives "Return". The four names without a key match no symbol and give
// none.
std::optional<std::string> keysym_name(ShortcutKey k) {
    // Lower-case letters before capitals, digits and the keypad before the
    // rest; the first symbol that stands for the key names it.
    const std::pair<unsigned long, unsigned long> ranges[] = {
        {XK_a, XK_z}, {XK_0, XK_9}, {XK_F1, XK_F20}, {XK_KP_0, XK_KP_9}, {XK_space, XK_asciitilde}, {0xff00, 0xffff}};
    for (const auto& [first, last] : ranges) {
        for (unsigned long sym = first; sym <= last; ++sym) {
            const auto code = code_for_keysym(sym);
            if (!code || key(*code) != k) continue;
            // A symbol Xlib has no name for is passed over and the search goes on.
            if (const char* name = XKeysymToString(sym)) return std::string(name);
        }
    }
    return std::nullopt;
}

base::Result<std::unique_ptr<KeyboardState>> open_keyboard_state() {
    std::unique_ptr<Display, DisplayCloser> display(XOpenDisplay(nullptr));
    if (!display) {
        // XDisplayName(nullptr) gives the name XOpenDisplay just tried, taken from DISPLAY, so the
        // message shows which display failed.
        const char* name = XDisplayName(nullptr);
        return base::err(std::string("cannot open the X display \"") + (name ? name : "") + "\"");
    }
    return std::unique_ptr<KeyboardState>(std::make_unique<X11KeyboardState>(std::move(display)));
}

}  // namespace platform
