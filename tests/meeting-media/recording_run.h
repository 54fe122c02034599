// A recording run of the real media program for tests: request lines go to
// its standard input, and its reply lines and diagnostic lines are collected
// with the moment each arrived.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/process/process.h"

namespace media_test {

using Clock = std::chrono::steady_clock;

struct TimedLine {
    Clock::time_point at;
    std::string text;
};

class RecordingRun {
public:
    // Starts build/bin/tovrane-meeting-media with `args`; `env` entries are
    // set over the inherited environment.
    RecordingRun(const std::vector<std::string>& args, const std::vector<std::pair<std::string, std::string>>& env = {});
    ~RecordingRun();
    RecordingRun(const RecordingRun&) = delete;
    RecordingRun& operator=(const RecordingRun&) = delete;

    Clock::time_point started() const { return started_; }
    pid_t pid() const { return child_->id(); }
    // Writes `line` and a line feed (or `raw` as it is).
    void send(const std::string& line);
    void send_raw(const std::string& bytes);
    void poll(std::uint64_t id);
    void stop(std::uint64_t id);
    void close_input();
    void kill();

    // Waits for the exit; nothing when it did not come within `timeout`.
    std::optional<int> wait(std::chrono::milliseconds timeout);

    std::vector<TimedLine> out_lines() const;
    std::vector<TimedLine> err_lines() const;
    std::vector<nlohmann::json> replies() const;
    // Waits until a reply satisfies `pred`; the reply, or nothing at timeout.
    std::optional<nlohmann::json> wait_reply(const std::function<bool(const nlohmann::json&)>& pred,
                                             std::chrono::milliseconds timeout);
    // Waits until standard error holds a line containing `needle`.
    bool wait_err(const std::string& needle, std::chrono::milliseconds timeout);
    std::string err_text() const;

private:
    void read_lines(platform::UniqueFd fd, std::vector<TimedLine>& into);

    Clock::time_point started_;
    std::optional<platform::Child> child_;
    platform::UniqueFd stdin_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<TimedLine> out_;
    std::vector<TimedLine> err_;
    std::thread out_reader_;
    std::thread err_reader_;
    std::optional<int> code_;
};

}  // namespace media_test
