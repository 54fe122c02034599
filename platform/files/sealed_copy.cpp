#include "platform/files/sealed_copy.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include <fmt/format.h>

#include "base/os_error.h"

namespace platform {
namespace {

// Kernels since 6.3 want to be told that the file may be run; older ones
// refuse the flag they do not know.
constexpr unsigned kMemfdExec = 0x0010U;

base::Result<UniqueFd> new_sealable_file(const std::string& name) {
    const unsigned flags = MFD_CLOEXEC | MFD_ALLOW_SEALING;
    int fd = ::memfd_create(name.c_str(), flags | kMemfdExec);
    if (fd < 0 && errno == EINVAL) fd = ::memfd_create(name.c_str(), flags);
    if (fd < 0) return base::err(base::last_os_error());
    return UniqueFd(fd);
}

base::Status copy_all(int from, int to) {
    std::vector<char> buf(256 * 1024);
    off_t offset = 0;
    for (;;) {
        const ssize_t n = ::pread(from, buf.data(), buf.size(), offset);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return base::err(base::last_os_error());
        if (n == 0) return {};
        if (auto written = write_all(to, std::string_view(buf.data(), static_cast<std::size_t>(n))); !written) {
            return written;
        }
        offset += n;
    }
}

}  // namespace

base::Result<UniqueFd> sealed_copy(int fd, const std::string& name) {
    auto copy = new_sealable_file(name);
    if (!copy) return copy;
    if (auto copied = copy_all(fd, copy->get()); !copied) return base::err(copied.error());
    if (::fchmod(copy->get(), 0700) != 0) return base::err(base::last_os_error());
    if (::fcntl(copy->get(), F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) != 0) {
        return base::err(base::last_os_error());
    }
    // A file open for writing cannot be run (ETXTBSY on older kernels): the
    // caller keeps a read-only descriptor of the same file.
    const int read_only = ::open(fmt::format("/proc/self/fd/{}", copy->get()).c_str(), O_RDONLY | O_CLOEXEC);
    if (read_only < 0) return base::err(base::last_os_error());
    return UniqueFd(read_only);
}

}  // namespace platform
