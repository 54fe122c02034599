// Windows of the web-view layer: what a window is declared with, what can be
// asked of it and done to it, and the events it reports. Positions and sizes
// are physical (device) pixels unless called logical.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "webview/menu.h"

namespace fw {

struct PhysicalPosition {
    std::int32_t x = 0;
    std::int32_t y = 0;
    bool operator==(const PhysicalPosition&) const = default;
};

struct PhysicalSize {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    bool operator==(const PhysicalSize&) const = default;
};

struct LogicalSize {
    double width = 0;
    double height = 0;
    bool operator==(const LogicalSize&) const = default;
};

struct Monitor {
    std::optional<std::string> name;
    PhysicalPosition position;
    PhysicalSize size;
    // The part of the monitor windows may use (without panels and docks).
    PhysicalPosition work_area_position;
    PhysicalSize work_area_size;
    double scale_factor = 1.0;
};

// How a window is created. Sizes and positions are logical pixels.
struct WindowConfig {
    std::string label;
    std::string url = "about:blank";
    std::string title;
    // Whether the application creates it when it starts; otherwise the
    // program's own code creates it from this declaration.
    bool create = true;
    double width = 800;
    double height = 600;
    std::optional<LogicalSize> min_size;
    std::optional<LogicalSize> max_size;
    std::optional<double> x;
    std::optional<double> y;
    bool center = false;
    bool resizable = true;
    bool maximizable = true;
    bool minimizable = true;
    bool closable = true;
    bool fullscreen = false;
    bool focus = true;
    bool focusable = true;
    bool transparent = false;
    bool maximized = false;
    bool visible = true;
    bool decorations = true;
    bool always_on_top = false;
    bool always_on_bottom = false;
    bool visible_on_all_workspaces = false;
    bool skip_taskbar = false;
    bool shadow = true;
    bool drag_drop_enabled = true;
    bool zoom_hotkeys_enabled = false;
    bool incognito = false;
    bool javascript_disabled = false;
    // The label of the window whose web process this window's pages share,
    // so a hidden helper window costs no process of its own. Taken when
    // this window first leaves its blank page while that window is open;
    // until then this window loads nothing.
    std::optional<std::string> shares_web_process_of;
};

// Asked before each navigation of a window's page; false refuses it.
using NavigationHandler = std::function<bool(const std::string& url)>;

struct PageLoadEvent {
    enum class Kind { Started, Finished };
    Kind kind = Kind::Started;
    std::string url;
};

// Where a drag is over a window's page area, in physical pixels.
struct DragPosition {
    double x = 0;
    double y = 0;
    bool operator==(const DragPosition&) const = default;
};

struct WindowEvent {
    // The four drag events come for files and folders dragged from outside
    // onto a window whose declaration enables drag-and-drop: enter (with the
    // paths), over (on every move), drop (with the paths) and leave (the
    // drag left without a drop).
    enum class Kind { CloseRequested, Destroyed, Focused, DragEnter, DragOver, DragDrop, DragLeave };
    Kind kind = Kind::CloseRequested;
    bool focused = false;  // Focused: gained (true) or lost (false)
    // DragEnter, DragDrop: the dragged paths as the system names them (bytes,
    // not necessarily UTF-8), in drag order.
    std::vector<std::string> paths;
    // DragEnter, DragOver, DragDrop: the pointer's position.
    DragPosition position;

    // CloseRequested: keeps the window open.
    void prevent_close() const {
        if (close_prevented) *close_prevented = true;
    }
    std::shared_ptr<bool> close_prevented;
};

// Yes-or-no properties of a window, as `Window::flag` reads them.
enum class WindowFlag { Focused, Decorated, Resizable, Maximizable, Minimizable, Closable, AlwaysOnTop, Enabled };

class Window;
using WindowEventHandler = std::function<void(Window&, const WindowEvent&)>;

// One window: its place, size, state and menu; the web view inside it is a
// `WebView` (webview/webview.h) of the same label. Every operation may be
// called from any thread; the backend carries it out on the main thread.
// Once the window is destroyed every operation fails.
class Window {
public:
    virtual ~Window() = default;

    virtual const std::string& label() const = 0;

    virtual base::Status show() = 0;
    virtual base::Status hide() = 0;
    virtual base::Status set_focus() = 0;
    virtual base::Status minimize() = 0;
    virtual base::Status unminimize() = 0;
    virtual base::Status maximize() = 0;
    virtual base::Status unmaximize() = 0;
    // As the window manager's close button: the close handlers decide.
    virtual base::Status close() = 0;
    // Lets the user move the window with the pointer button held.
    virtual base::Status start_dragging() = 0;

    virtual base::Result<bool> is_visible() = 0;
    virtual base::Result<bool> is_maximized() = 0;
    virtual base::Result<bool> is_fullscreen() = 0;
    virtual base::Result<bool> is_minimized() = 0;
    virtual base::Result<bool> flag(WindowFlag which) = 0;
    virtual base::Result<std::string> title() = 0;
    // "light" or "dark"; none when the desktop does not say.
    virtual base::Result<std::optional<std::string>> theme() = 0;
    virtual base::Result<double> scale_factor() = 0;

    // The outer rectangle includes the frame and title bar; the inner size
    // is the page area.
    virtual base::Result<PhysicalPosition> outer_position() = 0;
    virtual base::Result<PhysicalSize> outer_size() = 0;
    virtual base::Result<PhysicalSize> inner_size() = 0;
    // Where the page area starts on the screen.
    virtual base::Result<PhysicalPosition> inner_position() = 0;

    virtual base::Result<std::optional<Monitor>> primary_monitor() = 0;
    virtual base::Result<std::vector<Monitor>> available_monitors() = 0;
    // The monitor that holds most of the window; none when it is on none.
    virtual base::Result<std::optional<Monitor>> current_monitor() = 0;

    // Minimum inner size in logical pixels; none removes it.
    virtual base::Status set_min_size(std::optional<LogicalSize> size) = 0;
    virtual base::Status set_position(PhysicalPosition position) = 0;
    // Sets the inner size.
    virtual base::Status set_size(PhysicalSize size) = 0;

    // Adds a listener for this window's events, called on the main thread.
    virtual void on_window_event(WindowEventHandler handler) = 0;

    // Puts `menu` above the page, replacing the menu the window had.
    virtual base::Status set_menu(std::shared_ptr<const MenuBar> menu) = 0;
    // The menu set last; null when none.
    virtual std::shared_ptr<const MenuBar> menu() const = 0;
    // Shows the items of `menu` (a menu or submenu) as a pop-up menu, with
    // its top left corner at `at` inside the window, or at the pointer.
    virtual base::Status popup_menu(MenuItemPtr menu, std::optional<PhysicalPosition> at) = 0;

    // Keeps the window out of screen captures. X11 has no flag for that, so
    // an excluded window is unmapped (waiting up to a second for the server
    // to report it), and an included one is mapped back where it was.
    // Reading back says excluded only while the window really is unmapped.
    virtual base::Result<bool> excluded_from_capture() = 0;
    virtual base::Status set_excluded_from_capture(bool excluded) = 0;

    // Emits `event` to the window with label `target` of this window's
    // application.
    virtual base::Status emit_to(const std::string& target, const std::string& event,
                                 const base::json::Json& payload) = 0;
};

using WindowPtr = std::shared_ptr<Window>;

}  // namespace fw
