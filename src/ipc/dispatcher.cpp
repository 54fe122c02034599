#include "src/ipc/dispatcher.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/panic.h"
#include "config/acl.h"
#include "webview/command_args.h"
#include "platform/process/runtime.h"
#include "src/core/panic_guard.h"

namespace tovrane {
namespace {

using base::json::Json;

using fw::type_mismatch;

base::Result<CommandCall::Value> convert(const Json& v, ArgKind kind) {
    switch (kind) {
        case ArgKind::Text:
        case ArgKind::OptText:
            if (v.is_string()) return CommandCall::Value(v.get<std::string>());
            return base::err(type_mismatch(v, "a string"));
        case ArgKind::Bool:
        case ArgKind::OptBool:
            if (v.is_boolean()) return CommandCall::Value(v.get<bool>());
            return base::err(type_mismatch(v, "a boolean"));
        case ArgKind::U64:
            if (v.is_number_unsigned()) return CommandCall::Value(v.get<std::uint64_t>());
            if (v.is_number_integer()) {
                const auto n = v.get<std::int64_t>();
                if (n >= 0) return CommandCall::Value(static_cast<std::uint64_t>(n));
                return base::err(fmt::format("invalid value: integer `{}`, expected u64", n));
            }
            return base::err(type_mismatch(v, "u64"));
        case ArgKind::OptTexts: {
            if (!v.is_array()) return base::err(type_mismatch(v, "a sequence"));
            std::vector<std::string> out;
            for (const auto& item : v) {
                if (!item.is_string()) return base::err(type_mismatch(item, "a string"));
                out.push_back(item.get<std::string>());
            }
            return CommandCall::Value(std::move(out));
        }
        case ArgKind::OptTextMap: {
            if (!v.is_object()) return base::err(type_mismatch(v, "a map"));
            std::map<std::string, std::string> out;
            for (const auto& [k, item] : v.items()) {
                if (!item.is_string()) return base::err(type_mismatch(item, "a string"));
                out.emplace(k, item.get<std::string>());
            }
            return CommandCall::Value(std::move(out));
        }
        case ArgKind::Value: return CommandCall::Value(v);
    }
    return base::err("unknown argument kind");
}

bool optional_kind(ArgKind kind) {
    return kind == ArgKind::OptText || kind == ArgKind::OptBool || kind == ArgKind::OptTexts ||
           kind == ArgKind::OptTextMap;
}

base::Result<CommandCall::Value> read_value(std::string_view command, const Json& args, const ArgumentDef& arg) {
    if (args.is_binary()) {
        return base::err(fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload",
                                     command, arg.key));
    }
    const Json* v = args.is_object() ? base::json::member(args, arg.key) : nullptr;
    if (v == nullptr) {
        if (optional_kind(arg.kind)) return CommandCall::Value{};
        return base::err(fw::missing_key(command, arg.key));
    }
    if (v->is_null() && optional_kind(arg.kind)) return CommandCall::Value{};
    return convert(*v, arg.kind);
}

base::Result<CommandCall> read_call(const CommandEntry& entry, const Json& args, std::shared_ptr<fw::AppHandle> app) {
    CommandCall call{std::string(entry.name), std::move(app)};
    for (const auto& arg : entry.args) {
        auto value = read_argument(entry.name, args, arg);
        if (!value) return base::err(value.error());
        call.set(arg.key, std::move(*value));
    }
    return call;
}

fw::InvokeResponse not_built(const CommandEntry& entry) { return reject(fmt::format("{} is not built yet", entry.name)); }

fw::InvokeResponse failed(const FailureAnswer& answer_with, const std::string& text) {
    return answer_with ? answer_with(text) : reject(text);
}

// The body of a call whose arguments have been read, under the label when the
// command is guarded.
fw::InvokeResponse run_body(const CommandEntry& entry, const CommandCall& call) {
    if (!entry.body) return not_built(entry);
    if (!entry.guarded) return entry.body(call);
    const auto work = [&] { return entry.body(call); };
    auto out = entry.runs == Runs::Async ? guard_future(std::string(entry.name), work).run()
                                         : run_guarded(entry.name, work);
    if (out) return std::move(*out);
    return failed(entry.on_panic, out.error());
}

fw::InvokeResponse run_now(const CommandEntry& entry, const Json& args, std::shared_ptr<fw::AppHandle> app) {
    auto call = read_call(entry, args, std::move(app));
    if (!call) return reject(call.error());
    return run_body(entry, *call);
}

// The task of a blocking command: its arguments are read on the task, its
// work runs on the blocking pool and answers from there.
void run_on_blocking_pool(const CommandEntry& entry, const Json& args, std::shared_ptr<fw::AppHandle> app,
                          fw::Responder respond) {
    auto call = read_call(entry, args, std::move(app));
    if (!call) return respond(reject(call.error()));
    platform::Runtime::global().spawn_blocking_detached(
        [entry, call = std::move(*call), respond = std::move(respond)] {
            fw::InvokeResponse out;
            try {
                out = run_body(entry, call);
            } catch (...) {
                // An unguarded body panicked: the hook has judged it; the
                // call still gets its answer.
                const auto info = base::report_caught(std::current_exception());
                out = failed(entry.on_failed_task,
                             fmt::format("{} join error: task panicked: {}", entry.name,
                                         info.message.value_or("unknown panic")));
            }
            respond(std::move(out));
        });
}

}  // namespace

const std::string& CommandCall::text(std::string_view key) const { return std::get<std::string>(get(key)); }

std::optional<std::string> CommandCall::opt_text(std::string_view key) const {
    const auto& v = get(key);
    if (std::holds_alternative<std::monostate>(v)) return std::nullopt;
    return std::get<std::string>(v);
}

bool CommandCall::flag(std::string_view key) const { return std::get<bool>(get(key)); }

std::optional<bool> CommandCall::opt_flag(std::string_view key) const {
    const auto& v = get(key);
    if (std::holds_alternative<std::monostate>(v)) return std::nullopt;
    return std::get<bool>(v);
}

std::uint64_t CommandCall::u64(std::string_view key) const { return std::get<std::uint64_t>(get(key)); }

std::optional<std::vector<std::string>> CommandCall::opt_texts(std::string_view key) const {
    const auto& v = get(key);
    if (std::holds_alternative<std::monostate>(v)) return std::nullopt;
    return std::get<std::vector<std::string>>(v);
}

std::optional<std::map<std::string, std::string>> CommandCall::opt_text_map(std::string_view key) const {
    const auto& v = get(key);
    if (std::holds_alternative<std::monostate>(v)) return std::nullopt;
    return std::get<std::map<std::string, std::string>>(v);
}

const Json& CommandCall::value(std::string_view key) const { return std::get<Json>(get(key)); }

const CommandCall::Value& CommandCall::get(std::string_view key) const {
    const auto it = values_.find(key);
    if (it == values_.end()) base::panic(fmt::format("command {} has no argument {}", command_, key));
    return it->second;
}

fw::InvokeResponse resolve(base::json::OrderedJson value) { return fw::InvokeResponse{true, std::move(value)}; }

fw::InvokeResponse reject(base::json::OrderedJson error) { return fw::InvokeResponse{false, std::move(error)}; }

fw::InvokeResponse answer(base::Result<Json> result) {
    if (result) return resolve(std::move(*result));
    return reject(result.error());
}

Json bytes_to_json(std::span<const std::uint8_t> bytes) {
    Json out = Json::array();
    for (const auto b : bytes) out.push_back(b);
    return out;
}

base::Result<CommandCall::Value> read_argument(std::string_view command, const Json& args, const ArgumentDef& arg) {
    auto value = read_value(command, args, arg);
    if (!value) return base::err(fw::invalid_args(command, arg.key, value.error()));
    return value;
}

bool dispatch_with(std::span<const CommandEntry> table, const fw::Invocation& call,
                   std::shared_ptr<fw::AppHandle> app, fw::Responder respond) {
    const auto it = std::find_if(table.begin(), table.end(),
                                 [&](const CommandEntry& e) { return e.name == call.command; });
    if (it == table.end()) return false;
    const CommandEntry& entry = *it;
    if (entry.runs == Runs::Sync) {
        respond(run_now(entry, call.args, std::move(app)));
        return true;
    }
    platform::Runtime::global().spawn([entry, args = call.args, app = std::move(app), respond = std::move(respond)] {
        if (entry.runs == Runs::Async) {
            respond(run_now(entry, args, app));
        } else {
            run_on_blocking_pool(entry, args, app, respond);
        }
    });
    return true;
}

bool dispatch_command(const fw::Invocation& call, std::shared_ptr<fw::AppHandle> app, fw::Responder respond) {
    return dispatch_with(command_table(), call, std::move(app), std::move(respond));
}

std::optional<std::string> check_invocation(const fw::Invocation& call, const config::ApplicationContext& context,
                                            config::ServerTrust server) {
    auto access = config::authorize(context.acl, call.command, call.window, call.origin, server);
    if (access) return std::nullopt;
    return access.error();
}

void handle_invocation(const fw::Invocation& call, const config::ApplicationContext& context,
                       config::ServerTrust server, std::shared_ptr<fw::AppHandle> app, fw::Responder respond,
                       const PluginHandler& plugins) {
    auto access = config::authorize(context.acl, call.command, call.window, call.origin, server);
    if (!access) return respond(reject(access.error()));
    if (call.command.starts_with("plugin:")) {
        if (plugins && plugins(call, *access, respond)) return;
    } else if (dispatch_command(call, std::move(app), respond)) {
        return;
    }
    respond(reject(fmt::format("Command {} not found", call.command)));
}

}  // namespace tovrane
