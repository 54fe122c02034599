#include "src/app/page_generation.h"

#include <fmt/format.h>

#include "base/log.h"
#include "base/panic.h"
#include "platform/net/url.h"
#include "platform/process/thread.h"
#include "src/app/loading_page.h"
#include "src/recording/active_recording.h"

namespace tovrane {

void on_page_load(fw::WebView& view, const fw::PageLoadEvent& event) {
    replay_loading_status(view, event);
    if (view.label() != "main") return;
    if (event.kind == fw::PageLoadEvent::Kind::Started) {
        advance_page_generation();
        return;
    }
    // The moment the user sees the app, for start-up measurements. Only the
    // origin is compared and nothing of the address is written: a page
    // address may carry a token.
    const auto origin = platform::url::origin_of(event.url);
    if (origin && origin == platform::url::origin_of(server_address())) {
        base::log::info("tovrane", "[startup] main window finished loading the server page");
    }
}

void advance_page_generation() {
    const std::uint64_t previous = PAGE_GENERATION.fetch_add(1, std::memory_order_seq_cst);
    auto worker = platform::spawn_thread({}, [previous] { stop_recording_of_generation(previous); });
    if (!worker) base::panic(fmt::format("failed to spawn the page generation worker: {}", worker.error()));
    worker->detach();
}

void stop_recording_of_generation(std::uint64_t generation) {
    stop_active_recording(true, generation, PAGE_RECORDING_STOP_LIMIT);
}

}  // namespace tovrane
