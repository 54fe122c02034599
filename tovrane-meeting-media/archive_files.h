// How whole files are put in place inside a recording archive: a uniquely
// named temporary file in the archive, renamed over (or, without
// replacement, onto) its target, and deleted on every path that does not
// get that far.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "platform/files/files.h"
#include "tovrane-meeting-media/error.h"

namespace media {

class TempFile {
public:
    // ".tmp" and six random letters or digits, created exclusively; a name
    // that is taken is tried again with fresh characters.
    static Result<TempFile> create_in(const std::filesystem::path& dir);

    TempFile(TempFile&& other) noexcept;
    TempFile& operator=(TempFile&&) = delete;
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;
    ~TempFile();

    platform::File& file() { return file_; }
    const std::filesystem::path& path() const { return path_; }
    Status write_all(std::string_view bytes);

    // Renames the file to `target`, replacing what is there or, without
    // `replace`, failing with EEXIST when `target` exists. After success the
    // file is no longer ours to delete.
    Status persist(const std::filesystem::path& target, bool replace);

private:
    TempFile(std::filesystem::path path, platform::File file);

    std::filesystem::path path_;
    platform::File file_;
    bool persisted_ = false;
};

// Writes `content` to `dir`/`name` through a temporary file renamed over
// the target. With `durable` the file is flushed to disk before the rename
// and the directory after it, so the new name survives a power cut.
Status put_file_in_place(const std::filesystem::path& dir, std::string_view name, std::string_view content,
                         bool durable);

// The entries of `dir` in listing order; a failure to list or to read an
// entry is the error.
Result<std::vector<std::filesystem::path>> directory_entries(const std::filesystem::path& dir);

// Whether `path`'s metadata can be read, following links.
bool metadata_readable(const std::filesystem::path& path);

// Whether `path` is a folder, following links.
bool is_folder(const std::filesystem::path& path);

// The file name of `path` when it is valid UTF-8.
bool file_name_text(const std::filesystem::path& path, std::string& name);

}  // namespace media
