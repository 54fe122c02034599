// The global-shortcut plugin: key combinations that reach the page that
// registered them while any application has the focus. It reads the X
// keyboard state the way the program's own shortcut listeners do
// (platform/keyboard_state): one thread polls the held keys while the
// plugin lives and reports each shortcut's press and release; nothing is
// grabbed, so the focused application still gets the keys. A Wayland
// session offers no such reading; the program does not register the
// plugin there.
//
// A shortcut is the framework's accelerator text: modifiers and one key
// joined by "+", in any case ("CommandOrControl+Shift+K", "alt+F9").
// Modifiers: Shift; Control / Ctrl; Alt / Option; Super / Meta / Command /
// Cmd; CommandOrControl / CmdOrCtrl (Control here). Keys: A–Z or KeyA–KeyZ,
// 0–9 or Digit0–Digit9, F1–F20, Numpad0–Numpad9, NumpadAdd,
// NumpadSubtract, NumpadMultiply, NumpadDivide, NumpadDecimal, Space,
// Enter, Tab, Escape, Backspace, Delete, Insert, Home, End, PageUp,
// PageDown, the arrows (Up or ArrowUp …), CapsLock, and the punctuation
// keys by name or sign (Comma ",", Period ".", Slash "/", Semicolon ";",
// Quote "'", BracketLeft "[", BracketRight "]", Backslash "\", Minus "-",
// Equal "=", Backquote "`"). A shortcut fires when exactly its modifiers
// (of either side) and its key are held.
//
// Commands ("plugin:global-shortcut|{command}"):
//
// | command | arguments | answer |
// |---|---|---|
// | register | `shortcuts` [text] (or one `shortcut` text), `handler` channel | null; each press and release reaches the channel as {`shortcut`, `id`, `state` "Pressed" / "Released"}; nothing is registered when one of them is invalid or already registered |
// | unregister | `shortcuts` [text] (or one `shortcut` text) | null; a shortcut that is not registered is passed over |
// | is_registered | `shortcut` text | bool |
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "base/result.h"
#include "webview/command_table.h"
#include "platform/desktop/keyboard_state.h"

namespace fw {

struct GlobalShortcutSettings {
    std::chrono::milliseconds poll_interval{25};
    std::function<base::Result<std::unique_ptr<platform::KeyboardState>>()> open_keyboard =
        platform::open_keyboard_state;
};

class GlobalShortcutPlugin : public TablePlugin {
public:
    explicit GlobalShortcutPlugin(GlobalShortcutSettings settings = {});
    ~GlobalShortcutPlugin() override;


private:
    base::Status register_command(const CommandCall& call);
    base::Status unregister_command(const CommandCall& call);
    base::Result<bool> is_registered(const CommandCall& call);

    struct Impl;
    std::shared_ptr<Impl> impl_;
};

}  // namespace fw
