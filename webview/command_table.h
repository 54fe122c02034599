// One command table for every page command: the program's own commands,
// the core modules and the plugins. An entry names the command, says how it
// runs, declares the arguments read and checked before its body runs, and
// holds the body. A body reads its declared arguments through the call
// (they cannot fail by then) and others through `args()`, and returns its
// answer: an `InvokeResponse`, a `base::Result` of a JSON value, or a
// `base::Status`. A body that answers later (a dialog's) takes the
// responder as a second parameter instead.
#pragma once

#include <concepts>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "webview/app_handle.h"
#include "webview/command_args.h"
#include "webview/plugin.h"

namespace fw {

enum class Runs {
    Sync,      // on the delivering thread, answered before dispatch returns
    Async,     // as a task of the async runtime
    Blocking,  // as a task whose body runs on the runtime's blocking pool
};

enum class ArgKind { Text, OptText, Bool, OptBool, U32, OptU32, U64, Number, OptNumber, Texts, OptTexts, OptTextMap,
                     Value, OptValue };

struct ArgumentDef {
    std::string_view key;
    ArgKind kind;
};

inline InvokeResponse resolved(base::json::OrderedJson value) { return {true, std::move(value)}; }
inline InvokeResponse rejected(base::json::OrderedJson error) { return {false, std::move(error)}; }
inline InvokeResponse answered(const base::Status& status) {
    return status ? resolved(nullptr) : rejected(status.error());
}
template <class T>
InvokeResponse answered(base::Result<T> result) {
    return result ? resolved(std::move(*result)) : rejected(result.error());
}

// One call as its body sees it: the invocation (window, origin, headers,
// scopes, application) and its arguments.
class CommandCall {
public:
    CommandCall(std::string_view command, Invocation invocation, std::vector<ArgumentDef> declared,
                NullArgument null = NullArgument::Given)
        : command_(command), invocation_(std::move(invocation)), declared_(std::move(declared)), null_(null) {}

    const std::string& command() const { return command_; }
    const Invocation& invocation() const { return invocation_; }
    const AppHandlePtr& app() const { return invocation_.app; }
    // The calling window's label.
    const std::string& window() const { return invocation_.window; }
    // The reader of every argument, declared or not.
    CommandArgs args() const { return CommandArgs(command_, invocation_.args, null_); }

    // The error of the first declared argument that does not fit.
    base::Status check() const;

    // The declared arguments, read as declared; reading one that is not
    // declared so is a fault of the program.
    std::string text(std::string_view key) const;
    std::optional<std::string> opt_text(std::string_view key) const;
    bool flag(std::string_view key) const;
    std::optional<bool> opt_flag(std::string_view key) const;
    std::uint32_t u32(std::string_view key) const;
    std::optional<std::uint32_t> opt_u32(std::string_view key) const;
    std::uint64_t u64(std::string_view key) const;
    double number(std::string_view key) const;
    std::optional<double> opt_number(std::string_view key) const;
    std::vector<std::string> texts(std::string_view key) const;
    std::optional<std::vector<std::string>> opt_texts(std::string_view key) const;
    std::optional<std::map<std::string, std::string>> opt_text_map(std::string_view key) const;
    // Any value; null counts as given.
    const base::json::Json& value(std::string_view key) const;
    // Any value other than null; none when absent or null.
    const base::json::Json* opt_value(std::string_view key) const;

private:
    template <class T>
    T declared(std::string_view key, ArgKind kind, base::Result<T> read) const;

    std::string command_;
    Invocation invocation_;
    std::vector<ArgumentDef> declared_;
    NullArgument null_;
};

using Later = std::function<void(const CommandCall&, Responder)>;

class CommandBody {
public:
    CommandBody() = default;
    template <class F>
        requires(!std::same_as<std::decay_t<F>, CommandBody>)
    CommandBody(F f);  // NOLINT: every form of body converts
    // A named function, picked out of its overloads by its parameter.
    CommandBody(InvokeResponse (*f)(const CommandCall&)) : CommandBody([f](const CommandCall& c) { return f(c); }) {}
    CommandBody(base::Result<base::json::Json> (*f)(const CommandCall&))
        : CommandBody([f](const CommandCall& c) { return f(c); }) {}
    CommandBody(void (*f)(const CommandCall&, Responder)) : run_(f) {}

    explicit operator bool() const { return static_cast<bool>(run_); }
    void operator()(const CommandCall& call, Responder respond) const { run_(call, std::move(respond)); }

private:
    Later run_;
};

template <class F>
    requires(!std::same_as<std::decay_t<F>, CommandBody>)
CommandBody::CommandBody(F f) {
    if constexpr (std::is_invocable_v<F&, const CommandCall&, Responder>) {
        run_ = std::move(f);
    } else if constexpr (std::is_convertible_v<std::invoke_result_t<F&, const CommandCall&>, InvokeResponse>) {
        run_ = [f = std::move(f)](const CommandCall& call, Responder respond) { respond(f(call)); };
    } else {
        run_ = [f = std::move(f)](const CommandCall& call, Responder respond) { respond(answered(f(call))); };
    }
}

struct CommandEntry {
    std::string_view name;
    Runs runs = Runs::Sync;
    std::vector<ArgumentDef> args;
    CommandBody body;
};

// The entry named `name`; null when the table has none.
const CommandEntry* find_command(std::span<const CommandEntry> table, std::string_view name);

// How a table's owner runs a body whose arguments have been checked: by
// default as it is (the program's own commands run theirs under the panic
// guard).
using BodyRunner = std::function<void(const CommandEntry&, const CommandCall&, Responder)>;

// Checks the declared arguments of `call` (rejecting it with the first
// error) and runs the body where the entry says, answering through
// `respond`: a sync command has been answered when this returns.
void run_command(const CommandEntry& entry, const Invocation& call, Responder respond,
                 NullArgument null = NullArgument::Given, const BodyRunner& run = {});

// Runs the entry of `table` named `command` and returns true; false (with
// `respond` left alone) when the table has no such command.
bool serve(std::span<const CommandEntry> table, std::string_view command, const Invocation& call,
           Responder& respond, NullArgument null);

// A plugin or core module of the web-view layer, served by one table under
// "plugin:{name}|…". The table is built once, when the plugin is made:
// a plugin whose bodies need its state builds it in its constructor with
// `set_table`, naming its member functions through `member`.
class TablePlugin : public Plugin {
public:
    // How the table serves a call: what a null argument means, and the
    // refusal of a call whose application is gone (none: such a call runs).
    struct Serving {
        NullArgument null = NullArgument::Given;
        std::string_view without_app{};
        // How a body whose arguments have been checked runs; empty: as it is.
        BodyRunner run{};
    };

    TablePlugin(std::string_view name, Serving serving, std::vector<CommandEntry> table = {})
        : name_(name), serving_(std::move(serving)), table_(std::move(table)) {}
    // The bodies hold this plugin: it is neither copied nor moved.
    TablePlugin(const TablePlugin&) = delete;
    TablePlugin& operator=(const TablePlugin&) = delete;

    std::string_view name() const override { return name_; }
    bool handle_command(std::string_view command, const Invocation& call, Responder& respond) final;
    const std::vector<CommandEntry>& table() const { return table_; }

protected:
    // Sets the table once, from the constructor of the plugin.
    void set_table(std::vector<CommandEntry> table) { table_ = std::move(table); }

    // A body that runs the member function `method` of this plugin.
    template <class Self, class Method>
    CommandBody member(Method Self::*method) {
        return CommandBody(std::bind_front(method, static_cast<Self*>(this)));
    }

private:
    std::string_view name_;
    Serving serving_;
    std::vector<CommandEntry> table_;
};

}  // namespace fw
