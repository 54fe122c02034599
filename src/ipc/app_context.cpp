/*
 * Adapts the application context to what the window layer takes: window settings, a notification
 * sender, scope checks and the handler for page calls. A call enters through make_invoke_handler,
 * which looks up the server's standing anew for each call and hands everything to
 * handle_invocation, with serve_plugin_command as the way to the plugins. The closures made here
 * share ownership of the context, so its permission tables live as long as any of them.
 */
#include "src/ipc/app_context.h"

#include "config/acl.h"
#include "webview/plugin.h"
#include "src/ipc/dispatcher.h"
#include "src/node/status.h"

namespace tovrane {

bool serve_plugin_command(const fw::Invocation& call, const std::vector<std::uint64_t>& scopes,
                          fw::Responder& respond) {
    // Needs a command that starts with "plugin:". From "plugin:fs|read_file" the key is
    // "fs|read_file", cut at index 2 into plugin name and command.
    const std::string_view key = std::string_view(call.command).substr(std::string_view("plugin:").size());
    const auto bar = key.find('|');
    if (bar == std::string_view::npos || !call.app) return false;
    fw::Plugin* plugin = call.app->plugin(key.substr(0, bar));
    if (plugin == nullptr) return false;
    // The incoming call is const, so the granted scopes are put on a copy.
    fw::Invocation admitted = call;
    admitted.scopes = scopes;
    return plugin->handle_command(key.substr(bar + 1), admitted, respond);
}

fw::FsPlugin::PathScope fs_path_scope(std::shared_ptr<const config::ApplicationContext> context) {
    return [context](const std::vector<std::uint64_t>& scopes, const std::filesystem::path& path,
                     fw::FsPlugin::PathForm form, const fw::FsPlugin::FolderLookup& folders) {
        // A location has its own check; the other path forms share the second one, over the same
        // scopes.
        if (form == fw::FsPlugin::PathForm::Location) {
            return config::check_fs_location(context->acl, scopes, path, folders);
        }
        return config::check_fs_path(context->acl, scopes, path, folders);
    };
}

fw::AppConfig to_window_config(const config::ApplicationContext& context) {
    fw::AppConfig out;
    out.product_name = context.config.product_name;
    out.version = context.config.version;
    out.identifier = context.config.identifier;
    for (const auto& d : context.config.windows) out.windows.push_back(d.window);
    out.plugins = base::json::Json(context.config.plugins);
    out.default_window_icon = context.default_window_icon;
    out.icon_sizes = context.icons;
    return out;
}

// Notification servers draw the image at 48 pixels and more, and at twice
// that on a scaled screen: the 64-pixel icon stays sharp where 32 blurs.
constexpr std::uint32_t NOTIFICATION_ICON_SIZE = 64;

fw::NotificationSender notification_sender(const fw::AppConfig& config) {
    return {DESKTOP_ENTRY, config.icon_at(NOTIFICATION_ICON_SIZE)};
}

fw::UrlPolicy opener_url_policy(std::shared_ptr<const config::ApplicationContext> context) {
    return [context](std::string_view url) { return config::check_opener_url(context->acl, url); };
}

fw::InvokeHandler make_invoke_handler(std::shared_ptr<const config::ApplicationContext> context) {
    return [context](fw::Invocation call, fw::Responder respond) {
        // The dispatcher takes the handle as an argument of its own, while the call keeps its
        // copy.
        auto app = call.app;
        // The server origin's rights hold only while the server on the
        // port is ready and confirmed to be our own child.
        const auto server = node::server_trusted() ? config::ServerTrust::Trusted : config::ServerTrust::Untrusted;
        handle_invocation(call, *context, server, std::move(app), std::move(respond), serve_plugin_command);
    };
}

}  // namespace tovrane
