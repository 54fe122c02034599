// Page generations of window "main": every page it starts loading gets the
// next number, and a recording started by an earlier page is stopped, since
// the page that could stop it is gone.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

#include "webview/webview.h"
#include "src/core/page_generation.h"

namespace tovrane {

// How long the stop worker waits for the previous page's recording.
inline constexpr std::chrono::milliseconds PAGE_RECORDING_STOP_LIMIT = std::chrono::seconds(5);

// The page-load handler of every web view.
void on_page_load(fw::WebView& view, const fw::PageLoadEvent& event);

// Moves to the next generation and stops, in the background, a recording
// of the one before.
void advance_page_generation();

void stop_recording_of_generation(std::uint64_t generation);

}  // namespace tovrane
