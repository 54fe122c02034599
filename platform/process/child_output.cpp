/*
 * Drains two pipes in one poll loop, appending each one's bytes to its own string. A stream leaves
 * the loop when its descriptor is reset, and the result is returned once both are gone.
 */
#include "platform/process/child_output.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>

#include "base/os_error.h"

namespace platform {

base::Result<ChildOutput> read_both_outputs(UniqueFd out, UniqueFd err) {
    ChildOutput result;
    UniqueFd* fds[2] = {&out, &err};
    std::string* sinks[2] = {&result.out, &result.err};
    char buf[16384];
    while (out.valid() || err.valid()) {
        pollfd pfds[2];
        int count = 0;
        int which[2];
        for (int i = 0; i < 2; ++i) {
            if (!fds[i]->valid()) continue;
            pfds[count] = pollfd{fds[i]->get(), POLLIN, 0};
            // With only err open, count is 1 and which[0] is 1, leading back to the right
            // descriptor and sink.
            which[count++] = i;
        }
        if (::poll(pfds, static_cast<nfds_t>(count), -1) < 0) {
            if (errno == EINTR) continue;
            return base::err(base::last_os_error());
        }
        for (int k = 0; k < count; ++k) {
            if (pfds[k].revents == 0) continue;
            const int i = which[k];
            // One read per reported descriptor, then back to poll, so an empty pipe cannot block
            // the other.
            const ssize_t n = ::read(fds[i]->get(), buf, sizeof buf);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                fds[i]->reset();
                continue;
            }
            sinks[i]->append(buf, static_cast<std::size_t>(n));
        }
    }
    return result;
}

}  // namespace platform
