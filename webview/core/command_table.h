// How a core module of the web-view layer serves its commands: a table of
// named bodies, the reading of a call's arguments with the framework's error
// texts, and the error of an operation this platform does not have.
//
// A body reads its arguments through `Args` and returns the JSON answer. A
// bad argument rejects the call with "invalid args `{key}` for command
// `{command}`: {cause}"; any other failure of the operation rejects it with
// its text (`fail`, `take`). Both are carried by a `Rejection` that only the
// table catches.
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
#include "webview/plugin.h"

namespace fw::core {

struct Rejection {
    std::string text;
};

[[noreturn]] void fail(std::string text);

template <class T>
T take(base::Result<T> result) {
    if (!result) fail(result.error());
    return std::move(*result);
}
void take(base::Status status);

// "{what} is not supported on Linux": the answer of an operation that only
// other desktops have.
std::string unsupported(std::string_view what);

class Args {
public:
    Args(std::string_view command, const base::json::Json& args) : command_(command), args_(args) {}

    std::string text(std::string_view key) const;
    std::optional<std::string> opt_text(std::string_view key) const;
    bool flag(std::string_view key) const;
    std::optional<bool> opt_flag(std::string_view key) const;
    std::uint64_t u64(std::string_view key) const;
    std::uint32_t u32(std::string_view key) const;
    std::optional<std::uint32_t> opt_u32(std::string_view key) const;
    double number(std::string_view key) const;
    std::optional<double> opt_number(std::string_view key) const;
    std::vector<std::string> texts(std::string_view key) const;
    // Any value; null counts as given.
    const base::json::Json& value(std::string_view key) const;
    // Any value other than null; none when absent or null.
    const base::json::Json* opt_value(std::string_view key) const;

    // Rejects the call for `key` with `cause`.
    [[noreturn]] void invalid(std::string_view key, const std::string& cause) const;
    std::string_view command() const { return command_; }

private:
    const base::json::Json* find(std::string_view key, bool optional) const;

    std::string_view command_;
    const base::json::Json& args_;
};

struct Call {
    const Invocation& invocation;
    AppHandle& app;
    Args args;
    // The calling window's label.
    const std::string& window() const { return invocation.window; }
};

// The application's resource table ("this application holds no resources"
// without one).
ResourceTable& resource_table(Call& c);

using Body = base::json::Json (*)(Call&);

struct Command {
    std::string_view name;
    Body body;
};

// A core module: its name ("window", "path", …) and its table.
class TableModule : public Plugin {
public:
    TableModule(std::string_view name, std::vector<Command> table) : name_(name), table_(std::move(table)) {}
    std::string_view name() const override { return name_; }
    bool handle_command(std::string_view command, const Invocation& call, Responder& respond) override;
    const std::vector<Command>& table() const { return table_; }

private:
    std::string_view name_;
    std::vector<Command> table_;
};

}  // namespace fw::core
