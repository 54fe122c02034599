/*
 * Serves the "window" commands, nearly all of them through two helpers. `ask` finds the window a
 * call names, runs a query on it and converts the result to JSON, while `act` finds the caller's
 * own window and turns the status of a change into the answer. The commands themselves are mostly
 * one-line lambdas handed to a helper; those that need arguments, several steps or the app's data
 * have bodies of their own. The table at the end binds command names to these functions.
 */
#include "webview/core/window_module.h"

#include "webview/core/command_table.h"
#include "webview/core/window_values.h"

namespace fw::core {
namespace {

using base::json::Json;
using enum ArgKind;

// Lets `ask` convert whatever a query yields: a type with a `to_json` overload uses it, and
// others, such as bool or a string, go to the constructor of `Json`.
template <class T>
Json as_json(const T& v) {
    // Decided at compile time, so a type that fits neither branch fails to build instead of
    // failing at run time.
    if constexpr (requires { to_json(v); }) {
        return to_json(v);
    } else {
        return Json(v);
    }
}

// Being a plain function, this is preferred to the template on an equal match, and it turns an
// empty optional into null.
Json as_json(const std::optional<std::string>& theme) { return theme ? Json(*theme) : Json(nullptr); }

// Starting from an array makes an empty list answer [] and not null.
Json as_json(const std::vector<Monitor>& monitors) {
    Json out = Json::array();
    for (const auto& m : monitors) out.push_back(to_json(m));
    return out;
}

// The answer of `query` on the window the call names.
template <class Query>
Answer ask(const CommandCall& c, Query query) {
    // `query` must return a result whose value `as_json` accepts. It runs only once a window was
    // found, and its own error is passed on unchanged.
    auto w = named_window(c);
    if (!w) return base::err(w.error());
    auto r = query(**w);
    if (!r) return base::err(r.error());
    return as_json(*r);
}

// Carries out `change` on the calling window (or the one it names, when
// that is its own).
template <class Change>
Answer act(const CommandCall& c, Change change) {
    // The ownership check comes before `change`, so a call for another window is refused before
    // its other arguments are read.
    auto w = own_window(c);
    if (!w) return base::err(w.error());
    return done(change(**w));
}

// Needs no window lookup, as the list comes from the app.
Answer get_all_windows(const CommandCall& c) {
    Json out = Json::array();
    for (const auto& w : c.app()->windows()) out.push_back(w->label());
    return out;
}

// The flag is a template parameter so that each flag yields a separate plain function, which the
// table can hold as `flag<WindowFlag::Focused>`, for example.
template <WindowFlag F>
Answer flag(const CommandCall& c) {
    return ask(c, [](Window& w) { return w.flag(F); });
}

// These queries differ in return type, bool, text, number or geometry, and leave the conversion to
// `as_json`.
Answer is_visible(const CommandCall& c) { return ask(c, [](Window& w) { return w.is_visible(); }); }
Answer is_maximized(const CommandCall& c) { return ask(c, [](Window& w) { return w.is_maximized(); }); }
Answer is_minimized(const CommandCall& c) { return ask(c, [](Window& w) { return w.is_minimized(); }); }
Answer is_fullscreen(const CommandCall& c) { return ask(c, [](Window& w) { return w.is_fullscreen(); }); }
Answer title(const CommandCall& c) { return ask(c, [](Window& w) { return w.title(); }); }
Answer theme(const CommandCall& c) { return ask(c, [](Window& w) { return w.theme(); }); }
Answer scale_factor(const CommandCall& c) { return ask(c, [](Window& w) { return w.scale_factor(); }); }
Answer inner_position(const CommandCall& c) { return ask(c, [](Window& w) { return w.inner_position(); }); }
Answer outer_position(const CommandCall& c) { return ask(c, [](Window& w) { return w.outer_position(); }); }
Answer inner_size(const CommandCall& c) { return ask(c, [](Window& w) { return w.inner_size(); }); }
Answer outer_size(const CommandCall& c) { return ask(c, [](Window& w) { return w.outer_size(); }); }
Answer current_monitor(const CommandCall& c) { return ask(c, [](Window& w) { return w.current_monitor(); }); }
Answer primary_monitor(const CommandCall& c) { return ask(c, [](Window& w) { return w.primary_monitor(); }); }
Answer available_monitors(const CommandCall& c) {
    return ask(c, [](Window& w) { return w.available_monitors(); });
}

// The named window serves only to obtain the list of monitors; the point need not lie on that
// window.
Answer monitor_from_point(const CommandCall& c) {
    auto window = named_window(c);
    if (!window) return base::err(window.error());
    const double x = c.number("x");
    const double y = c.number("y");
    auto monitors = (*window)->available_monitors();
    if (!monitors) return base::err(monitors.error());
    for (const auto& m : *monitors) {
        // Left and top edges belong to a monitor, right and bottom ones do not, so neighbours
        // never share a point. With two 1920-wide monitors at x 0 and x 1920, a point at x 1920
        // fails the first test (1920 < 1920) and falls to the second. If monitors overlap, the
        // first in the list wins.
        if (x >= m.position.x && y >= m.position.y && x < m.position.x + static_cast<double>(m.size.width) &&
            y < m.position.y + static_cast<double>(m.size.height)) {
            return to_json(m);
        }
    }
    // A point outside all monitors, such as in a gap between them, is a valid question and gets
    // null, not an error.
    return Json(nullptr);
}

Answer cursor_position(const CommandCall& c) {
    // The pointer's position comes from the app, not the window; the lookup is there so that an
    // unknown label still answers with an error.
    if (auto w = named_window(c); !w) return base::err(w.error());
    return answer_with(c.app()->cursor_position(), [](PhysicalPosition p) { return to_json(p); });
}

Answer activity_name(const CommandCall& c) {
    // Looking up the window first means an unknown label reports that error and not the
    // unsupported one; `scene_identifier` keeps the same order.
    if (auto w = named_window(c); !w) return base::err(w.error());
    return base::err(unsupported_on_linux("a window's activity name"));
}

Answer scene_identifier(const CommandCall& c) {
    if (auto w = named_window(c); !w) return base::err(w.error());
    return base::err(unsupported_on_linux("a window's scene identifier"));
}

// Each of these changes the window and answers through `done`, so there is no value to convert.
Answer show(const CommandCall& c) { return act(c, [](Window& w) { return w.show(); }); }
Answer hide(const CommandCall& c) { return act(c, [](Window& w) { return w.hide(); }); }
Answer close(const CommandCall& c) { return act(c, [](Window& w) { return w.close(); }); }
Answer minimize(const CommandCall& c) { return act(c, [](Window& w) { return w.minimize(); }); }
Answer set_focus(const CommandCall& c) { return act(c, [](Window& w) { return w.set_focus(); }); }
Answer start_dragging(const CommandCall& c) { return act(c, [](Window& w) { return w.start_dragging(); }); }

// Passes through two gates before touching the window: it must be resizable and then maximizable.
// A failed query at any step ends the toggle with that error and leaves the window as it was.
base::Status toggle_maximize(Window& w) {
    auto resizable = w.flag(WindowFlag::Resizable);
    if (!resizable) return base::err(resizable.error());
    // An empty status counts as success, so a window that may not be resized answers like one that
    // was toggled. This also holds for one already maximized: it stays so, since its state is not
    // read yet.
    if (!*resizable) return {};
    auto maximizable = w.flag(WindowFlag::Maximizable);
    if (!maximizable) return base::err(maximizable.error());
    if (!*maximizable) return {};
    auto maximized = w.is_maximized();
    if (!maximized) return base::err(maximized.error());
    // The direction follows the state just read from the window; no toggle state is kept here.
    return *maximized ? w.unmaximize() : w.maximize();
}

Answer internal_toggle_maximize(const CommandCall& c) { return act(c, toggle_maximize); }

Answer set_position(const CommandCall& c) {
    // Capturing the call by reference is fine because `act` runs the lambda before it returns. The
    // value is read inside because the conversion needs the window, and a bad value returns before
    // the window is moved.
    return act(c, [&](Window& w) -> base::Status {
        auto position = read_position(c, "value", w);
        if (!position) return base::err(position.error());
        return w.set_position(*position);
    });
}

Answer set_size(const CommandCall& c) {
    return act(c, [&](Window& w) -> base::Status {
        // Read against the window being resized, since a logical size depends on its scale factor:
        // at 1.5, 400 by 300 stands for 600 by 450 physical pixels.
        auto size = read_size(c, "value", w);
        if (!size) return base::err(size.error());
        return w.set_size(*size);
    });
}

}  // namespace

// Only `monitor_from_point` lists its arguments, with the label optional and both coordinates
// numbers. The other rows stay empty even where a command takes a label or a value, as the helpers
// read those from the call. A new command needs both a function above and a row here.
std::unique_ptr<Plugin> make_window_module() {
    return make_module("window", {
                      {"get_all_windows", Runs::Sync, {}, get_all_windows},
                      {"is_visible", Runs::Sync, {}, is_visible},
                      {"is_focused", Runs::Sync, {}, flag<WindowFlag::Focused>},
                      {"is_maximized", Runs::Sync, {}, is_maximized},
                      {"is_minimized", Runs::Sync, {}, is_minimized},
                      {"is_fullscreen", Runs::Sync, {}, is_fullscreen},
                      {"is_decorated", Runs::Sync, {}, flag<WindowFlag::Decorated>},
                      {"is_resizable", Runs::Sync, {}, flag<WindowFlag::Resizable>},
                      {"is_maximizable", Runs::Sync, {}, flag<WindowFlag::Maximizable>},
                      {"is_minimizable", Runs::Sync, {}, flag<WindowFlag::Minimizable>},
                      {"is_closable", Runs::Sync, {}, flag<WindowFlag::Closable>},
                      {"is_always_on_top", Runs::Sync, {}, flag<WindowFlag::AlwaysOnTop>},
                      {"is_enabled", Runs::Sync, {}, flag<WindowFlag::Enabled>},
                      {"title", Runs::Sync, {}, title},
                      {"theme", Runs::Sync, {}, theme},
                      {"scale_factor", Runs::Sync, {}, scale_factor},
                      {"inner_position", Runs::Sync, {}, inner_position},
                      {"outer_position", Runs::Sync, {}, outer_position},
                      {"inner_size", Runs::Sync, {}, inner_size},
                      {"outer_size", Runs::Sync, {}, outer_size},
                      {"current_monitor", Runs::Sync, {}, current_monitor},
                      {"primary_monitor", Runs::Sync, {}, primary_monitor},
                      {"available_monitors", Runs::Sync, {}, available_monitors},
                      {"monitor_from_point", Runs::Sync, {{"label", OptText}, {"x", Number}, {"y", Number}},
                       monitor_from_point},
                      {"cursor_position", Runs::Sync, {}, cursor_position},
                      {"activity_name", Runs::Sync, {}, activity_name},
                      {"scene_identifier", Runs::Sync, {}, scene_identifier},
                      {"internal_toggle_maximize", Runs::Sync, {}, internal_toggle_maximize},
                      {"show", Runs::Sync, {}, show},
                      {"hide", Runs::Sync, {}, hide},
                      {"close", Runs::Sync, {}, close},
                      {"minimize", Runs::Sync, {}, minimize},
                      {"set_focus", Runs::Sync, {}, set_focus},
                      {"set_position", Runs::Sync, {}, set_position},
                      {"set_size", Runs::Sync, {}, set_size},
                      {"start_dragging", Runs::Sync, {}, start_dragging},
                  });
}

}  // namespace fw::core
