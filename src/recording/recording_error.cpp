/*
 * Builds the error a page receives when a recording fails and writes it, with its records, as
 * JSON. A media snapshot goes through media_failure_to_error, which picks a cause, cuts the texts
 * to their limits and copies the gap summary, status files and start-up report into a
 * NativeRecordingError; append_startup_warnings may then add words to that report. The to_json
 * functions share the form templates, so a rejection and a command's result differ in key order
 * but not in content. Nothing here keeps state between calls.
 */
#include "src/recording/recording_error.h"

#include <array>
#include <cmath>

#include "meeting-media-host/lib/state.h"
#include "meeting-media-host/record/media_record.h"

namespace tovrane {
namespace {

using base::json::Json;
using base::json::OrderedJson;
using media_host::StatusFiles;

// Indexed by the numeric value of AudioCause, so both lists must keep the same order: Permission
// is 5 and finds "permission". A cause added to the enum needs its name at the same position; the
// lookup uses at(), which throws for a value past the end.
constexpr std::array<std::string_view, 13> kCauseNames = {
    "consumer_stall", "device_lost",      "owner_heartbeat", "format_churn", "wav_size_limit",
    "permission",     "clock_discontinuity", "worker_panic", "audio_processing", "archive_io",
    "invalid_audio",  "native_ipc",       "internal",
};

// A level as the pages read it: null when it is not a finite number.
template <class J>
J level(double value) {
    return std::isfinite(value) ? J(value) : J(nullptr);
}

template <class J>
J optional_text(const std::optional<std::string>& text) {
    return text ? J(*text) : J(nullptr);
}

// Both written forms come from one place: with `Json` the keys end up
// sorted, with `OrderedJson` in the order they are set here.
template <class J>
J gaps_form(const XrunSummary& gaps) {
    J out = J::object();
    out["count"] = gaps.count;
    out["totalLostMs"] = gaps.total_lost_ms;
    out["longestGapMs"] = gaps.longest_gap_ms;
    // Both counts appear as soon as one is not zero: microphone 0 and system 3 gives
    // {"microphone":0,"system":3}. With both at zero the key is left out, as is "qualityWarnings"
    // at zero, so a reader must take a missing key as none.
    if (gaps.xruns.microphone != 0 || gaps.xruns.system != 0) {
        J xruns = J::object();
        xruns["microphone"] = gaps.xruns.microphone;
        xruns["system"] = gaps.xruns.system;
        out["xruns"] = std::move(xruns);
    }
    if (gaps.quality_warnings != 0) out["qualityWarnings"] = gaps.quality_warnings;
    return out;
}

// One progress field's value as the diagnostics carry it.
template <class J>
J field_form(std::uint64_t value) {
    return J(value);
}
template <class J>
J field_form(media_record::Phase phase) {
    return J(media_record::phase_text(phase));
}
template <class J>
J field_form(const std::array<double, 2>& levels) {
    // Each level is judged alone: -12.5 and NaN become [-12.5, null], and the pair keeps its
    // length.
    return J::array({level<J>(levels[0]), level<J>(levels[1])});
}
template <class J>
J field_form(const std::optional<std::string>& text) {
    return optional_text<J>(text);
}
template <class J, class R, class T>
J field_form(const media_record::ReasonSlot<R, T>& reason) {
    return J(reason.text());
}

template <class J>
J terminal_form(const media_host::WorkerTerminal& t) {
    J out = J::object();
    // The visitor passes each field with its own type, and overload resolution then picks the
    // field_form that writes it. A progress field of a type that no overload accepts stops the
    // build here.
    media_record::for_each_progress_field(t, [&out](media_record::ProgressField field, const auto& member) {
        out[std::string(media_record::progress_key(field))] = field_form<J>(member);
    });
    return out;
}

template <class J>
J tracks_form(const media_host::TrackMetadata& tracks) {
    J offsets = J::array();
    // An unknown offset is written as null rather than skipped, so the later offsets keep their
    // positions.
    for (const auto& offset : tracks.offsets) offsets.push_back(offset ? J(*offset) : J(nullptr));
    J out = J::object();
    out["offsets"] = std::move(offsets);
    // Null stands for two cases: no drift was recorded, or the recorded one is not finite.
    out["relative_drift_ppm"] =
        tracks.relative_drift_ppm ? level<J>(*tracks.relative_drift_ppm) : J(nullptr);
    return out;
}

template <class J>
J diagnostics_form(const StatusFiles& files) {
    J out = J::object();
    // "terminal" and "tracks" are present even when there is nothing to show, as null. The two
    // error keys below appear only when reading that file failed, which lets a reader tell an
    // absent record from an unreadable one.
    out["terminal"] = files.terminal ? terminal_form<J>(*files.terminal) : J(nullptr);
    out["tracks"] = files.tracks ? tracks_form<J>(*files.tracks) : J(nullptr);
    if (files.terminal_error) out["terminal_error"] = media_host::artifact_read_error_text(*files.terminal_error);
    if (files.tracks_error) out["tracks_error"] = media_host::artifact_read_error_text(*files.tracks_error);
    return out;
}

// Written for the sorted Json alone, since only a rejection carries the start-up report.
Json startup_form(const media_host::StartupReport& report) {
    Json stages = Json::array();
    for (const auto& stage : report.stages) {
        stages.push_back(Json{{"stage", stage.stage}, {"elapsedMs", stage.elapsed_ms}});
    }
    Json out = Json::object();
    out["stage"] = report.stage;
    out["elapsedMs"] = report.elapsed_ms;
    out["stages"] = std::move(stages);
    if (!report.warnings.empty()) out["warnings"] = report.warnings;
    return out;
}

// Several failure kinds share one cause, so the finer kind travels separately in failure_kind. Any
// kind not named here falls through to NativeIpc, including one added later.
AudioCause cause_of_kind(media_record::FailureKind kind) {
    using media_record::FailureKind;
    if (kind == FailureKind::WorkerExit) return AudioCause::AudioProcessing;
    if (kind == FailureKind::SourceStall || kind == FailureKind::EngineStall) return AudioCause::ConsumerStall;
    return AudioCause::NativeIpc;
}

}  // namespace

std::string_view audio_cause_name(AudioCause cause) { return kCauseNames.at(static_cast<std::size_t>(cause)); }

NativeRecordingError recording_error(AudioCause cause, std::string_view message) {
    NativeRecordingError error;
    error.cause = cause;
    error.message = media_host::cut_chars(message, kRecordingMessageChars);
    return error;
}

NativeRecordingError recording_error_from_framework_error(std::string_view framework_error) {
    return recording_error(AudioCause::Internal, framework_error);
}

// Without a terminal record the count and both durations stay 0. The quality warnings come from
// the snapshot itself, so they are filled in either way.
XrunSummary summarize_gaps(const media_host::MediaSnapshot& snapshot) {
    XrunSummary gaps;
    if (snapshot.status_files && snapshot.status_files->terminal) {
        const auto& terminal = *snapshot.status_files->terminal;
        gaps.count = terminal.gap_count;
        gaps.total_lost_ms = terminal.total_lost_ms;
        gaps.longest_gap_ms = terminal.longest_gap_ms;
    }
    gaps.quality_warnings = snapshot.quality_warnings;
    return gaps;
}

std::optional<NativeRecordingError> media_failure_to_error(const media_host::MediaSnapshot& snapshot) {
    if (!snapshot.failure) return std::nullopt;
    const auto& failure = *snapshot.failure;
    // The message is cut inside recording_error; the kind text has its own, shorter limit of 64
    // characters below.
    NativeRecordingError error = recording_error(cause_of_kind(failure.kind), failure.message);
    // Set even when no status files exist, so an error made from a media failure has a "gaps"
    // object, if only with zeros.
    error.gaps = summarize_gaps(snapshot);
    error.native_diagnostics = snapshot.status_files;
    error.failure_kind = media_host::cut_chars(media_host::kind_text(failure), kFailureKindChars);
    error.startup = failure.startup;
    return error;
}

void append_startup_warnings(NativeRecordingError& error, const std::vector<std::string>& words) {
    if (!error.startup) return;
    auto& warnings = error.startup->warnings;
    for (const auto& word : words) {
        // Checked before each word, so the earliest words win: with 11 warnings held and three
        // words given, the first is added and the other two are dropped.
        if (warnings.size() >= kStartupWarningLimit) return;
        warnings.push_back(word);
    }
}

Json to_json(const NativeRecordingError& error) {
    Json out = Json::object();
    out["cause"] = audio_cause_name(error.cause);
    out["message"] = error.message;
    out["name"] = "NativeRecordingError";
    // From here on a key is written only when its record is present; a page must expect each of
    // these four to be missing.
    if (error.gaps) out["gaps"] = gaps_form<Json>(*error.gaps);
    if (error.native_diagnostics) out["nativeDiagnostics"] = diagnostics_form<Json>(*error.native_diagnostics);
    if (error.failure_kind) out["failureKind"] = *error.failure_kind;
    if (error.startup) out["startup"] = startup_form(*error.startup);
    return out;
}

OrderedJson to_json(const XrunSummary& gaps) { return gaps_form<OrderedJson>(gaps); }

OrderedJson to_json(const StatusFiles& diagnostics) { return diagnostics_form<OrderedJson>(diagnostics); }

}  // namespace tovrane
