/*
 * Answers a page's call by testing the command name first, then the caller, and only then reading
 * the timeline; whichever way it goes, the responder is called exactly once.
 */
#include "src/local_invoke.h"

#include <fmt/format.h>

#include "platform/url.h"
#include "src/server_state.h"
#include "src/startup_metrics.h"

namespace tovrane {
namespace {

// Scheme, host and port must all match, and an origin that does not parse counts as a refusal.
bool from_main_on_server(const fw::Invocation& call) {
    const auto origin = platform::url::origin_of(call.origin);
    return call.window == "main" && origin && *origin == platform::url::Origin{"http", "127.0.0.1", SERVER_PORT};
}

}  // namespace

void handle_invoke(fw::Invocation call, fw::Responder respond) {
    if (call.command != "read_startup_timeline") {
        respond({false, fmt::format("Command {} not found", call.command)});
        return;
    }
    if (!from_main_on_server(call)) {
        respond({false, fmt::format("Command {} not allowed by ACL", call.command)});
        return;
    }
    auto timeline = read_startup_timeline();
    if (!timeline) {
        respond({false, timeline.error()});
        return;
    }
    respond({true, std::move(*timeline)});
}

}  // namespace tovrane
