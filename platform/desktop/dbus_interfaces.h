// The D-Bus interfaces this program exports, as introspection XML compiled
// in from platform/desktop/dbus/.
#pragma once

#include <gio/gio.h>

#include <memory>
#include <string>

#include <fmt/format.h>

#include "base/result.h"
#include "platform/desktop/dbus_connection.h"

namespace platform::dbus {

extern const char* const STATUS_NOTIFIER_ITEM_XML;
extern const char* const DBUS_MENU_XML;

struct NodeInfoUnref {
    void operator()(GDBusNodeInfo* info) const { g_dbus_node_info_unref(info); }
};
using NodeInfoPtr = std::unique_ptr<GDBusNodeInfo, NodeInfoUnref>;

// The parsed description of one of the texts above; its first interface is
// the one exported.
inline base::Result<NodeInfoPtr> parse_interface(const char* xml) {
    GError* error = nullptr;
    NodeInfoPtr info(g_dbus_node_info_new_for_xml(xml, &error));
    if (!info) return base::err(fmt::format("invalid interface description: {}", take_error(error, "unknown error")));
    if (info->interfaces == nullptr || info->interfaces[0] == nullptr) {
        return base::err(std::string("invalid interface description: no interface"));
    }
    return info;
}

}  // namespace platform::dbus
