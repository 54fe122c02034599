#include "meeting-media-host/lib/state.h"

#include <limits>

#include "base/utf8.h"

namespace media_host {

std::string cut_chars(std::string_view text, std::size_t max_chars) {
    const std::string decoded = base::utf8::decode_lossy(text);
    return std::string(base::utf8::truncate_scalars(decoded, max_chars));
}

void add_warning(MediaStateFields& fields, std::string_view warning) {
    if (fields.warnings.size() >= kMaxWarnings) return;
    fields.warnings.push_back(cut_chars(warning, kWarningChars));
}

std::uint64_t elapsed_ms(Clock::time_point from, Clock::time_point to) {
    if (to <= from) return 0;
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count();
    return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

void clear_live_queue(MediaStateFields& fields) {
    fields.live_packets.clear();
    fields.live_bytes = 0;
}

}  // namespace media_host
