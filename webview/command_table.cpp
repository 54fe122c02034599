/*
 * Finds the entry for a page command, checks its declared arguments and runs its body where the
 * entry asks. `run_command` gathers the call into a `CommandCall`, `check_and_run` rejects it on
 * the first bad argument, and `run_body` hands the responder over. The body then reads the same
 * arguments again through the typed getters, which count on `check` having passed: a failed read
 * at that point is a panic, not an answer to the page.
 */
#include "webview/command_table.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/panic.h"
#include "platform/process/runtime.h"

namespace fw {

using base::json::Json;

namespace {

base::Status check_one(const CommandArgs& args, const ArgumentDef& arg) {
    // Keeps only the error; the value is dropped and converted again when the body asks for it.
    const auto status = [](const auto& read) -> base::Status {
        if (!read) return base::err(read.error());
        return {};
    };
    switch (arg.kind) {
        case ArgKind::Text: return status(args.text(arg.key));
        case ArgKind::OptText: return status(args.opt_text(arg.key));
        case ArgKind::Bool: return status(args.flag(arg.key));
        case ArgKind::OptBool: return status(args.opt_flag(arg.key));
        case ArgKind::U32: return status(args.u32(arg.key));
        case ArgKind::OptU32: return status(args.opt_u32(arg.key));
        case ArgKind::U64: return status(args.u64(arg.key));
        case ArgKind::Number: return status(args.number(arg.key));
        case ArgKind::OptNumber: return status(args.opt_number(arg.key));
        case ArgKind::Texts: return status(args.texts(arg.key));
        case ArgKind::OptTexts: return status(args.opt_texts(arg.key));
        case ArgKind::OptTextMap: return status(args.opt_text_map(arg.key));
        case ArgKind::Value: return status(args.required(arg.key));
        // Fails only for a bytes payload, since absent and null both count as none.
        case ArgKind::OptValue: return status(args.optional(arg.key));
    }
    return base::err("unknown argument kind");
}

void run_body(const CommandEntry& entry, const CommandCall& call, Responder respond, const BodyRunner& run) {
    // A runner replaces the direct call, so the body runs only if the runner invokes it.
    if (run) return run(entry, call, std::move(respond));
    entry.body(call, std::move(respond));
}

// Checks the arguments, then runs the body here or on the blocking pool.
void check_and_run(const CommandEntry& entry, CommandCall call, Responder respond, const BodyRunner& run) {
    if (auto st = call.check(); !st) return respond(rejected(st.error()));
    if (entry.runs != Runs::Blocking) return run_body(entry, call, std::move(respond), run);
    // The closure holds its own entry, call and runner because the caller may return before the
    // pool gets to it. Only the body moves to the pool; the arguments were checked before this
    // point.
    platform::Runtime::global().spawn_blocking_detached(
        [entry, call = std::move(call), respond = std::move(respond), run] { run_body(entry, call, respond, run); });
}

}  // namespace

base::Status CommandCall::check() const {
    const CommandArgs reader = args();
    for (const auto& arg : declared_) {
        if (auto st = check_one(reader, arg); !st) return st;
    }
    return {};
}

template <class T>
T CommandCall::declared(std::string_view key, ArgKind kind, base::Result<T> read) const {
    // Key and kind must both match: an argument declared `OptText` but read with `text` panics
    // even when the page sent a string, so the mismatch shows on the first call and not just for
    // some inputs.
    const bool known = std::any_of(declared_.begin(), declared_.end(),
                                   [&](const ArgumentDef& d) { return d.key == key && d.kind == kind; });
    if (!known || !read) base::panic(fmt::format("command {} has no argument {}", command_, key));
    return std::move(*read);
}

std::string CommandCall::text(std::string_view key) const {
    return declared(key, ArgKind::Text, args().text(key));
}
std::optional<std::string> CommandCall::opt_text(std::string_view key) const {
    return declared(key, ArgKind::OptText, args().opt_text(key));
}
bool CommandCall::flag(std::string_view key) const { return declared(key, ArgKind::Bool, args().flag(key)); }
std::optional<bool> CommandCall::opt_flag(std::string_view key) const {
    return declared(key, ArgKind::OptBool, args().opt_flag(key));
}
std::uint32_t CommandCall::u32(std::string_view key) const { return declared(key, ArgKind::U32, args().u32(key)); }
std::optional<std::uint32_t> CommandCall::opt_u32(std::string_view key) const {
    return declared(key, ArgKind::OptU32, args().opt_u32(key));
}
std::uint64_t CommandCall::u64(std::string_view key) const { return declared(key, ArgKind::U64, args().u64(key)); }
double CommandCall::number(std::string_view key) const {
    return declared(key, ArgKind::Number, args().number(key));
}
std::optional<double> CommandCall::opt_number(std::string_view key) const {
    return declared(key, ArgKind::OptNumber, args().opt_number(key));
}
std::vector<std::string> CommandCall::texts(std::string_view key) const {
    return declared(key, ArgKind::Texts, args().texts(key));
}
std::optional<std::vector<std::string>> CommandCall::opt_texts(std::string_view key) const {
    return declared(key, ArgKind::OptTexts, args().opt_texts(key));
}
std::optional<std::map<std::string, std::string>> CommandCall::opt_text_map(std::string_view key) const {
    return declared(key, ArgKind::OptTextMap, args().opt_text_map(key));
}
const Json& CommandCall::value(std::string_view key) const {
    // The pointer leads into the call's arguments, not into the temporary reader, so the reference
    // stays valid while this call object lives.
    return *declared(key, ArgKind::Value, args().required(key));
}
const Json* CommandCall::opt_value(std::string_view key) const {
    return declared(key, ArgKind::OptValue, args().optional(key));
}

const CommandEntry* find_command(std::span<const CommandEntry> table, std::string_view name) {
    // The first of two entries with the same name wins. The pointer leads into the table, so it is
    // good only while the table is unchanged.
    const auto it = std::find_if(table.begin(), table.end(), [&](const CommandEntry& e) { return e.name == name; });
    return it == table.end() ? nullptr : &*it;
}

void run_command(const CommandEntry& entry, const Invocation& call, Responder respond, NullArgument null,
                 const BodyRunner& run) {
    CommandCall c(entry.name, call, entry.args, null);
    if (entry.runs == Runs::Sync) return check_and_run(entry, std::move(c), std::move(respond), run);
    // The task can outlive this function's parameters, so it owns the entry, call, responder and
    // runner. The entry's name and keys are still views, and their text must outlive the task.
    // `mutable` lets the call and responder be moved onwards.
    platform::Runtime::global().spawn([entry, c = std::move(c), respond = std::move(respond), run]() mutable {
        check_and_run(entry, std::move(c), std::move(respond), run);
    });
}

bool serve(std::span<const CommandEntry> table, std::string_view command, const Invocation& call,
           Responder& respond, NullArgument null) {
    const CommandEntry* entry = find_command(table, command);
    if (entry == nullptr) return false;
    // `respond` is passed by value here, so the caller's responder is copied. The true returned
    // below means the command was found, even if its arguments are rejected.
    run_command(*entry, call, respond, null);
    return true;
}

bool TablePlugin::handle_command(std::string_view command, const Invocation& call, Responder& respond) {
    const CommandEntry* entry = find_command(table_, command);
    // Comes before the application test, so an unknown command leaves `respond` unused even when
    // the application is gone.
    if (entry == nullptr) return false;
    // An empty refusal text turns this test off, and a body may then find `app()` null.
    if (!serving_.without_app.empty() && !call.app) {
        respond(rejected(std::string(serving_.without_app)));
        return true;
    }
    run_command(*entry, call, respond, serving_.null, serving_.run);
    return true;
}

}  // namespace fw
