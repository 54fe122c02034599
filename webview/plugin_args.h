// What every plugin command shares: reading its arguments the way the
// framework does (errors read "invalid args `{key}` for command
// `{command}`: {cause}"), its answers, the error of an operation this
// platform lacks, and the channels pages pass for a stream of messages.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "webview/app_handle.h"
#include "webview/command_args.h"

namespace fw {

// The answer of an operation that GTK and X11 do not offer:
// "`{operation}` is not supported on this platform".
std::string unsupported(std::string_view operation);

inline InvokeResponse resolved(base::json::OrderedJson value) { return {true, std::move(value)}; }
inline InvokeResponse rejected(std::string text) { return {false, base::json::OrderedJson(std::move(text))}; }
inline InvokeResponse answered(const base::Status& status) {
    return status ? resolved(nullptr) : rejected(status.error());
}

// The arguments object of one call. Every reader's error is the full
// invalid-args text; an absent key and a null value are the same for the
// optional readers.
class CommandArgs {
public:
    CommandArgs(std::string_view command, const base::json::Json& args) : command_(command), args_(args) {}

    // The value under `key`; absent or null is "missing required key".
    base::Result<const base::json::Json*> required(std::string_view key) const;
    // The value under `key`, or null when absent or null.
    base::Result<const base::json::Json*> optional(std::string_view key) const;
    base::Result<std::string> text(std::string_view key) const;
    base::Result<std::optional<std::string>> opt_text(std::string_view key) const;
    base::Result<std::optional<bool>> opt_bool(std::string_view key) const;
    // An array of strings.
    base::Result<std::optional<std::vector<std::string>>> opt_texts(std::string_view key) const;

    // The invalid-args text for `key` with `cause`.
    std::string error(std::string_view key, std::string_view cause) const;
    const std::string& command() const { return command_; }

private:
    std::string command_;
    const base::json::Json& args_;
};

// Readers of a member inside an argument's object; their errors are the
// causes ("missing field `name`", "invalid type: …") the caller wraps.
base::Result<std::string> field_text(const base::json::Json& object, std::string_view field);
base::Result<std::optional<std::string>> field_opt_text(const base::json::Json& object, std::string_view field);
base::Result<std::optional<bool>> field_opt_bool(const base::json::Json& object, std::string_view field);
base::Result<std::vector<std::string>> texts_of(const base::json::Json& value);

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
