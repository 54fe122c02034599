/*
 * Turns the application context into what the framework takes: an AppConfig holding the windows,
 * and a handler for invocations. to_window_config translates the declarations once, field by
 * field, while the handler from make_invoke_handler shares ownership of the context and reads it
 * on each call. Invocations go to handle_invocation, which is also given serve_plugin_command for
 * the commands addressed to plugins.
 */
#include "src/app_context.h"

#include "platform/fw/plugin.h"
#include "src/dispatcher.h"

namespace tovrane {
namespace {

fw::WindowConfig window_config(const config::WindowDeclaration& d) {
    fw::WindowConfig w;
    w.label = d.label;
    w.url = d.url;
    w.title = d.title;
    w.create = d.create_at_startup;
    w.width = d.inner_size.width;
    w.height = d.inner_size.height;
    // An absent optional is skipped rather than written as zero, so the framework's own default
    // for that field stays in place.
    if (d.min_size) w.min_size = fw::LogicalSize{d.min_size->width, d.min_size->height};
    if (d.max_size) w.max_size = fw::LogicalSize{d.max_size->width, d.max_size->height};
    if (d.position) {
        w.x = d.position->x;
        w.y = d.position->y;
    }
    w.center = d.center;
    w.resizable = d.resizable;
    w.maximizable = d.maximizable;
    w.minimizable = d.minimizable;
    w.closable = d.closable;
    w.fullscreen = d.fullscreen;
    w.focus = d.focus;
    w.focusable = d.focusable;
    w.transparent = d.transparent;
    w.maximized = d.maximized;
    w.visible = d.visible;
    w.decorations = d.decorations;
    w.always_on_top = d.always_on_top;
    w.always_on_bottom = d.always_on_bottom;
    w.visible_on_all_workspaces = d.visible_on_all_workspaces;
    w.skip_taskbar = d.skip_taskbar;
    w.shadow = d.shadow;
    w.drag_drop_enabled = d.drag_drop;
    w.zoom_hotkeys_enabled = d.zoom_hotkeys;
    w.incognito = d.incognito;
    w.javascript_disabled = d.javascript_disabled;
    return w;
}

// "plugin:{name}|{command}" goes to the registered plugin of that name.
bool serve_plugin_command(const fw::Invocation& call, const std::vector<std::uint64_t>&, fw::Responder& respond) {
    // The prefix is cut off by its length without being compared, so the command must already
    // begin with it. "plugin:fs|read" leaves "fs|read", the bar is at 2, and plugin "fs" gets
    // "read". A further bar stays in the command part.
    const std::string_view key = std::string_view(call.command).substr(std::string_view("plugin:").size());
    const auto bar = key.find('|');
    if (bar == std::string_view::npos || !call.app) return false;
    fw::Plugin* plugin = call.app->plugin(key.substr(0, bar));
    // False covers an unknown plugin as well as one that declines the command.
    return plugin != nullptr && plugin->handle_command(key.substr(bar + 1), call, respond);
}

}  // namespace

fw::AppConfig to_window_config(const config::ApplicationContext& context) {
    fw::AppConfig out;
    out.product_name = context.config.product_name;
    out.version = context.config.version;
    out.identifier = context.config.identifier;
    for (const auto& d : context.config.windows) out.windows.push_back(window_config(d));
    // Going through text builds a fresh Json value, whatever JSON type the context keeps.
    out.plugins = base::json::Json::parse(base::json::dump(context.config.plugins));
    if (const auto& icon = context.default_window_icon) out.default_window_icon = fw::Icon{icon->rgba, icon->width, icon->height};
    return out;
}

fw::InvokeHandler make_invoke_handler(std::shared_ptr<const config::ApplicationContext> context) {
    return [context](fw::Invocation call, fw::Responder respond) {
        // Copied, not moved out of the call, because serve_plugin_command tests and uses call.app.
        auto app = call.app;
        handle_invocation(call, *context, std::move(app), std::move(respond), serve_plugin_command);
    };
}

}  // namespace tovrane
