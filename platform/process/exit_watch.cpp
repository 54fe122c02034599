#include "platform/process/exit_watch.h"

#include <fcntl.h>
#include <poll.h>

#include <cerrno>

namespace platform {

std::optional<ExitWatch> ExitWatch::of(const Child& child) {
    if (child.pidfd() < 0) return std::nullopt;
    // A descriptor of our own: the owner may close its one at any time.
    UniqueFd fd(::fcntl(child.pidfd(), F_DUPFD_CLOEXEC, 0));
    if (!fd) return std::nullopt;
    return ExitWatch(std::move(fd));
}

void ExitWatch::wait_ended() const {
    // A process descriptor turns readable when the process ends.
    pollfd pfd{fd_.get(), POLLIN, 0};
    while (::poll(&pfd, 1, -1) < 0 && errno == EINTR) {
    }
}

}  // namespace platform
