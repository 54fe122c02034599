// Runs the desktop program as a real process on the test display, with a
// home folder of its own, its output in files the test can read while it
// runs, and a way to close its window as a user would.
#pragma once

#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>

#include "platform/process/process.h"
#include "tests/support/x11_windows.h"
#include "tests/support/wait.h"

namespace test_support {

inline std::string read_text(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

inline std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
}

// A package of its own in `dir`: the program (a hard link, or a copy on
// another file system), the loading page and the Node.js runtime of the
// build, and `web_app` as the web application. The program resolves its
// package from its own folder, so this is how a test gives it another web
// application. Returns the program's path.
inline std::filesystem::path make_package(const std::filesystem::path& dir, const std::filesystem::path& web_app) {
    namespace fs = std::filesystem;
    const fs::path build = TOVRANE_BUILD_DIR "/bin";
    fs::create_directories(dir / "_up_" / ".next");
    std::error_code ec;
    fs::create_hard_link(build / "tovrane", dir / "tovrane", ec);
    if (ec) fs::copy_file(build / "tovrane", dir / "tovrane");
    fs::create_directory_symlink(build / "resources", dir / "resources");
    fs::create_directory_symlink(build / "runtime", dir / "runtime");
    fs::create_directory_symlink(web_app, dir / "_up_" / ".next" / "standalone");
    return dir / "tovrane";
}

class ProgramRun {
public:
    struct Options {
        std::vector<std::string> args;
        std::vector<std::string> env;  // "NAME=value"
        // Started the way a desktop menu does: without standard output and
        // standard error.
        bool closed_streams = false;
        // The program to run; by default the one in the build.
        std::filesystem::path program = TOVRANE_BUILD_DIR "/bin/tovrane";
        // Where "stdout.txt" and "stderr.txt" go; by default the home folder.
        std::filesystem::path output_dir = {};
    };

    ProgramRun(const std::filesystem::path& home, Options options)
        : home_(home), output_dir_(options.output_dir.empty() ? home : options.output_dir) {
        platform::Command cmd("/bin/sh");
        const std::string script = options.closed_streams ? "exec \"$0\" \"$@\" >&- 2>&-" : "exec \"$0\" \"$@\"";
        cmd.arg("-c").arg(script).arg(options.program.string()).args(options.args);
        cmd.env_clear()
            .env("PATH", "/usr/bin:/bin")
            .env("USERPROFILE", home.string())
            .env("HOME", home.string())
            .env("NO_AT_BRIDGE", "1")
            .own_process_group();
        for (const char* name : {"DISPLAY", "DBUS_SESSION_BUS_ADDRESS"}) {
            if (const char* v = std::getenv(name)) cmd.env(name, v);
        }
        // The single-instance claim lives in the runtime folder: runs with
        // the same home are one program's instances, other runs are not.
        const auto runtime = home / "runtime";
        std::filesystem::create_directories(runtime);
        std::filesystem::permissions(runtime, std::filesystem::perms::owner_all);
        cmd.env("XDG_RUNTIME_DIR", runtime.string());
        for (const auto& kv : options.env) {
            const auto eq = kv.find('=');
            cmd.env(kv.substr(0, eq), kv.substr(eq + 1));
        }
        cmd.standard_output(output_file("stdout.txt")).standard_error(output_file("stderr.txt"));
        auto child = platform::spawn(std::move(cmd));
        if (child) child_.emplace(std::move(*child));
    }

    ~ProgramRun() {
        if (child_ && !status_) {
            (void)child_->kill_tree(SIGKILL);
            (void)child_->wait();
        }
    }

    bool started() const { return child_.has_value(); }
    pid_t pid() const { return child_ ? child_->id() : -1; }
    std::string out() const { return read_text(output_dir_ / "stdout.txt"); }
    std::string err() const { return read_text(output_dir_ / "stderr.txt"); }

    // Waits until `done` holds or the program ends; true when `done` held.
    bool wait_for(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
        (void)wait_until([&] { return done() || exited(); }, limit);
        return done();
    }

    // The program's main window, once it is shown.
    std::optional<::Window> main_window(XDisplay& x, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
        std::optional<::Window> found;
        wait_for([&] { return (found = x.find_window(pid(), "Tovrane", "tovrane")).has_value(); }, limit);
        return found;
    }

    // Closes the main window as a user would and waits for the exit code
    // (-1 when the program does not end in time).
    int close_and_wait(std::chrono::milliseconds limit = std::chrono::seconds(20)) {
        XDisplay x;
        if (auto w = main_window(x)) x.request_close(*w);
        return wait_exit(limit);
    }

    int wait_exit(std::chrono::milliseconds limit = std::chrono::seconds(20)) {
        if (!child_) return -1;
        if (!status_) {
            auto done = child_->wait_timeout(limit);
            if (!done || !*done) return -1;
            status_ = done->value();
        }
        return status_->code_or_signal();
    }

private:
    bool exited() {
        if (!child_ || status_) return true;
        auto now = child_->try_wait();
        if (now && *now) status_ = now->value();
        return status_.has_value();
    }

    platform::Stdio output_file(const char* name) {
        return platform::Stdio::file(
            platform::UniqueFd(::open((output_dir_ / name).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600)));
    }

    std::filesystem::path home_;
    std::filesystem::path output_dir_;
    std::optional<platform::Child> child_;
    std::optional<platform::ExitStatus> status_;
};

}  // namespace test_support
