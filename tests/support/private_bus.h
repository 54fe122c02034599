// A D-Bus session bus of a test's own, so services a test puts on it (a
// notification daemon, a recording file manager) meet nobody else's.
#pragma once

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include "platform/process.h"

namespace test_support {

class PrivateBus {
public:
    explicit PrivateBus(const std::filesystem::path& dir) : socket_(dir / "bus") {
        platform::Command cmd("dbus-daemon");
        cmd.args({"--session", "--nofork", "--nopidfile", "--address=unix:path=" + socket_.string()})
            .standard_input(platform::Stdio::null())
            .standard_output(platform::Stdio::null())
            .standard_error(platform::Stdio::null());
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
