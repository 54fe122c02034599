// A PulseAudio daemon of a test's own, for cases that change devices while a
// recorder runs. It lives in a private folder, loads exactly the modules the
// test names and is killed with the fixture.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/process/process.h"
#include "tests/support/run_command.h"

namespace test_support {

class RecordingPulseDaemon {
public:
    // `modules`: "module-null-sink sink_name=x", ... (the native protocol
    // module is always loaded).
    explicit RecordingPulseDaemon(const std::vector<std::string>& modules) {
        std::string pattern = (std::filesystem::temp_directory_path() / "tovrane-pulse.XXXXXX").string();
        if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
        dir_ = pattern;
        std::filesystem::create_directories(dir_ / "home");
        std::filesystem::create_directories(dir_ / "runtime");
        std::filesystem::permissions(dir_ / "runtime", std::filesystem::perms::owner_all);
        server_ = "unix:" + (dir_ / "runtime" / "pulse" / "native").string();
        platform::Command cmd("pulseaudio");
        cmd.arg("--daemonize=yes").arg("--exit-idle-time=-1").arg("-n").arg("--load=module-native-protocol-unix");
        for (const auto& m : modules) cmd.arg("--load=" + m);
        own_env(cmd);
        run_quietly(std::move(cmd));
        for (int i = 0; i < 100; ++i) {
            if (pactl({"info"})) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        throw std::runtime_error("the private PulseAudio daemon did not answer");
    }

    ~RecordingPulseDaemon() {
        const pid_t pid = daemon_pid();
        platform::Command cmd("pulseaudio");
        cmd.arg("--kill");
        own_env(cmd);
        run_quietly(std::move(cmd));
        // The daemon cleans its runtime folder up as it goes: the folder is
        // removed once it is gone.
        for (int i = 0; pid > 0 && ::kill(pid, 0) == 0 && i < 100; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }

    RecordingPulseDaemon(const RecordingPulseDaemon&) = delete;
    RecordingPulseDaemon& operator=(const RecordingPulseDaemon&) = delete;

    // The PULSE_SERVER value that reaches this daemon.
    const std::string& server() const { return server_; }

    bool pactl(const std::vector<std::string>& args) const {
        platform::Command cmd("pactl");
        cmd.args(args).env("PULSE_SERVER", server_);
        return run_quietly(std::move(cmd));
    }

    // Runs each pactl command line at the same moment (all started before
    // any is waited for), so devices change together; false when one could
    // not start or failed.
    bool pactl_together(const std::vector<std::vector<std::string>>& commands) const {
        std::vector<platform::Child> children;
        bool ok = true;
        for (const auto& args : commands) {
            platform::Command cmd("pactl");
            cmd.args(args).env("PULSE_SERVER", server_);
            cmd.standard_input(platform::Stdio::null())
                .standard_output(platform::Stdio::null())
                .standard_error(platform::Stdio::null());
            auto child = platform::spawn(std::move(cmd));
            if (child) {
                children.push_back(std::move(*child));
            } else {
                ok = false;
            }
        }
        for (auto& child : children) {
            auto status = child.wait();
            ok = ok && status && status->success();
        }
        return ok;
    }

    // The test microphone "testmic": the monitor of a null sink that a sine
    // at `hz` plays into, remapped as a source and made the default source.
    // Real time, as a device is. The sine comes last: a later change of the
    // default sink would move a stream that named no sink.
    void add_test_microphone(int hz = 440) const {
        pactl({"load-module", "module-null-sink", "sink_name=tovrane_mic_feed"});
        pactl({"load-module", "module-remap-source", "source_name=testmic", "master=tovrane_mic_feed.monitor"});
        pactl({"set-default-source", "testmic"});
        pactl({"load-module", "module-sine", "sink=tovrane_mic_feed", "frequency=" + std::to_string(hz)});
    }

    // Lets other daemons reach this one (no cookie asked); the server
    // address they use.
    std::string serve_openly() const {
        const auto socket = dir_ / "open";
        pactl({"load-module", "module-native-protocol-unix", "auth-anonymous=1", "socket=" + socket.string()});
        return "unix:" + socket.string();
    }

    // A microphone on a daemon without any sink, for cases about the system
    // device: "testmic" of `feed` (which has add_test_microphone and serves
    // openly at `feed_server`), reached through a tunnel source of the same
    // name and made the default source. Real time, like the feed's.
    void add_tunnel_microphone(const std::string& feed_server) const {
        pactl({"load-module", "module-tunnel-source-new", "server=" + feed_server, "source=testmic",
               "source_name=testmic"});
        pactl({"set-default-source", "testmic"});
    }

private:
    pid_t daemon_pid() const {
        std::ifstream in(dir_ / "runtime" / "pulse" / "pid");
        long pid = 0;
        in >> pid;
        return static_cast<pid_t>(pid);
    }

    void own_env(platform::Command& cmd) const {
        cmd.env("HOME", (dir_ / "home").string()).env("XDG_RUNTIME_DIR", (dir_ / "runtime").string());
        // A daemon on the session bus takes the bus's PulseAudio name, and
        // a second one there refuses to start: this one stays off the bus.
        cmd.env_remove("PULSE_SERVER").env_remove("DBUS_SESSION_BUS_ADDRESS").env_remove("DISPLAY");
    }

    std::filesystem::path dir_;
    std::string server_;
};

// A pacat client on a device of a test daemon for as long as it lives. A
// null sink that no client asks for a short latency renders in 2-second
// blocks, and a stream that arrives on its monitor (or comes back to it after
// the sound server moved it away for a moment) hears it only at its next
// block; a real output or microphone runs on. These clients keep the test's
// devices running as real ones do: a listener on a monitor, or (where the
// sound server would move a listener along with the test's streams) silence
// played into the sink.
class DeviceClient {
public:
    DeviceClient(const std::string& server, const std::string& mode, const std::string& device) {
        platform::Command cmd("pacat");
        cmd.args({mode, "--device=" + device, "--latency-msec=20"}).env("PULSE_SERVER", server);
        cmd.standard_input(platform::Stdio::file(platform::UniqueFd(::open("/dev/zero", O_RDONLY | O_CLOEXEC))))
            .standard_output(platform::Stdio::null())
            .standard_error(platform::Stdio::null());
        auto child = platform::spawn(std::move(cmd));
        if (!child) throw std::runtime_error("cannot start pacat: " + child.error());
        child_.emplace(std::move(*child));
    }
    ~DeviceClient() {
        (void)child_->kill();
        (void)child_->wait();
    }
    DeviceClient(const DeviceClient&) = delete;
    DeviceClient& operator=(const DeviceClient&) = delete;

private:
    std::optional<platform::Child> child_;
};

// Microphone 440 Hz on "testmic" (a remap of the "tovrane_mic_feed" sink's
// monitor); the default output "tovrane_test_sink" plays 1 kHz.
struct TwoTonePulse : RecordingPulseDaemon {
    TwoTonePulse() : RecordingPulseDaemon({"module-null-sink sink_name=tovrane_test_sink"}) {
        pactl({"set-default-sink", "tovrane_test_sink"});
        add_test_microphone(440);
        pactl({"load-module", "module-sine", "sink=tovrane_test_sink", "frequency=1000"});
    }

    // Both tones muted, or back, at once.
    bool mute_tones(bool mute) const {
        const std::string value = mute ? "1" : "0";
        return pactl_together(
            {{"set-sink-mute", "tovrane_mic_feed", value}, {"set-sink-mute", "tovrane_test_sink", value}});
    }
};

}  // namespace test_support
