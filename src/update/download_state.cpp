/*
 * Holds the one download state behind a lock, and the rules for continuing a partial installer
 * from disk. Updates made for a run carry its generation and are dropped once a newer run owns the
 * state. On disk, a partial installer is paired with a JSON record of its address, ETag and total
 * size, and a resume is offered only when the two files and the requested address agree. The
 * cancel channel lets a waiting run wake early instead of sitting out its pause.
 */
#include "src/update/download_state.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "base/os_error.h"
#include "platform/files/files.h"
#include "platform/files/private_files.h"
#include "platform/process/std_streams.h"
#include "platform/net/whatwg_url.h"
#include "src/core/data_dirs.h"
#include "src/core/panic_guard.h"
#include "src/update/http_rules.h"

namespace tovrane::update {
namespace {

namespace fs = std::filesystem;
using base::json::OrderedJson;

constexpr std::size_t kMaxRecordBytes = 64 * 1024;

// The last non-empty piece of `text` split at "/".
std::string last_piece(std::string_view text) {
    std::string last;
    std::size_t start = 0;
    // The bound includes the end of the text, so a trailing slash yields one last empty piece,
    // which is skipped: "a/setup.exe/" still gives "setup.exe".
    while (start <= text.size()) {
        const auto slash = text.find('/', start);
        const auto piece = text.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
        if (!piece.empty()) last = std::string(piece);
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
    return last;
}

using platform::FileKind;

// The size of a regular file by its own metadata (a link is not followed).
std::optional<std::uint64_t> regular_file_size(const fs::path& path) {
    const auto info = platform::entry_info(path.string());
    if (!info || info->kind != FileKind::Regular) return std::nullopt;
    return info->size;
}

base::Result<std::string> read_small_file(const fs::path& path) {
    // Links are refused at the open as well, in case the path changed after its type was checked.
    auto fd = platform::open_no_follow(path.string(), platform::OpenMode::Read);
    if (!fd) return base::err(fd.error());
    return platform::read_fd_to_end(fd->get(), kMaxRecordBytes);
}

// Null counts as absent and leaves `ok` alone, while a wrong type clears it. The flag is shared by
// the calls for one record, so a single bad field rejects the whole record.
std::optional<std::string> opt_text(const base::json::Json& v, bool& ok) {
    if (v.is_null()) return std::nullopt;
    if (!v.is_string()) ok = false;
    return ok ? std::optional<std::string>(v.get<std::string>()) : std::nullopt;
}

std::optional<std::uint64_t> opt_u64(const base::json::Json& v, bool& ok) {
    if (v.is_null()) return std::nullopt;
    // A signed integer is accepted when it is not negative, so 1000 passes in either
    // representation; -1 and 10.5 clear `ok`.
    if (!v.is_number_unsigned() && !(v.is_number_integer() && v.get<std::int64_t>() >= 0)) {
        ok = false;
        return std::nullopt;
    }
    return v.get<std::uint64_t>();
}

}  // namespace

void CancelChannel::signal() {
    {
        // The flag changes under the mutex so that a waiter that has just tested it and is about
        // to sleep cannot miss the wake-up and wait out its full limit.
        std::lock_guard lock(mutex_);
        flag_ = true;
    }
    cv_.notify_all();
}

void CancelChannel::close() {
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
    }
    cv_.notify_all();
}

bool CancelChannel::cancelled() const {
    std::lock_guard lock(mutex_);
    return flag_ || closed_;
}

bool CancelChannel::wait_for_cancel(std::chrono::milliseconds limit) const {
    std::unique_lock lock(mutex_);
    // The condition is tested before sleeping, so an earlier signal returns at once. Spurious
    // wake-ups continue the wait, and at the limit the result is the condition's value at that
    // moment.
    return cv_.wait_for(lock, limit, [this] { return flag_ || closed_; });
}

base::PoisonMutex<UpdateDownloadState>& download_state() {
    static auto* state = new base::PoisonMutex<UpdateDownloadState>();
    return *state;
}

base::PoisonMutex<UpdateDownloadState>::Guard lock_download_state() {
    return lock_recovering(download_state(), DOWNLOAD_STATE_LABEL);
}

OrderedJson progress_json(const UpdateDownloadState& s) {
    OrderedJson out = OrderedJson::object();
    out["downloaded"] = s.downloaded;
    out["total"] = s.total;
    out["percent"] = s.percent;
    out["done"] = s.done;
    out["error"] = s.error ? OrderedJson(*s.error) : OrderedJson(nullptr);
    out["attempt"] = s.attempt;
    // Left out when there is none, unlike `error`, which is sent as null.
    if (s.last_retry_error) out["last_retry_error"] = *s.last_retry_error;
    out["last_retry_bytes"] = s.last_retry_bytes;
    out["aborted"] = s.aborted;
    out["resume_offset"] = s.resume_offset;
    return out;
}

std::uint8_t percent_of(std::uint64_t downloaded, std::uint64_t total) {
    // An unknown total shows as 0 percent and avoids a division by zero. Otherwise the value is
    // rounded down, so 999 of 1000 gives 99, and 1200 of 1000 is held at 100.
    if (total == 0) return 0;
    const double p = static_cast<double>(downloaded) / static_cast<double>(total) * 100.0;
    return static_cast<std::uint8_t>(std::clamp(std::floor(p), 0.0, 100.0));
}

void mark_download_aborted(std::uint64_t generation) {
    auto s = lock_download_state();
    // A run that was superseded rather than aborted changes nothing here. For an abort, the run
    // ends as done with no error and no installer path.
    if (s->generation != generation || !s->aborted) return;
    s->done = true;
    s->error.reset();
    s->installer_path.reset();
}

void record_retry_error(std::uint64_t generation, const std::string& text) {
    auto s = lock_download_state();
    if (s->generation != generation) return;
    s->last_retry_error = text;
    // Captures the progress at the moment of failure, before a later attempt can change
    // `downloaded`.
    s->last_retry_bytes = s->downloaded;
}

base::Result<std::string> installer_file_name(std::string_view url) {
    return installer_file_name(url, platform::whatwg::parse(url));
}

base::Result<std::string> installer_file_name(std::string_view url, const base::Result<platform::whatwg::Url>& parsed) {
    std::string name;
    if (parsed) {
        if (parsed->pathname.starts_with('/')) name = last_piece(std::string_view(parsed->pathname).substr(1));
    } else {
        // An address that does not parse is cut by hand at the first "?" or "#".
        name = last_piece(url.substr(0, url.find_first_of("?#")));
    }
    if (name.empty()) return base::err("Invalid download URL");
    // A ":" is refused as well: the signed text is "…:{name}:{digest}".
    if (name == "." || name == ".." || name.find_first_of(std::string_view("/\\:\0", 4)) != std::string::npos) {
        // The name is joined to the updates folder, where a separator or ".." could lead outside
        // it. The character list is passed with its length because it ends in a NUL that would
        // otherwise be lost.
        return base::err("Invalid download URL filename");
    }
    return name;
}

fs::path updates_dir() { return data_root_dir() / "updates"; }

base::Status ensure_update_dir(const fs::path& dir) {
    const auto refuse = [&] { return base::err(fmt::format("Refusing non-directory update path: {}", dir.string())); };
    auto info = platform::entry_info(dir.string());
    if (!info) return base::err(info.error());
    if (info->kind == FileKind::Missing) {
        if (auto made = platform::make_private_dir_with_parents(dir.string()); !made) return made;
        // Looked up again so that the type check below judges what is now on disk, not what was
        // asked for.
        info = platform::entry_info(dir.string());
        if (!info) return base::err(info.error());
    }
    if (info->kind != FileKind::Directory) return refuse();
    // Applied to a folder that already existed too, since its mode may be wider.
    return platform::restrict_to_owner(dir.string());
}

fs::path resume_record_path(const fs::path& installer) {
    fs::path record = installer;
    // Appends to the file name instead of adding a path component: "setup.exe" becomes
    // "setup.exe.resume.json".
    record += ".resume.json";
    return record;
}

OrderedJson to_json(const PartialDownloadMeta& meta) {
    OrderedJson out = OrderedJson::object();
    out["url"] = meta.url;
    out["etag"] = meta.etag ? OrderedJson(*meta.etag) : OrderedJson(nullptr);
    out["total_size"] = meta.total_size ? OrderedJson(*meta.total_size) : OrderedJson(nullptr);
    out["signature"] = meta.signature ? OrderedJson(*meta.signature) : OrderedJson(nullptr);
    return out;
}

std::optional<PartialDownloadMeta> parse_resume_meta(std::string_view text) {
    // The strict reader refuses duplicate keys and trailing data.
    auto parsed = base::json::parse(text);
    if (!parsed) return std::nullopt;
    const base::json::Json null_value;
    // The optional fields start at a shared null, so a missing key reads the same as an explicit
    // null. Only the address has no default.
    const base::json::Json *url = nullptr, *etag = &null_value, *total = &null_value, *signature = &null_value;
    if (parsed->is_array()) {
        // The array form has no place for a signature, so that field stays empty.
        if (parsed->size() != 3) return std::nullopt;
        url = &(*parsed)[0];
        etag = &(*parsed)[1];
        total = &(*parsed)[2];
    } else if (parsed->is_object()) {
        url = base::json::member(*parsed, "url");
        if (const auto* e = base::json::member(*parsed, "etag")) etag = e;
        if (const auto* t = base::json::member(*parsed, "total_size")) total = t;
        if (const auto* g = base::json::member(*parsed, "signature")) signature = g;
    } else {
        return std::nullopt;
    }
    if (url == nullptr || !url->is_string()) return std::nullopt;
    bool ok = true;
    PartialDownloadMeta meta{url->get<std::string>(), opt_text(*etag, ok), opt_u64(*total, ok),
                             opt_text(*signature, ok)};
    if (!ok) return std::nullopt;
    return meta;
}

std::optional<ResumeCandidate> read_resume_meta(const fs::path& installer, std::string_view url,
                                                const std::optional<std::string>& expected_etag) {
    const auto local_size = regular_file_size(installer);
    // An empty file has nothing to continue from.
    if (!local_size || *local_size == 0) return std::nullopt;
    const fs::path record = resume_record_path(installer);
    if (!regular_file_size(record)) return std::nullopt;
    auto text = read_small_file(record);
    if (!text) return std::nullopt;
    auto meta = parse_resume_meta(*text);
    if (!meta || meta->url != url) return std::nullopt;
    meta->etag = strong_etag(meta->etag);
    // An ETag that cannot be sent back as If-Range makes the record useless.
    if (!meta->etag || !platform::is_header_text(*meta->etag)) return std::nullopt;
    // An ETag known to the caller must equal the recorded one. Without one, the recorded ETag
    // stands and the caller gets it in the candidate.
    if (expected_etag && *expected_etag != *meta->etag) return std::nullopt;
    return ResumeCandidate{*local_size, std::move(*meta)};
}

base::Status write_resume_meta(const fs::path& installer, const PartialDownloadMeta& meta) {
    const fs::path record = resume_record_path(installer);
    fs::path temp = record;
    temp += ".tmp";
    if (auto dir = ensure_update_dir(record.parent_path()); !dir) return dir;
    const std::string bytes = base::json::dump(to_json(meta));
    // Clears what an interrupted write may have left, because the open below is meant to create
    // the file anew.
    if (auto removed = platform::remove_if_present(temp.string()); !removed) return base::err(removed.error());
    auto fd = platform::open_no_follow(temp.string(), platform::OpenMode::CreateNew);
    if (!fd) return base::err(fd.error());
    if (auto written = platform::write_all(fd->get(), bytes); !written) return written;
    // Synced before the rename, so that a crash does not leave the record's name on half-written
    // content.
    if (auto synced = platform::sync_fd(fd->get()); !synced) return synced;
    fd->reset();
    return platform::rename_replace(temp.string(), record.string());
}

// Failures are ignored because either file alone is not resumable: read_resume_meta needs both.
void discard_partial_download(const fs::path& installer) {
    (void)platform::remove_if_present(installer.string());
    (void)platform::remove_if_present(resume_record_path(installer).string());
}

}  // namespace tovrane::update
