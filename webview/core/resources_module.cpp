#include "webview/core/resources_module.h"

#include "webview/core/command_table.h"

namespace fw::core {
namespace {

base::json::Json close(Call& c) {
    take(resource_table(c).close(c.window(), c.args.u32("rid")));
    return nullptr;
}

}  // namespace

std::unique_ptr<Plugin> make_resources_module() {
    return std::make_unique<TableModule>("resources", std::vector<Command>{{"close", close}});
}

}  // namespace fw::core
