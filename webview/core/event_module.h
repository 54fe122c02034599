// The "event" core module: the framework's event API
// ("plugin:event|{command}"). Events reach the page bridge's listeners and
// the callbacks registered here alike.
//
// | command  | arguments                                  | answer                                   |
// |----------|--------------------------------------------|------------------------------------------|
// | listen   | event, target (EventTarget), handler       | the listener's id: the page's callback   |
// |          | (callback number)                          | `handler` gets {event, id, payload} for  |
// |          |                                            | each event that reaches the target       |
// | unlisten | event, eventId                             | null (an unknown id is no error)         |
// | emit     | event, payload (optional)                  | null; to every window                    |
// | emit_to  | target (EventTarget or label), event,      | null; to the listeners of that target    |
// |          | payload (optional)                         | and those listening to any target        |
//
// Event names hold only letters, digits, '-', '/', ':' and '_'. A page's
// listeners go when its window loads another page or closes.
#pragma once

#include <memory>

#include "webview/plugin.h"

namespace fw::core {

std::unique_ptr<Plugin> make_event_module();

}  // namespace fw::core
