/*
 * Creates owner-only files and folders, giving new ones their mode in the creating call rather
 * than by a later chmod. Copying goes through create_private_file, so an existing target is
 * refused before any byte is written. UniqueFd closes descriptors on early returns.
 */
#include "platform/private_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "base/os_error.h"

namespace platform {

base::Result<std::string> make_private_dir(const std::string& parent, const std::string& prefix) {
    std::string pattern = parent + "/" + prefix + "XXXXXX";
    // mkdtemp writes the chosen name over the six X's, so it needs a writable, null-terminated
    // buffer.
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    if (!::mkdtemp(buf.data())) return base::err(base::last_os_error());
    return std::string(buf.data());
}

base::Result<UniqueFd> create_private_file(const std::string& path) {
    // O_EXCL makes any existing name fail, even a dangling link.
    UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd) return base::err(base::last_os_error());
    return fd;
}

base::Status ensure_private_dir(const std::string& path) {
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return base::err(base::last_os_error());
    // Owner and mode are checked and changed through this descriptor, so a rename of the path in
    // between cannot switch folders.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) return base::err(base::last_os_error());
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return base::err(base::last_os_error());
    if (st.st_uid != ::geteuid()) return base::err("the folder belongs to another user");
    // For 0755 the mask leaves 0055, so the mode is reset; 0700 leaves 0 and skips the call.
    if ((st.st_mode & 0077) != 0 && ::fchmod(fd.get(), 0700) != 0) return base::err(base::last_os_error());
    return {};
}

base::Status copy_to_new_private_file(const std::string& source, const std::string& target) {
    UniqueFd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
    if (!in) return base::err(base::last_os_error());
    auto out = create_private_file(target);
    if (!out) return base::err(out.error());
    // A half-written copy must not stay behind under the target's name.
    const auto fail = [&](int saved) {
        ::unlink(target.c_str());
        return base::err(base::os_error_text(saved));
    };
    char chunk[65536];
    for (;;) {
        const ssize_t n = ::read(in.get(), chunk, sizeof chunk);
        if (n == 0) break;
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(errno);
        }
        // A write may take only part: after 4096 of 65536 bytes, the next one starts at chunk +
        // 4096.
        for (ssize_t done = 0; done < n;) {
            const ssize_t w = ::write(out->get(), chunk + done, static_cast<std::size_t>(n - done));
            if (w < 0) {
                if (errno == EINTR) continue;
                return fail(errno);
            }
            done += w;
        }
    }
    // Closed by hand because some write errors surface only here; release() keeps the destructor
    // from closing it again.
    if (::close(out->release()) != 0) return fail(errno);
    return {};
}

}  // namespace platform
