// platform/files: owning descriptors, plain and durable files, file-system
// steps on paths from the pages, private files and folders, sealed copies of
// files to run, the per-user known folders and archive expansion.
//
// Plain files with durable writes, exclusive ownership locks and renames
// that never replace. Every failure comes back as the operating system's
// errno in a std::error_code, so callers can tell "not found" from the rest
// and keep the code in their own error texts.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "platform/files/fd.h"

namespace platform {

class File {
public:
    File() = default;

    // Every descriptor is close-on-exec, so no child we start ever holds a
    // file (or a lock on it) of ours.
    static File open_read(const std::string& path, std::error_code& ec);
    // Opens for reading without ever blocking in the open itself, so a FIFO
    // planted under the name cannot stall the caller; reads stay blocking.
    static File open_read_nonblocking(const std::string& path, std::error_code& ec);
    // Opens for reading and writing; with `create`, a missing file is made.
    // Never truncates.
    static File open_read_write(const std::string& path, bool create, std::error_code& ec);
    // As `open_read` and `open_read_write`, for files in folders someone
    // else may have prepared: a link as the last component is refused
    // (ELOOP), opening never waits (a FIFO or device does not block), and
    // anything but a regular file fails with EINVAL.
    static File open_read_regular(const std::string& path, std::error_code& ec);
    static File open_read_write_regular(const std::string& path, bool create, std::error_code& ec);
    // Creates a new file for reading and writing; fails with EEXIST when
    // anything (a dangling link included) already has the name.
    static File create_new(const std::string& path, std::error_code& ec);
    // Opens for writing, creating a missing file and emptying an existing one.
    static File create_truncate(const std::string& path, std::error_code& ec);

    bool valid() const { return fd_.valid(); }
    int fd() const { return fd_.get(); }
    void close() { fd_.reset(); }

    // Up to `size` bytes; 0 at end of file. Interrupted reads are retried.
    std::size_t read(void* buffer, std::size_t size, std::error_code& ec);
    // Reads until `size` bytes or end of file; returns how many arrived.
    std::size_t read_full(void* buffer, std::size_t size, std::error_code& ec);
    std::error_code write_all(const void* data, std::size_t size);
    std::error_code write_all_at(std::uint64_t offset, const void* data, std::size_t size);
    std::error_code seek(std::uint64_t offset);
    std::uint64_t size(std::error_code& ec) const;
    // Whether the opened object is a regular file (not a directory, FIFO,
    // device or socket).
    bool is_regular(std::error_code& ec) const;
    // Flushes the file's data and metadata to the disk.
    std::error_code sync();
    // An exclusive lock over the whole file, without waiting. Held until the
    // descriptor closes; a contender fails with EWOULDBLOCK.
    std::error_code try_lock_exclusive();

private:
    explicit File(UniqueFd fd) : fd_(std::move(fd)) {}
    // Opens without following a final link or waiting, then insists on a
    // regular file.
    static File open_regular(const std::string& path, int flags, std::error_code& ec);
    UniqueFd fd_;
};

// Opens for appending, creating a missing file (mode 0644): a log that
// several processes write to, each write landing at the end.
UniqueFd open_append(const std::string& path, std::error_code& ec);

// The whole content of a file.
std::string read_file(const std::string& path, std::error_code& ec);
// At most the first `limit` bytes of a file.
std::string read_file_prefix(const std::string& path, std::size_t limit, std::error_code& ec);

// Reads a descriptor (a child's pipe) until end of file or `deadline`.
struct DeadlineRead {
    std::string bytes;
    bool timed_out = false;
    std::error_code ec;
};
DeadlineRead read_until_eof(int fd, std::chrono::steady_clock::time_point deadline);

// Replaces a file's content as one step: `bytes` go to "{path}.tmp", are
// flushed to the disk and renamed over `path`. A failed write or rename
// leaves `path` as it was and removes the temporary file.
enum class ReplaceStep { Write, Commit };
struct ReplaceError {
    ReplaceStep step;
    std::error_code ec;
};
std::optional<ReplaceError> replace_file(const std::string& path, std::string_view bytes);

// Moves `from` to `to`, replacing what `to` names.
std::error_code rename_replace(const std::string& from, const std::string& to);
// Moves `from` to `to` only when `to` does not exist (EEXIST otherwise);
// the check and the move are one step.
std::error_code rename_no_replace(const std::string& from, const std::string& to);
// Makes the directory's entries (new names, renames, deletions) durable.
std::error_code sync_directory(const std::string& dir);
// One directory; its parent must exist and the name must be free.
std::error_code create_directory(const std::string& path);
// Deletes a file (never a directory).
std::error_code remove_file(const std::string& path);

}  // namespace platform
