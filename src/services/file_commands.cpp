#include "src/services/file_commands.h"

#include <fmt/format.h>

#include "base/os_error.h"
#include "base/utf8.h"
#include "platform/files/file_system.h"

namespace tovrane {
namespace fsys = platform::fsys;

namespace {

constexpr const char* NOT_UTF8 = "stream did not contain valid UTF-8";

base::Err failed(const char* what, int errnum) { return base::err(fmt::format("{}: {}", what, base::os_error_text(errnum))); }

}  // namespace

base::Status mkdir_custom(const std::string& dir_path) {
    if (int e = fsys::create_dir_all(dir_path); e != 0) return failed("Failed to create directory", e);
    return {};
}

bool file_exists_custom(const std::string& path) {
    fsys::FileInfo info;
    return fsys::stat_path(path, true, info) == 0;
}

base::Result<base::json::Json> file_stat_custom(const std::string& path) {
    fsys::FileInfo info;
    if (int e = fsys::stat_path(path, true, info); e != 0) return failed("Failed to stat file", e);
    base::json::Json out = base::json::Json::object();
    out["is_dir"] = info.type == fsys::FileType::Directory;
    out["is_file"] = info.type == fsys::FileType::Regular;
    out["size"] = info.size;
    return out;
}

std::string byte_array_text(const std::string& bytes) {
    std::string out;
    out.reserve(bytes.size() * 4 + 2);
    out.push_back('[');
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i > 0) out.push_back(',');
        const unsigned v = static_cast<unsigned char>(bytes[i]);
        if (v >= 100) out.push_back(static_cast<char>('0' + v / 100));
        if (v >= 10) out.push_back(static_cast<char>('0' + v / 10 % 10));
        out.push_back(static_cast<char>('0' + v % 10));
    }
    out.push_back(']');
    return out;
}

base::Result<std::string> read_file_custom(const std::string& path) {
    std::string bytes;
    if (int e = fsys::read_whole(path, bytes); e != 0) return failed("Failed to read file", e);
    return byte_array_text(bytes);
}

base::Result<std::string> read_text_file_custom(const std::string& file_path) {
    std::string bytes;
    if (int e = fsys::read_whole(file_path, bytes); e != 0) return failed("Failed to read file", e);
    if (!base::utf8::is_valid(bytes)) return base::err(fmt::format("Failed to read file: {}", NOT_UTF8));
    return bytes;
}

base::Status write_text_file_custom(const std::string& file_path, const std::string& content) {
    std::string parent;
    if (fsys::parent_of(file_path, parent)) {
        if (int e = fsys::create_dir_all(parent); e != 0) return failed("Failed to create directory", e);
    }
    if (int e = fsys::write_truncate(file_path, content); e != 0) return failed("Failed to write file", e);
    return {};
}

base::Status remove_file_custom(const std::string& file_path) {
    if (int e = fsys::unlink_file(file_path); e != 0) return failed("Failed to remove file", e);
    return {};
}

base::Status copy_file_to_clipboard(const std::string& path) {
    fsys::FileInfo info;
    if (fsys::stat_path(path, true, info) != 0) return base::err(fmt::format("File not found: {}", path));
    if (info.type != fsys::FileType::Regular) return base::err(fmt::format("Path is not a file: {}", path));
    return base::err("Copy file to clipboard is not yet supported on Linux");
}

}  // namespace tovrane
