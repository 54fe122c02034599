#include "webview/core/window_module.h"

#include "webview/core/command_table.h"
#include "webview/core/window_values.h"

namespace fw::core {
namespace {

using base::json::Json;

Json get_all_windows(Call& c) {
    Json out = Json::array();
    for (const auto& w : c.app.windows()) out.push_back(w->label());
    return out;
}

template <WindowFlag F>
Json flag(Call& c) {
    return take(named_window(c)->flag(F));
}

Json is_visible(Call& c) { return take(named_window(c)->is_visible()); }
Json is_maximized(Call& c) { return take(named_window(c)->is_maximized()); }
Json is_minimized(Call& c) { return take(named_window(c)->is_minimized()); }
Json is_fullscreen(Call& c) { return take(named_window(c)->is_fullscreen()); }
Json title(Call& c) { return take(named_window(c)->title()); }

Json theme(Call& c) {
    const auto t = take(named_window(c)->theme());
    return t ? Json(*t) : Json(nullptr);
}

Json scale_factor(Call& c) { return take(named_window(c)->scale_factor()); }
Json inner_position(Call& c) { return to_json(take(named_window(c)->inner_position())); }
Json outer_position(Call& c) { return to_json(take(named_window(c)->outer_position())); }
Json inner_size(Call& c) { return to_json(take(named_window(c)->inner_size())); }
Json outer_size(Call& c) { return to_json(take(named_window(c)->outer_size())); }
Json current_monitor(Call& c) { return to_json(take(named_window(c)->current_monitor())); }
Json primary_monitor(Call& c) { return to_json(take(named_window(c)->primary_monitor())); }

Json available_monitors(Call& c) {
    Json out = Json::array();
    for (const auto& m : take(named_window(c)->available_monitors())) out.push_back(to_json(m));
    return out;
}

Json monitor_from_point(Call& c) {
    const auto window = named_window(c);
    const double x = c.args.number("x");
    const double y = c.args.number("y");
    for (const auto& m : take(window->available_monitors())) {
        if (x >= m.position.x && y >= m.position.y && x < m.position.x + static_cast<double>(m.size.width) &&
            y < m.position.y + static_cast<double>(m.size.height)) {
            return to_json(m);
        }
    }
    return nullptr;
}

Json cursor_position(Call& c) {
    (void)named_window(c);
    return to_json(take(c.app.cursor_position()));
}

Json activity_name(Call& c) {
    (void)named_window(c);
    fail(unsupported("a window's activity name"));
}

Json scene_identifier(Call& c) {
    (void)named_window(c);
    fail(unsupported("a window's scene identifier"));
}

Json show(Call& c) {
    take(own_window(c)->show());
    return nullptr;
}

Json hide(Call& c) {
    take(own_window(c)->hide());
    return nullptr;
}

Json close(Call& c) {
    take(own_window(c)->close());
    return nullptr;
}

Json minimize(Call& c) {
    take(own_window(c)->minimize());
    return nullptr;
}

Json set_focus(Call& c) {
    take(own_window(c)->set_focus());
    return nullptr;
}

Json start_dragging(Call& c) {
    take(own_window(c)->start_dragging());
    return nullptr;
}

Json internal_toggle_maximize(Call& c) {
    const auto w = own_window(c);
    if (!take(w->flag(WindowFlag::Resizable)) || !take(w->flag(WindowFlag::Maximizable))) return nullptr;
    take(take(w->is_maximized()) ? w->unmaximize() : w->maximize());
    return nullptr;
}

Json set_position(Call& c) {
    const auto w = own_window(c);
    take(w->set_position(read_position(c, "value", *w)));
    return nullptr;
}

Json set_size(Call& c) {
    const auto w = own_window(c);
    take(w->set_size(read_size(c, "value", *w)));
    return nullptr;
}

}  // namespace

std::unique_ptr<Plugin> make_window_module() {
    return std::make_unique<TableModule>(
        "window", std::vector<Command>{
                      {"get_all_windows", get_all_windows},
                      {"is_visible", is_visible},
                      {"is_focused", flag<WindowFlag::Focused>},
                      {"is_maximized", is_maximized},
                      {"is_minimized", is_minimized},
                      {"is_fullscreen", is_fullscreen},
                      {"is_decorated", flag<WindowFlag::Decorated>},
                      {"is_resizable", flag<WindowFlag::Resizable>},
                      {"is_maximizable", flag<WindowFlag::Maximizable>},
                      {"is_minimizable", flag<WindowFlag::Minimizable>},
                      {"is_closable", flag<WindowFlag::Closable>},
                      {"is_always_on_top", flag<WindowFlag::AlwaysOnTop>},
                      {"is_enabled", flag<WindowFlag::Enabled>},
                      {"title", title},
                      {"theme", theme},
                      {"scale_factor", scale_factor},
                      {"inner_position", inner_position},
                      {"outer_position", outer_position},
                      {"inner_size", inner_size},
                      {"outer_size", outer_size},
                      {"current_monitor", current_monitor},
                      {"primary_monitor", primary_monitor},
                      {"available_monitors", available_monitors},
                      {"monitor_from_point", monitor_from_point},
                      {"cursor_position", cursor_position},
                      {"activity_name", activity_name},
                      {"scene_identifier", scene_identifier},
                      {"internal_toggle_maximize", internal_toggle_maximize},
                      {"show", show},
                      {"hide", hide},
                      {"close", close},
                      {"minimize", minimize},
                      {"set_focus", set_focus},
                      {"set_position", set_position},
                      {"set_size", set_size},
                      {"start_dragging", start_dragging},
                  });
}

}  // namespace fw::core
