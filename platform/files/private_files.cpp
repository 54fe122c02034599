#include "platform/files/private_files.h"

#include <dirent.h>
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
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    if (!::mkdtemp(buf.data())) return base::err(base::last_os_error());
    return std::string(buf.data());
}

base::Status remove_private_dir(const std::string& path) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) return base::err(base::last_os_error());
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return base::err(base::last_os_error());
    if (st.st_uid != ::geteuid()) return base::err("the folder belongs to another user");
    // The listing gets a descriptor of its own; `fd` stays for the deletions.
    DIR* dir = ::fdopendir(::dup(fd.get()));
    if (dir == nullptr) return base::err(base::last_os_error());
    std::vector<std::string> names;
    while (const dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..") names.push_back(name);
    }
    ::closedir(dir);
    for (const auto& name : names) {
        if (::unlinkat(fd.get(), name.c_str(), 0) != 0 && errno != ENOENT) return base::err(base::last_os_error());
    }
    if (::rmdir(path.c_str()) != 0) return base::err(base::last_os_error());
    return {};
}

base::Result<UniqueFd> create_private_file(const std::string& path) {
    UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd) return base::err(base::last_os_error());
    return fd;
}

base::Status ensure_private_dir(const std::string& path) {
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return base::err(base::last_os_error());
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) return base::err(base::last_os_error());
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return base::err(base::last_os_error());
    if (st.st_uid != ::geteuid()) return base::err("the folder belongs to another user");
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
        for (ssize_t done = 0; done < n;) {
            const ssize_t w = ::write(out->get(), chunk + done, static_cast<std::size_t>(n - done));
            if (w < 0) {
                if (errno == EINTR) continue;
                return fail(errno);
            }
            done += w;
        }
    }
    if (::close(out->release()) != 0) return fail(errno);
    return {};
}

base::Result<std::optional<std::string>> read_owner_only_file(const std::string& path, std::size_t max_bytes) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd) {
        const int e = errno;
        if (e == ENOENT) return std::optional<std::string>{};
        return base::err(e == ELOOP ? std::string("it is a symbolic link") : base::os_error_text(e));
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return base::err(base::last_os_error());
    if (!S_ISREG(st.st_mode)) return base::err("it is not a regular file");
    if (st.st_uid != ::geteuid()) return base::err("it belongs to another user");
    if ((st.st_mode & 0077) != 0) return base::err("others may access it (its mode must be 0600)");
    if (static_cast<std::size_t>(st.st_size) > max_bytes) return base::err("it is too large");
    std::string text;
    char buf[4096];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            return base::err(base::last_os_error());
        }
        if (n == 0) break;
        text.append(buf, static_cast<std::size_t>(n));
        // The file may grow between the check and the read.
        if (text.size() > max_bytes) return base::err("it is too large");
    }
    return std::optional<std::string>(std::move(text));
}

}  // namespace platform
