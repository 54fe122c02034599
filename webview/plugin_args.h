// What plugin commands share beside their table: the error of an operation
// this platform lacks, and the channels pages pass for a stream of
// messages.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "webview/app_handle.h"
#include "webview/command_table.h"

namespace fw {

// The answer of an operation that GTK and X11 do not offer:
// "`{operation}` is not supported on this platform" (the core modules'
// own text is `core::unsupported_on_linux`).
std::string unsupported_on_this_platform(std::string_view operation);

// A channel a page passed for the messages of one registration: a callback
// the page made with `transformCallback`, written as "__CHANNEL__:{id}" or
// as the bare number. Each message runs that callback in the calling
// window's page, with the message as its argument.
struct Channel {
    std::string window;
    std::string name;  // "__CHANNEL__:{id}"
    std::uint32_t id = 0;

    base::Status send(AppHandle& app, const base::json::Json& message) const;
};

// The channel in the argument `key` of a call from `window`.
base::Result<Channel> read_channel(const CommandArgs& args, std::string_view key, const std::string& window);

}  // namespace fw
