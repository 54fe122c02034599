/*
 * Turns drag events on the main window into events for its page. Hovering sends a position, or
 * null once the pointer leaves; a drop first clears out old markers, then sorts each path into
 * files, folders or refused ones and writes a marker for each folder it accepts. The result is
 * sent as one JSON object. The marker folder on disk is the only state that lasts from one drop to
 * the next.
 */
#include "src/services/native_drop.h"

#include <time.h>

#include <fmt/format.h>

#include "base/utf8.h"
#include "platform/security/data_protection.h"
#include "platform/files/files.h"
#include "platform/files/private_files.h"
#include "src/core/data_dirs.h"

namespace tovrane {

namespace {

constexpr const char* MAIN = "main";
constexpr const char* HOVER_EVENT = "tovrane-native-drag-hover";
constexpr const char* DROP_EVENT = "tovrane-native-drop";

base::json::Json position_json(fw::DragPosition p) {
    base::json::Json out = base::json::Json::object();
    out["x"] = p.x;
    out["y"] = p.y;
    out["space"] = "physical";
    return out;
}

// A signed 64-bit count of nanoseconds since 1970 lasts until the year 2262.
std::int64_t nanos(const struct timespec& t) {
    return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + static_cast<std::int64_t>(t.tv_nsec);
}

// Deletes the markers older than the limit, judged by each entry's own time
// (links not followed). Folders and whatever cannot be read or deleted stay.
void expire_markers(const std::string& dir, const NativeDropTimings& timings) {
    // A folder that cannot be listed, for example because no marker was ever written, leaves
    // nothing to expire.
    const auto listing = platform::list_dir(dir);
    if (!listing) return;
    // The wall clock is used because file times are kept in it; a monotonic clock could not be
    // compared with them.
    struct timespec now {};
    ::clock_gettime(CLOCK_REALTIME, &now);
    for (const auto& entry : *listing) {
        const std::string path = dir + "/" + entry.name;
        const auto info = platform::metadata(path, false);
        if (!info) continue;
        // With the default limit of 120 seconds, a marker 121 seconds old goes and one of exactly
        // 120 stays. An entry without a time counts as dating from 1970 and is deleted; one dated
        // in the future has a negative age and stays. Names are not looked at, so any other file
        // put here expires as well.
        if (nanos(now) - nanos(info->mtime.value_or(timespec{})) > timings.folder_drop_max_age.count()) (void)platform::remove_file(path);
    }
}

// Writes one marker for `folder`; its name.
base::Result<std::string> write_marker(const std::string& drops, const std::string& folder) {
    // The folder is made here, on the first marker, since working out its path creates nothing.
    if (auto made = platform::create_dir_all(drops); !made) return made.error();
    auto name = new_uuid_v4();
    if (!name) return name;
    bool created = false;
    if (auto written = platform::create_new_file(drops + "/" + *name, folder, created); !written) return written.error();
    return name;
}

template <class T>
void emit_quietly(fw::Window& window, const char* event, const T& payload) {
    // A page that cannot be reached misses the event; nothing else follows.
    (void)window.emit_to(MAIN, event, payload);
}

}  // namespace

base::Result<std::string> new_uuid_v4() {
    auto bytes = platform::random_bytes(16);
    if (!bytes) return bytes;
    auto& b = *bytes;
    // The upper half of this byte becomes 4, the version, and the lower half stays random: 0xAB
    // turns into 0x4B.
    b[6] = static_cast<char>((static_cast<unsigned char>(b[6]) & 0x0F) | 0x40);
    // The top two bits become 10, the variant, so this byte's first digit is 8, 9, a or b: 0xFF
    // turns into 0xBF.
    b[8] = static_cast<char>((static_cast<unsigned char>(b[8]) & 0x3F) | 0x80);
    std::string out;
    for (std::size_t i = 0; i < 16; ++i) {
        // Hyphens before these bytes give groups of 8, 4, 4, 4 and 12 digits, 36 characters in
        // all.
        if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
        out += fmt::format("{:02x}", static_cast<unsigned char>(b[i]));
    }
    return out;
}

base::Result<std::string> local_folder_drops_dir() {
    auto home = tovrane_home_dir();
    if (!home) return base::err(home.error());
    return home->native() + "/local-folder-drops";
}

NativeDropPayload process_native_drop(const std::vector<std::string>& paths, fw::DragPosition position,
                                      const NativeDropTimings& timings) {
    NativeDropPayload out;
    out.position = position;
    const auto drops = local_folder_drops_dir();
    // Expiry runs before new markers are written and also when the drop holds no folder, so files
    // alone are enough to clear old ones.
    if (drops) expire_markers(*drops, timings);
    for (const auto& path : paths) {
        // The page gets paths as text: one that is not UTF-8 could only be
        // delivered altered, so it is refused as a whole.
        if (!base::utf8::is_valid(path)) {
            out.rejected = true;
            continue;
        }
        // Links are not followed, so a link to a folder is seen as a link and refused below
        // instead of being handed over as its target.
        const auto info = platform::metadata(path, false);
        if (!info) {
            out.rejected = true;
            continue;
        }
        // Whatever is neither a folder nor a link is listed as a file.
        if (info->kind != platform::FileKind::Directory && info->kind != platform::FileKind::Symlink) {
            out.files.push_back(path);
            continue;
        }
        // The limit counts markers written, so a folder whose marker failed uses up no place.
        // After 16 markers the next folder is refused, while later files are still accepted.
        if (info->kind != platform::FileKind::Directory || out.folders.size() >= MAX_FOLDERS_PER_DROP) {
            out.rejected = true;
            continue;
        }
        // The path is listed before its marker exists. If the marker fails, "directories" holds an
        // entry without a partner in "folders", so the two lists match by position only when no
        // marker failed.
        out.directories.push_back(path);
        // Without a place for markers, no folder can be handed over.
        if (!drops) {
            out.rejected = true;
            continue;
        }
        auto marker = write_marker(*drops, path);
        if (!marker) {
            // One flag serves the whole drop: it says that something was refused, not which path,
            // and the accepted ones are still delivered.
            out.rejected = true;
            continue;
        }
        out.folders.push_back(std::move(*marker));
    }
    return out;
}

base::json::Json to_json(const NativeDropPayload& p) {
    base::json::Json out = base::json::Json::object();
    out["position"] = position_json(p.position);
    out["files"] = p.files;
    out["directories"] = p.directories;
    out["folders"] = p.folders;
    out["rejected"] = p.rejected;
    return out;
}

void handle_native_drag_drop(fw::Window& window, const fw::WindowEvent& event) {
    if (window.label() != MAIN) return;
    using Kind = fw::WindowEvent::Kind;
    switch (event.kind) {
        case Kind::DragEnter:
        case Kind::DragOver: emit_quietly(window, HOVER_EVENT, position_json(event.position)); break;
        // Null in place of a position tells the page that the drag has left the window.
        case Kind::DragLeave: emit_quietly(window, HOVER_EVENT, nullptr); break;
        // The file work finishes before the event is sent, so the markers named in it are already
        // on disk.
        case Kind::DragDrop: emit_quietly(window, DROP_EVENT, to_json(process_native_drop(event.paths, event.position))); break;
        case Kind::CloseRequested:
        case Kind::Destroyed:
        case Kind::Focused: break;
    }
}

}  // namespace tovrane
