// The test desktop portal (tests/tools/fake-portal) on a test's bus, and
// calls of its control object.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/process/child_output.h"
#include "platform/process/process.h"

namespace test_support {

// Runs the portal script as a child process on the given bus for as long as the object lives. The
// constructor returns once the process is spawned, without waiting for it to appear on the bus, so
// started() speaks only for the spawn. Each control() call is a separate gdbus process pointed at
// the same bus address.
class FakePortal {
public:
    FakePortal(const std::string& bus, const std::vector<std::string>& args) : bus_(bus) {
        platform::Command cmd(TOVRANE_SOURCE_DIR "/tests/tools/fake-portal");
        cmd.args(args).env("DBUS_SESSION_BUS_ADDRESS", bus);
        cmd.standard_output(platform::Stdio::null()).standard_error(platform::Stdio::null());
        auto child = platform::spawn(std::move(cmd));
        if (child) child_.emplace(std::move(*child));
    }
    ~FakePortal() {
        if (child_) {
            (void)child_->kill();
            (void)child_->wait();
        }
    }
    FakePortal(const FakePortal&) = delete;
    FakePortal& operator=(const FakePortal&) = delete;

    bool started() const { return child_.has_value(); }

    // Calls `method` of the control object (Press, Release, Bound,
    // SessionsClosed); what gdbus printed of the answer.
    std::string control(const std::string& method, const std::vector<std::string>& args = {}) const {
        platform::Command cmd("gdbus");
        cmd.args({"call", "--session", "-d", "org.example.FakePortal", "-o", "/", "-m",
                  "org.example.FakePortal." + method});
        // These follow the method name because gdbus takes what comes after it as the method's
        // parameters, in order.
        cmd.args(args).env("DBUS_SESSION_BUS_ADDRESS", bus_);
        cmd.standard_output(platform::Stdio::piped()).standard_error(platform::Stdio::null());
        auto child = platform::spawn(std::move(cmd));
        if (!child) return {};
        // Reads before waiting, so gdbus cannot block on a full pipe. Its error text goes to
        // stderr, which is discarded, so a failed call gives an empty string.
        auto out = platform::read_both_outputs(child->take_stdout(), {});
        (void)child->wait();
        return out ? out->out : std::string();
    }

private:
    std::string bus_;
    std::optional<platform::Child> child_;
};

}  // namespace test_support
