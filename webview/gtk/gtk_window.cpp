// The GTK backend's windows: what the layer's window operations do with the
// toolkit window and its web view, each carried out on the main thread.
#include <gdk/gdkx.h>
// Xlib names a macro after a word our result types use.
#undef Status

#include <algorithm>
#include <cctype>
#include <thread>

#include "webview/gtk/gtk_backend.h"
#include "platform/net/url.h"

namespace fw::gtk {
namespace {

// GTK measures in logical pixels while the layer reports physical ones, so each size passes
// through here. A zero or negative length becomes 0, because casting a negative number to unsigned
// would give a huge size. For example, 800 at scale 2 gives 1600, and -1 gives 0.
std::uint32_t to_physical(int logical, int scale) {
    return logical <= 0 ? 0 : static_cast<std::uint32_t>(logical) * static_cast<std::uint32_t>(scale);
}

// GDK gives geometry and work area in logical pixels, so both are multiplied by the monitor's own
// scale: 1920 by 1080 at scale 2 is reported as 3840 by 2160. Positions skip to_physical because a
// monitor left of or above the origin has negative coordinates that must survive.
Monitor monitor_of(GdkMonitor* m) {
    GdkRectangle geometry;
    GdkRectangle work;
    gdk_monitor_get_geometry(m, &geometry);
    gdk_monitor_get_workarea(m, &work);
    const int scale = std::max(1, gdk_monitor_get_scale_factor(m));
    Monitor out;
    // The model can be null, and building a std::string from null is undefined, so the name then
    // stays as it was default-made.
    if (const char* model = gdk_monitor_get_model(m)) out.name = model;
    out.position = {geometry.x * scale, geometry.y * scale};
    out.size = {to_physical(geometry.width, scale), to_physical(geometry.height, scale)};
    out.work_area_position = {work.x * scale, work.y * scale};
    out.work_area_size = {to_physical(work.width, scale), to_physical(work.height, scale)};
    out.scale_factor = scale;
    return out;
}

// Callers use this before they touch the GdkWindow for frame extents, origin or a direct resize.
// When it is false they fall back on what GTK itself remembers about the window.
bool mapped_with_window(GtkWindow* w) {
    return gtk_widget_get_mapped(GTK_WIDGET(w)) && gtk_widget_get_window(GTK_WIDGET(w)) != nullptr;
}

// Before the widget is realized there is no GdkWindow, and the answer is no bits at all. The state
// queries built on this then report false for such a window instead of failing.
GdkWindowState state_of(GtkWindow* w) {
    GdkWindow* g = gtk_widget_get_window(GTK_WIDGET(w));
    return g ? gdk_window_get_state(g) : GdkWindowState(0);
}

}  // namespace

// The floor of 1 matters because other methods divide by this value as well as multiply by it.
int scale_of(GtkWindow* w) { return std::max(1, gtk_widget_get_scale_factor(GTK_WIDGET(w))); }

// Each call replaces the window's whole set of geometry hints, so a limit that is not passed is
// lifted, not kept. A caller changing one limit must pass the other again. With neither given, the
// mask is 0 and the window has no limits from here.
void apply_min_max(GtkWindow* w, const std::optional<LogicalSize>& min, const std::optional<LogicalSize>& max) {
    GdkGeometry geometry{};
    int hints = 0;
    if (min) {
        geometry.min_width = static_cast<int>(std::lround(min->width));
        geometry.min_height = static_cast<int>(std::lround(min->height));
        // GTK reads only the fields whose bit is set in the mask, so the zeros left in the other
        // half of the structure do not act as a limit.
        hints |= GDK_HINT_MIN_SIZE;
    }
    if (max) {
        geometry.max_width = static_cast<int>(std::lround(max->width));
        geometry.max_height = static_cast<int>(std::lround(max->height));
        hints |= GDK_HINT_MAX_SIZE;
    }
    gtk_window_set_geometry_hints(w, nullptr, &geometry, GdkWindowHints(hints));
}

base::Status GtkWin::show() {
    return with_window([](GtkWindow* w, WebKitWebView*) -> base::Status {
        gtk_widget_show(GTK_WIDGET(w));
        return {};
    });
}

base::Status GtkWin::hide() {
    return with_window([](GtkWindow* w, WebKitWebView*) -> base::Status {
        gtk_widget_hide(GTK_WIDGET(w));
        return {};
    });
}

// Presenting does more than move the focus: it also shows a hidden window and brings back a
// minimized one.
base::Status GtkWin::set_focus() {
    return with_window([](GtkWindow* w, WebKitWebView*) -> base::Status {
        gtk_window_present(w);
        return {};
    });
}

base::Status GtkWin::minimize() {
    return with_window([](GtkWindow* w, WebKitWebView*) -> base::Status {
        gtk_window_iconify(w);
        return {};
    });
}

base::Status GtkWin::unminimize() {
    return with_window([](GtkWindow* w, WebKitWebView*) -> base::Status {
        gtk_window_deiconify(w);
        return {};
    });
}

base::Status GtkWin::maximize() {
    return with_window([](GtkWindow* w, WebKitWebView*) -> base::Status {
        gtk_window_maximize(w);
        return {};
    });
}

base::Result<bool> GtkWin::is_visible() {
    return with_window(
        [](GtkWindow* w, WebKitWebView*) -> base::Result<bool> { return gtk_widget_get_visible(GTK_WIDGET(w)) != 0; });
}

base::Result<bool> GtkWin::is_maximized() {
    return with_window([](GtkWindow* w, WebKitWebView*) -> base::Result<bool> { return gtk_window_is_maximized(w) != 0; });
}

base::Result<bool> GtkWin::is_fullscreen() {
    return with_window([](GtkWindow* w, WebKitWebView*) -> base::Result<bool> {
        return (state_of(w) & GDK_WINDOW_STATE_FULLSCREEN) != 0;
    });
}

base::Result<bool> GtkWin::is_minimized() {
    return with_window([](GtkWindow* w, WebKitWebView*) -> base::Result<bool> {
        return (state_of(w) & GDK_WINDOW_STATE_ICONIFIED) != 0;
    });
}

// A mapped window is measured by its frame, which takes in the window manager's border and title
// bar. Otherwise the position GTK holds is used. Both are logical, so a frame at 100, 50 with
// scale 2 is returned as 200, 100.
base::Result<PhysicalPosition> GtkWin::outer_position() {
    return with_window([](GtkWindow* w, WebKitWebView*) -> base::Result<PhysicalPosition> {
        const int scale = scale_of(w);
        if (mapped_with_window(w)) {
            GdkRectangle frame;
            gdk_window_get_frame_extents(gtk_widget_get_window(GTK_WIDGET(w)), &frame);
            return PhysicalPosition{frame.x * scale, frame.y * scale};
        }
        int x = 0;
        int y = 0;
        gtk_window_get_position(w, &x, &y);
        return PhysicalPosition{x * scale, y * scale};
    });
}

// This takes the same two paths as outer_position. For an unmapped window there is no frame to
// measure, so the result equals inner_size.
base::Result<PhysicalSize> GtkWin::outer_size() {
    return with_window([](GtkWindow* w, WebKitWebView*) -> base::Result<PhysicalSize> {
        const int scale = scale_of(w);
        if (mapped_with_window(w)) {
            GdkRectangle frame;
            gdk_window_get_frame_extents(gtk_widget_get_window(GTK_WIDGET(w)), &frame);
            return PhysicalSize{to_physical(frame.width, scale), to_physical(frame.height, scale)};
        }
        int width = 0;
        int height = 0;
        gtk_window_get_size(w, &width, &height);
        return PhysicalSize{to_physical(width, scale), to_physical(height, scale)};
    });
}

base::Result<PhysicalSize> GtkWin::inner_size() {
    return with_window([](GtkWindow* w, WebKitWebView*) -> base::Result<PhysicalSize> {
        const int scale = scale_of(w);
        int width = 0;
        int height = 0;
        // GTK's window size leaves out the decorations a window manager adds, which is the
        // difference from outer_size for a mapped window.
        gtk_window_get_size(w, &width, &height);
        return PhysicalSize{to_physical(width, scale), to_physical(height, scale)};
    });
}

base::Result<std::optional<Monitor>> GtkWin::primary_monitor() {
    return with_window([](GtkWindow* w, WebKitWebView*) -> base::Result<std::optional<Monitor>> {
        GdkMonitor* primary = gdk_display_get_primary_monitor(gtk_widget_get_display(GTK_WIDGET(w)));
        // A display may have no primary monitor. That is a successful, empty answer, not an error.
        if (primary == nullptr) return std::optional<Monitor>();
        return std::optional<Monitor>(monitor_of(primary));
    });
}

base::Result<std::vector<Monitor>> GtkWin::available_monitors() {
    return with_window([](GtkWindow* w, WebKitWebView*) -> base::Result<std::vector<Monitor>> {
        GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(w));
        std::vector<Monitor> out;
        const int n = gdk_display_get_n_monitors(display);
        for (int i = 0; i < n; ++i) {
            // The lookup by index can yield null, for which monitor_of has no check, so such an
            // entry is left out and the list may be shorter than n.
            if (GdkMonitor* m = gdk_display_get_monitor(display, i)) out.push_back(monitor_of(m));
        }
        return out;
    });
}

base::Status GtkWin::set_min_size(std::optional<LogicalSize> size) {
    // The configured maximum is passed along because apply_min_max replaces both limits together;
    // without it, setting a minimum would lift the maximum.
    const auto max = config_.max_size;
    return with_window([size, max](GtkWindow* w, WebKitWebView*) -> base::Status {
        apply_min_max(w, size, max);
        return {};
    });
}

base::Result<std::optional<Monitor>> GtkWin::current_monitor() {
    return with_window([](GtkWindow* w, WebKitWebView*) -> base::Result<std::optional<Monitor>> {
        GdkWindow* g = gtk_widget_get_window(GTK_WIDGET(w));
        // A window that is not yet realized is on no monitor, which is answered with an empty
        // value and not with an error.
        if (g == nullptr) return std::optional<Monitor>();
        GdkMonitor* m = gdk_display_get_monitor_at_window(gtk_widget_get_display(GTK_WIDGET(w)), g);
        if (m == nullptr) return std::optional<Monitor>();
        return std::optional<Monitor>(monitor_of(m));
    });
}

base::Result<bool> GtkWin::excluded_from_capture() {
    return with_window([this](GtkWindow* w, WebKitWebView*) -> base::Result<bool> {
        // The widget's own flag and the state of its GdkWindow must both say the window is gone.
        // An ordinary hidden window still answers false, since excluded_at is set only by
        // set_excluded_from_capture.
        const bool unmapped = !gtk_widget_get_visible(GTK_WIDGET(w)) &&
                              (state_of(w) & GDK_WINDOW_STATE_WITHDRAWN) != 0;
        return excluded_at && unmapped;
    });
}

// Exclusion works by hiding the window and remembering in excluded_at where it stood. Lifting it
// moves the window back there and shows it. The presence of excluded_at is what marks a window as
// excluded, so lifting an exclusion that was never made does nothing and does not show a hidden
// window.
base::Status GtkWin::set_excluded_from_capture(bool excluded) {
    if (!excluded) {
        return with_window([this](GtkWindow* w, WebKitWebView*) -> base::Status {
            if (!excluded_at) return {};
            // Taking the position and clearing the mark in one step makes a second call to lift
            // the exclusion return early.
            const auto at = *std::exchange(excluded_at, std::nullopt);
            const int scale = scale_of(w);
            gtk_window_set_position(w, GTK_WIN_POS_NONE);
            // The remembered position is physical and GTK moves in logical pixels: a stored 200,
            // 100 at scale 2 moves the window to 100, 50, where outer_position found it.
            gtk_window_move(w, at.x / scale, at.y / scale);
            gtk_widget_show(GTK_WIDGET(w));
            return {};
        });
    }
    // The position has to be read before the hide, because outer_position can measure the frame
    // only while the window is mapped.
    auto position = outer_position();
    if (!position) return base::err(position.error());
    auto hidden = with_window([this, at = *position](GtkWindow* w, WebKitWebView*) -> base::Status {
        // Only the first position is kept. A repeated call would otherwise overwrite it with one
        // read while the window was already hidden.
        if (!excluded_at) excluded_at = at;
        gtk_widget_hide(GTK_WIDGET(w));
        return {};
    });
    if (!hidden) return hidden;
    // The unmap is the server's to carry out; what is read back afterwards
    // tells whether it happened.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    // The state is polled every 10 milliseconds for up to one second, ending early once the window
    // reads as excluded. Running out of time is not an error: the call still succeeds, and
    // excluded_from_capture gives the actual state.
    while (std::chrono::steady_clock::now() < until) {
        auto now = excluded_from_capture();
        if (!now) return base::err(now.error());
        if (*now) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return {};
}

base::Status GtkWin::set_position(PhysicalPosition position) {
    return with_window([position](GtkWindow* w, WebKitWebView*) -> base::Status {
        const int scale = scale_of(w);
        // Clearing the placement policy keeps a setting such as centring from competing with the
        // explicit move. The division drops any remainder toward zero, so 101 at scale 2 moves to
        // 50 and would read back as 100.
        gtk_window_set_position(w, GTK_WIN_POS_NONE);
        gtk_window_move(w, position.x / scale, position.y / scale);
        return {};
    });
}

base::Status GtkWin::set_size(PhysicalSize size) {
    return with_window([size](GtkWindow* w, WebKitWebView*) -> base::Status {
        const int scale = scale_of(w);
        // GTK accepts only positive sizes. A width of 1 at scale 2 divides to 0 and is raised to
        // 1; a width of 1001 becomes 500, which is 1000 physical pixels.
        const int width = std::max(1, static_cast<int>(size.width / static_cast<std::uint32_t>(scale)));
        const int height = std::max(1, static_cast<int>(size.height / static_cast<std::uint32_t>(scale)));
        gtk_window_resize(w, width, height);
        // A shown window takes the new size at once, so what is read back
        // next is the size just set.
        if (mapped_with_window(w)) gdk_window_resize(gtk_widget_get_window(GTK_WIDGET(w)), width, height);
        return {};
    });
}

base::Status GtkWin::emit_to(const std::string& target, const std::string& event,
                             const base::json::Json& payload) {
    // The window holds its backend weakly, so it can outlive the application, and every use has to
    // lock the pointer and handle its absence.
    auto backend = backend_.lock();
    if (!backend) return base::err("the application is gone");
    return backend->emit_to(target, event, payload);
}

base::Result<bool> GtkWin::flag(WindowFlag which) {
    // The lambda works on a copy of the configuration taken here, on the calling thread, and not
    // on the member itself.
    const WindowConfig config = config_;
    return with_window([which, config](GtkWindow* w, WebKitWebView*) -> base::Result<bool> {
        switch (which) {
            case WindowFlag::Focused: return gtk_window_has_toplevel_focus(w) != 0;
            case WindowFlag::Decorated: return gtk_window_get_decorated(w) != 0;
            case WindowFlag::Resizable: return gtk_window_get_resizable(w) != 0;
            // GTK keeps no such flags: the window's declaration says.
            case WindowFlag::Maximizable: return config.maximizable && gtk_window_get_resizable(w) != 0;
            case WindowFlag::Minimizable: return config.minimizable;
            case WindowFlag::Closable: return gtk_window_get_deletable(w) != 0;
            case WindowFlag::AlwaysOnTop:
                // The state bit tells something only once the window is mapped. Until then the
                // configured wish is reported.
                return mapped_with_window(w) ? (state_of(w) & GDK_WINDOW_STATE_ABOVE) != 0 : config.always_on_top;
            case WindowFlag::Enabled: return gtk_widget_get_sensitive(GTK_WIDGET(w)) != 0;
        }
        // This is reached only by a value outside the listed cases; having no default label lets
        // the compiler warn when a new flag is not handled.
        return base::err("unknown window property");
    });
}

base::Result<std::string> GtkWin::title() {
    return with_window([](GtkWindow* w, WebKitWebView*) -> base::Result<std::string> {
        const char* t = gtk_window_get_title(w);
        return std::string(t ? t : "");
    });
}

// Dark is chosen if the application prefers it or if the theme's name says so. "Adwaita-dark" is
// lowered to "adwaita-dark", matches the first suffix and gives "dark"; plain "Adwaita" without
// the preference gives "light". The optional is filled in on each path.
base::Result<std::optional<std::string>> GtkWin::theme() {
    return with_window([](GtkWindow* w, WebKitWebView*) -> base::Result<std::optional<std::string>> {
        GtkSettings* settings = gtk_widget_get_settings(GTK_WIDGET(w));
        gboolean prefer_dark = FALSE;
        gchar* name = nullptr;
        g_object_get(settings, "gtk-application-prefer-dark-theme", &prefer_dark, "gtk-theme-name", &name, nullptr);
        std::string theme_name = name ? name : "";
        // g_object_get hands over a fresh copy of the string, which must be freed here once
        // theme_name has its own.
        g_free(name);
        // The cast to unsigned char is required: std::tolower is undefined for negative values,
        // which the bytes of a non-ASCII name can be.
        for (auto& ch : theme_name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        const bool dark = prefer_dark || theme_name.ends_with("-dark") || theme_name.ends_with(":dark");
        return std::optional<std::string>(dark ? "dark" : "light");
    });
}

base::Result<double> GtkWin::scale_factor() {
    return with_window([](GtkWindow* w, WebKitWebView*) -> base::Result<double> { return scale_of(w); });
}

base::Result<PhysicalPosition> GtkWin::inner_position() {
    return with_window([](GtkWindow* w, WebKitWebView*) -> base::Result<PhysicalPosition> {
        const int scale = scale_of(w);
        int x = 0;
        int y = 0;
        if (mapped_with_window(w)) {
            // The origin is the corner of the content on the screen, inside the window manager's
            // frame, whereas outer_position gives the corner of that frame.
            gdk_window_get_origin(gtk_widget_get_window(GTK_WIDGET(w)), &x, &y);
        } else {
            gtk_window_get_position(w, &x, &y);
        }
        return PhysicalPosition{x * scale, y * scale};
    });
}

base::Status GtkWin::unmaximize() {
    return with_window([](GtkWindow* w, WebKitWebView*) -> base::Status {
        gtk_window_unmaximize(w);
        return {};
    });
}

base::Status GtkWin::close() {
    return with_window([](GtkWindow* w, WebKitWebView*) -> base::Status {
        // This asks for a close as the title bar's button does, by way of the delete event, so a
        // handler may still keep the window open. Success means only that the request was made.
        gtk_window_close(w);
        return {};
    });
}

base::Status GtkWin::start_dragging() {
    return with_window([](GtkWindow* w, WebKitWebView*) -> base::Status {
        GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(w));
        GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(display));
        if (pointer == nullptr) return base::err("there is no pointer to drag the window with");
        int x = 0;
        int y = 0;
        // The drag must start from the pointer's place on the whole screen, not in the window,
        // which is what this call returns.
        gdk_device_get_position(pointer, nullptr, &x, &y);
        gtk_window_begin_move_drag(w, GDK_BUTTON_PRIMARY, x, y, GDK_CURRENT_TIME);
        return {};
    });
}

// This is the web view's corner relative to its own window, not to the screen. With a menu bar 30
// logical pixels high above the page and scale 2, the result is 0, 60. If the coordinates cannot
// be translated, it is 0, 0.
base::Result<PhysicalPosition> GtkWin::position() {
    return with_window([](GtkWindow* w, WebKitWebView* web_view) -> base::Result<PhysicalPosition> {
        const int scale = scale_of(w);
        int x = 0;
        int y = 0;
        if (!gtk_widget_translate_coordinates(GTK_WIDGET(web_view), GTK_WIDGET(w), 0, 0, &x, &y)) x = y = 0;
        return PhysicalPosition{x * scale, y * scale};
    });
}

base::Result<PhysicalSize> GtkWin::size() {
    return with_window([](GtkWindow* w, WebKitWebView* web_view) -> base::Result<PhysicalSize> {
        const int scale = scale_of(w);
        GtkAllocation a;
        gtk_widget_get_allocation(GTK_WIDGET(web_view), &a);
        return PhysicalSize{to_physical(a.width, scale), to_physical(a.height, scale)};
    });
}

// The requested size is for the page, so the window is sized to the page plus whatever else it
// holds. Take a window 630 high whose page is 600 high, at scale 2: asking for 768 physical pixels
// gives 630 - 600 + 384 = 414 logical pixels.
base::Status GtkWin::resize(PhysicalSize size) {
    return with_window([size](GtkWindow* w, WebKitWebView* web_view) -> base::Status {
        const int scale = scale_of(w);
        int width = 0;
        int height = 0;
        gtk_window_get_size(w, &width, &height);
        GtkAllocation a;
        gtk_widget_get_allocation(GTK_WIDGET(web_view), &a);
        // What the window holds beside the page (a menu bar) stays.
        const int new_width = std::max(1, width - std::max(0, a.width) + static_cast<int>(size.width) / scale);
        const int new_height = std::max(1, height - std::max(0, a.height) + static_cast<int>(size.height) / scale);
        gtk_window_resize(w, new_width, new_height);
        if (mapped_with_window(w)) gdk_window_resize(gtk_widget_get_window(GTK_WIDGET(w)), new_width, new_height);
        return {};
    });
}

namespace {

// The inspector can also be closed by the user. Without this handler devtools_open would stay
// true, and the next toggle would close nothing instead of opening it.
void on_inspector_closed(WebKitWebInspector*, gpointer data) { static_cast<GtkWin*>(data)->devtools_open = false; }

}  // namespace

base::Status GtkWin::toggle_devtools() {
    return with_window([this](GtkWindow*, WebKitWebView* web_view) -> base::Status {
        WebKitWebInspector* inspector = webkit_web_view_get_inspector(web_view);
        if (devtools_open) {
            webkit_web_inspector_close(inspector);
            devtools_open = false;
            return {};
        }
        // WebKit offers the inspector only when developer extras are enabled, so this must come
        // before it is shown.
        webkit_settings_set_enable_developer_extras(webkit_web_view_get_settings(web_view), TRUE);
        // Any handler left from an earlier opening is removed first, so however often the tools
        // are toggled, one connection for this window remains.
        g_signal_handlers_disconnect_by_func(inspector, reinterpret_cast<gpointer>(on_inspector_closed), this);
        g_signal_connect(inspector, "closed", G_CALLBACK(on_inspector_closed), this);
        webkit_web_inspector_show(inspector);
        devtools_open = true;
        return {};
    });
}

base::Status GtkWin::reload() {
    return with_window([](GtkWindow*, WebKitWebView* web_view) -> base::Status {
        webkit_web_view_reload(web_view);
        return {};
    });
}

base::Status GtkWin::navigate(const std::string& url) {
    // A URL without a readable scheme and path is refused before anything reaches the main thread,
    // so the current page stays.
    if (!platform::url::scheme_and_path(url)) return base::err(fmt::format("invalid URL: {}", url));
    return with_window([this, url](GtkWindow*, WebKitWebView* web_view) -> base::Status {
        // While the window waits for a shared web process, its first navigation goes through the
        // backend. If the backend is already gone, the URL is loaded directly.
        if (awaiting_shared_process) {
            if (auto backend = backend_.lock()) {
                backend->first_shared_navigation(*this, url);
                return {};
            }
        }
        webkit_web_view_load_uri(web_view, url.c_str());
        return {};
    });
}

base::Status GtkWin::eval(const std::string& script) {
    return with_window([script](GtkWindow*, WebKitWebView* web_view) -> base::Status {
        // The length of -1 means the script ends at its null byte. No callback is passed, so
        // success says that the script was handed over, not that it ran without an exception.
        webkit_web_view_evaluate_javascript(web_view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
        return {};
    });
}

base::Result<std::string> GtkWin::url() {
    return with_window([this](GtkWindow*, WebKitWebView* web_view) -> base::Result<std::string> {
        // A window waiting to share a web process has loaded nothing yet and
        // still stands on its blank first page.
        if (awaiting_shared_process) return config_.url;
        const char* uri = webkit_web_view_get_uri(web_view);
        return std::string(uri ? uri : "");
    });
}

// Several cases give an empty result: a window of another backend, a backend that is gone, a
// destroyed widget, one not yet realized, and a display that is not X11, such as Wayland. The
// error texts inside only carry failure out of the lambda and are then dropped.
std::optional<unsigned long> x11_window_id(Window& window) {
    auto* win = dynamic_cast<GtkWin*>(&window);
    if (win == nullptr) return std::nullopt;
    auto backend = win->backend_.lock();
    if (!backend) return std::nullopt;
    auto id = backend->call_on_main([win]() -> base::Result<unsigned long> {
        // The check belongs inside the task, since the widget may be destroyed before the main
        // thread gets to it.
        if (win->widget == nullptr) return base::err("destroyed");
        GdkWindow* g = gtk_widget_get_window(win->widget);
        if (g == nullptr || !GDK_IS_X11_WINDOW(g)) return base::err("not realized");
        return static_cast<unsigned long>(gdk_x11_window_get_xid(g));
    });
    if (!id) return std::nullopt;
    return *id;
}

}  // namespace fw::gtk
