/*
 * Runs the media program as a child process with all three standard streams piped, while two
 * threads turn its output and error streams into timestamped lines. Readers append under mutex_
 * and signal changed_, on which wait_reply and wait_err sleep between scans. Once wait has
 * returned an exit code, both readers are joined and the line lists are complete. The destructor
 * kills a child whose exit was not yet collected.
 */
#include "tests/meeting-media/recording_run.h"

#include <signal.h>
#include <unistd.h>

#include <stdexcept>

#include "platform/process/std_streams.h"

namespace media_test {

RecordingRun::RecordingRun(const std::vector<std::string>& args,
                           const std::vector<std::pair<std::string, std::string>>& env) {
    platform::Command cmd(std::string(TOVRANE_BUILD_DIR) + "/bin/tovrane-meeting-media");
    cmd.args(args)
        .standard_input(platform::Stdio::piped())
        .standard_output(platform::Stdio::piped())
        .standard_error(platform::Stdio::piped());
    for (const auto& [name, value] : env) cmd.env(name, value);
    // Taken before the spawn, so durations measured from started() include the process start
    // itself.
    started_ = Clock::now();
    auto child = platform::spawn(std::move(cmd));
    if (!child) throw std::runtime_error(child.error());
    child_.emplace(std::move(*child));
    stdin_ = child_->take_stdin();
    out_reader_ = std::thread([this, fd = child_->take_stdout()]() mutable { read_lines(std::move(fd), out_); });
    err_reader_ = std::thread([this, fd = child_->take_stderr()]() mutable { read_lines(std::move(fd), err_); });
}

RecordingRun::~RecordingRun() {
    if (!code_) {
        (void)child_->kill();
        (void)wait(std::chrono::seconds(10));
    }
    stdin_.reset();
    if (out_reader_.joinable()) out_reader_.join();
    if (err_reader_.joinable()) err_reader_.join();
}

void RecordingRun::read_lines(platform::UniqueFd fd, std::vector<TimedLine>& into) {
    // Holds an unfinished line between reads: "ab\ncd" followed by "ef\n" yields "ab" and then
    // "cdef".
    std::string pending;
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        pending.append(buf, static_cast<std::size_t>(n));
        std::size_t nl;
        while ((nl = pending.find('\n')) != std::string::npos) {
            {
                std::lock_guard lock(mutex_);
                into.push_back({Clock::now(), pending.substr(0, nl)});
            }
            changed_.notify_all();
            pending.erase(0, nl + 1);
        }
    }
    // Output that ends without a line feed still counts as a line, so a message cut off by a kill
    // is kept.
    if (!pending.empty()) {
        std::lock_guard lock(mutex_);
        into.push_back({Clock::now(), pending});
    }
    changed_.notify_all();
}

void RecordingRun::send(const std::string& line) { send_raw(line + "\n"); }

void RecordingRun::send_raw(const std::string& bytes) {
    // After close_input or a successful wait there is no descriptor left, and the bytes are
    // dropped silently.
    if (stdin_) (void)platform::write_all(stdin_.get(), bytes);
}

void RecordingRun::poll(std::uint64_t id) {
    send("{\"version\":1,\"id\":" + std::to_string(id) + ",\"command\":\"poll\"}");
}

void RecordingRun::stop(std::uint64_t id) {
    send("{\"version\":1,\"id\":" + std::to_string(id) + ",\"command\":\"stop\"}");
}

void RecordingRun::close_input() { stdin_.reset(); }

void RecordingRun::kill() { (void)child_->send_signal(SIGKILL); }

std::optional<int> RecordingRun::wait(std::chrono::milliseconds timeout) {
    // The child can be reaped only once, so later calls answer from the stored code.
    if (code_) return code_;
    auto status = child_->wait_timeout(timeout);
    if (!status || !status->has_value()) return std::nullopt;
    code_ = (*status)->code_or_signal();
    stdin_.reset();
    // The readers take mutex_ for each line, so joining must happen without holding it.
    if (out_reader_.joinable()) out_reader_.join();
    if (err_reader_.joinable()) err_reader_.join();
    return code_;
}

std::vector<TimedLine> RecordingRun::out_lines() const {
    std::lock_guard lock(mutex_);
    return out_;
}

std::vector<TimedLine> RecordingRun::err_lines() const {
    std::lock_guard lock(mutex_);
    return err_;
}

std::vector<nlohmann::json> RecordingRun::replies() const {
    std::vector<nlohmann::json> parsed;
    for (const auto& line : out_lines()) parsed.push_back(nlohmann::json::parse(line.text));
    return parsed;
}

std::optional<nlohmann::json> RecordingRun::wait_reply(const std::function<bool(const nlohmann::json&)>& pred,
                                                       std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    std::unique_lock lock(mutex_);
    std::size_t seen = 0;
    for (;;) {
        for (; seen < out_.size(); ++seen) {
            // Lines that are not JSON are skipped here, whereas replies() throws on them. The
            // predicate runs with mutex_ held, so it must not call out_lines or replies on the
            // same run.
            auto reply = nlohmann::json::parse(out_[seen].text, nullptr, false);
            if (!reply.is_discarded() && pred(reply)) return reply;
        }
        // The wait releases the lock, so lines can arrive just as the deadline passes. Comparing
        // seen with the size gives those a last scan before giving up.
        if (changed_.wait_until(lock, deadline) == std::cv_status::timeout && seen == out_.size()) return std::nullopt;
    }
}

bool RecordingRun::wait_err(const std::string& needle, std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    std::unique_lock lock(mutex_);
    std::size_t seen = 0;
    for (;;) {
        for (; seen < err_.size(); ++seen) {
            if (err_[seen].text.find(needle) != std::string::npos) return true;
        }
        if (changed_.wait_until(lock, deadline) == std::cv_status::timeout && seen == err_.size()) return false;
    }
}

std::string RecordingRun::err_text() const {
    std::string text;
    for (const auto& line : err_lines()) text += line.text + "\n";
    return text;
}

}  // namespace media_test
