// The keyboard-state reader: which keys are held down right now, asked again
// and again by the shortcut listeners. It receives no key events and takes no
// key away from the focused application.
//
// Keys are named by the shortcut vocabulary the pages use ("A", "Key5",
// "LShift", "F9", ...). Each key carries the virtual-key code the pages'
// vocabulary was defined with; held keys are listed in ascending order of
// that code. Four names ("Command", "LOption", "ROption", "NumpadEnter")
// have no code and are never reported.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace platform {

// A key of the vocabulary: its virtual-key code (0x01 to 0xFE), or a value
// from 0x100 up for the four names that denote no key.
enum class ShortcutKey : std::uint16_t {};

// The key whose name is exactly `name` (case-sensitive, nothing trimmed).
std::optional<ShortcutKey> parse_shortcut_key(std::string_view name);
std::string_view shortcut_key_name(ShortcutKey key);

class KeyboardState {
public:
    virtual ~KeyboardState() = default;
    // The keys held down now, each once, in ascending code order. Never
    // blocks for a key event and never fails.
    virtual std::vector<ShortcutKey> read_held_keys() = 0;
};

// A reader on a connection of its own to the X display. Fails with a text
// when the display cannot be opened.
base::Result<std::unique_ptr<KeyboardState>> open_keyboard_state();

// The key an X key symbol stands for, when it names one (exposed for tests).
std::optional<ShortcutKey> key_for_keysym(unsigned long keysym);

// The name of the X key symbol a key stands for ("a" for "A", "Return" for
// "Enter"), when it has one.
std::optional<std::string> keysym_name(ShortcutKey key);

}  // namespace platform
