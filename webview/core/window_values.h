// What the window and webview modules share: finding the window a call
// names, and positions, sizes and monitors as the pages write them.
#pragma once

#include "base/json.h"
#include "webview/core/command_table.h"
#include "webview/window.h"

namespace fw::core {

// The window `label` names, or the calling window when the call names none;
// "window not found" when there is no such window.
base::Result<WindowPtr> named_window(const CommandCall& c);
// The same for an operation that changes the window: only the calling
// window's own page may change it.
base::Result<WindowPtr> own_window(const CommandCall& c);
// The window `label` for an operation that changes it, called from window
// `caller`.
base::Result<WindowPtr> own_window(AppHandle& app, const std::string& label, const std::string& caller);

base::json::Json to_json(const PhysicalPosition& p);
base::json::Json to_json(const PhysicalSize& s);
base::json::Json to_json(const Monitor& m);
base::json::Json to_json(const std::optional<Monitor>& m);

// {"Physical":{…}} or {"Logical":{…}} (also {"type":…,"data":{…}}); a
// logical value is scaled by the window's scale factor.
base::Result<PhysicalPosition> read_position(const CommandCall& c, std::string_view key, Window& window);
base::Result<PhysicalSize> read_size(const CommandCall& c, std::string_view key, Window& window);

}  // namespace fw::core
