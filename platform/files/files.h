// The plain file steps: files with durable writes, exclusive ownership
// locks and renames that never replace, and steps on paths from the pages.
// Private files and folders are in private_files.h, steps judged where they
// land in checked_paths.h, metadata and listings in metadata.h.
//
// Every failure is the operating system's error, with its code, so callers
// can tell "not found" from the rest and keep the code in their own error
// texts.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"
#include "platform/files/fd.h"
#include "platform/files/metadata.h"

namespace platform {

class File {
public:
    File() = default;

    // Every descriptor is close-on-exec, so no child we start ever holds a
    // file (or a lock on it) of ours.
    static base::Result<File> open_read(const std::string& path);
    // Opens for reading without ever blocking in the open itself, so a FIFO
    // planted under the name cannot stall the caller; reads stay blocking.
    static base::Result<File> open_read_nonblocking(const std::string& path);
    // Opens for reading and writing; with `create`, a missing file is made.
    // Never truncates.
    static base::Result<File> open_read_write(const std::string& path, bool create);
    // As `open_read` and `open_read_write`, for files in folders someone
    // else may have prepared: a link as the last component is refused
    // (ELOOP), opening never waits (a FIFO or device does not block), and
    // anything but a regular file fails with EINVAL.
    static base::Result<File> open_read_regular(const std::string& path);
    static base::Result<File> open_read_write_regular(const std::string& path, bool create);
    // Creates a new file for reading and writing; fails with EEXIST when
    // anything (a dangling link included) already has the name.
    static base::Result<File> create_new(const std::string& path);
    // Opens for writing, creating a missing file and emptying an existing one.
    static base::Result<File> create_truncate(const std::string& path);

    bool valid() const { return fd_.valid(); }
    int fd() const { return fd_.get(); }
    void close() { fd_.reset(); }

    // Up to `size` bytes; 0 at end of file. Interrupted reads are retried.
    base::Result<std::size_t> read(void* buffer, std::size_t size);
    // Reads until `size` bytes or end of file; returns how many arrived.
    base::Result<std::size_t> read_full(void* buffer, std::size_t size);
    base::Status write_all(const void* data, std::size_t size);
    base::Status write_all_at(std::uint64_t offset, const void* data, std::size_t size);
    base::Status seek(std::uint64_t offset);
    base::Result<std::uint64_t> size() const;
    // Whether the opened object is a regular file (not a directory, FIFO,
    // device or socket).
    base::Result<bool> is_regular() const;
    // Flushes the file's data and metadata to the disk.
    base::Status sync();
    // An exclusive lock over the whole file, without waiting. Held until the
    // descriptor closes; a contender fails with EWOULDBLOCK.
    base::Status try_lock_exclusive();

private:
    explicit File(UniqueFd fd) : fd_(std::move(fd)) {}
    // Opens without following a final link or waiting, then insists on a
    // regular file.
    static base::Result<File> open_regular(const std::string& path, int flags);
    UniqueFd fd_;
};

// How a file is to be opened, named, so no caller spells open(2) flags.
struct OpenOptions {
    bool read = false;
    bool write = false;
    // Every write lands at the end; implies writing.
    bool append = false;
    // A missing file is made.
    bool create = false;
    // Only a new file is made; an existing name (a link included) fails.
    bool create_new = false;
    // An existing file is emptied.
    bool truncate = false;
    // Only a folder opens.
    bool directory = false;
    // A handle on the name alone, for metadata and steps relative to it;
    // nothing is read or written through it.
    bool handle_only = false;
};
inline constexpr OpenOptions kOpenRead{.read = true};
inline constexpr OpenOptions kOpenFolder{.read = true, .directory = true};
inline constexpr OpenOptions kOpenHandle{.handle_only = true};

// The open(2) flags for `options`, always close-on-exec. A combination that
// makes no sense fails with EINVAL: neither reading nor writing (nor a
// handle); creating or emptying without writing; emptying what is appended
// to, unless the file is new; a handle that reads, writes or creates.
base::Result<int> open_flags(const OpenOptions& options);

// Opens for appending, creating a missing file (mode 0644): a log that
// several processes write to, each write landing at the end.
base::Result<UniqueFd> open_append(const std::string& path);

// The whole content of a file. A path holding a NUL byte fails with EINVAL.
base::Result<std::string> read_file(const std::string& path);
// At most the first `limit` bytes of a file.
base::Result<std::string> read_file_prefix(const std::string& path, std::size_t limit);

// Reads a descriptor (a child's pipe) until end of file or `deadline`.
struct DeadlineRead {
    std::string bytes;
    bool timed_out = false;
    // Success, or the error that ended the read.
    base::Status status;
};
DeadlineRead read_until_eof(int fd, std::chrono::steady_clock::time_point deadline);

// Replaces a file's content as one step: `bytes` go to "{path}.tmp", are
// flushed to the disk and renamed over `path`. A failed write or rename
// leaves `path` as it was and removes the temporary file.
enum class ReplaceStep { Write, Commit };
struct ReplaceError {
    ReplaceStep step;
    base::Error error;
};
base::Result<void, ReplaceError> replace_file(const std::string& path, std::string_view bytes);

// Moves `from` to `to`, replacing what `to` names.
base::Status rename_replace(const std::string& from, const std::string& to);
// Moves `from` to `to` only when `to` does not exist (EEXIST otherwise);
// the check and the move are one step.
base::Status rename_no_replace(const std::string& from, const std::string& to);
// Makes the directory's entries (new names, renames, deletions) durable.
base::Status sync_directory(const std::string& dir);
// One directory; its parent must exist and the name must be free.
base::Status create_directory(const std::string& path);
// Deletes a file; a folder is refused (EISDIR) and stays. A path holding a
// NUL byte fails with EINVAL.
base::Status remove_file(const std::string& path);
// Deletes an empty folder (ENOTEMPTY otherwise).
base::Status remove_empty_dir(const std::string& path);
// Deletes what `path` names; a folder goes with everything in it. Links are
// deleted, never followed, so nothing outside the tree is touched. Nothing
// at `path` is success.
base::Status remove_tree(const std::string& path);
// Copies the file `from` to `to` with its permission bits, creating `to` or
// emptying what it held; a failed copy removes the half-written target.
base::Status copy_file(const std::string& from, const std::string& to);
// The whole content of a file of at most `max_bytes`; a larger one is an
// error.
base::Result<std::string> read_file_capped(const std::string& path, std::size_t max_bytes);

// Steps on paths from the pages. A path is a byte string handed to the
// system unchanged; one that holds a NUL byte fails with EINVAL rather than
// being cut there.

// Creates `path` and every missing parent with `mode` (before the umask).
// An existing folder is success; an empty path creates nothing.
base::Status create_dir_all(const std::string& path, unsigned mode = 0777);

// Everything left to read from an open descriptor.
base::Result<std::string> read_rest(int fd);

// Creates or truncates `path` (mode 0666 before the umask) and writes `bytes`.
base::Status write_truncate(const std::string& path, std::string_view bytes);

// Removes `name` inside the open folder `dir`: an empty folder when
// `folder`, otherwise anything but a folder (a link itself, never its
// target).
base::Status remove_at(int dir, const std::string& name, bool folder);

// The canonical absolute form of `path`, every link resolved.
base::Result<std::string> real_path(const std::string& path);

// Where a symbolic link points: the link `path` inside the folder `dir`
// (AT_FDCWD for the working folder), or the link held by `dir` itself when
// `path` is empty.
base::Result<std::string> read_link_at(int dir, const std::string& path);

// Where the symbolic link `path` points.
base::Result<std::string> read_link(const std::string& path);

// The parent component of a path the way a path library splits it: "" for a
// bare name, nothing (false) for "/" or "".
bool parent_of(std::string_view path, std::string& out);

}  // namespace platform
