/*
 * Lets a page release a resource it holds, by passing the calling window and `rid` to the resource
 * table and answering with its result.
 */
#include "webview/core/resources_module.h"

#include "webview/core/command_table.h"

namespace fw::core {
namespace {

Answer close(const CommandCall& c) {
    auto table = resource_table(c);
    if (!table) return base::err(table.error());
    return done((*table)->close(c.window(), c.u32("rid")));
}

}  // namespace

std::unique_ptr<Plugin> make_resources_module() {
    return make_module("resources", {{"close", Runs::Sync, {{"rid", ArgKind::U32}}, close}});
}

}  // namespace fw::core
