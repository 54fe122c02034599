#include "src/capture/vodovuzez_capture_worker.h"

#include <charconv>

#include "base/utf8.h"
#include "platform/desktop/display_session.h"
#include "platform/process/process_info.h"
#include "platform/process/std_streams.h"
#include "src/capture/system.h"

namespace tovrane {

std::optional<std::uint32_t> parse_parent_pid(std::string_view text) {
    if (!base::utf8::is_valid(text)) return std::nullopt;
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
    }
    std::uint32_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

int run_capture_worker(const std::vector<std::string>& args) {
    if (args.size() != 1) return 1;
    const auto parent = parse_parent_pid(args[0]);
    if (!parent || *parent == 0) return 1;
    const auto request = platform::read_exact(platform::std_fd(platform::StdStream::In), CAPTURE_REQUEST.size());
    if (!request || *request != CAPTURE_REQUEST) return 1;
    // X has no per-thread DPI awareness: captures are in physical pixels.
    const auto png = platform::wayland_session() ? capture_portal_screen() : capture_focused_window(*parent);
    if (!png || png->size() > MAX_CAPTURE_PNG_BYTES) return 1;
    return platform::write_all(platform::std_fd(platform::StdStream::Out), *png) ? 0 : 1;
}

void run_capture_worker_if_requested() {
    const auto& args = platform::process_args();
    if (args.size() < 2 || args[1] != CAPTURE_WORKER_SWITCH) return;
    const std::vector<std::string> rest(args.begin() + 2, args.end());
    platform::exit_process(run_capture_worker(rest));
}

base::Result<std::string> await_worker_capture(const CancelSignal::Subscription& cancel, platform::Child& worker,
                                               std::chrono::steady_clock::time_point deadline) {
    using End = platform::ChildExchange::End;
    auto exchange = platform::exchange_with_child(worker, CAPTURE_REQUEST, MAX_CAPTURE_PNG_BYTES + 1,
                                                  cancel.wake->fd(), deadline);
    switch (exchange.end) {
        case End::Answered: return std::move(exchange.output);
        case End::Cancelled: return base::err(std::string("screen_memory_cancelled"));
        case End::TimedOut: return base::err(std::string("screen_memory_capture_timeout"));
        case End::Failed: break;
    }
    return base::err(std::string("screen_memory_capture_failed"));
}

}  // namespace tovrane
