/*
 * Keeps at most one live recording process in a shared slot and turns what that process reports
 * into JSON answers. Start fills the slot with the recording id, the process handle and the page
 * generation; poll and stop look the handle up by recording id. Finalize and discard first stop
 * and reap that process, then run a separate media utility with a time budget over what the
 * recording left on disk. Listing does the same for pending recordings, except for the live one of
 * the calling page. Start, poll and stop fail with an error that carries a cause, the other
 * commands with plain text.
 */
#include "src/recording/meeting_audio_commands.h"

#include <fmt/format.h>

#include "base/base64.h"
#include "base/utf8.h"
#include "meeting-media-host/lib/supervisor.h"
#include "meeting-media-host/utility/runner.h"
#include "src/capture/permissions.h"
#include "src/core/page_generation.h"
#include "src/recording/active_recording.h"
#include "src/recording/bookkeeping.h"
#include "src/recording/media_runtime.h"
#include "src/recording/recording_paths.h"
#include "src/recording/registry_prewarm.h"

namespace tovrane {
namespace {

using base::json::Json;
using base::json::OrderedJson;
using media_host::MediaFailure;
using media_host::MediaPollResult;

// The value is only compared for equality: a start remembers it on entry, and a different value
// later means that the page which asked is gone.
std::uint64_t page_generation() { return PAGE_GENERATION.load(); }

NativeRecordingError internal(std::string_view text) { return recording_error(AudioCause::Internal, text); }
NativeRecordingError archive_io(std::string_view text) { return recording_error(AudioCause::ArchiveIo, text); }

// Keeps two failures apart: a check that could not be carried out becomes Internal with its own
// text, while a completed check that answered false becomes Permission with the caller's refusal
// text.
RecordingResult<void> permission_check(const base::Result<bool>& granted, std::string_view refusal) {
    if (!granted) return internal(granted.error());
    if (!*granted) return recording_error(AudioCause::Permission, refusal);
    return {};
}

// What the start reads just before the process starts, for the failure's
// diagnostics.
struct StartProbe {
    // Both flags are read before the spawn, so a registry file that appears afterwards does not
    // count as having existed.
    bool registry_existed = false;
    bool prewarm_running = false;
};

// Steps under the slot's lock: the generation, a still living process, the
// probes, the spawn and the new entry.
RecordingResult<MediaHandleRef> spawn_into_slot(platform::Command command, const std::string& archive_dir,
                                                const std::string& registry_file, const std::string& recording_id,
                                                std::uint64_t generation, StartProbe& probe) {
    // The lock is held until the new entry is stored, so two starts at the same time cannot both
    // find the slot free and spawn.
    auto locked = ACTIVE_NATIVE_RECORDING().lock();
    if (locked.poisoned) return recording_error_from_poisoned_lock(AudioCause::Internal, std::move(locked.guard));
    // Permission requests and the archive preparation have run since the generation was taken.
    // Checking again under the lock keeps a process from being spawned for a page that has gone
    // away meanwhile.
    if (page_generation() != generation) return recording_error(AudioCause::NativeIpc, "Recording owner was destroyed");
    auto& entry = *locked.guard;
    // An entry whose process has exited counts as free and is overwritten below; only a living
    // process blocks a new start.
    if (entry && !media_host::snapshot_media_process(*entry->handle).exited) {
        return internal("A native recording still owns its process");
    }
    probe.registry_existed = path_exists(registry_file);
    // The prewarm lock is taken while the slot's lock is held and is released at the end of this
    // statement. Code that needs both must take them in this order, or the two can deadlock.
    probe.prewarm_running = PREWARM_STATE().lock().guard->running;
    auto spawned = media_host::spawn_media_process(std::move(command), archive_dir,
                                                   media_host::MediaHostConfig{recording_timings().media, {}});
    if (!spawned) return internal(spawned.error());
    // The slot and the caller share the handle, so the caller can go on using it after the lock is
    // released, even if the entry is replaced.
    auto handle = std::make_shared<media_host::MediaProcessHandle>(std::move(*spawned));
    entry = ActiveNativeRecording{recording_id, handle, generation};
    return handle;
}

// Does the work that can fail without a process first: paths, runtime, command and provenance.
// Only then does it spawn and wait for readiness. Success is a JSON null, as the page needs
// nothing more than the fact that recording began.
RecordingAnswer start_blocking(fw::AppHandle& app, const std::string& chat_id, const std::string& recording_id,
                               bool system, const Json& recovery, std::uint64_t generation) {
    auto export_path = recording_export_path(chat_id, recording_id);
    if (!export_path) return archive_io(export_path.error());
    // Finalize writes its result to this same path, so a start that reuses the id of an exported
    // recording is refused instead of putting that file at risk.
    if (path_exists(*export_path)) return archive_io("Recording already has an archive");
    const std::string archive_dir = native_archive_dir(*export_path);
    auto runtime = resolve_media_runtime(app);
    if (!runtime) return internal(runtime.error());
    auto media = build_media_command(runtime->runtime_folder, runtime->cache_folder);
    if (!media) return internal(media.error());
    const std::string chat_folder = parent_folder(*export_path);
    if (chat_folder.empty()) return archive_io("Missing workspace");
    // Written before the spawn, so a failed write ends the start while there is still no process
    // to stop.
    if (auto written = write_native_provenance(chat_folder, chat_id, recording_id, recovery); !written) {
        return archive_io(written.error());
    }
    media->command.arg("--record").arg(archive_dir);
    if (system) media->command.arg("--system");

    StartProbe probe;
    auto slot = spawn_into_slot(std::move(media->command), archive_dir, media->registry_file, recording_id,
                                generation, probe);
    if (!slot) return std::move(slot).error();
    const MediaHandleRef handle = std::move(*slot);

    // The wait runs without the slot's lock, so other commands can reach the slot while the
    // process is starting.
    auto ready = media_host::wait_media_ready(*handle);
    // Tested before the outcome of the wait: when the page is gone, the process is told to stop
    // even if it became ready. The stop is only requested here, not waited for.
    if (page_generation() != generation) {
        media_host::request_media_stop(*handle);
        return recording_error(AudioCause::NativeIpc, "Recording owner was destroyed during startup");
    }
    if (!ready) {
        return finish_native_recording(*handle, std::move(ready).error(), probe.registry_existed,
                                       probe.prewarm_running);
    }
    return OrderedJson(nullptr);
}

// Finalize and discard: the recording's own media process, when it is the
// slot's, is stopped and reaped before its archive is touched.
base::Status release_recording_process(const std::string& recording_id) {
    auto found = find_active_recording(recording_id);
    if (!found) return base::err(found.error().message);
    const MediaHandleRef handle = std::move(*found);
    // No handle means that the slot has no process for this recording, so the archive can be
    // worked on at once.
    if (!handle) return {};
    auto reaped = media_host::stop_and_reap_media_process(*handle);
    if (!reaped) return base::err(reaped.error().message);
    // A successful reap is not enough on its own: the snapshot must also say that the process has
    // exited, since the callers go on to export or delete the archive it was writing.
    if (!media_host::snapshot_media_process(*handle).exited) return base::err("Recording still owns its archive");
    return {};
}

// Runs one media utility within its budget and gives back either its output or its error text,
// which the callers pass on unchanged.
base::Result<std::string> run_utility(platform::Command command, std::chrono::milliseconds budget) {
    auto result = media_host::run_media_utility(std::move(command), budget, true);
    if (!result.ok()) return base::err(std::move(result.error));
    return std::move(result.output);
}

// The list command's inspection of one record's archive.
InspectionOutcome inspect_archive(fw::AppHandle& app, const std::string& archive_dir) {
    // An absent archive directory gives an empty optional, which is neither an error nor an
    // output, so the summary can tell "nothing to inspect" from "inspection failed".
    if (!is_directory(archive_dir)) return std::optional<InspectionOutput>();
    auto command = media_utility_command(app);
    if (!command) return command.error();
    command->arg("--inspect").arg(archive_dir);
    auto output = run_utility(std::move(*command), recording_timings().inspect_budget);
    if (!output) return output.error();
    return std::optional<InspectionOutput>(InspectionOutput{std::move(*output)});
}

// Null stands for a missing member and for one that is not a string alike. The pointer leads into
// the record itself, so it must not be used after that member changes; annotate_pending uses both
// of its pointers for the last time before it alters the record.
const std::string* text_member(const Json& record, std::string_view key) {
    const Json* value = base::json::member(record, key);
    return value != nullptr && value->is_string() ? &value->get_ref<const std::string&>() : nullptr;
}

// A pending record whose recording may still have a media process: the
// calling page's own live recording is left out (false); any other is
// stopped and reaped first.
base::Result<bool> settle_pending_process(const std::string& recording_id,
                                          const std::optional<std::string>& active_id) {
    // The handle and generation are copied out under the lock and used after it is released,
    // because stopping a process can take a while and other commands need the slot.
    MediaHandleRef handle;
    std::uint64_t generation = 0;
    {
        auto locked = ACTIVE_NATIVE_RECORDING().lock();
        if (locked.poisoned) {
            locked.guard.unlock();
            return base::err(std::string(kPoisonedSlotText));
        }
        const auto& entry = *locked.guard;
        if (entry && entry->recording_id == recording_id) {
            handle = entry->handle;
            generation = entry->generation;
        }
    }
    if (!handle) return true;
    const bool live = !media_host::snapshot_media_process(*handle).exited;
    // All three conditions must hold. After a reload moves the generation from 4 to 5, an entry
    // made under 4 is stopped even if its id equals active_id. An absent active_id equals no
    // recording id, so then nothing is left out.
    if (live && generation == page_generation() && active_id == recording_id) return false;
    auto reaped = media_host::stop_and_reap_media_process(*handle);
    if (!reaped) return base::err(reaped.error().message);
    return true;
}

base::Status annotate_pending(fw::AppHandle& app, Json& record, const std::optional<std::string>& active_id,
                              bool& keep) {
    const std::string* chat_id = text_member(record, "chatId");
    if (chat_id == nullptr) return base::err("Missing chat identity");
    const std::string* recording_id = text_member(record, "recordingId");
    if (recording_id == nullptr) return base::err("Missing recording identity");
    // The process is settled before the inspection below, so the utility does not read an archive
    // that is still being written.
    auto settled = settle_pending_process(*recording_id, active_id);
    if (!settled) return base::err(settled.error());
    keep = *settled;
    if (!keep) return {};
    auto export_path = recording_export_path(*chat_id, *recording_id);
    if (!export_path) return base::err(export_path.error());
    // A failed inspection does not fail this function: the outcome, error included, goes into the
    // record's summary.
    apply_inspection_summary(record, inspect_archive(app, native_archive_dir(*export_path)));
    return {};
}

std::string receipt_error(std::string_view detail) { return fmt::format("Invalid media export receipt: {}", detail); }

std::string describe_kind(const Json& value) {
    if (value.is_null()) return "null";
    if (value.is_string()) return "a string";
    if (value.is_number()) return "a number";
    if (value.is_array()) return "a sequence";
    if (value.is_object()) return "a map";
    // A parsed JSON value that is none of the kinds above can only be a boolean.
    return "a boolean";
}

}  // namespace

RecordingAnswer start_native_meeting_recording(const fw::AppHandlePtr& app, const std::string& chat_id,
                                               const std::string& recording_id, bool system, const Json& recovery) {
    // Taken before the permission requests, so a page replaced while they run is noticed by the
    // later checks against this value.
    const std::uint64_t generation = page_generation();
    if (!is_recording_id(chat_id) || !is_recording_id(recording_id)) {
        return internal("Invalid recording identity");
    }
    if (auto allowed = permission_check(request_microphone_access(app), "Microphone permission is required"); !allowed) {
        return std::move(allowed).error();
    }
    // System audio is requested only when the recording wants it. A refusal then fails the whole
    // start; it does not fall back to the microphone alone.
    if (system) {
        if (auto allowed = permission_check(request_system_audio_access(app), "System audio permission is required");
            !allowed) {
            return std::move(allowed).error();
        }
    }
    return start_blocking(*app, chat_id, recording_id, system, recovery, generation);
}

OrderedJson assemble_live_audio(const media_host::MediaSnapshot& snapshot, std::vector<media_host::Packet> packets) {
    OrderedJson list = OrderedJson::array();
    list.get_ref<OrderedJson::array_t&>().reserve(packets.size());
    for (auto& packet : packets) {
        OrderedJson entry = OrderedJson::object();
        entry.get_ref<OrderedJson::object_t&>().reserve(4);
        entry["pcm"] = base::base64::encode(
            std::string_view(reinterpret_cast<const char*>(packet.pcm.data()), packet.pcm.size()));
        entry["ptsNs"] = packet.pts_ns;
        // The levels belong to the snapshot and not to a packet, so the entries of one batch all
        // carry the same two values.
        entry["microphone"] = snapshot.levels[0];
        entry["system"] = snapshot.levels[1];
        // Swapping with an empty vector frees the raw samples at once, where clear() would keep
        // the capacity. Base64 turns 960 bytes into 1280 characters, so a large batch would
        // otherwise be held in both forms.
        std::vector<std::uint8_t>().swap(packet.pcm);
        list.push_back(std::move(entry));
    }
    OrderedJson out = OrderedJson::object();
    out["packets"] = std::move(list);
    // This member and the next come from the same optional: without a failure they are false and
    // null, with one they are true and its value.
    out["unavailable"] = snapshot.live_failure.has_value();
    out["liveFailure"] = snapshot.live_failure ? OrderedJson(*snapshot.live_failure) : OrderedJson(nullptr);
    return out;
}

RecordingAnswer poll_native_meeting_recording(std::string_view recording_id) {
    auto found = find_active_recording(recording_id);
    if (!found) return std::move(found).error();
    const MediaHandleRef handle = std::move(*found);
    if (!handle) return recording_error(AudioCause::NativeIpc, "Recording is not active");
    MediaPollResult polled = media_host::poll_media_process(*handle);
    // A media failure is looked for before the exit, so a process that died of one is reported
    // with its cause and not as merely stopped.
    if (auto error = media_failure_to_error(polled.snapshot)) return std::move(*error);
    if (polled.snapshot.exited) return recording_error(AudioCause::NativeIpc, "Recording has stopped");
    return assemble_live_audio(polled.snapshot, std::move(polled.packets));
}

RecordingAnswer stop_native_meeting_recording(std::string_view recording_id) {
    auto found = find_active_recording(recording_id);
    if (!found) return std::move(found).error();
    const MediaHandleRef handle = std::move(*found);
    OrderedJson out = OrderedJson::object();
    // Unlike poll, stop treats a missing process as success and answers with an empty summary and
    // no packets, so the page can read "gaps" and "live" as after any other stop.
    if (!handle) {
        out["gaps"] = to_json(XrunSummary{});
        out["live"] = assemble_live_audio({}, {});
        return out;
    }
    auto reaped = media_host::stop_and_reap_media_process(*handle);
    if (!reaped) {
        NativeRecordingError error = recording_error(AudioCause::NativeIpc, reaped.error().message);
        // The cause is NativeIpc for any failed reap; the specific kind of failure is kept only in
        // this member.
        error.failure_kind = std::string(media_host::kind_text(reaped.error()));
        return error;
    }
    auto& final = *reaped;
    if (auto error = media_failure_to_error(final.snapshot)) return std::move(*error);
    out["gaps"] = to_json(summarize_gaps(final.snapshot));
    // Only the packets are moved out, so the snapshot can still be read for the diagnostics below.
    // These packets are the ones the reap returned, the last audio the page gets.
    out["live"] = assemble_live_audio(final.snapshot, std::move(final.packets));
    if (final.snapshot.status_files) out["nativeDiagnostics"] = to_json(*final.snapshot.status_files);
    return out;
}

// Accepts two shapes: [true] and {"partial": true} both give true. Other members of an object are
// ignored, but the value must be a real boolean: {"partial": 1} fails with "invalid type: a
// number, expected a boolean".
base::Result<bool> read_export_receipt(std::string_view output) {
    auto parsed = base::json::parse(output);
    if (!parsed) return base::err(receipt_error(parsed.error()));
    const Json* partial = nullptr;
    if (parsed->is_array()) {
        if (parsed->size() != 1) {
            return base::err(receipt_error(fmt::format("invalid length {}, expected one element", parsed->size())));
        }
        partial = &(*parsed)[0];
    } else if (parsed->is_object()) {
        partial = base::json::member(*parsed, "partial");
        if (partial == nullptr) return base::err(receipt_error("missing field `partial`"));
    } else {
        return base::err(receipt_error(fmt::format("invalid type: {}, expected an export receipt", describe_kind(*parsed))));
    }
    if (!partial->is_boolean()) {
        return base::err(receipt_error(fmt::format("invalid type: {}, expected a boolean", describe_kind(*partial))));
    }
    return partial->get<bool>();
}

base::Result<OrderedJson> finalize_native_meeting_recording(fw::AppHandle& app, const std::string& chat_id,
                                                            const std::string& recording_id) {
    if (auto released = release_recording_process(recording_id); !released) return base::err(released.error());
    auto export_path = recording_export_path(chat_id, recording_id);
    if (!export_path) return base::err(export_path.error());
    auto command = media_utility_command(app);
    if (!command) return base::err(command.error());
    const std::string archive_dir = native_archive_dir(*export_path);
    // The archive directory decides the mode. If it exists it is exported to the WAV path; if not,
    // a WAV already at that path is validated, so finalizing can still succeed once the archive is
    // gone.
    const bool export_mode = is_directory(archive_dir);
    if (export_mode) {
        command->arg("--export").arg(archive_dir).arg(*export_path);
    } else {
        command->arg("--validate-wav").arg(*export_path);
    }
    auto output = run_utility(std::move(*command), recording_timings().export_budget);
    if (!output) return base::err(output.error());
    // Validation yields no receipt, so "partial" stays false in that mode.
    bool partial = false;
    if (export_mode) {
        auto receipt = read_export_receipt(*output);
        if (!receipt) return base::err(receipt.error());
        partial = *receipt;
    }
    OrderedJson out = OrderedJson::object();
    // A JSON string must be valid UTF-8, which a file path need not be, so invalid bytes are
    // replaced in the text sent to the page.
    out["blobPath"] = base::utf8::decode_lossy(*export_path);
    out["partial"] = partial;
    return out;
}

base::Status discard_native_meeting_recording(fw::AppHandle& app, const std::string& chat_id,
                                              const std::string& recording_id) {
    if (auto released = release_recording_process(recording_id); !released) return released;
    auto export_path = recording_export_path(chat_id, recording_id);
    if (!export_path) return base::err(export_path.error());
    const std::string archive_dir = native_archive_dir(*export_path);
    // Without an archive there is nothing to discard, so repeating a discard succeeds without
    // running the utility.
    if (!path_exists(archive_dir)) return {};
    auto command = media_utility_command(app);
    if (!command) return base::err(command.error());
    command->arg("--discard").arg(archive_dir);
    auto output = run_utility(std::move(*command), recording_timings().discard_budget);
    if (!output) return base::err(output.error());
    return {};
}

base::Status acknowledge_native_meeting_recording(const std::string& chat_id, const std::string& recording_id) {
    {
        // Unlike finalize and discard, this refuses while the recording's process is alive and
        // does not stop it. The block ends the lock before the file work below.
        auto locked = ACTIVE_NATIVE_RECORDING().lock();
        if (locked.poisoned) {
            locked.guard.unlock();
            return base::err(std::string(kPoisonedSlotText));
        }
        const auto& entry = *locked.guard;
        if (entry && entry->recording_id == recording_id &&
            !media_host::snapshot_media_process(*entry->handle).exited) {
            return base::err("Recording still has an active capture owner");
        }
    }
    auto export_path = recording_export_path(chat_id, recording_id);
    if (!export_path) return base::err(export_path.error());
    const std::string chat_folder = parent_folder(*export_path);
    if (chat_folder.empty()) return base::err("Missing workspace");
    return acknowledge_native_recording(chat_folder, recording_id);
}

base::Result<OrderedJson> list_native_meeting_recordings(fw::AppHandle& app, const std::string& user_id,
                                                         const std::optional<std::string>& active_id) {
    auto sessions = recording_sessions_dir();
    if (!sessions) return base::err(sessions.error());
    auto scan = recover_interrupted_recordings(*sessions, user_id);
    if (!scan) return base::err(scan.error());
    Json pending = Json::array();
    for (auto& record : scan->pending) {
        bool keep = true;
        // One record that cannot be annotated fails the whole listing, and processes already
        // stopped for earlier records stay stopped.
        if (auto st = annotate_pending(app, record, active_id, keep); !st) return base::err(st.error());
        if (keep) pending.push_back(std::move(record));
    }
    OrderedJson out = OrderedJson::object();
    out["pending"] = std::move(pending);
    out["acceptedIds"] = scan->accepted_ids;
    return out;
}

}  // namespace tovrane
