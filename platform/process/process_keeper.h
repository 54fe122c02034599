// The keeper of a kill-on-close job (see process.h): reads member group ids
// from standard input until end-of-file, then kills every group. It uses the
// C library alone, so the small keeper program and the keeper mode of a
// large one run the same code.
#pragma once

#include <signal.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>

namespace platform {

// The small program that keeps jobs, installed beside the programs.
inline constexpr const char* JOB_KEEPER_PROGRAM = "tovrane-job-keeper";

[[noreturn]] inline void run_job_keeper() {
    struct sigaction ign {};
    ign.sa_handler = SIG_IGN;
    for (int sig = 1; sig < 32; ++sig) {
        if (sig != SIGKILL && sig != SIGSTOP && sig != SIGCHLD) ::sigaction(sig, &ign, nullptr);
    }
    // Only the control pipe stays open.
    ::syscall(SYS_close_range, 1U, ~0U, 0U);
    constexpr int kMaxGroups = 4096;
    pid_t groups[kMaxGroups];
    int count = 0;
    unsigned char carry[sizeof(pid_t)];
    std::size_t carried = 0;
    unsigned char buf[256];
    for (;;) {
        const ssize_t n = ::read(0, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        for (ssize_t i = 0; i < n; ++i) {
            carry[carried++] = buf[i];
            if (carried == sizeof(pid_t)) {
                pid_t g;
                std::memcpy(&g, carry, sizeof g);
                groups[count % kMaxGroups] = g;
                ++count;
                carried = 0;
            }
        }
    }
    const int total = count < kMaxGroups ? count : kMaxGroups;
    for (int i = 0; i < total; ++i) {
        if (groups[i] > 1) ::kill(-groups[i], SIGKILL);
    }
    ::_exit(0);
}

}  // namespace platform
