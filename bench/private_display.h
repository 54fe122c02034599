// An X display of the benchmark's own (Xvfb), so what it measures never
// shares a screen, a pointer or a repaint with another program, and a
// D-Bus session of its own when none is given. Each ends with its object.
#pragma once

#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>

#include "platform/process/process.h"

namespace bench {

// The first line a freshly started helper prints (Xvfb's display number,
// the bus's address), or nothing when none came within `limit`.
inline std::optional<std::string> first_line(platform::UniqueFd& out, std::chrono::milliseconds limit) {
    std::string text;
    const auto end = std::chrono::steady_clock::now() + limit;
    while (text.find('\n') == std::string::npos) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (left.count() <= 0) return std::nullopt;
        pollfd one{out.get(), POLLIN, 0};
        if (::poll(&one, 1, static_cast<int>(left.count())) <= 0) continue;
        char buf[256];
        const ssize_t n = ::read(out.get(), buf, sizeof buf);
        if (n <= 0) return std::nullopt;
        text.append(buf, static_cast<std::size_t>(n));
    }
    return text.substr(0, text.find('\n'));
}

// A helper process that announces itself with one line and runs until it
// is ended.
class Helper {
public:
    Helper() = default;
    Helper(Helper&&) = default;
    Helper& operator=(Helper&&) = default;
    ~Helper() {
        if (child_) {
            (void)child_->kill();
            (void)child_->wait();
        }
    }

    // Starts `cmd` (its output piped) and keeps its first line.
    bool start(platform::Command cmd) {
        cmd.standard_input(platform::Stdio::null())
            .standard_output(platform::Stdio::piped())
            .standard_error(platform::Stdio::null());
        auto child = platform::spawn(std::move(cmd));
        if (!child) return false;
        platform::UniqueFd out = child->take_stdout();
        child_.emplace(std::move(*child));
        auto line = first_line(out, std::chrono::seconds(30));
        if (!line || line->empty()) return false;
        line_ = *line;
        return true;
    }
    const std::string& line() const { return line_; }

private:
    std::optional<platform::Child> child_;
    std::string line_;
};

// Xvfb at 1920x1080 on the first free display number; `name()` is the value
// for DISPLAY ("" when it did not start).
class PrivateDisplay {
public:
    PrivateDisplay() {
        platform::Command xvfb("Xvfb");
        // Without -noreset the server resets when its last client leaves,
        // and a client connecting meanwhile is refused.
        xvfb.args({"-displayfd", "1", "-screen", "0", "1920x1080x24", "-nolisten", "tcp", "-noreset"});
        if (xvfb_.start(std::move(xvfb))) name_ = ":" + xvfb_.line();
    }
    const std::string& name() const { return name_; }

private:
    Helper xvfb_;
    std::string name_;
};

// The D-Bus session bus to use: the caller's, else a private one started
// here; `address()` is "" when neither exists.
class SessionBus {
public:
    SessionBus() {
        if (const char* given = std::getenv("DBUS_SESSION_BUS_ADDRESS"); given && *given) {
            address_ = given;
            return;
        }
        platform::Command bus("dbus-daemon");
        bus.args({"--session", "--nofork", "--print-address=1"});
        if (daemon_.start(std::move(bus))) address_ = daemon_.line();
    }
    const std::string& address() const { return address_; }

private:
    Helper daemon_;
    std::string address_;
};

}  // namespace bench
