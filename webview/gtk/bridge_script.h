// The page side of IPC and events. Two scripts go into every frame: the
// page's own interface (`window.__TOVRANE__`), and a relay in a separate
// script world, the only place that can reach the message handler. The
// relay adds its own frame's address and security origin to each call, so
// a frame can never speak with another frame's address or rights.
#pragma once

#include <string>
#include <string_view>

#include "base/json.h"

namespace fw::gtk {

inline constexpr const char* BRIDGE_WORLD = "tovrane-ipc";
inline constexpr const char* BRIDGE_HANDLER = "tovrane";

// Defines `window.__TOVRANE__` with `invoke(command, args)` (a promise),
// `listen(event, handler)` (returns a function that stops listening) and
// `transformCallback(fn, once)` (a number the event commands take as their
// handler; the program calls it back with {event, id, payload}).
std::string_view page_bridge_script();
// Runs in BRIDGE_WORLD: passes calls to the handler and answers back.
std::string_view relay_script();
// The address a call is judged by: the frame's own address when its
// security origin is that address's origin; otherwise the security origin
// itself (a frame that inherits its parent's origin); "null" for an opaque
// origin (a sandboxed frame), which no grant matches.
std::string calling_address(std::string_view url, std::string_view security_origin);

// Delivers one event to the page's listeners.
// Its keys keep their order (a sorted `Json` converts with its order).
std::string event_script(const std::string& event, const base::json::OrderedJson& payload);

}  // namespace fw::gtk
