/*
 * Changes the shared state of one media process and builds its failure records. The functions that
 * lock the mutex wake the waiters after releasing it, while those given MediaStateFields rely on
 * the caller for locking. A failure passes through build_media_failure, which adds the start-up
 * report and the stderr tail where they apply; record_media_failure stores it if it is the first
 * and requests a stop either way.
 */
#include "meeting-media-host/lib/state.h"

#include <limits>

#include "base/utf8.h"

namespace media_host {
namespace {

constexpr std::size_t kTailMessageChars = 16384;

}  // namespace


std::string cut_chars(std::string_view text, std::size_t max_chars) {
    // Decoding first lets the cut count characters instead of bytes, so a multi-byte character is
    // not split.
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
    // live_bytes is the sum of the queued sizes and must return to 0 with them. next_live_pts
    // stays, so the time already covered is not accepted again.
    fields.live_bytes = 0;
}

void request_stop_locked(MediaSupervisorState& state) {
    if (!state.fields.stop_requested_at) state.fields.stop_requested_at = Clock::now();
    state.stop_requested.store(true);
}

void request_stop(MediaSupervisorState& state) {
    {
        std::lock_guard lock(state.mutex);
        request_stop_locked(state);
    }
    state.changed.notify_all();
}

void reader_finished(MediaSupervisorState& state, std::uint8_t bit) {
    {
        // The bits are atomic, yet they change under the mutex: otherwise a waiter could test
        // them, miss this change and then sleep through the notification.
        std::lock_guard lock(state.mutex);
        state.readers_running.fetch_and(static_cast<std::uint8_t>(~bit));
    }
    state.changed.notify_all();
}

void record_media_failure(MediaSupervisorState& state, FailureKind kind, std::string_view message) {
    {
        std::lock_guard lock(state.mutex);
        if (!state.fields.snapshot.failure) {
            state.fields.snapshot.failure = build_media_failure(state.fields, kind, cut_chars(message, kFailureMessageChars));
        }
        request_stop_locked(state);
    }
    state.changed.notify_all();
}

MediaFailure build_media_failure(const MediaStateFields& fields, FailureKind kind, std::string message) {
    return build_media_failure(fields, MediaFailure{kind, std::move(message), std::nullopt, {}});
}

MediaFailure build_media_failure(const MediaStateFields& fields, MediaFailure failure) {
    if (!fields.snapshot.ready) failure.startup = build_startup_report(fields);
    if (media_record::is_deadline_failure(failure.kind)) attach_stderr_tail(fields, failure);
    return failure;
}

StartupReport build_startup_report(const MediaStateFields& fields) {
    StartupReport report;
    report.stage = fields.startup_stages.empty() ? "spawned" : fields.startup_stages.back().stage;
    report.elapsed_ms = elapsed_ms(fields.spawned_at, Clock::now());
    report.stages = fields.startup_stages;
    report.warnings = fields.warnings;
    return report;
}

void attach_stderr_tail(const MediaStateFields& fields, MediaFailure& failure) {
    const std::string decoded = base::utf8::decode_lossy(fields.stderr_tail);
    const std::string_view tail = base::utf8::trim(decoded);
    std::string_view base_text = failure.message;
    // Cutting at an existing marker lets a repeated call replace the old tail instead of adding a
    // second one.
    if (auto at = base_text.find(kStderrTailMarker); at != std::string_view::npos) base_text = base_text.substr(0, at);
    const std::size_t base_chars = base::utf8::count_scalars(base_text);
    const std::size_t marker_chars = kStderrTailMarker.size();
    std::string message;
    if (!tail.empty() && base_chars + marker_chars < kTailMessageChars) {
        message.append(base_text);
        message.append(kStderrTailMarker);
        // With 10,000 characters of message and 29 of marker, 6,355 remain for the tail, and its
        // last characters are the ones kept.
        message.append(base::utf8::tail_scalars(tail, kTailMessageChars - marker_chars - base_chars));
    } else {
        message = std::string(base::utf8::truncate_scalars(base_text, kTailMessageChars));
    }
    failure.message = std::move(message);
}

}  // namespace media_host
