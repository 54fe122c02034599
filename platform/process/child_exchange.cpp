#include "platform/process/child_exchange.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "base/os_error.h"
#include "platform/process/memory_advice.h"

namespace platform {
namespace {

using clock = std::chrono::steady_clock;

constexpr std::size_t PIPE_BYTES = 1 << 20;

bool set_nonblocking(int fd) {
    const int flags = ::fcntl(fd, F_GETFL);
    return flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

bool readable_now(int fd) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLIN | POLLHUP | POLLERR));
}

int poll_timeout(clock::time_point deadline) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - clock::now()).count();
    return left <= 0 ? 0 : static_cast<int>(std::min<std::int64_t>(left, 60'000));
}

}  // namespace

base::Result<EventFd> EventFd::create() {
    const int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (fd < 0) return base::err(base::last_os_error());
    return EventFd(UniqueFd(fd));
}

void EventFd::signal() const {
    const std::uint64_t one = 1;
    (void)!::write(fd_.get(), &one, sizeof one);
}

bool EventFd::signalled() const { return readable_now(fd_.get()); }

ChildExchange exchange_with_child(Child& child, std::string_view request, std::size_t output_limit, int cancel_fd,
                                  clock::time_point deadline) {
    ChildExchange out;
    UniqueFd in = child.take_stdin();
    UniqueFd from = child.take_stdout();
    if (!in || !from || !set_nonblocking(in.get()) || !set_nonblocking(from.get())) return out;

    // A larger pipe lets the child write a big answer in a few steps.
    (void)::fcntl(from.get(), F_SETPIPE_SZ, static_cast<int>(PIPE_BYTES));

    std::size_t written = 0;
    bool output_done = false;
    bool exited = false;
    // The bytes are gathered in the buffer they are answered in. Reserved at
    // the limit, it never moves; its pages are touched only as far as the
    // answer reaches, and are never zeroed first.
    std::string bytes;
    bytes.reserve(output_limit);
    advise_huge_pages(bytes.data(), bytes.capacity());
    std::size_t used = 0;
    char chunk[65536];
    for (;;) {
        if (cancel_fd >= 0 && readable_now(cancel_fd)) {
            out.end = ChildExchange::End::Cancelled;
            return out;
        }
        // Advance the exchange as far as it goes without waiting.
        while (in && written < request.size()) {
            const ssize_t n = ::write(in.get(), request.data() + written, request.size() - written);
            if (n > 0) {
                written += static_cast<std::size_t>(n);
            } else if (n < 0 && errno == EAGAIN) {
                break;
            } else if (n < 0 && errno == EINTR) {
                continue;
            } else {
                return out;
            }
        }
        // Closed once the request is out, so the child sees the end of it.
        if (in && written == request.size()) in.reset();
        while (in.get() < 0 && !output_done) {
            const ssize_t n = ::read(from.get(), chunk, std::min(sizeof chunk, output_limit - used));
            if (n > 0) {
                bytes.append(chunk, static_cast<std::size_t>(n));
                used += static_cast<std::size_t>(n);
                if (used >= output_limit) return out;  // longer than allowed
            } else if (n == 0) {
                output_done = true;
            } else if (errno == EINTR) {
                continue;
            } else if (errno == EAGAIN) {
                break;
            } else {
                return out;
            }
        }
        if (!exited && (child.pidfd() < 0 || readable_now(child.pidfd()))) {
            auto status = child.try_wait();
            if (!status) return out;
            if (*status) {
                if (!(*status)->success()) return out;
                exited = true;
            }
        }
        if (output_done && exited) {
            out.end = ChildExchange::End::Answered;
            out.output = std::move(bytes);
            return out;
        }
        if (clock::now() >= deadline) {
            out.end = ChildExchange::End::TimedOut;
            return out;
        }

        pollfd fds[3];
        nfds_t n = 0;
        if (cancel_fd >= 0) fds[n++] = {cancel_fd, POLLIN, 0};
        if (in) {
            fds[n++] = {in.get(), POLLOUT, 0};
        } else if (!output_done) {
            fds[n++] = {from.get(), POLLIN, 0};
        }
        // Without a pidfd the exit is looked at on a short tick instead.
        const bool watch_exit = !exited && child.pidfd() >= 0;
        if (watch_exit) fds[n++] = {child.pidfd(), POLLIN, 0};
        int timeout = poll_timeout(deadline);
        if (!exited && child.pidfd() < 0) timeout = std::min(timeout, 20);
        if (::poll(fds, n, timeout) < 0 && errno != EINTR) return out;
    }
}

}  // namespace platform
