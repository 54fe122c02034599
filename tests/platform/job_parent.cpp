// A parent for the kill-on-close test: starts a shell in a job whose own
// child outlives nothing, prints the shell's and the grandchild's process ids
// on one line, then waits to be killed.
#include <unistd.h>

#include <cstdio>
#include <string>

#include "platform/process/process.h"

int main() {
    auto job = platform::Job::create();
    if (!job) return 2;
    platform::Command cmd("/bin/sh");
    cmd.arg("-c").arg("sleep 300 & echo $$ $!; wait").standard_output(platform::Stdio::piped());
    auto child = platform::spawn_in_job(std::move(cmd), *job);
    if (!child) return 3;
    platform::UniqueFd out = child->take_stdout();
    char buf[128];
    const ssize_t n = ::read(out.get(), buf, sizeof buf - 1);
    if (n <= 0) return 4;
    buf[n] = '\0';
    std::printf("%s", buf);
    std::fflush(stdout);
    for (;;) ::pause();
}
