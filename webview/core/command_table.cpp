#include "webview/core/command_table.h"

#include <fmt/format.h>

namespace fw::core {

std::string unsupported(std::string_view what) { return fmt::format("{} is not supported on Linux", what); }

Answer done(const base::Status& status) {
    if (!status) return base::err(status.error());
    return base::json::Json(nullptr);
}

base::Result<ResourceTable*> resource_table(const CommandCall& c) {
    ResourceTable* t = c.app()->resources();
    if (t == nullptr) return base::err("this application holds no resources");
    return t;
}

bool TableModule::handle_command(std::string_view command, const Invocation& call, Responder& respond) {
    if (find_command(table(), command) == nullptr) return false;
    if (!call.app) {
        respond(InvokeResponse{false, "the application is gone"});
        return true;
    }
    return TablePlugin::handle_command(command, call, respond);
}

}  // namespace fw::core
