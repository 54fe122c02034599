// Runs a helper command of a test (pactl, say) with its streams closed.
#pragma once

#include "platform/process/process.h"

namespace test_support {

// Whether the command ran and exited 0.
inline bool run_quietly(platform::Command cmd) {
    cmd.standard_input(platform::Stdio::null())
        .standard_output(platform::Stdio::null())
        .standard_error(platform::Stdio::null());
    auto child = platform::spawn(std::move(cmd));
    if (!child) return false;
    auto status = child->wait();
    return status && status->success();
}

}  // namespace test_support
