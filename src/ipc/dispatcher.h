// src/ipc: the dispatcher, the command table, the application-context
// binding and the tovrane-ipc tool.
//
// The IPC command dispatcher: the one entry through which the pages reach the
// desktop program's own commands, behind the permission check.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "config/acl.h"
#include "config/app_context.h"
#include "webview/app_handle.h"

namespace tovrane {

enum class Runs {
    Sync,      // on the delivering thread, answered before dispatch returns
    Async,     // as a task of the async runtime
    Blocking,  // as a task whose work runs on the runtime's blocking pool
};

enum class ArgKind { Text, OptText, Bool, OptBool, U64, OptTexts, OptTextMap, Value };

struct ArgumentDef {
    std::string_view key;
    ArgKind kind;
};

// The arguments of one call, read and checked against the command's specs
// before its body runs, and the application handle of the calling web view.
class CommandCall {
public:
    using Value = std::variant<std::monostate, std::string, bool, std::uint64_t, std::vector<std::string>,
                               std::map<std::string, std::string>, base::json::Json>;

    CommandCall(std::string command, std::shared_ptr<fw::AppHandle> app)
        : command_(std::move(command)), app_(std::move(app)) {}

    const std::string& command() const { return command_; }
    const std::shared_ptr<fw::AppHandle>& app() const { return app_; }

    const std::string& text(std::string_view key) const;
    std::optional<std::string> opt_text(std::string_view key) const;
    bool flag(std::string_view key) const;
    std::optional<bool> opt_flag(std::string_view key) const;
    std::uint64_t u64(std::string_view key) const;
    std::optional<std::vector<std::string>> opt_texts(std::string_view key) const;
    std::optional<std::map<std::string, std::string>> opt_text_map(std::string_view key) const;
    const base::json::Json& value(std::string_view key) const;

    void set(std::string_view key, Value value) { values_.insert_or_assign(std::string(key), std::move(value)); }

private:
    const Value& get(std::string_view key) const;

    std::string command_;
    std::shared_ptr<fw::AppHandle> app_;
    std::map<std::string, Value, std::less<>> values_;
};

using CommandBody = std::function<fw::InvokeResponse(const CommandCall&)>;
// Turns an error text (a panic's, or a failed blocking task's) into the answer.
using FailureAnswer = std::function<fw::InvokeResponse(const std::string&)>;

struct CommandEntry {
    std::string_view name;
    Runs runs;
    bool guarded;  // the body runs under the panic guard, labelled with the name
    std::vector<ArgumentDef> args;
    CommandBody body;          // empty: answers "{name} is not built yet"
    FailureAnswer on_panic;    // empty: rejects with the guard's text
    FailureAnswer on_failed_task;  // empty: rejects with the task's failure text
};

// The 72 commands.
const std::vector<CommandEntry>& command_table();

fw::InvokeResponse resolve(base::json::OrderedJson value);
fw::InvokeResponse reject(base::json::OrderedJson error);
fw::InvokeResponse answer(base::Result<base::json::Json> result);
// Bytes as the pages receive them: an array of numbers, one per byte.
base::json::Json bytes_to_json(std::span<const std::uint8_t> bytes);

// Reads one argument; the error is the full "invalid args ..." text.
base::Result<CommandCall::Value> read_argument(std::string_view command, const base::json::Json& args,
                                               const ArgumentDef& arg);

// Runs the call when its name is in `table` and returns true: a sync command
// has been answered by then, an async one will be. False leaves `respond`
// unanswered. A panic in an unguarded sync command propagates to the caller
// after the panic hook has seen it.
bool dispatch_with(std::span<const CommandEntry> table, const fw::Invocation& call,
                   std::shared_ptr<fw::AppHandle> app, fw::Responder respond);

bool dispatch_command(const fw::Invocation& call, std::shared_ptr<fw::AppHandle> app, fw::Responder respond);

// The refusal text of the permission check, or nothing when the call passes.
// `server`: whether the local server is trusted with its origin's rights now.
std::optional<std::string> check_invocation(const fw::Invocation& call, const config::ApplicationContext& context,
                                            config::ServerTrust server);

// A plugin call that passed the check, with the scope numbers of its matching
// grants; returns false (leaving `respond` alone) when no plugin serves it.
using PluginHandler =
    std::function<bool(const fw::Invocation&, const std::vector<std::uint64_t>& scopes, fw::Responder& respond)>;

// The check, then the dispatcher (own commands) or the plugins; a name that
// passes but nobody serves is answered "Command {} not found".
void handle_invocation(const fw::Invocation& call, const config::ApplicationContext& context,
                       config::ServerTrust server, std::shared_ptr<fw::AppHandle> app, fw::Responder respond,
                       const PluginHandler& plugins = {});

}  // namespace tovrane
