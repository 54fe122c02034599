#include "webview/core/event_module.h"

#include "webview/core/command_table.h"
#include "webview/events.h"

namespace fw::core {
namespace {

using base::json::Json;

std::string event_name(const Args& args) {
    auto name = args.text("event");
    if (!valid_event_name(name)) args.invalid("event", "only alphanumeric, '-', '/', ':', '_' permitted for event names");
    return name;
}

EventTarget target(const Args& args) {
    auto parsed = parse_event_target(args.value("target"));
    if (!parsed) args.invalid("target", parsed.error());
    return *parsed;
}

EventListeners& listeners(Call& c) {
    EventListeners* l = c.app.event_listeners();
    if (l == nullptr) fail("this application has no pages to deliver events to");
    return *l;
}

Json listen(Call& c) {
    const auto event = event_name(c.args);
    auto to = target(c.args);
    const auto handler = c.args.u32("handler");
    return listeners(c).listen(c.window(), event, std::move(to), handler);
}

Json unlisten(Call& c) {
    const auto event = event_name(c.args);
    const auto id = c.args.u32("eventId");
    listeners(c).unlisten(c.window(), event, id);
    return nullptr;
}

Json payload(const Args& args) {
    const Json* p = args.opt_value("payload");
    return p ? *p : Json(nullptr);
}

Json emit(Call& c) {
    const auto event = event_name(c.args);
    take(c.app.emit(event, payload(c.args)));
    return nullptr;
}

Json emit_to(Call& c) {
    auto to = target(c.args);
    const auto event = event_name(c.args);
    take(c.app.emit_to_target(to, event, payload(c.args)));
    return nullptr;
}

}  // namespace

std::unique_ptr<Plugin> make_event_module() {
    return std::make_unique<TableModule>("event", std::vector<Command>{
                                                      {"listen", listen},
                                                      {"unlisten", unlisten},
                                                      {"emit", emit},
                                                      {"emit_to", emit_to},
                                                  });
}

}  // namespace fw::core
