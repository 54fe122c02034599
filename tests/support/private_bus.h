// A D-Bus session bus of a test's own, so services a test puts on it (a
// notification daemon, a recording file manager) meet nobody else's.
#pragma once

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/process/process.h"

namespace test_support {

class PrivateBus {
public:
    // With `services`, the system's service files start services (the
    // desktop portal) on demand, in the bus's environment `env`.
    using Env = std::vector<std::pair<std::string, std::string>>;
    explicit PrivateBus(const std::filesystem::path& dir, bool services = false, const Env& env = {})
        : socket_(dir / "bus") {
        // No service directories by default: nothing starts on demand, so a
        // service is there only when the test starts it.
        const auto config = dir / "bus.conf";
        std::ofstream(config) << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\" "
                                 "\"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                                 "<busconfig><type>session</type><listen>unix:path="
                              << socket_.string() << "</listen>"
                              << (services ? "<standard_session_servicedirs/>" : "")
                              << "<policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
                                 "<allow eavesdrop=\"true\"/>"
                                 "<allow own=\"*\"/></policy></busconfig>\n";
        platform::Command cmd("dbus-daemon");
        cmd.args({"--config-file=" + config.string(), "--nofork", "--nopidfile"})
            .standard_input(platform::Stdio::null())
            .standard_output(platform::Stdio::null())
            .standard_error(platform::Stdio::null());
        for (const auto& [name, value] : env) cmd.env(name, value);
        auto child = platform::spawn(std::move(cmd));
        if (!child) return;
        child_.emplace(std::move(*child));
        for (int i = 0; i < 200 && !std::filesystem::exists(socket_); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    ~PrivateBus() {
        if (child_) {
            (void)child_->kill();
            (void)child_->wait();
        }
    }
    PrivateBus(const PrivateBus&) = delete;
    PrivateBus& operator=(const PrivateBus&) = delete;

    bool ok() const { return child_.has_value() && std::filesystem::exists(socket_); }
    std::string address() const { return "unix:path=" + socket_.string(); }

private:
    std::filesystem::path socket_;
    std::optional<platform::Child> child_;
};

}  // namespace test_support
