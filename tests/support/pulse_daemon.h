// A private PulseAudio daemon for one test: its own socket in a private
// folder, a null sink "micsink" and a source "testmic" remapped from the
// sink's monitor (a real-time source). Record clients are copies of `pacat`
// under names of the test's choosing, so the daemon sees them as those
// applications.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/process/process.h"
#include "tests/support/run_command.h"

namespace test_support {

class PulseDaemon {
public:
    // `dir` is a private folder of the test; the daemon keeps its files in
    // it. A path containing "tovrane" would make every client copied under
    // it look like the program itself, so tests pick a neutral name.
    explicit PulseDaemon(std::filesystem::path dir) : dir_(std::move(dir)) {
        std::filesystem::create_directories(dir_ / "home");
        std::filesystem::create_directories(dir_ / "runtime");
        std::filesystem::permissions(dir_ / "runtime", std::filesystem::perms::owner_all);
    }
    ~PulseDaemon() { stop(); }
    PulseDaemon(const PulseDaemon&) = delete;
    PulseDaemon& operator=(const PulseDaemon&) = delete;

    std::string socket() const { return (dir_ / "native").string(); }
    std::string server() const { return "unix:" + socket(); }

    // Starts the daemon and waits until it answers; false when it does not.
    bool start() {
        platform::Command cmd("/usr/bin/pulseaudio");
        cmd.args({"-n", "--daemonize=no", "--exit-idle-time=-1", "--use-pid-file=no", "--disable-shm=yes",
                  "--log-target=stderr", "--load=module-native-protocol-unix auth-anonymous=1 socket=" + socket(),
                  "--load=module-null-sink sink_name=micsink",
                  "--load=module-remap-source source_name=testmic master=micsink.monitor"});
        cmd.env("HOME", (dir_ / "home").string())
            .env("XDG_RUNTIME_DIR", (dir_ / "runtime").string())
            .env("XDG_CONFIG_HOME", (dir_ / "home" / ".config").string())
            .env_remove("PULSE_SERVER")
            // A daemon on the same session bus holds the server's bus name,
            // and a second daemon there refuses to start; without a bus (or
            // a display to find one through) it runs on its socket alone.
            .env_remove("DBUS_SESSION_BUS_ADDRESS")
            .env_remove("DISPLAY")
            .standard_input(platform::Stdio::null())
            .standard_output(platform::Stdio::null())
            .standard_error(log_file("pulse.log"));
        auto child = platform::spawn(std::move(cmd));
        if (!child) return false;
        daemon_.emplace(std::move(*child));
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(15);
        while (std::chrono::steady_clock::now() < until) {
            if (answers()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }

    // Ends the daemon (its clients lose their connection).
    void stop() {
        if (!daemon_) return;
        (void)daemon_->send_signal(SIGTERM);
        auto done = daemon_->wait_timeout(std::chrono::seconds(5));
        if (!done || !*done) {
            (void)daemon_->kill();
            (void)daemon_->wait();
        }
        daemon_.reset();
    }

    // Whether `pactl info` gets an answer.
    bool answers() const {
        platform::Command cmd("/usr/bin/pactl");
        cmd.args({"--server=" + server(), "info"});
        return run_quietly(std::move(cmd));
    }

    // Copies `pacat` to `path` (creating its folder), so the copy's /proc
    // executable and "application.process.binary" carry that name.
    static void copy_pacat(const std::filesystem::path& path) {
        std::filesystem::create_directories(path.parent_path());
        std::filesystem::copy_file("/usr/bin/pacat", path, std::filesystem::copy_options::overwrite_existing);
    }

    // Starts `program` (a pacat copy) recording from `source` into nothing.
    platform::Child record(const std::filesystem::path& program, const std::string& source) const {
        platform::Command cmd(program.string());
        cmd.args({"--record", "--device=" + source, "--latency-msec=50"})
            .env("PULSE_SERVER", server())
            .env("HOME", (dir_ / "home").string())
            .standard_input(platform::Stdio::null())
            .standard_output(platform::Stdio::null())
            .standard_error(log_file(program.filename().string() + ".log"));
        auto child = platform::spawn(std::move(cmd));
        if (!child) throw std::runtime_error("cannot start " + program.string() + ": " + child.error());
        return std::move(*child);
    }

    // Starts `program` (a copy of the corked recorder of the tests) with its
    // stream corked on `source`, and waits until the stream is set up.
    platform::Child record_corked(const std::filesystem::path& program, const std::string& source) const {
        platform::Command cmd(program.string());
        cmd.arg(source)
            .env("PULSE_SERVER", server())
            .env("HOME", (dir_ / "home").string())
            .standard_input(platform::Stdio::null())
            .standard_output(platform::Stdio::piped())
            .standard_error(log_file(program.filename().string() + ".log"));
        auto child = platform::spawn(std::move(cmd));
        if (!child) throw std::runtime_error("cannot start " + program.string() + ": " + child.error());
        const platform::UniqueFd out = child->take_stdout();
        pollfd ready{out.get(), POLLIN, 0};
        char line[8] = {};
        if (::poll(&ready, 1, 10000) != 1 || ::read(out.get(), line, sizeof line - 1) < 5 ||
            std::string(line).rfind("ready", 0) != 0) {
            throw std::runtime_error("the corked recorder did not get its stream");
        }
        return std::move(*child);
    }

private:
    platform::Stdio log_file(const std::string& name) const {
        return platform::Stdio::file(platform::UniqueFd(
            ::open((dir_ / name).c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600)));
    }

    std::filesystem::path dir_;
    std::optional<platform::Child> daemon_;
};

// A private folder under /tmp whose name does not contain "tovrane".
inline std::filesystem::path neutral_temp_dir() {
    char pattern[] = "/tmp/calldet-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) throw std::runtime_error("mkdtemp failed");
    return pattern;
}

}  // namespace test_support
