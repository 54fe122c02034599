// The native menu bar of window "main": the application, editing, window and
// help menus, and what their own items do (quit, documentation, about, and a
// page reload for menus that carry one).
#pragma once

#include "base/result.h"
#include "webview/app_handle.h"

namespace tovrane {

// The product's documentation page, opened by "Documentation".
inline constexpr const char* DOCUMENTATION_URL = "https://tovrane.com/docs";

// Builds the menu bar, puts it on window "main" when that exists, and
// registers `on_menu_event`. The first failure is returned and then nothing
// is attached or registered.
base::Status build_native_menu(const fw::AppHandlePtr& app);

// The application-wide menu handler; ids it does not know (the tray's among
// them) do nothing.
void on_menu_event(fw::AppHandle& app, const fw::MenuEvent& event);

}  // namespace tovrane
