#include "src/app/page_generation.h"

#include <fmt/format.h>

#include "base/panic.h"
#include "platform/thread.h"
#include "src/app/loading_page.h"
#include "src/recording/recording_stop.h"

namespace tovrane {

std::atomic<std::uint64_t> PAGE_GENERATION{0};

void on_page_load(fw::Window& window, const fw::PageLoadEvent& event) {
    replay_loading_status(window, event);
    if (window.label() != "main" || event.kind != fw::PageLoadEvent::Kind::Started) return;
    advance_page_generation();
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
