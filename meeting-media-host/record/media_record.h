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
#include <type_traits>
#include <utility>
#include <vector>

namespace media_record {

enum class Phase { Starting, Recording, Stopping, Stopped };

// "reason": why the media program stopped; Recording while it has not.
// Unknown is a reason this side has no word for; it has no text of its own,
// and the record keeps the text as received beside it.
enum class StopReason { Recording, Requested, OwnerDisconnected, InvalidProtocol, SourceStall, Unknown };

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
constexpr bool is_ordinary_stop(StopReason r) { return r == StopReason::Requested || r == StopReason::OwnerDisconnected; }

// The stop reasons that end the media program with an error.
constexpr bool is_failed_stop(StopReason r) { return r == StopReason::SourceStall || r == StopReason::InvalidProtocol; }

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
    StopReason reason = StopReason::Recording;
    std::string unknown_reason;  // the text as received, when reason is Unknown
    std::uint64_t gap_count = 0;
    std::uint64_t total_lost_ms = 0;
    std::uint64_t longest_gap_ms = 0;
    std::uint64_t owner_loop_stalls = 0;
    std::uint64_t longest_owner_loop_gap_ms = 0;
    std::uint64_t longest_fragment_seal_ms = 0;
};

// The reason and the text kept beside it, as one field of the record.
template <class Reason, class Text>
struct ReasonSlot {
    Reason& reason;
    Text& unknown_text;

    // Its word, or the text received for an Unknown one.
    std::string_view text() const {
        return reason == StopReason::Unknown ? std::string_view(unknown_text) : stop_reason_text(reason);
    }
    // From a text; one with no word of ours is kept as received.
    void set(std::string_view received) const {
        const auto known = stop_reason_from_text(received);
        reason = known.value_or(StopReason::Unknown);
        unknown_text = known ? std::string() : std::string(received);
    }
};

template <class P>
auto reason_slot(P& p) {
    using ReasonT = std::remove_reference_t<decltype((p.reason))>;
    using TextT = std::remove_reference_t<decltype((p.unknown_reason))>;
    return ReasonSlot<ReasonT, TextT>{p.reason, p.unknown_reason};
}

inline std::string_view reason_text(const Progress& p) { return reason_slot(p).text(); }

// --- the progress record's fields: the one place a key meets its member.

enum class ProgressField {
    Version,
    Phase,
    CapturedFrames,
    Levels,
    QualityWarnings,
    FirstWarning,
    LiveFailure,
    Reason,
    GapCount,
    TotalLostMs,
    LongestGapMs,
    OwnerLoopStalls,
    LongestOwnerLoopGapMs,
    LongestFragmentSealMs,
};

// Whether a reader must find a field. A reply line may leave out "levels"
// and "quality_warnings"; "terminal.json" must carry them. Absent optional
// numbers read 0, absent optional texts read as none.
enum class Presence { Required, RequiredInFile, Optional };

struct ProgressFieldInfo {
    ProgressField field;
    std::string_view key;
    Presence presence;
};

// In declared order: the order of the array form, of the diagnostics, and
// of the keys read from a reply line (every field up to "reason"; the
// counters after it are the terminal record's own).
inline constexpr std::array<ProgressFieldInfo, 14> kProgressFields{{
    {ProgressField::Version, "version", Presence::Required},
    {ProgressField::Phase, "phase", Presence::Required},
    {ProgressField::CapturedFrames, "captured_frames", Presence::Required},
    {ProgressField::Levels, "levels", Presence::RequiredInFile},
    {ProgressField::QualityWarnings, "quality_warnings", Presence::RequiredInFile},
    {ProgressField::FirstWarning, "first_warning", Presence::Optional},
    {ProgressField::LiveFailure, "live_failure", Presence::Optional},
    {ProgressField::Reason, "reason", Presence::Required},
    {ProgressField::GapCount, "gap_count", Presence::Optional},
    {ProgressField::TotalLostMs, "total_lost_ms", Presence::Optional},
    {ProgressField::LongestGapMs, "longest_gap_ms", Presence::Optional},
    {ProgressField::OwnerLoopStalls, "owner_loop_stalls", Presence::Optional},
    {ProgressField::LongestOwnerLoopGapMs, "longest_owner_loop_gap_ms", Presence::Optional},
    {ProgressField::LongestFragmentSealMs, "longest_fragment_seal_ms", Presence::Optional},
}};

constexpr bool fields_in_enum_order() {
    for (std::size_t i = 0; i < kProgressFields.size(); ++i) {
        if (static_cast<std::size_t>(kProgressFields[i].field) != i) return false;
    }
    return true;
}
static_assert(fields_in_enum_order(), "kProgressFields lists every field at its enum's place");

constexpr const ProgressFieldInfo& progress_field_info(ProgressField field) {
    return kProgressFields[static_cast<std::size_t>(field)];
}

constexpr std::string_view progress_key(ProgressField field) { return progress_field_info(field).key; }

// A field a reply line carries for the host.
constexpr bool in_reply(ProgressField field) { return field <= ProgressField::Reason; }
inline constexpr std::size_t kReplyProgressFields = static_cast<std::size_t>(ProgressField::Reason) + 1;

constexpr std::optional<ProgressField> progress_field_of(std::string_view key) {
    for (const auto& info : kProgressFields) {
        if (info.key == key) return info.field;
    }
    return std::nullopt;
}


// The media program writes the counters before "reason"; everything else
// lists the fields in declared order.
enum class FieldOrder { Declared, Written };

// Calls visit(field, member) for every field of `p` (a Progress, const or
// not) in the order asked; the reason comes as a ReasonSlot.
template <class P, class Visit>
void for_each_progress_field(P& p, Visit&& visit, FieldOrder order = FieldOrder::Declared) {
    const auto reason = reason_slot(p);
    visit(ProgressField::Version, p.version);
    visit(ProgressField::Phase, p.phase);
    visit(ProgressField::CapturedFrames, p.captured_frames);
    visit(ProgressField::Levels, p.levels);
    visit(ProgressField::QualityWarnings, p.quality_warnings);
    visit(ProgressField::FirstWarning, p.first_warning);
    visit(ProgressField::LiveFailure, p.live_failure);
    if (order == FieldOrder::Declared) visit(ProgressField::Reason, reason);
    visit(ProgressField::GapCount, p.gap_count);
    visit(ProgressField::TotalLostMs, p.total_lost_ms);
    visit(ProgressField::LongestGapMs, p.longest_gap_ms);
    visit(ProgressField::OwnerLoopStalls, p.owner_loop_stalls);
    visit(ProgressField::LongestOwnerLoopGapMs, p.longest_owner_loop_gap_ms);
    visit(ProgressField::LongestFragmentSealMs, p.longest_fragment_seal_ms);
    if (order == FieldOrder::Written) visit(ProgressField::Reason, reason);
}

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
