/*
 * Runs the program's commands from a console, with no page involved. run_ipc_tool reads the
 * arguments, builds the application context and a ConsoleAppHandle, then makes one call or, with
 * --stdin, one call per input line. Each call goes through handle_invocation, so the permission
 * check applies as it does for pages, and `call` blocks until the answer is there. Answers go to
 * the AnswerSink, while events, page callbacks and exit requests are written as JSON lines through
 * base::console::err, which keeps the two streams apart.
 */
#include "src/ipc/ipc_tool.h"

#include <iostream>
#include <memory>

#include <fmt/format.h>

#include "base/console.h"
#include "base/oneshot.h"
#include "src/ipc/app_context.h"
#include "src/ipc/dispatcher.h"
#include "src/recording/microphone_detection.h"
#include "src/services/notifications.h"

namespace tovrane {
namespace {

using base::json::Json;
using base::json::OrderedJson;

constexpr const char* USAGE =
    "usage: tovrane-ipc [--call-detector] [--window LABEL] [--url URL] [--header NAME=VALUE]... COMMAND [JSON-ARGS]\n"
    "       tovrane-ipc [--call-detector] --stdin   (lines {\"window\":…,\"url\":…,\"command\":…,\"args\":…,"
    "\"headers\":{…}})\n"
    "  --call-detector  runs the meeting call detector while calls are read";

constexpr const char* DEFAULT_WINDOW = "main";
constexpr const char* DEFAULT_URL = "http://127.0.0.1:3416/";

// A null target means the event was emitted without a label; emit_to puts the window's label
// there.
void print_event(const std::string& event, const OrderedJson& target, const OrderedJson& payload) {
    OrderedJson line = OrderedJson::object();
    line["event"] = event;
    line["target"] = target;
    line["payload"] = payload;
    base::console::err(base::json::dump(line));
}

// Runs one call and waits for its answer, however the command runs.
fw::InvokeResponse call(const config::ApplicationContext& context, const fw::Invocation& invocation,
                        const std::shared_ptr<fw::AppHandle>& app) {
    auto [tx, rx] = base::oneshot<fw::InvokeResponse>();
    // The responder is copied on its way through the dispatcher, so its copies share this one
    // sender.
    auto sender = std::make_shared<base::OneShotSender<fw::InvokeResponse>>(std::move(tx));
    fw::Invocation made = invocation;
    made.app = app;
    // No page and no server here: the address is the caller's own choice of
    // origin to be judged as, and the tool runs as the user who calls it.
    handle_invocation(made, context, config::ServerTrust::Trusted, app,
                      [sender](fw::InvokeResponse r) { sender->send(std::move(r)); }, serve_plugin_command);
    // Blocks here, so a stdin session reads its next line only after this answer. A failed receive
    // becomes an ordinary rejection, which the callers print like any other.
    auto received = rx.recv();
    if (!received.ok()) return rejected("the command ended without an answer");
    return received.take();
}

// Builds a call from one JSON line, starting from the defaults: {"command":"x"} alone is judged as
// window "main" at DEFAULT_URL with {} as its arguments. A wrong type in a known field is an
// error, and unknown fields are ignored.
base::Result<fw::Invocation> parse_request_line(const std::string& line) {
    auto parsed = base::json::parse(line);
    if (!parsed) return base::err("invalid request line: " + parsed.error());
    if (!parsed->is_object()) return base::err("invalid request line: expected an object");
    fw::Invocation inv{DEFAULT_WINDOW, DEFAULT_URL, "", Json::object(), nullptr};
    const auto text = [&](const char* key, std::string& out) -> base::Status {
        const Json* v = base::json::member(*parsed, key);
        // An absent field leaves the default in `out` untouched; an explicit "" replaces it.
        if (v == nullptr) return {};
        if (!v->is_string()) return base::err(fmt::format("invalid request line: \"{}\" must be a string", key));
        out = v->get<std::string>();
        return {};
    };
    for (auto [key, field] : {std::pair{"window", &inv.window}, {"url", &inv.origin}, {"command", &inv.command}}) {
        if (auto st = text(key, *field); !st) return base::err(st.error());
    }
    // A missing command and an empty one both end up here, because the field starts out empty.
    if (inv.command.empty()) return base::err("invalid request line: \"command\" is missing");
    // Any JSON kind is accepted at this point, not just an object; reading the arguments is left
    // to the command's dispatch.
    if (const Json* args = base::json::member(*parsed, "args")) inv.args = *args;
    if (const Json* headers = base::json::member(*parsed, "headers")) {
        if (!headers->is_object()) return base::err("invalid request line: \"headers\" must be an object");
        for (const auto& [name, value] : headers->items()) {
            if (!value.is_string()) return base::err("invalid request line: each header must be a string");
            inv.headers.emplace(name, value.get<std::string>());
        }
    }
    return inv;
}

void answer_line(const AnswerSink& answers, std::string_view line) {
    const std::string_view pieces[] = {line};
    answers(pieces);
}

// The response's JSON text between `before` and `after`; a text written
// ahead (a capture's bytes) is passed on where it lies.
void answer_with(const AnswerSink& answers, const fw::InvokeResponse& response, std::string_view before = "",
                 std::string_view after = "") {
    // The pieces are views, so `dumped` has to live until the sink has returned, and the sink must
    // not keep them.
    std::string dumped;
    if (!response.raw_value) dumped = base::json::dump(response.value);
    const std::string_view pieces[] = {before, response.raw_value ? *response.raw_value : dumped, after};
    answers(pieces);
}

// Answers line by line until input ends. A bad line or a failed call is reported with "ok":false
// and the loop goes on, so the exit status is 0 whatever the calls answered.
int run_stdin(const config::ApplicationContext& context, const std::shared_ptr<fw::AppHandle>& app,
              const AnswerSink& answers) {
    std::string line;
    while (std::getline(std::cin, line)) {
        if (line.empty()) continue;
        OrderedJson out = OrderedJson::object();
        auto inv = parse_request_line(line);
        if (!inv) {
            out["ok"] = false;
            out["error"] = inv.error();
        } else {
            const auto response = call(context, *inv, app);
            // The envelope is put round the text as separate pieces, so a raw value need not be
            // parsed or dumped again. A value of 5 comes out as {"ok":true,"value":5}.
            answer_with(answers, response, response.ok ? "{\"ok\":true,\"value\":" : "{\"ok\":false,\"error\":",
                        "}");
            continue;
        }
        answer_line(answers, base::json::dump(out));
    }
    return 0;
}

// Status 2 marks a wrong command line, as distinct from 1 for a failed call or unreadable
// JSON-ARGS.
int usage() {
    base::console::err(USAGE);
    return 2;
}

}  // namespace

base::Status ConsoleAppHandle::emit(const std::string& event, const Json& payload) {
    print_event(event, nullptr, payload);
    return {};
}

base::Status ConsoleAppHandle::emit_ordered(const std::string& event, const OrderedJson& payload) {
    print_event(event, nullptr, payload);
    return {};
}

base::Status ConsoleAppHandle::emit_to(const std::string& label, const std::string& event, const Json& payload) {
    print_event(event, label, payload);
    return {};
}

// notification_ is built from the member config_, as the parameter has been moved from by then.
// Members are initialised in declaration order, so config_ must stay declared before it. A shell
// configuration error is printed and the handle is still made.
ConsoleAppHandle::ConsoleAppHandle(fw::AppConfig config, fw::FsPlugin::PathScope fs_scope, fw::UrlPolicy opener_policy)
    : config_(std::move(config)),
      fs_(std::move(fs_scope)),
      notification_(notification_sender(config_)),
      opener_(std::move(opener_policy)) {
    if (auto st = shell_.configure(config_.plugins); !st) base::console::errf("⚠️  {}", st.error());
}

// The handle's own plugins are tried before core_, so they win over one of the same name there.
// Pointers to them are valid only while the handle lives.
fw::Plugin* ConsoleAppHandle::plugin(std::string_view name) {
    if (name == fs_.name()) return &fs_;
    for (fw::Plugin* p : std::initializer_list<fw::Plugin*>{&notification_, &opener_, &shell_, &dialog_}) {
        if (name == p->name()) return p;
    }
    return core_.find(name);
}

base::Status ConsoleAppHandle::call_page(const std::string& label, std::uint32_t callback, const Json& value) {
    OrderedJson line = OrderedJson::object();
    line["callback"] = callback;
    line["target"] = label;
    line["payload"] = value;
    base::console::err(base::json::dump(line));
    return {};
}

// Only reports the request: the process keeps running, and a stdin session goes on reading calls.
void ConsoleAppHandle::request_exit(int code) {
    OrderedJson line = OrderedJson::object();
    line["exit_requested"] = code;
    base::console::err(base::json::dump(line));
}

int run_ipc_tool(const std::vector<std::string>& args, const AnswerSink& answers) {
    fw::Invocation inv{DEFAULT_WINDOW, DEFAULT_URL, "", Json::object(), nullptr};
    bool from_stdin = false;
    bool call_detector = false;
    std::vector<std::string> positional;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a == "--stdin") {
            from_stdin = true;
        } else if (a == "--call-detector") {
            call_detector = true;
        } else if ((a == "--window" || a == "--url") && i + 1 < args.size()) {
            (a == "--window" ? inv.window : inv.origin) = args[++i];
        } else if (a == "--header" && i + 1 < args.size() && args[i + 1].find('=') != std::string::npos) {
            const std::string& header = args[++i];
            // Splits at the first '=', so A=b=c gives the name A and the value b=c. When a name is
            // repeated, the last value wins.
            const auto eq = header.find('=');
            inv.headers.insert_or_assign(header.substr(0, eq), header.substr(eq + 1));
        } else if (a.starts_with("--")) {
            // Also reached by --window or --url as the last argument, and by --header without a
            // NAME=VALUE after it. An argument with a single dash counts as positional.
            return usage();
        } else {
            positional.push_back(a);
        }
    }
    // With --stdin no positional argument may be given; without it, a command and at most one JSON
    // text.
    if (from_stdin ? !positional.empty() : (positional.empty() || positional.size() > 2)) return usage();

    const auto shared_context = std::make_shared<const config::ApplicationContext>(config::build_application_context());
    // The reference stays valid because shared_context is held until this function returns.
    const auto& context = *shared_context;
    const auto app = std::make_shared<ConsoleAppHandle>(to_window_config(context), fs_path_scope(shared_context),
                                                         opener_url_policy(shared_context));
    // Started before the first call is read, so its events come out as the
    // calls are answered.
    if (call_detector) start_meeting_call_detector(app);
    if (from_stdin) {
        // A session that stays open hears the clicks on its notifications,
        // as the program does.
        register_notification_click_handler(app);
        return run_stdin(context, app, answers);
    }

    inv.command = positional[0];
    if (positional.size() == 2) {
        // Parsed before the call is made, so unreadable JSON is answered with an error string and
        // no command runs.
        auto parsed = base::json::parse(positional[1]);
        if (!parsed) {
            answer_line(answers, base::json::dump(Json("invalid JSON-ARGS: " + parsed.error())));
            return 1;
        }
        inv.args = std::move(*parsed);
    }
    const auto response = call(context, inv, app);
    // A single call prints the bare value without the "ok" envelope, so only the exit status tells
    // a result from an error.
    answer_with(answers, response);
    return response.ok ? 0 : 1;
}

}  // namespace tovrane
