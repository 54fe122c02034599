/*
 * Carries out the pages' file calls and turns each failure into a text that starts with the action
 * that failed. Folder creation and writing go through the checked opening functions with a scope
 * test that accepts every path; removal opens the parent folder first and then acts on a name
 * inside it. Reading, stat and the existence test use the plain platform helpers. No state is kept
 * between calls, so each call stands alone.
 */
#include "src/services/file_commands.h"

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include "base/os_error.h"
#include "base/utf8.h"
#include "platform/files/checked_paths.h"
#include "platform/files/fd.h"
#include "platform/files/files.h"

namespace tovrane {

namespace {

constexpr const char* NOT_UTF8 = "stream did not contain valid UTF-8";

base::Error failed(const char* what, const base::Error& error) { return base::err(fmt::format("{}: {}", what, error.text())); }

// These commands have no scope of their own, but they open as the checked
// steps do: every link on a path is followed by hand, so one that another
// user planted in a shared sticky folder (/tmp) is never followed, whatever
// the machine's own protections say.
bool anywhere(const std::string&) { return true; }

// Only the Os kind carries a system error code, which the overload above turns into text; the
// other kinds share one fixed message.
base::Error failed(const char* what, const platform::fsys::CheckedError& error) {
    using Kind = platform::fsys::CheckedError::Kind;
    if (error.kind == Kind::Os) return failed(what, base::Error::os(error.os_code));
    return base::err(fmt::format("{}: not a regular file or folder", what));
}

base::Status make_folders(const std::string& dir_path) {
    // An empty path counts as done, so mkdir_custom("") succeeds without touching the disk.
    if (dir_path.empty()) return {};
    if (auto made = platform::fsys::mkdir_checked(dir_path, 0777, true, anywhere); !made) {
        return failed("Failed to create directory", made.error());
    }
    return {};
}

}  // namespace

base::Status mkdir_custom(const std::string& dir_path) { return make_folders(dir_path); }

bool file_exists_custom(const std::string& path) {
    return platform::path_exists(path);
}

base::Result<base::json::Json> file_stat_custom(const std::string& path) {
    const auto info = platform::metadata(path, true);
    if (!info) return failed("Failed to stat file", info.error());
    base::json::Json out = base::json::Json::object();
    // The two flags are tested separately because a socket or a device is neither: both are then
    // false.
    out["is_dir"] = info->kind == platform::FileKind::Directory;
    out["is_file"] = info->kind == platform::FileKind::Regular;
    out["size"] = info->size;
    return out;
}

std::string byte_array_text(const std::string& bytes) {
    std::string out;
    // The longest entry is three digits and a comma, plus two brackets in all, so the text never
    // outgrows this. Two bytes of 255 give "[255,255]", 9 characters of the 10 reserved.
    out.reserve(bytes.size() * 4 + 2);
    out.push_back('[');
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i > 0) out.push_back(',');
        // Plain char may be signed; without the cast, byte 0xFF could become a huge unsigned
        // number instead of 255.
        const unsigned v = static_cast<unsigned char>(bytes[i]);
        if (v >= 100) out.push_back(static_cast<char>('0' + v / 100));
        // The test is on the value and not on the digit, so 205 keeps its middle zero, while 7 is
        // written without leading zeros, which JSON forbids.
        if (v >= 10) out.push_back(static_cast<char>('0' + v / 10 % 10));
        out.push_back(static_cast<char>('0' + v % 10));
    }
    out.push_back(']');
    return out;
}

base::Result<std::string> read_file_custom(const std::string& path) {
    const auto bytes = platform::read_file(path);
    if (!bytes) return failed("Failed to read file", bytes.error());
    return byte_array_text(*bytes);
}

base::Result<std::string> read_text_file_custom(const std::string& file_path) {
    auto bytes = platform::read_file(file_path);
    if (!bytes) return failed("Failed to read file", bytes.error());
    // The whole content is checked first, so one bad byte refuses the file rather than delivering
    // altered text.
    if (!base::utf8::is_valid(*bytes)) return base::err(fmt::format("Failed to read file: {}", NOT_UTF8));
    return std::move(*bytes);
}

base::Status write_text_file_custom(const std::string& file_path, const std::string& content) {
    std::string parent;
    // Missing folders are made before the file is opened; if that fails, the file is left
    // untouched.
    if (platform::parent_of(file_path, parent)) {
        if (auto made = make_folders(parent); !made) return made;
    }
    // O_TRUNC drops the old content at the open, before the first new byte is written.
    auto fd = platform::fsys::open_checked(file_path, O_WRONLY | O_CREAT | O_TRUNC, 0666, anywhere);
    if (!fd) return failed("Failed to write file", fd.error());
    if (auto written = platform::write_all(fd->get(), content); !written) return failed("Failed to write file", written.error());
    // Some file systems report a failed write only at close, so success is returned only after the
    // close has succeeded.
    if (auto closed = platform::close_checked(*fd); !closed) return failed("Failed to write file", closed.error());
    return {};
}

base::Status remove_file_custom(const std::string& file_path) {
    auto parent = platform::fsys::open_parent(file_path);
    if (!parent) return failed("Failed to remove file", parent.error());
    // Such a path, "/" or "a/.." for example, names no entry that could be unlinked from the
    // parent, so it is answered as a folder.
    if (parent->name.empty() || parent->name == "." || parent->name == "..") {
        return failed("Failed to remove file", base::Error::os(EISDIR));
    }
    // A trailing slash still says "a folder": the system answers for it.
    const std::string name = file_path.ends_with('/') ? parent->name + "/" : parent->name;
    // The name is resolved against the parent opened above, so renaming that folder in between
    // does not lead the removal elsewhere.
    if (auto removed = platform::remove_at(parent->fd.get(), name, false); !removed) {
        return failed("Failed to remove file", removed.error());
    }
    return {};
}

base::Status copy_file_to_clipboard(const std::string& path) {
    // The path is examined first so that a missing file and a folder get their own messages; any
    // metadata error is reported as not found.
    const auto info = platform::metadata(path, true);
    if (!info) return base::err(fmt::format("File not found: {}", path));
    if (info->kind != platform::FileKind::Regular) return base::err(fmt::format("Path is not a file: {}", path));
    return base::err("Copy file to clipboard is not yet supported on Linux");
}

}  // namespace tovrane
