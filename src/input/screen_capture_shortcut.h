// The screen-capture shortcut: one key the pages register; while
// registered, a listener thread polls the held keys and sends
// "screen-capture-shortcut" ("Pressed") when the key goes down, at most once
// in five seconds across the whole process. Also the desktop's capability
// record that the pages and the register command consult.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "base/json.h"
#include "base/result.h"
#include "platform/desktop/display_session.h"
#include "webview/app_handle.h"
#include "src/input/shortcut_listener.h"

namespace tovrane::input {

ListenerState& SCREEN_CAPTURE_LISTENER();
// Wall-clock time (Unix milliseconds) of the last event; 0 after an
// unregister command.
extern std::atomic<std::uint64_t> LAST_SCREEN_CAPTURE_TRIGGER_MS;

// {"backend","supported","globalShortcut","macosPermissions","reason"}.
base::json::OrderedJson capabilities_to_json(const platform::ScreenCaptureCapabilities& caps);

// The register command's body: the capability gate, then the start.
base::Result<std::string> register_screen_capture_shortcut(const fw::AppHandlePtr& app, const std::string& text);
base::Result<std::string> start_screen_capture_listener(const fw::AppHandlePtr& app, const std::string& text);
void stop_screen_capture_listener();

std::string test_global_shortcut();

}  // namespace tovrane::input
