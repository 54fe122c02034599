/*
 * Keeps two files per recording in its chat folder: a JSON record, and a marker whose presence
 * means the recording was accepted. Writing the record comes first, since acknowledging does
 * nothing without one. After a restart the scan walks the sessions folder, its chat folders and
 * their records, and sorts the matches into accepted ids and pending records marked as failed. The
 * inspection summary then completes a pending record in memory. Ids are tested for shape before
 * they become part of a path.
 */
#include "src/recording/bookkeeping.h"

#include <cerrno>
#include <filesystem>

#include "platform/files/files.h"

namespace tovrane {
namespace {

namespace fs = std::filesystem;
using base::json::Json;

constexpr std::string_view kRecordPrefix = ".record_native_";
constexpr std::string_view kRecordSuffix = ".recovery.json";
constexpr std::string_view kMarkerSuffix = ".recovery.accepted";

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// A missing key, a value of another type and a different text all give false; the type is tested
// first because get_ref needs a string.
bool string_member_equals(const Json& record, std::string_view key, std::string_view expected) {
    const Json* v = base::json::member(record, key);
    return v && v->is_string() && v->get_ref<const std::string&>() == expected;
}

bool provenance_is_valid(const Json& value, std::string_view chat_id, std::string_view recording_id) {
    if (!string_member_equals(value, "recordingId", recording_id)) return false;
    if (!string_member_equals(value, "chatId", chat_id)) return false;
    // Any non-empty user id passes here, as there is none to compare with; the scan later demands
    // an exact match.
    const Json* user = base::json::member(value, "userId");
    if (!user || !user->is_string() || user->get_ref<const std::string&>().empty()) return false;
    if (!string_member_equals(value, "storageKind", "native")) return false;
    const Json* version = base::json::member(value, "version");
    // An integer 1, whichever integer form the document holds; 1.0 is not.
    return version && version->is_number_integer() && version->get<std::int64_t>() == 1;
}

// One JSON value and JSON white space after it; no byte-order mark.
std::optional<Json> parse_whole(std::string_view bytes) {
    if (bytes.substr(0, 3) == "\xEF\xBB\xBF") return std::nullopt;
    auto parsed = base::json::parse(bytes);
    if (!parsed) return std::nullopt;
    return std::move(*parsed);
}

// The recording id inside a record file's name, when the name is one.
std::optional<std::string> record_file_id(const std::string& name) {
    // The lengths are 15 + 36 + 14 = 65 characters. A marker's name has 15 + 36 + 18 = 69 and so
    // drops out here. The exact size also keeps the offsets below within the name.
    if (name.size() != kRecordPrefix.size() + 36 + kRecordSuffix.size()) return std::nullopt;
    if (name.compare(0, kRecordPrefix.size(), kRecordPrefix) != 0) return std::nullopt;
    if (name.compare(name.size() - kRecordSuffix.size(), kRecordSuffix.size(), kRecordSuffix) != 0) return std::nullopt;
    std::string id = name.substr(kRecordPrefix.size(), 36);
    if (!is_recording_id(id)) return std::nullopt;
    return id;
}

// `result` refers to the caller's object, which must outlive the scan.
struct ChatScan {
    RecoveryScanResult& result;
    std::string_view user_id;
};

// An ok status covers both a listed record and one passed over; an error ends the whole scan. The
// cheap tests on name, kind and size come before the file is read.
base::Status scan_record(ChatScan& scan, const fs::path& folder, const platform::DirEntryInfo& entry,
                         const std::string& chat_id) {
    const auto id = record_file_id(entry.name);
    if (!id) return {};
    const auto kind = entry.metadata.kind;
    if (kind == platform::FileKind::Directory || kind == platform::FileKind::Symlink) return {};
    // Only a regular file has a size to judge; a FIFO or device is never read.
    if (kind != platform::FileKind::Regular) return base::Error::os(EOPNOTSUPP);
    // Exactly 262,144 bytes still passes, the same limit write_native_provenance applies, so a
    // record it wrote is not skipped for its size.
    if (entry.metadata.size > kMaxProvenanceBytes) return {};
    const auto bytes = platform::read_file((folder / entry.name).string());
    if (!bytes) return {};
    auto record = parse_whole(*bytes);
    if (!record || !record->is_object()) return {};
    // The contents must agree with the place: the scanning user, the folder's name and the id in
    // the file name. A record copied to another chat's folder is passed over. Letter case counts,
    // although is_recording_id takes hex digits of either case.
    if (!string_member_equals(*record, "userId", scan.user_id)) return {};
    if (!string_member_equals(*record, "chatId", chat_id)) return {};
    if (!string_member_equals(*record, "recordingId", *id)) return {};
    // Can be dereferenced below without a test, because the only failure is a malformed id and
    // record_file_id has already checked this one.
    auto marker = acceptance_marker_path(folder.string(), *id);
    const auto accepted = platform::check_exists(*marker);
    // Stopping here keeps a recording whose acceptance could not be determined from being listed
    // as pending.
    if (!accepted) return accepted.error();
    if (*accepted) {
        scan.result.accepted_ids.push_back(*id);
        return {};
    }
    (*record)["status"] = "failed";
    (*record)["errorCode"] = "app_restarted";
    // Only this parsed copy carries the failed status; the file on disk keeps what was written at
    // first, so a later scan finds it again.
    scan.result.pending.push_back(std::move(*record));
    return {};
}

base::Status scan_chat_folder(ChatScan& scan, const fs::path& folder, const std::string& chat_id) {
    const auto entries = platform::list_dir_with_metadata(folder.string());
    if (!entries) return entries.error();
    for (const auto& entry : *entries) {
        if (auto st = scan_record(scan, folder, entry, chat_id); !st) return st;
    }
    return {};
}

}  // namespace

// Accepts the 8-4-4-4-12 layout: 32 hex digits and dashes at indexes 8, 13, 18 and 23. Nothing
// else about the id is judged. A text that passes holds no slash or dot, so the paths built from
// it stay directly inside the chat folder.
bool is_recording_id(std::string_view text) {
    if (text.size() != 36) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const bool dash_place = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash_place ? text[i] != '-' : !is_hex(text[i])) return false;
    }
    return true;
}

base::Result<std::string> recovery_record_path(const std::string& chat_folder, std::string_view recording_id) {
    if (!is_recording_id(recording_id)) return base::err("Invalid recording identity");
    return chat_folder + "/" + std::string(kRecordPrefix) + std::string(recording_id) + std::string(kRecordSuffix);
}

base::Result<std::string> acceptance_marker_path(const std::string& chat_folder, std::string_view recording_id) {
    if (!is_recording_id(recording_id)) return base::err("Invalid recording identity");
    return chat_folder + "/" + std::string(kRecordPrefix) + std::string(recording_id) + std::string(kMarkerSuffix);
}

base::Status write_new_file_synced(const std::string& path, std::string_view bytes) {
    auto file = platform::File::create_new(path);
    if (!file) return std::move(file).error();
    if (auto written = file->write_all(bytes.data(), bytes.size()); !written) return written;
    return file->sync();
}

// Identity, size and path are all settled before anything is created, so a refused record leaves
// no file. A second record for the same id fails, since the file must be new.
base::Status write_native_provenance(const std::string& chat_folder, std::string_view chat_id,
                                     std::string_view recording_id, const Json& recovery) {
    if (!provenance_is_valid(recovery, chat_id, recording_id)) return base::err("Invalid native recording provenance");
    // A sorted-key document dumps compactly with its keys in byte order.
    const std::string bytes = base::json::dump(recovery);
    if (bytes.size() > kMaxProvenanceBytes) return base::err("Recording provenance exceeds its budget");
    auto path = recovery_record_path(chat_folder, recording_id);
    if (!path) return base::err(path.error());
    return write_new_file_synced(*path, bytes);
}

// Can be repeated: an unknown recording and one already acknowledged both give ok without writing.
base::Status acknowledge_native_recording(const std::string& chat_folder, std::string_view recording_id) {
    auto record = recovery_record_path(chat_folder, recording_id);
    if (!record) return base::err(record.error());
    const auto has_record = platform::check_exists(*record);
    if (!has_record) return has_record.error();
    if (!*has_record) return {};
    const std::string marker = *acceptance_marker_path(chat_folder, recording_id);
    const auto own = platform::entry_info(marker);
    if (!own) return own.error();
    if (own->kind == platform::FileKind::Missing) return write_new_file_synced(marker, "accepted\n");
    // Any other kind of existing entry counts as the acknowledgement, whatever it contains.
    if (own->kind == platform::FileKind::Directory || own->kind == platform::FileKind::Symlink) {
        return base::err("Invalid recording acknowledgement");
    }
    return {};
}

base::Result<RecoveryScanResult> recover_interrupted_recordings(const std::string& sessions_folder,
                                                                std::string_view user_id) {
    RecoveryScanResult result;
    ChatScan scan{result, user_id};
    const auto entries = platform::list_dir_with_metadata(sessions_folder);
    if (!entries) {
        // A sessions folder that does not exist yet means no recordings, not a failure; other
        // listing errors are returned.
        if (entries.error().is(base::ErrorKind::NotFound)) return result;
        return entries.error();
    }
    for (const auto& entry : *entries) {
        // Chat folders are named by an id of the same shape, and that name is what their records
        // must give as chatId.
        if (!is_recording_id(entry.name)) continue;
        if (entry.metadata.kind != platform::FileKind::Directory) continue;
        if (auto st = scan_chat_folder(scan, fs::path(sessions_folder) / entry.name, entry.name); !st) {
            return base::err(st.error());
        }
    }
    return result;
}

// Tells three outcomes apart: success without output (no archive), success with output, and an
// error. Only the first and a readable second settle `hasAudio` from evidence.
void apply_inspection_summary(Json& record, const InspectionOutcome& outcome) {
    if (outcome && !*outcome) {
        record["hasAudio"] = false;
        return;
    }
    if (outcome) {
        auto summary = parse_whole((*outcome)->bytes);
        const Json* frames = summary ? base::json::member(*summary, "frames") : nullptr;
        // A count held as a signed integer is accepted from 0 up; -1 or 2.5 counts as unreadable.
        // With 0 frames `hasAudio` becomes false, with 480 it becomes true, and a missing duration
        // is recorded as null.
        if (frames && (frames->is_number_unsigned() || (frames->is_number_integer() && frames->get<std::int64_t>() >= 0))) {
            const Json* duration = base::json::member(*summary, "durationSeconds");
            record["durationSeconds"] = duration ? *duration : Json(nullptr);
            record["hasAudio"] = frames->get<std::uint64_t>() != 0;
            return;
        }
    }
    // Reached for a failed inspection, output that does not parse and an unusable frame count.
    // Audio is assumed, so the recording is not reported as silent, and the scan's "app_restarted"
    // code is replaced.
    record["hasAudio"] = true;
    record["errorCode"] = "archive_unavailable";
}

}  // namespace tovrane
