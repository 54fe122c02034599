/*
 * Parses where an event goes, keeps the listeners of each window, and builds the JavaScript that
 * hands an event to them. listen stores a page's callback number; delivery_script later picks the
 * listeners whose event name and target match and joins one callback_script for each. The names
 * the page bridge listens to are kept in a second map with its own clearing, and one mutex guards
 * both maps. The scripts are only returned as text; running them is up to the caller.
 */
#include "webview/events.h"

#include <algorithm>
#include <array>
#include <cctype>

#include <fmt/format.h>

namespace fw {
namespace {

using base::json::Json;

// `labelled` tells the parser whether a target of this kind must bring a label.
struct KindName {
    EventTarget::Kind kind;
    std::string_view name;
    bool labelled;
};

// A new kind needs a row here, a larger array size, and its name in the error text of
// parse_event_target, which is written out by hand.
constexpr std::array<KindName, 6> KINDS{{
    {EventTarget::Kind::Any, "Any", false},
    {EventTarget::Kind::AnyLabel, "AnyLabel", true},
    {EventTarget::Kind::App, "App", false},
    {EventTarget::Kind::Window, "Window", true},
    {EventTarget::Kind::Webview, "Webview", true},
    {EventTarget::Kind::WebviewWindow, "WebviewWindow", true},
}};

// Whether a listener registered for `mine` hears an event sent to `to`.
bool reaches(const EventTarget& mine, const std::optional<EventTarget>& to) {
    if (!to || mine.kind == EventTarget::Kind::Any || to->kind == EventTarget::Kind::Any) return true;
    // An event sent to a bare label reaches listeners of the labelled kinds with that label. App
    // is left out because its label is empty and would otherwise match an empty label.
    if (to->kind == EventTarget::Kind::AnyLabel) {
        return mine.kind != EventTarget::Kind::App && mine.label == to->label;
    }
    // Kind and label must both agree: a listener for Window `main` does not hear an event sent to
    // Webview `main`.
    return mine == *to;
}

}  // namespace

base::Result<EventTarget> parse_event_target(const Json& value) {
    if (value.is_string()) return EventTarget::any_label(value.get<std::string>());
    if (!value.is_object()) return base::err("invalid type: expected an event target");
    const Json* kind = base::json::member(value, "kind");
    if (kind == nullptr || !kind->is_string()) return base::err("missing field `kind`");
    const auto name = kind->get<std::string>();
    const auto it = std::find_if(KINDS.begin(), KINDS.end(), [&](const KindName& k) { return k.name == name; });
    if (it == KINDS.end()) {
        return base::err(fmt::format("unknown variant `{}`, expected one of `Any`, `AnyLabel`, `App`, `Window`, "
                                     "`Webview`, `WebviewWindow`",
                                     name));
    }
    EventTarget target{it->kind, {}};
    // A label given with Any or App is dropped, so such targets still compare equal to one without
    // it.
    if (it->labelled) {
        const Json* label = base::json::member(value, "label");
        if (label == nullptr || !label->is_string()) return base::err("missing field `label`");
        target.label = label->get<std::string>();
    }
    return target;
}

bool valid_event_name(std::string_view name) {
    return std::all_of(name.begin(), name.end(), [](char c) {
        // The cast matters: isalnum is undefined for negative values, which a plain char can hold
        // for non-ASCII bytes.
        return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '/' || c == ':' || c == '_';
    });
}

std::uint32_t EventListeners::listen(const std::string& window, const std::string& event, EventTarget target,
                                     std::uint32_t handler) {
    std::lock_guard lock(mutex_);
    // One counter serves all windows and is not reset by forget, so a page's new listeners do not
    // start again at 1.
    const std::uint32_t id = next_id_++;
    by_window_[window].push_back(Listener{id, event, std::move(target), handler});
    return id;
}

void EventListeners::unlisten(const std::string& window, const std::string& event, std::uint32_t id) {
    std::lock_guard lock(mutex_);
    const auto it = by_window_.find(window);
    if (it == by_window_.end()) return;
    // Id and event must both match; a right id with another event's name removes nothing.
    std::erase_if(it->second, [&](const Listener& l) { return l.id == id && l.event == event; });
}

void EventListeners::forget(const std::string& window) {
    std::lock_guard lock(mutex_);
    by_window_.erase(window);
}

void EventListeners::bridge_listen(const std::string& window, const std::string& event) {
    std::lock_guard lock(mutex_);
    bridge_by_window_[window].insert(event);
}

bool EventListeners::bridge_hears(const std::string& window, const std::string& event) const {
    std::lock_guard lock(mutex_);
    const auto it = bridge_by_window_.find(window);
    return it != bridge_by_window_.end() && it->second.contains(event);
}

void EventListeners::forget_bridge(const std::string& window) {
    std::lock_guard lock(mutex_);
    bridge_by_window_.erase(window);
}

std::string callback_script(std::uint32_t handler, const Json& value) {
    // The guard makes the script do nothing in a page without the bridge. The closing semicolon
    // lets delivery_script append several calls: handler 7 with true ends in
    // `__callback(7,true);`.
    return fmt::format("window.__TOVRANE__&&window.__TOVRANE__.__callback({},{});", handler, base::json::dump(value));
}

std::string EventListeners::delivery_script(const std::string& window, const std::string& event,
                                            const Json& payload, const std::optional<EventTarget>& to) const {
    // Held until the script is complete, so the list cannot change under the loop. The mutex is
    // not recursive: nothing called in the loop may take it again.
    std::lock_guard lock(mutex_);
    const auto it = by_window_.find(window);
    if (it == by_window_.end()) return {};
    std::string script;
    for (const auto& l : it->second) {
        if (l.event != event || !reaches(l.target, to)) continue;
        script += callback_script(l.handler, Json{{"event", event}, {"id", l.id}, {"payload", payload}});
    }
    return script;
}

}  // namespace fw
