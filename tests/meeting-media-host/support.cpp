/*
 * Builds commands for test executables under the build directory and turns the harness's piped
 * output into JSON values. The HarnessRun constructor spawns the child and keeps the read end of
 * its pipe; next_line moves bytes from there into pending_ and cuts one line off per call, and
 * all_lines repeats that until nothing comes back. Because pending_ outlives each call, a line
 * split across reads, or cut short by a timeout, is completed later.
 */
#include "tests/meeting-media-host/support.h"

#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/process/std_streams.h"

namespace media_host_test {

TempDir::TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "media-host-test.XXXXXX").string();
    // mkdtemp overwrites the six X's in place, so tmpl names the real directory only after this
    // call.
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
}

TempDir::~TempDir() {
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    fs::remove_all(path_, ec);
}

std::string fake_worker_path() { return std::string(TOVRANE_BUILD_DIR) + "/tests/fake_media_worker"; }
std::string harness_path() { return std::string(TOVRANE_BUILD_DIR) + "/tests/media_host_run"; }
std::string media_program_path() {
    if (const char* program = std::getenv("MEDIA_HOST_PROGRAM")) return program;
    return std::string(TOVRANE_BUILD_DIR) + "/bin/tovrane-meeting-media";
}

platform::Command fake_worker_command(const std::string& dir, const std::map<std::string, std::string>& env) {
    platform::Command command(fake_worker_path());
    command.arg("--record").arg(dir);
    for (const auto& [name, value] : env) command.env(name, value);
    return command;
}

std::string read_text(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

void write_text(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

media_host::MediaSnapshot wait_exited(media_host::MediaProcessHandle& handle, std::chrono::milliseconds timeout) {
    media_host::MediaSnapshot snapshot;
    // On timeout the last snapshot is returned with exited still false, so callers must check it.
    wait_until(
        [&] {
            snapshot = media_host::snapshot_media_process(handle);
            return snapshot.exited;
        },
        timeout);
    return snapshot;
}

HarnessRun::HarnessRun(const std::vector<std::string>& args, const std::map<std::string, std::string>& env) {
    platform::Command command(harness_path());
    command.args(args).standard_output(platform::Stdio::piped());
    for (const auto& [name, value] : env) command.env(name, value);
    auto child = platform::spawn(std::move(command));
    if (!child) throw std::runtime_error(child.error());
    child_ = std::move(*child);
    out_ = child_->take_stdout();
}

std::optional<base::json::Json> HarnessRun::next_line(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        // Buffered lines go first, even past the deadline: after one read of "1\n2\n3", two calls
        // return 1 and 2 without polling, and "3" waits for its newline.
        if (auto lf = pending_.find('\n'); lf != std::string::npos) {
            const std::string line = pending_.substr(0, lf);
            pending_.erase(0, lf + 1);
            auto parsed = base::json::parse(line);
            // A malformed line is already consumed here and looks like the end of output to the
            // caller, so all_lines stops at it.
            if (!parsed) return std::nullopt;
            return *parsed;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0 || !out_.valid()) return std::nullopt;
        pollfd pfd{out_.get(), POLLIN, 0};
        if (::poll(&pfd, 1, static_cast<int>(left.count())) <= 0) continue;
        char buf[65536];
        auto got = platform::read_some(out_.get(), buf, sizeof buf);
        if (!got || *got == 0) {
            // Dropping the descriptor makes the next pass return nothing through the valid()
            // check.
            out_.reset();
            continue;
        }
        pending_.append(buf, *got);
    }
}

std::vector<base::json::Json> HarnessRun::all_lines(std::chrono::milliseconds timeout) {
    // The timeout starts afresh for each line, so the whole call can last longer.
    std::vector<base::json::Json> lines;
    while (auto line = next_line(timeout)) lines.push_back(std::move(*line));
    return lines;
}

}  // namespace media_host_test
