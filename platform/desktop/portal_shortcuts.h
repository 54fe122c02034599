// Global shortcuts through the desktop portal's GlobalShortcuts, where the
// session offers it (a Wayland session gives no application the keyboard
// state). The portal reports when the user's shortcut goes down and up; the
// reader turns that back into held keys, so a listener asks it as it asks
// the X keyboard.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "platform/desktop/keyboard_state.h"

namespace platform::portal {

struct ShortcutBinding {
    std::string id;           // "screen-capture"
    std::string description;  // shown by the desktop where the user can change the trigger
    std::vector<ShortcutKey> keys;  // the keys that count as held while the shortcut is down
    std::chrono::milliseconds timeout{5000};
};

// The portal's text for a trigger of `keys`: modifiers (CTRL, SHIFT, ALT,
// LOGO) then the key's X symbol name, joined by "+" ("CTRL+SHIFT+v"). None
// when no key names a symbol.
std::optional<std::string> trigger_text(const std::vector<ShortcutKey>& keys);

// Opens a portal session and binds the one shortcut in it. While the user's
// trigger is down the binding's keys read as held; a press that came and
// went between two reads still reads as held once. The session ends with
// the reader.
base::Result<std::unique_ptr<KeyboardState>> bind_shortcut(const ShortcutBinding& binding);

}  // namespace platform::portal
