// The tray icon with its menu, the way back to window "main" (from the tray,
// a second start of the program or a notification), and the hand-over of a
// second start.
#pragma once

#include <atomic>
#include <functional>
#include <string>
#include <vector>

#include "base/poison_mutex.h"
#include "base/result.h"
#include "webview/app_handle.h"
#include "src/core/main_window.h"
#include "src/power/power.h"

namespace tovrane {

inline constexpr const char* MAIN_TRAY_ID = "main-tray";

// Set once the tray is built; never cleared. Closing window "main" hides it
// while the tray is built and a tray host shows it; otherwise the close ends
// the program.
extern std::atomic<bool> TRAY_READY;

// Whether closing window "main" hides it to the tray.
bool tray_exists(fw::AppHandle& app);

// Builds the tray icon ("main-tray", the default window icon, tooltip
// "Tovrane") with its three items and sets TRAY_READY. Fails with the
// layer's error, "asset not found: default window icon" without an icon.
// "Quit Tovrane" calls `request_exit`: the exit sequence sits above the tray.
using ExitRequest = std::function<void(fw::AppHandle&)>;
base::Status build_tray(const fw::AppHandlePtr& app, ExitRequest request_exit);

void on_tray_menu_event(fw::AppHandle& app, const fw::MenuEvent& event, const ExitRequest& request_exit);
// Tells on standard output whether a tray host shows the icon now.
void on_tray_host_change(fw::AppHandle& app, bool shown);
// A left click (on release) shows the window; every other event is ignored.
void on_tray_icon_event(fw::AppHandle& app, const fw::TrayIconEvent& event);

// A second start of the program handed over its command line: its links go
// to the pages, and the window comes forward. The working folder is unused.
void on_second_instance(fw::AppHandle& app, const std::vector<std::string>& args, const std::string& cwd);

}  // namespace tovrane
