#include "platform/private_files.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "base/os_error.h"
#include "platform/fd.h"

namespace platform {

base::Result<std::filesystem::path> make_private_dir(const std::filesystem::path& parent, const std::string& prefix) {
    std::string pattern = (parent / (prefix + "XXXXXX")).string();
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (::mkdtemp(buffer.data()) == nullptr) return base::err(base::last_os_error());
    return std::filesystem::path(buffer.data());
}

base::Status copy_to_new_private_file(const std::filesystem::path& source, const std::filesystem::path& target) {
    UniqueFd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
    if (!in) return base::err(base::last_os_error());
    UniqueFd out(::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!out) return base::err(base::last_os_error());
    char chunk[65536];
    for (;;) {
        const ssize_t n = ::read(in.get(), chunk, sizeof chunk);
        if (n == 0) break;
        if (n < 0) {
            if (errno == EINTR) continue;
            const int saved = errno;
            ::unlink(target.c_str());
            return base::err(base::os_error_text(saved));
        }
        for (ssize_t done = 0; done < n;) {
            const ssize_t w = ::write(out.get(), chunk + done, static_cast<std::size_t>(n - done));
            if (w < 0) {
                if (errno == EINTR) continue;
                const int saved = errno;
                ::unlink(target.c_str());
                return base::err(base::os_error_text(saved));
            }
            done += w;
        }
    }
    if (::close(out.release()) != 0) {
        const int saved = errno;
        ::unlink(target.c_str());
        return base::err(base::os_error_text(saved));
    }
    return {};
}

}  // namespace platform
