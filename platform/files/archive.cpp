/*
 * Unpacks an archive from an open descriptor into a folder with two libarchive handles: a reader
 * that decodes entries and a disk writer that creates them. Entry names and hard link targets are
 * checked and moved under the destination before the writer sees them, then the data is copied
 * block by block. The first error ends the run, and entries written by then stay on disk.
 */
#include "platform/files/archive.h"

#include <archive.h>
#include <archive_entry.h>
#include <unistd.h>

#include <memory>
#include <string_view>

#include "base/os_error.h"

namespace platform {
namespace {

struct ReaderDeleter {
    void operator()(archive* a) const { archive_read_free(a); }
};
struct WriterDeleter {
    void operator()(archive* a) const { archive_write_free(a); }
};

std::string archive_error(archive* a) {
    // The library returns null when it has set no text, and a std::string must not be built from
    // null.
    const char* text = archive_error_string(a);
    return text ? std::string(text) : std::string("unknown archive error");
}

// A relative name without ".." components.
bool inside_name(std::string_view name) {
    if (name.empty() || name[0] == '/') return false;
    std::size_t start = 0;
    // With <= the piece after a last slash is looked at too, and start then passes the size and
    // ends the loop. In a/.. the second piece is refused, while a..b passes because whole
    // components are compared.
    while (start <= name.size()) {
        std::size_t end = name.find('/', start);
        if (end == std::string_view::npos) end = name.size();
        if (name.substr(start, end - start) == "..") return false;
        start = end + 1;
    }
    return true;
}

}  // namespace

base::Status extract_archive_fd(int fd, const std::string& dest_dir) {
    // Reading begins at the descriptor's current position, so it is rewound first; a pipe cannot
    // be and fails here.
    if (::lseek(fd, 0, SEEK_SET) < 0) return base::err(base::last_os_error());
    std::unique_ptr<archive, ReaderDeleter> reader(archive_read_new());
    std::unique_ptr<archive, WriterDeleter> writer(archive_write_disk_new());
    if (!reader || !writer) return base::err("failed to set up archive expansion");
    archive_read_support_filter_all(reader.get());
    archive_read_support_format_all(reader.get());
    archive_write_disk_set_options(writer.get(), ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_PERM |
                                                     ARCHIVE_EXTRACT_SECURE_NODOTDOT |
                                                     ARCHIVE_EXTRACT_SECURE_SYMLINKS);
    archive_write_disk_set_standard_lookup(writer.get());
    if (archive_read_open_fd(reader.get(), fd, 64 * 1024) != ARCHIVE_OK) return base::err(archive_error(reader.get()));

    const std::string prefix = dest_dir.empty() || dest_dir.back() == '/' ? dest_dir : dest_dir + "/";
    for (;;) {
        archive_entry* entry = nullptr;
        const int rc = archive_read_next_header(reader.get(), &entry);
        if (rc == ARCHIVE_EOF) break;
        if (rc < ARCHIVE_WARN) return base::err(archive_error(reader.get()));
        const char* name = archive_entry_pathname(entry);
        if (!name || !*name) continue;
        // Entries are placed under the destination, which makes every name
        // absolute: so an absolute name of the archive's own is refused here,
        // and the writer refuses ".." components and writes through links.
        if (!inside_name(name)) return base::err(std::string("archive entry leaves the destination: ") + name);
        archive_entry_set_pathname(entry, (prefix + name).c_str());
        // A hard link names its target as the archive does, so the target needs the same prefix as
        // the entry, or it would be looked up from the working folder.
        if (const char* link = archive_entry_hardlink(entry)) {
            if (!inside_name(link)) return base::err(std::string("archive link leaves the destination: ") + link);
            archive_entry_set_hardlink(entry, (prefix + link).c_str());
        }
        if (archive_write_header(writer.get(), entry) < ARCHIVE_WARN) return base::err(archive_error(writer.get()));
        // Some entries carry no size in their header, so an unset size still means reading until
        // the end of the data; a size known to be 0 leaves nothing to copy.
        if (archive_entry_size(entry) > 0 || archive_entry_size_is_set(entry) == 0) {
            const void* block = nullptr;
            size_t size = 0;
            la_int64_t offset = 0;
            for (;;) {
                const int r = archive_read_data_block(reader.get(), &block, &size, &offset);
                if (r == ARCHIVE_EOF) break;
                if (r < ARCHIVE_WARN) return base::err(archive_error(reader.get()));
                if (archive_write_data_block(writer.get(), block, size, offset) < ARCHIVE_WARN) {
                    return base::err(archive_error(writer.get()));
                }
            }
        }
        if (archive_write_finish_entry(writer.get()) < ARCHIVE_WARN) return base::err(archive_error(writer.get()));
    }
    // The writer puts off some folder permissions and times until it closes, so this result
    // matters too; unlike the checks above, a warning here also counts as failure.
    if (archive_write_close(writer.get()) != ARCHIVE_OK) return base::err(archive_error(writer.get()));
    return {};
}

}  // namespace platform
