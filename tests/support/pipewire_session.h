// A PipeWire sound server of a test's own: pipewire, wireplumber and
// pipewire-pulse on a private runtime folder, a private state folder (where
// the session manager remembers streams between recordings) and a private
// D-Bus session bus (the session manager will not run without one). Its
// devices: a null sink "speakers", the default output, and a microphone
// "testmic" remapped from the monitor of a null sink "micfeed"; each is fed
// a live tone by a GStreamer player, so both run in real time as devices do.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/process/process.h"
#include "tests/support/private_bus.h"
#include "tests/support/run_command.h"
#include "tests/support/wait.h"

namespace test_support {

class PipeWireSession {
public:
    // Starts the servers; throws when one does not come up.
    PipeWireSession() {
        std::string pattern = (std::filesystem::temp_directory_path() / "pw-session.XXXXXX").string();
        if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
        dir_ = pattern;
        for (const char* sub : {"runtime", "state", "config", "home"}) {
            std::filesystem::create_directories(dir_ / sub);
            std::filesystem::permissions(dir_ / sub, std::filesystem::perms::owner_all);
        }
        server_ = "unix:" + (dir_ / "runtime" / "pulse" / "native").string();
        // WirePlumber does not run without a session bus.
        bus_.emplace(dir_);
        if (!bus_->ok()) throw std::runtime_error("the private session bus did not start");
        daemons_.push_back(start("pipewire", {}));
        if (!wait_until([&] { return std::filesystem::exists(dir_ / "runtime" / "pipewire-0"); }, std::chrono::seconds(10))) {
            throw std::runtime_error("pipewire did not start");
        }
        daemons_.push_back(start("wireplumber", {}));
        daemons_.push_back(start("pipewire-pulse", {}));
        if (!wait_until([&] { return pactl({"info"}); }, std::chrono::seconds(10), std::chrono::milliseconds(50))) {
            throw std::runtime_error("pipewire-pulse did not answer");
        }
    }

    ~PipeWireSession() {
        for (auto& player : players_) {
            (void)player.kill();
            (void)player.wait();
        }
        players_.clear();
        for (auto it = daemons_.rbegin(); it != daemons_.rend(); ++it) end(*it);
        daemons_.clear();
        bus_.reset();
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }

    PipeWireSession(const PipeWireSession&) = delete;
    PipeWireSession& operator=(const PipeWireSession&) = delete;

    // The PULSE_SERVER value that reaches pipewire-pulse.
    const std::string& server() const { return server_; }
    // Where wireplumber keeps what it remembers of streams.
    std::filesystem::path state_dir() const { return dir_ / "state" / "wireplumber"; }

    bool pactl(const std::vector<std::string>& args) const {
        platform::Command cmd("pactl");
        cmd.args(args).env("PULSE_SERVER", server_);
        return run_quietly(std::move(cmd));
    }

    // The two devices with their tones: "speakers" (the default output)
    // plays `output_hz`, "testmic" (the default source) hears `microphone_hz`.
    // Waits until the server reports both as defaults.
    void add_two_tones(int output_hz, int microphone_hz) {
        need(pactl({"load-module", "module-null-sink", "sink_name=speakers"}), "speakers");
        need(pactl({"load-module", "module-null-sink", "sink_name=micfeed"}), "micfeed");
        add_microphone();
        need(pactl({"set-default-sink", "speakers"}), "default sink");
        play(output_hz, "speakers");
        play(microphone_hz, "micfeed");
    }

    // The remapped microphone "testmic", made the default source.
    void add_microphone() {
        need(pactl({"load-module", "module-remap-source", "source_name=testmic", "master=micfeed.monitor"}),
             "testmic");
        need(pactl({"set-default-source", "testmic"}), "default source");
    }

private:
    static void need(bool ok, const std::string& what) {
        if (!ok) throw std::runtime_error("the PipeWire session could not set up " + what);
    }

    void own_env(platform::Command& cmd) const {
        cmd.env("XDG_RUNTIME_DIR", (dir_ / "runtime").string())
            .env("XDG_STATE_HOME", (dir_ / "state").string())
            .env("XDG_CONFIG_HOME", (dir_ / "config").string())
            .env("HOME", (dir_ / "home").string())
            .env("DBUS_SESSION_BUS_ADDRESS", bus_->address())
            .env_remove("PULSE_SERVER")
            .env_remove("DISPLAY")
            .env_remove("WAYLAND_DISPLAY")
            .env_remove("PIPEWIRE_REMOTE");
    }

    platform::Stdio log_file(const std::string& name) const {
        return platform::Stdio::file(platform::UniqueFd(
            ::open((dir_ / name).c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600)));
    }

    platform::Child start(const std::string& program, const std::vector<std::string>& args) const {
        platform::Command cmd(program);
        cmd.args(args);
        own_env(cmd);
        cmd.standard_input(platform::Stdio::null())
            .standard_output(log_file(program + ".log"))
            .standard_error(log_file(program + ".log"));
        auto child = platform::spawn(std::move(cmd));
        if (!child) throw std::runtime_error("cannot start " + program + ": " + child.error());
        return std::move(*child);
    }

    // A live tone into `sink`, for as long as the session lives.
    void play(int hz, const std::string& sink) {
        platform::Command cmd("gst-launch-1.0");
        cmd.args({"-q", "audiotestsrc", "is-live=true", "wave=sine", "freq=" + std::to_string(hz), "volume=0.5", "!",
                  "audio/x-raw,rate=48000,channels=1", "!", "pulsesink", "device=" + sink,
                  "client-name=tone-" + sink, "buffer-time=40000", "latency-time=10000"})
            .env("PULSE_SERVER", server_)
            .env_remove("DISPLAY")
            .standard_input(platform::Stdio::null())
            .standard_output(platform::Stdio::null())
            .standard_error(log_file("tone-" + sink + ".log"));
        auto child = platform::spawn(std::move(cmd));
        if (!child) throw std::runtime_error("cannot start the tone player: " + child.error());
        players_.emplace_back(std::move(*child));
    }

    static void end(platform::Child& child) {
        (void)child.send_signal(SIGTERM);
        auto done = child.wait_timeout(std::chrono::seconds(5));
        if (!done || !*done) {
            (void)child.kill();
            (void)child.wait();
        }
    }

    std::filesystem::path dir_;
    std::string server_;
    std::optional<PrivateBus> bus_;
    std::vector<platform::Child> daemons_;
    std::vector<platform::Child> players_;
};

}  // namespace test_support
