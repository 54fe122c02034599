// Portal methods that answer later: the call returns a Request object, and
// the answer comes as that object's Response signal.
//
// Every signal is taken only from the connection that owns the portal's
// name: the path of a Request can be guessed, and any other connection of
// the same user could otherwise answer first.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "base/result.h"
#include "platform/desktop/dbus_connection.h"

namespace platform::portal {

inline constexpr const char* PORTAL_NAME = "org.freedesktop.portal.Desktop";
inline constexpr const char* PORTAL_PATH = "/org/freedesktop/portal/desktop";

struct Response {
    std::uint32_t code = 2;  // 0 success, 1 cancelled by the user, 2 ended otherwise
    dbus::VariantPtr results;  // a{sv}
};

// A token no other request of this process uses.
std::string new_token(std::string_view what);

// The unique name of the connection that owns the portal's name now; a
// portal the bus starts on demand is started first.
base::Result<std::string> portal_owner(GDBusConnection* bus, std::chrono::milliseconds timeout);

// Calls `method` of `interface` on the portal connection `owner` with the
// parameters `make_parameters` builds around the handle token it is given,
// and waits for the Response from that connection on its own main context,
// at most `timeout`.
base::Result<Response> call_and_wait(GDBusConnection* bus, const std::string& owner, const char* interface,
                                     const char* method,
                                     const std::function<GVariant*(const std::string& token)>& make_parameters,
                                     std::chrono::milliseconds timeout);

}  // namespace platform::portal
