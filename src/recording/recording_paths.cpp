/*
 * Works out where a recording's export file and archive directory lie, and creates the folders on
 * the way. recording_export_path ties the steps together: identities are checked before anything
 * touches the disk, the folders are then created and resolved, and the links are examined last.
 * The remaining functions are small path helpers that work on text or read metadata.
 */
#include "src/recording/recording_paths.h"

#include <filesystem>

#include "platform/files/files.h"
#include "platform/files/folders.h"
#include "src/core/data_dirs.h"
#include "src/recording/bookkeeping.h"

namespace tovrane {
namespace {

namespace fs = std::filesystem;

// The folder is created first so that there is something to resolve; the result has its symbolic
// links followed.
base::Result<std::string> create_and_resolve(const std::string& folder) {
    if (auto made = platform::create_folders(folder); !made) return made.error();
    return platform::real_path(folder);
}

// Whole components: "/a/bc" does not lie inside "/a/b".
bool inside(const fs::path& root, const fs::path& candidate) {
    auto r = root.begin();
    auto c = candidate.begin();
    // The root must run out first. Root "/h/sessions" holds "/h/sessions/c1" and also itself,
    // while candidate "/h" ends early and is refused.
    for (; r != root.end(); ++r, ++c) {
        if (c == candidate.end() || *r != *c) return false;
    }
    return true;
}

// Looks at the entry itself without following it. A path that does not exist yet is no link, so a
// first recording passes.
bool is_symlink(const std::string& path) {
    const auto own = platform::metadata(path, false);
    return own && own->kind == platform::FileKind::Symlink;
}

}  // namespace

base::Result<std::string> recording_sessions_dir() {
    auto home = tovrane_home_dir();
    if (!home) return base::err(home.error());
    return home->string() + "/sessions";
}

base::Result<std::string> recording_export_path(std::string_view chat_id, std::string_view recording_id) {
    auto sessions = recording_sessions_dir();
    if (!sessions) return sessions;
    if (!is_recording_id(chat_id) || !is_recording_id(recording_id)) {
        return base::err("Invalid recording identity");
    }
    auto sessions_real = create_and_resolve(*sessions);
    if (!sessions_real) return sessions_real;
    const std::string chat_folder = join_path(*sessions, chat_id);
    auto chat_real = create_and_resolve(chat_folder);
    if (!chat_real) return chat_real;
    // Compares the resolved forms, because a chat folder that is a link to another place looks
    // correct as text.
    if (!inside(*sessions_real, *chat_real)) return base::err("Recording directory escapes workspace");
    std::string export_path = join_path(chat_folder, "record_native_" + std::string(recording_id) + ".wav");
    if (is_symlink(export_path) || is_symlink(native_archive_dir(export_path))) {
        return base::err("Recording assets must not be symlinks");
    }
    // The path handed back is built from the unresolved sessions folder; the resolved forms serve
    // the check alone.
    return export_path;
}

bool path_exists(const std::string& path) { return platform::path_exists(path); }

bool is_directory(const std::string& path) {
    const auto reached = platform::metadata(path, true);
    return reached && reached->kind == platform::FileKind::Directory;
}

std::string join_path(const std::string& folder, std::string_view name) {
    std::string out = folder;
    // An empty folder also gets the slash, so joining "" and "a" gives "/a".
    if (out.empty() || out.back() != '/') out += '/';
    out += name;
    return out;
}

// Only the last component changes: "/s/c1/x.wav" becomes "/s/c1/.x.wav.native.parts", and a bare
// "x.wav" becomes ".x.wav.native.parts".
std::string native_archive_dir(const std::string& export_path) {
    const auto slash = export_path.rfind('/');
    const std::string folder = slash == std::string::npos ? std::string() : export_path.substr(0, slash + 1);
    const std::string name = slash == std::string::npos ? export_path : export_path.substr(slash + 1);
    return folder + "." + name + ".native.parts";
}

std::string parent_folder(const std::string& path) {
    const auto slash = path.rfind('/');
    if (slash == std::string::npos) return {};
    // "/a/b" gives "/a"; for "/a" the root is returned, since cutting at the slash would leave
    // nothing.
    return slash == 0 ? std::string("/") : path.substr(0, slash);
}

}  // namespace tovrane
