/*
 * Lists the files a chat has produced, as typed records for the pages. A recursive walk first
 * collects the entries below the chat's session folder, keeping to what resolves inside it; a
 * second pass then filters by execution, name, temporary folder and extension, and sorts the rest.
 * Nothing is cached, so each call reflects the disk at that moment. Unreadable entries are passed
 * over, while malformed ids and an unresolvable session folder fail the whole call.
 */
#include "src/services/workspace_artifacts.h"

#include <algorithm>
#include <array>
#include <limits>

#include <fmt/format.h>

#include "base/os_error.h"
#include "base/utf8.h"
#include "platform/files/files.h"
#include "src/core/data_dirs.h"

namespace tovrane {

namespace {

// Matched exactly, case included, and only against real folders: a file called "target" is not
// affected.
constexpr std::array<std::string_view, 5> SKIPPED_FOLDERS = {"node_modules", "__pycache__", "venv", "vendor",
                                                             "target"};
// Names are lower-cased before the comparison, so entries here and in the suffix list must be
// lower case.
constexpr std::array<std::string_view, 4> SKIPPED_NAMES = {"package.json", "package-lock.json", "yarn.lock",
                                                           "pnpm-lock.yaml"};
constexpr std::array<std::string_view, 9> SKIPPED_SUFFIXES = {".map",  ".mjs",  ".cjs",  ".pdl", ".d.ts",
                                                              ".d.cts", ".lock", ".bare", ".tmpl"};

struct KindRow {
    std::string_view kind;
    std::vector<std::string_view> extensions;
};

// This table decides which files are listed at all: a file whose extension has no row is dropped.
// Extensions are written in lower case without the dot, the form extension_of returns.
const std::vector<KindRow>& kinds() {
    static const std::vector<KindRow> table = {
        {"document", {"pdf", "doc", "docx", "txt", "md", "markdown", "mmark"}},
        {"spreadsheet", {"xls", "xlsx", "csv"}},
        {"slide-deck", {"ppt", "pptx"}},
        {"image", {"png", "jpg", "jpeg", "gif", "svg", "webp"}},
        {"audio", {"mp3", "wav", "ogg", "m4a", "aac", "flac"}},
        {"video", {"mp4", "mov", "avi", "mkv", "webm"}},
        {"archive", {"zip", "tar", "rar", "gz", "7z"}},
        {"website", {"htm", "html"}},
        {"other", {"json"}},
    };
    return table;
}

// The kind of an accepted extension; nothing for every other extension.
std::optional<std::string_view> kind_of(std::string_view extension) {
    for (const auto& row : kinds()) {
        if (std::find(row.extensions.begin(), row.extensions.end(), extension) != row.extensions.end()) return row.kind;
    }
    return std::nullopt;
}

// The part after the last "." of a name, as a path library splits it: none
// for a name without a dot or with its only dot in front.
std::optional<std::string> extension_of(const std::string& name) {
    // "Report.PDF" gives "pdf", "a.tar.gz" gives "gz" and ".env" gives nothing. "name." gives an
    // empty extension, which has no row in the table.
    const auto dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0) return std::nullopt;
    const std::string ext = name.substr(dot + 1);
    if (!base::utf8::is_valid(ext)) return std::nullopt;
    return base::utf8::ascii_lower(ext);
}

// Both paths must already be resolved. The slash after the prefix matters: "/s/chat1" contains
// "/s/chat1/a.pdf" but not "/s/chat10/a.pdf". The root "/" needs its own case because it already
// ends in that slash.
bool inside(const std::string& root, const std::string& canonical) {
    if (canonical == root) return true;
    if (root == "/") return canonical.starts_with("/");
    return canonical.size() > root.size() && canonical.starts_with(root) && canonical[root.size()] == '/';
}

// Appends the entries of `folder` and, below them, of its subfolders; only
// what stays inside `root` once links are resolved.
void collect_workspace_entries(const std::string& root, const std::string& folder,
                               const std::string& folder_canonical, const std::string& prefix,
                               std::vector<WorkspaceEntry>& out) {
    const auto listing = platform::list_dir(folder);
    // An unreadable folder contributes nothing, and the rest of the walk goes on.
    if (!listing) return;
    for (const auto& item : *listing) {
        if (item.name.starts_with('.')) continue;
        const bool real_dir = item.kind == platform::FileKind::Directory;
        if (real_dir && std::find(SKIPPED_FOLDERS.begin(), SKIPPED_FOLDERS.end(), item.name) != SKIPPED_FOLDERS.end()) {
            continue;
        }
        const std::string path = folder + "/" + item.name;
        const auto target = platform::metadata(path, true);
        if (!target) continue;
        // A name that is no link resolves to its folder's canonical path
        // plus itself; only links need the system to resolve them.
        std::string canonical;
        if (item.kind == platform::FileKind::Symlink) {
            auto resolved = platform::real_path(path);
            if (!resolved) continue;
            canonical = std::move(*resolved);
        } else {
            // For a folder that is "/" itself the prefix is dropped, which avoids a path starting
            // with two slashes.
            canonical = (folder_canonical == "/" ? "" : folder_canonical) + "/" + item.name;
        }
        // Drops links that lead out of the session folder.
        if (!inside(root, canonical)) continue;
        WorkspaceEntry entry;
        entry.name = base::utf8::decode_lossy(item.name);
        // The relative path is built from converted text and serves matching and display; `path`
        // keeps the raw bytes for the system calls.
        entry.rel_path = prefix.empty() ? entry.name : prefix + "/" + entry.name;
        // A link to a folder does not count as a folder, so the walk never descends through one
        // and cannot run in circles. It gets no extension either, so the scan drops it.
        entry.is_dir = real_dir && target->kind == platform::FileKind::Directory;
        if (target->kind != platform::FileKind::Directory) entry.extension = extension_of(item.name);
        entry.size = target->size;
        // A missing time becomes zero, which sorts the file behind all later ones.
        entry.modified = target->mtime.value_or(timespec{});
        // Both values are taken out before the move, which leaves `entry` unusable for them.
        const bool descend = entry.is_dir;
        const std::string rel = entry.rel_path;
        out.push_back(std::move(entry));
        if (descend) collect_workspace_entries(root, path, canonical, rel, out);
    }
}

bool skipped_file_name(const std::string& name) {
    const std::string lower = base::utf8::ascii_lower(base::utf8::trim(name));
    if (std::find(SKIPPED_NAMES.begin(), SKIPPED_NAMES.end(), lower) != SKIPPED_NAMES.end()) return true;
    return std::any_of(SKIPPED_SUFFIXES.begin(), SKIPPED_SUFFIXES.end(),
                       [&](std::string_view s) { return lower.ends_with(s); });
}

// Newest first; equal times by path, byte by byte.
bool compare_artifacts(const WorkspaceArtifact& a, const WorkspaceArtifact& b) {
    if (a.created_at != b.created_at) return a.created_at > b.created_at;
    return a.path < b.path;
}

}  // namespace

bool is_safe_id_segment(std::string_view id) {
    // Surrounding whitespace is refused rather than trimmed away.
    if (id.empty() || base::utf8::trim(id) != id) return false;
    if (id.find('/') != std::string_view::npos || id.find('\\') != std::string_view::npos) return false;
    // Refuses two dots anywhere, so "a..b" fails as well as "..".
    if (id.find("..") != std::string_view::npos) return false;
    // "." names the folder itself, not one folder below it.
    if (id == ".") return false;
    const std::string lower = base::utf8::ascii_lower(id);
    // Percent-encoded slashes and backslashes are refused too, in either letter case thanks to the
    // lower-casing.
    return lower.find("%2f") == std::string::npos && lower.find("%5c") == std::string::npos;
}

// Matches whole leading path segments: the id "run1" covers "run1" and "run1/a.pdf" but not
// "run10/a.pdf".
bool is_in_executions(std::string_view rel_path, const std::vector<std::string>& execution_ids) {
    return std::any_of(execution_ids.begin(), execution_ids.end(), [&](const std::string& id) {
        return rel_path == id || (rel_path.starts_with(id) && rel_path.size() > id.size() && rel_path[id.size()] == '/');
    });
}

// Compares whole segments, the file name included: "out/Temp/a.pdf" is temporary, "template/a.pdf"
// is not.
bool is_temporary_path(std::string_view rel_path) {
    std::size_t start = 0;
    for (;;) {
        const auto slash = rel_path.find('/', start);
        const auto piece = rel_path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
        if (base::utf8::ascii_lower(piece) == "temp") return true;
        if (slash == std::string_view::npos) return false;
        start = slash + 1;
    }
}

// Converts to milliseconds since the epoch: 12 s and 345678901 ns give 12345. Times before the
// epoch become 0.
std::uint64_t millis_of(const struct timespec& t) {
    if (t.tv_sec < 0) return 0;
    const auto secs = static_cast<std::uint64_t>(t.tv_sec);
    const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
    const std::uint64_t extra = static_cast<std::uint64_t>(t.tv_nsec) / 1000000;
    // The limit is rearranged so that the test itself cannot overflow; a value too large is capped
    // at the maximum.
    if (secs > (max - extra) / 1000) return max;
    return secs * 1000 + extra;
}

base::Result<std::vector<WorkspaceArtifact>> scan_workspace_artifacts(
    const std::string& product_dir, const std::string& chat_id,
    const std::optional<std::vector<std::string>>& execution_ids, bool include_temporary) {
    // The id becomes part of a path, so it is checked before anything touches the disk. A colon is
    // refused for chat ids only.
    if (!is_safe_id_segment(chat_id) || chat_id.find(':') != std::string::npos) return base::err("invalid_chat_id");
    const std::string chat_dir = product_dir + "/sessions/" + chat_id;
    const auto info = platform::metadata(chat_dir, true);
    // A chat without a folder has no artifacts, which is not an error. Execution ids are not
    // examined in that case.
    if (!info) return std::vector<WorkspaceArtifact>{};
    const auto resolved = platform::real_path(chat_dir);
    if (!resolved) return base::err(fmt::format("Failed to resolve session: {}", resolved.error().text()));
    // The root has to be the resolved path, because link targets are compared with it in resolved
    // form. If the product folder were itself reached through a link, links within the session
    // would otherwise seem to lead outside.
    const std::string& root = *resolved;
    std::vector<std::string> ids;
    // A missing list and an empty one mean the same: no restriction by execution. Duplicates are
    // dropped, as they would only repeat comparisons.
    for (const auto& id : execution_ids.value_or(std::vector<std::string>{})) {
        if (!is_safe_id_segment(id)) return base::err("invalid_execution_id");
        if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
    }

    std::vector<WorkspaceEntry> entries;
    collect_workspace_entries(root, chat_dir, root, "", entries);

    std::vector<WorkspaceArtifact> out;
    for (const auto& e : entries) {
        if (e.is_dir) continue;
        if (!ids.empty() && !is_in_executions(e.rel_path, ids)) continue;
        if (skipped_file_name(e.name)) continue;
        const bool temporary = is_temporary_path(e.rel_path);
        if (temporary && !include_temporary) continue;
        if (!e.extension) continue;
        const auto kind = kind_of(*e.extension);
        if (!kind) continue;
        const std::uint64_t ms = millis_of(e.modified);
        // The values are matched to the fields by position, so their order must follow the struct.
        // Creation and modification both take the modification time, and the id changes only when
        // the relative path does.
        out.push_back(WorkspaceArtifact{"fs-" + e.rel_path, e.name, *e.extension, e.rel_path, ms, ms, e.size,
                                        std::string(*kind), temporary});
    }
    // Entries that compare equal keep the order in which the walk found them.
    std::stable_sort(out.begin(), out.end(), compare_artifacts);
    return out;
}

base::Result<std::vector<WorkspaceArtifact>> list_workspace_artifacts(
    const std::string& chat_id, const std::optional<std::vector<std::string>>& execution_ids, bool include_temporary) {
    auto home = tovrane_home_dir();
    if (!home) return base::err(home.error());
    return scan_workspace_artifacts(home->native(), chat_id, execution_ids, include_temporary);
}

base::json::OrderedJson to_json(const std::vector<WorkspaceArtifact>& artifacts) {
    base::json::OrderedJson out = base::json::OrderedJson::array();
    for (const auto& a : artifacts) {
        base::json::OrderedJson o = base::json::OrderedJson::object();
        o["id"] = a.id;
        o["name"] = a.name;
        // "type" is the bare extension, such as "pdf", while "kind" is its group from the table,
        // such as "document".
        o["type"] = a.type;
        o["path"] = a.path;
        o["createdAt"] = a.created_at;
        o["modifiedAt"] = a.modified_at;
        o["size"] = a.size;
        o["kind"] = a.kind;
        o["isTemporary"] = a.is_temporary;
        out.push_back(std::move(o));
    }
    return out;
}

}  // namespace tovrane
