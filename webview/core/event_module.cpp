/*
 * Serves the pages' event commands by checking their arguments and passing them on to the
 * application or to its listener table. Small readers turn a bad event name, a bad target or an
 * absent listener table into an error, and a command stops at the first one, before anything is
 * registered or sent. Listening and unlistening pass the calling window along; emitting does not.
 */
#include "webview/core/event_module.h"

#include "webview/core/command_table.h"
#include "webview/events.h"

namespace fw::core {
namespace {

using base::json::Json;

// The error is framed as one of the argument `event`. A name such as `my event` fails because of
// its space.
base::Result<std::string> event_name(const CommandCall& c) {
    auto name = c.text("event");
    if (!valid_event_name(name)) {
        return base::err(c.args().error("event", "only alphanumeric, '-', '/', ':', '_' permitted for event names"));
    }
    return name;
}

base::Result<EventTarget> target(const CommandCall& c) {
    auto parsed = parse_event_target(c.value("target"));
    if (!parsed) return base::err(c.args().error("target", parsed.error()));
    return parsed;
}

base::Result<EventListeners*> listeners(const CommandCall& c) {
    EventListeners* l = c.app()->event_listeners();
    if (l == nullptr) return base::err("this application has no pages to deliver events to");
    return l;
}

// A missing payload is sent as null, so the emitting commands have one value to pass in either
// case.
Json payload(const CommandCall& c) {
    const Json* p = c.opt_value("payload");
    return p ? *p : Json(nullptr);
}

Answer listen(const CommandCall& c) {
    auto event = event_name(c);
    if (!event) return base::err(event.error());
    auto to = target(c);
    if (!to) return base::err(to.error());
    auto l = listeners(c);
    if (!l) return base::err(l.error());
    // The handler number comes without a result to test; its U32 entry in the module's table is
    // what declares it.
    return Json((*l)->listen(c.window(), *event, std::move(*to), c.u32("handler")));
}

Answer unlisten(const CommandCall& c) {
    auto event = event_name(c);
    if (!event) return base::err(event.error());
    auto l = listeners(c);
    if (!l) return base::err(l.error());
    (*l)->unlisten(c.window(), *event, c.u32("eventId"));
    return Json(nullptr);
}

Answer emit(const CommandCall& c) {
    auto event = event_name(c);
    if (!event) return base::err(event.error());
    return done(c.app()->emit(*event, payload(c)));
}

// The target is read before the event name, so a call with both wrong reports the target.
Answer emit_to(const CommandCall& c) {
    auto to = target(c);
    if (!to) return base::err(to.error());
    auto event = event_name(c);
    if (!event) return base::err(event.error());
    return done(c.app()->emit_to_target(*to, *event, payload(c)));
}

}  // namespace

std::unique_ptr<Plugin> make_event_module() {
    using enum ArgKind;
    return make_module("event", {
                     {"listen", Runs::Sync, {{"event", Text}, {"target", Value}, {"handler", U32}}, listen},
                     {"unlisten", Runs::Sync, {{"event", Text}, {"eventId", U32}}, unlisten},
                     {"emit", Runs::Sync, {{"event", Text}, {"payload", OptValue}}, emit},
                     {"emit_to", Runs::Sync, {{"target", Value}, {"event", Text}, {"payload", OptValue}}, emit_to},
                 });
}

}  // namespace fw::core
