#include "src/ipc/app_context.h"

#include "platform/fw/plugin.h"
#include "src/ipc/dispatcher.h"

namespace tovrane {
namespace {

// "plugin:{name}|{command}" goes to the registered plugin of that name.
bool serve_plugin_command(const fw::Invocation& call, const std::vector<std::uint64_t>&, fw::Responder& respond) {
    const std::string_view key = std::string_view(call.command).substr(std::string_view("plugin:").size());
    const auto bar = key.find('|');
    if (bar == std::string_view::npos || !call.app) return false;
    fw::Plugin* plugin = call.app->plugin(key.substr(0, bar));
    return plugin != nullptr && plugin->handle_command(key.substr(bar + 1), call, respond);
}

}  // namespace

fw::AppConfig to_window_config(const config::ApplicationContext& context) {
    fw::AppConfig out;
    out.product_name = context.config.product_name;
    out.version = context.config.version;
    out.identifier = context.config.identifier;
    for (const auto& d : context.config.windows) out.windows.push_back(d.window);
    out.plugins = base::json::Json(context.config.plugins);
    out.default_window_icon = context.default_window_icon;
    return out;
}

fw::InvokeHandler make_invoke_handler(std::shared_ptr<const config::ApplicationContext> context) {
    return [context](fw::Invocation call, fw::Responder respond) {
        auto app = call.app;
        handle_invocation(call, *context, std::move(app), std::move(respond), serve_plugin_command);
    };
}

}  // namespace tovrane
