// Helpers of the supervision tests: scratch folders, the stand-in
// worker and the harness, and JSON lines read from a running harness.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "meeting-media-host/lib/supervisor.h"
#include "platform/process/process.h"
#include "tests/support/wait.h"

namespace media_host_test {

namespace fs = std::filesystem;

class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const fs::path& path() const { return path_; }
    std::string operator/(const std::string& name) const { return (path_ / name).string(); }

private:
    fs::path path_;
};

std::string fake_worker_path();
std::string harness_path();
// The build's media program, or $MEDIA_HOST_PROGRAM (as the harness reads it).
std::string media_program_path();

// A recording command for the stand-in with the given scenario variables.
platform::Command fake_worker_command(const std::string& dir, const std::map<std::string, std::string>& env = {});

std::string read_text(const std::string& path);
void write_text(const std::string& path, const std::string& text);

using test_support::wait_until;

// A media process's snapshot once `exited` is set (or after `timeout`).
media_host::MediaSnapshot wait_exited(media_host::MediaProcessHandle& handle, std::chrono::milliseconds timeout);

// The harness started with piped standard output, read line by line.
class HarnessRun {
public:
    HarnessRun(const std::vector<std::string>& args, const std::map<std::string, std::string>& env = {});
    // The next JSON line, or nothing at the end of output or after `timeout`.
    std::optional<base::json::Json> next_line(std::chrono::milliseconds timeout);
    std::vector<base::json::Json> all_lines(std::chrono::milliseconds timeout);
    platform::Child& child() { return *child_; }

private:
    std::optional<platform::Child> child_;
    platform::UniqueFd out_;
    std::string pending_;
};

}  // namespace media_host_test
