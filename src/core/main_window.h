// Bringing window "main" to the front, for the tray, a second start and a
// notification click alike.
#pragma once

#include "webview/app_handle.h"

namespace tovrane {

// Shows, unminimizes and focuses window "main", and tells the pages with
// "desktop-window-restored" when it was not on screen. Failures are printed.
void show_main_window(fw::AppHandle& app);

}  // namespace tovrane
