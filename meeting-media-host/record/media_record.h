// The records the media program writes and the desktop side reads: the
// progress record (the status of every reply line and, at the end,
// "terminal.json"), the reply with its live audio, and the words they and
// the failure records use: a recording's phase, why it stopped, and what
// kind of failure ended it. Each word is an enum with its text, defined once
// for both sides; the texts are the format.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace media_record {

enum class Phase { Starting, Recording, Stopping, Stopped };

// "reason": why the media program stopped; Recording while it has not.
enum class StopReason { Recording, Requested, OwnerDisconnected, InvalidProtocol, SourceStall };

// "kind" of a media failure. The media program's own abnormal stop reasons
// arrive as kinds too; one that names none of them is OtherStop, and its
// text is the reason as received (it has no text of its own).
enum class FailureKind {
    SpawnFailed,
    ProcessOwnershipFailed,
    WaitFailed,
    StartupTimeout,
    ShutdownTimeout,
    InvalidReply,
    ControlWriteFailed,
    WorkerTimeout,
    EngineStall,
    WorkerExit,
    EarlyExit,
    ReapTimeout,
    InvalidProtocol,
    SourceStall,
    OtherStop,
};

namespace detail {

template <class E, std::size_t N>
using Texts = std::array<std::pair<E, std::string_view>, N>;

inline constexpr Texts<Phase, 4> kPhases{{
    {Phase::Starting, "starting"},
    {Phase::Recording, "recording"},
    {Phase::Stopping, "stopping"},
    {Phase::Stopped, "stopped"},
}};

inline constexpr Texts<StopReason, 5> kStopReasons{{
    {StopReason::Recording, "recording"},
    {StopReason::Requested, "requested"},
    {StopReason::OwnerDisconnected, "owner_disconnected"},
    {StopReason::InvalidProtocol, "invalid_protocol"},
    {StopReason::SourceStall, "source_stall"},
}};

inline constexpr Texts<FailureKind, 14> kFailureKinds{{
    {FailureKind::SpawnFailed, "spawn_failed"},
    {FailureKind::ProcessOwnershipFailed, "process_ownership_failed"},
    {FailureKind::WaitFailed, "wait_failed"},
    {FailureKind::StartupTimeout, "startup_timeout"},
    {FailureKind::ShutdownTimeout, "shutdown_timeout"},
    {FailureKind::InvalidReply, "invalid_reply"},
    {FailureKind::ControlWriteFailed, "control_write_failed"},
    {FailureKind::WorkerTimeout, "worker_timeout"},
    {FailureKind::EngineStall, "engine_stall"},
    {FailureKind::WorkerExit, "worker_exit"},
    {FailureKind::EarlyExit, "early_exit"},
    {FailureKind::ReapTimeout, "reap_timeout"},
    {FailureKind::InvalidProtocol, "invalid_protocol"},
    {FailureKind::SourceStall, "source_stall"},
}};

template <class E, std::size_t N>
constexpr std::string_view text_of(const Texts<E, N>& texts, E value) {
    for (const auto& [e, text] : texts) {
        if (e == value) return text;
    }
    return {};
}

template <class E, std::size_t N>
constexpr std::optional<E> value_of(const Texts<E, N>& texts, std::string_view text) {
    for (const auto& [e, t] : texts) {
        if (t == text) return e;
    }
    return std::nullopt;
}

}  // namespace detail

constexpr std::string_view phase_text(Phase phase) { return detail::text_of(detail::kPhases, phase); }
constexpr std::optional<Phase> phase_from_text(std::string_view text) { return detail::value_of(detail::kPhases, text); }

constexpr std::string_view stop_reason_text(StopReason reason) { return detail::text_of(detail::kStopReasons, reason); }
constexpr std::optional<StopReason> stop_reason_from_text(std::string_view text) {
    return detail::value_of(detail::kStopReasons, text);
}

constexpr std::string_view failure_kind_text(FailureKind kind) { return detail::text_of(detail::kFailureKinds, kind); }
constexpr std::optional<FailureKind> failure_kind_from_text(std::string_view text) {
    return detail::value_of(detail::kFailureKinds, text);
}

// A stop the owner asked for, or the owner's going away: not a failure.
constexpr bool is_ordinary_stop(std::string_view reason) {
    const auto r = stop_reason_from_text(reason);
    return r == StopReason::Requested || r == StopReason::OwnerDisconnected;
}

// The stop reasons that end the media program with an error.
constexpr bool is_failed_stop(std::string_view reason) {
    const auto r = stop_reason_from_text(reason);
    return r == StopReason::SourceStall || r == StopReason::InvalidProtocol;
}

// The two deadlines whose failures carry the media program's stderr tail.
constexpr bool is_deadline_failure(FailureKind kind) {
    return kind == FailureKind::StartupTimeout || kind == FailureKind::ShutdownTimeout;
}

// The progress record. A reply line carries the fields up to "reason";
// "terminal.json" carries them all.
struct Progress {
    std::uint16_t version = 1;
    Phase phase = Phase::Starting;
    std::uint64_t captured_frames = 0;
    std::array<double, 2> levels{0.0, 0.0};
    std::uint64_t quality_warnings = 0;
    std::optional<std::string> first_warning;
    std::optional<std::string> live_failure;
    std::string reason{stop_reason_text(StopReason::Recording)};
    std::uint64_t gap_count = 0;
    std::uint64_t total_lost_ms = 0;
    std::uint64_t longest_gap_ms = 0;
    std::uint64_t owner_loop_stalls = 0;
    std::uint64_t longest_owner_loop_gap_ms = 0;
    std::uint64_t longest_fragment_seal_ms = 0;
};

// One live packet: 16 kHz mono signed 16-bit little-endian audio.
struct Packet {
    std::uint64_t pts_ns = 0;
    std::vector<std::uint8_t> pcm;
};

// One reply line: the answer to request `id` (0 for the announcement that
// recording began), the status and the live audio since the last reply.
struct Reply {
    std::uint64_t id = 0;
    Progress status;
    std::vector<Packet> audio;
};

}  // namespace media_record
