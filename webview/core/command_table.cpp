/*
 * Turns plain results into the answers and refusals that the core modules share, and wraps a
 * module's command table in a plugin.
 */
#include "webview/core/command_table.h"

#include <fmt/format.h>

namespace fw::core {

std::string unsupported_on_linux(std::string_view what) { return fmt::format("{} is not supported on Linux", what); }

Answer done(const base::Status& status) {
    if (!status) return base::err(status.error());
    return base::json::Json(nullptr);
}

// A null table becomes an error here, so a caller that has tested the result can use the pointer
// without a null check.
base::Result<ResourceTable*> resource_table(const CommandCall& c) {
    ResourceTable* t = c.app()->resources();
    if (t == nullptr) return base::err("this application holds no resources");
    return t;
}

std::unique_ptr<Plugin> make_module(std::string_view name, std::vector<CommandEntry> table) {
    return std::make_unique<TablePlugin>(name, TablePlugin::Serving{NullArgument::Given, "the application is gone"},
                                         std::move(table));
}

}  // namespace fw::core
