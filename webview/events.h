// Events the pages listen to through the framework's event commands: where
// an event is sent (its target), which listeners a page registered, and the
// script that hands an event to those of one window's listeners that it
// reaches. The page bridge's own listeners are served beside them.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"

namespace fw {

// Where an event goes, as the pages write it: {"kind":"Any"},
// {"kind":"AnyLabel","label":…}, {"kind":"App"}, {"kind":"Window","label":…},
// {"kind":"Webview","label":…}, {"kind":"WebviewWindow","label":…}; a bare
// string is the AnyLabel target of that label.
struct EventTarget {
    enum class Kind { Any, AnyLabel, App, Window, Webview, WebviewWindow };
    Kind kind = Kind::Any;
    std::string label;
    bool operator==(const EventTarget&) const = default;

    static EventTarget any() { return {}; }
    static EventTarget any_label(std::string label) { return {Kind::AnyLabel, std::move(label)}; }
};

base::Result<EventTarget> parse_event_target(const base::json::Json& value);

// Event names hold only letters, digits, '-', '/', ':' and '_'.
bool valid_event_name(std::string_view name);

// The script that calls the page callback numbered `handler` (one the page
// made with its bridge's `transformCallback`) with `value`; a page that has
// no such callback ignores it.
std::string callback_script(std::uint32_t handler, const base::json::Json& value);

// The listeners the pages registered, by window. A listener whose target is
// Any hears every event of its name; any other hears what is sent to everyone
// and what is sent to a target it matches.
class EventListeners {
public:
    // Registers the page callback `handler` of window `window`; returns the
    // listener's id.
    std::uint32_t listen(const std::string& window, const std::string& event, EventTarget target,
                         std::uint32_t handler);
    // Removes listener `id` of `event` registered by `window`; an unknown one
    // is no error.
    void unlisten(const std::string& window, const std::string& event, std::uint32_t id);
    // Drops every listener of `window`: its page is gone (a new page starts
    // counting its callbacks anew). The bridge's names stay until the new
    // document replaces the page (`forget_bridge`).
    void forget(const std::string& window);

    // The page bridge keeps its listeners in the page and names here each
    // event it first listens to, so an event reaches only the pages that
    // hear it: running a script in a page that ignores it wakes that page's
    // web process for nothing (an event sent every few seconds to idle
    // pages). The names go when another document takes the window's place
    // or the window goes.
    void bridge_listen(const std::string& window, const std::string& event);
    bool bridge_hears(const std::string& window, const std::string& event) const;
    void forget_bridge(const std::string& window);

    // The script that calls the listeners of `window` that `event` reaches
    // when sent to `to` (none: to everyone); empty when it reaches none.
    std::string delivery_script(const std::string& window, const std::string& event,
                                const base::json::Json& payload, const std::optional<EventTarget>& to) const;

private:
    struct Listener {
        std::uint32_t id;
        std::string event;
        EventTarget target;
        std::uint32_t handler;
    };
    mutable std::mutex mutex_;
    std::uint32_t next_id_ = 1;
    std::map<std::string, std::vector<Listener>> by_window_;
    std::map<std::string, std::set<std::string, std::less<>>> bridge_by_window_;
};

}  // namespace fw
