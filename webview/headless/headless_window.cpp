// The headless window and its web view: every operation recorded, state
// kept in fields, failures injected by name.
#include "webview/headless/headless_app.h"

#include <algorithm>

#include <fmt/format.h>

namespace fw::headless {

// ---------------------------------------------------------------- window

HeadlessWindow::HeadlessWindow(std::weak_ptr<HeadlessApp> app, WindowConfig config, NavigationHandler on_navigation,
                               PhysicalPosition position, PhysicalSize inner, PhysicalSize decorations)
    : app_(std::move(app)),
      config_(std::move(config)),
      on_navigation_(std::move(on_navigation)),
      position_(position),
      inner_(inner),
      decorations_(decorations) {}

// Reads failures_ without locking, so the caller has to hold mutex_, which is not recursive. A
// name with no injected failure gives nullopt.
std::optional<std::string> HeadlessWindow::failure(const std::string& name) const {
    auto it = failures_.find(name);
    if (it == failures_.end()) return std::nullopt;
    return it->second;
}

// Also needs mutex_ held. Operations call this after check has passed, so a failed call leaves no
// entry in operations_.
void HeadlessWindow::record(std::string op) { operations_.push_back(std::move(op)); }

// Destruction is tested first: a destroyed window answers "window not found" even for a name that
// has an injected error. The name is the key given to fail(). It is usually the method's own name,
// but position() goes by "webview_position" and resize() by "set_webview_size".
base::Status HeadlessWindow::check(const std::string& name) {
    if (destroyed_) return base::err("window not found");
    if (auto f = failure(name)) return base::err(*f);
    return {};
}

// The pattern for operations that change state: check, record and store happen under one lock, so
// another thread never sees the entry without its effect.
base::Status HeadlessWindow::show() {
    std::lock_guard lock(mutex_);
    if (auto st = check("show"); !st) return st;
    record("show");
    visible_ = true;
    return {};
}

base::Status HeadlessWindow::hide() {
    std::lock_guard lock(mutex_);
    if (auto st = check("hide"); !st) return st;
    record("hide");
    visible_ = false;
    return {};
}

base::Status HeadlessWindow::set_focus() {
    std::lock_guard lock(mutex_);
    if (auto st = check("set_focus"); !st) return st;
    record("set_focus");
    focused_ = true;
    return {};
}

// The state flags are independent: minimizing leaves visible_ and maximized_ as they were, so a
// window can be both maximized and minimized.
base::Status HeadlessWindow::minimize() {
    std::lock_guard lock(mutex_);
    if (auto st = check("minimize"); !st) return st;
    record("minimize");
    minimized_ = true;
    return {};
}

base::Status HeadlessWindow::unminimize() {
    std::lock_guard lock(mutex_);
    if (auto st = check("unminimize"); !st) return st;
    record("unminimize");
    minimized_ = false;
    return {};
}

base::Status HeadlessWindow::maximize() {
    std::lock_guard lock(mutex_);
    if (auto st = check("maximize"); !st) return st;
    record("maximize");
    maximized_ = true;
    return {};
}

// Queries pass through check, so a test can make them fail, but they add nothing to operations_.
base::Result<bool> HeadlessWindow::is_visible() {
    std::lock_guard lock(mutex_);
    if (auto st = check("is_visible"); !st) return base::err(st.error());
    return visible_;
}

base::Result<bool> HeadlessWindow::is_maximized() {
    std::lock_guard lock(mutex_);
    if (auto st = check("is_maximized"); !st) return base::err(st.error());
    return maximized_;
}

base::Result<bool> HeadlessWindow::is_fullscreen() {
    std::lock_guard lock(mutex_);
    if (auto st = check("is_fullscreen"); !st) return base::err(st.error());
    return fullscreen_;
}

base::Result<bool> HeadlessWindow::is_minimized() {
    std::lock_guard lock(mutex_);
    if (auto st = check("is_minimized"); !st) return base::err(st.error());
    return minimized_;
}

base::Result<PhysicalPosition> HeadlessWindow::outer_position() {
    std::lock_guard lock(mutex_);
    if (auto st = check("outer_position"); !st) return base::err(st.error());
    return position_;
}

// Derived on each call, so it follows set_size: an inner size of 800x600 with decorations of 16x39
// gives 816x639.
base::Result<PhysicalSize> HeadlessWindow::outer_size() {
    std::lock_guard lock(mutex_);
    if (auto st = check("outer_size"); !st) return base::err(st.error());
    return PhysicalSize{inner_.width + decorations_.width, inner_.height + decorations_.height};
}

base::Result<PhysicalSize> HeadlessWindow::inner_size() {
    std::lock_guard lock(mutex_);
    if (auto st = check("inner_size"); !st) return base::err(st.error());
    return inner_;
}

base::Result<std::optional<Monitor>> HeadlessWindow::primary_monitor() {
    // The application is pinned before the lock is taken. Locals are destroyed in reverse order,
    // so if this turns out to be the last reference, mutex_ is released before the application
    // goes.
    auto app = app_.lock();
    std::lock_guard lock(mutex_);
    if (auto st = check("primary_monitor"); !st) return base::err(st.error());
    // An index past the end of the list counts as no primary monitor, not as an error: index 1
    // with a single monitor gives an empty optional.
    if (!app || !app->options_.primary_monitor || *app->options_.primary_monitor >= app->options_.monitors.size()) {
        return std::optional<Monitor>();
    }
    return std::optional<Monitor>(app->options_.monitors[*app->options_.primary_monitor]);
}

// Picks the monitor that contains the centre of the outer frame. At (1800,100) with an outer size
// of 400x300 the centre is (2000,250), so a 1920 wide monitor at the origin does not match
// although the window overlaps it.
base::Result<std::optional<Monitor>> HeadlessWindow::current_monitor() {
    auto app = app_.lock();
    std::lock_guard lock(mutex_);
    if (auto st = check("current_monitor"); !st) return base::err(st.error());
    if (!app) return std::optional<Monitor>();
    // The position is widened to 64 bits before half the frame is added, so a window placed far
    // out does not overflow the sum.
    const std::int64_t cx = std::int64_t{position_.x} + (inner_.width + decorations_.width) / 2;
    const std::int64_t cy = std::int64_t{position_.y} + (inner_.height + decorations_.height) / 2;
    for (const auto& m : app->options_.monitors) {
        // Left and top edges belong to the monitor, right and bottom edges do not. With monitors
        // at x 0 and x 1920, a centre at exactly 1920 falls on the second one only. Where monitors
        // overlap, the first in the list wins.
        if (m.position.x <= cx && cx < m.position.x + std::int64_t{m.size.width} && m.position.y <= cy &&
            cy < m.position.y + std::int64_t{m.size.height}) {
            return std::optional<Monitor>(m);
        }
    }
    return std::optional<Monitor>();
}

base::Result<bool> HeadlessWindow::excluded_from_capture() {
    std::lock_guard lock(mutex_);
    if (auto st = check("excluded_from_capture"); !st) return base::err(st.error());
    return forced_exclusion_.value_or(excluded_);
}

base::Status HeadlessWindow::set_excluded_from_capture(bool excluded) {
    std::lock_guard lock(mutex_);
    if (auto st = check("set_excluded_from_capture"); !st) return st;
    record(fmt::format("set_excluded_from_capture({})", excluded));
    excluded_ = excluded;
    return {};
}

// Test side, so neither checked nor recorded. Later calls of set_excluded_from_capture still
// succeed and update excluded_, but the forced answer hides them.
void HeadlessWindow::force_exclusion_read_back(bool excluded) {
    std::lock_guard lock(mutex_);
    forced_exclusion_ = excluded;
}

base::Result<std::vector<Monitor>> HeadlessWindow::available_monitors() {
    auto app = app_.lock();
    std::lock_guard lock(mutex_);
    if (auto st = check("available_monitors"); !st) return base::err(st.error());
    if (!app) return std::vector<Monitor>{};
    return app->options_.monitors;
}

// No size removes the minimum and is recorded as "set_min_size(none)". The value is kept for
// min_size() to report; set_size does not consult it.
base::Status HeadlessWindow::set_min_size(std::optional<LogicalSize> size) {
    std::lock_guard lock(mutex_);
    if (auto st = check("set_min_size"); !st) return st;
    record(size ? fmt::format("set_min_size({}x{})", size->width, size->height) : "set_min_size(none)");
    min_size_ = size;
    return {};
}

base::Status HeadlessWindow::set_position(PhysicalPosition position) {
    std::lock_guard lock(mutex_);
    if (auto st = check("set_position"); !st) return st;
    record(fmt::format("set_position({},{})", position.x, position.y));
    position_ = position;
    return {};
}

// Takes the inner size, while set_position places the outer frame.
base::Status HeadlessWindow::set_size(PhysicalSize size) {
    std::lock_guard lock(mutex_);
    if (auto st = check("set_size"); !st) return st;
    record(fmt::format("set_size({}x{})", size.width, size.height));
    inner_ = size;
    return {};
}

// The common path of navigate and page_navigates. The address is logged before the handler is
// asked, so refused navigations show up too; a refusal leaves url_ unchanged and reports no page
// load. Must be called without mutex_ held.
base::Status HeadlessWindow::load(const std::string& url) {
    NavigationHandler handler;
    {
        std::lock_guard lock(mutex_);
        navigations_.push_back(url);
        // The handler is copied out and called after the lock is released, so it may call back
        // into this window, for example to read url(), without deadlocking.
        handler = on_navigation_;
    }
    // A window without a handler allows every navigation.
    if (handler && !handler(url)) return base::err("navigation refused");
    {
        std::lock_guard lock(mutex_);
        url_ = url;
    }
    // url_ is already stored here, so a listener that asks for url() during either event gets the
    // new address.
    page_load(PageLoadEvent::Kind::Started, url);
    page_load(PageLoadEvent::Kind::Finished, url);
    return {};
}

base::Status HeadlessWindow::navigate(const std::string& url) {
    {
        std::lock_guard lock(mutex_);
        if (auto st = check("navigate"); !st) return st;
        // Recorded before the handler decides, so a refused navigation still appears among the
        // operations. The lock has to end with this block because load takes it again.
        record(fmt::format("navigate({})", url));
    }
    // A refused navigation is not the caller's error: the page stays.
    (void)load(url);
    return {};
}

// The page's own navigation is not an operation: it is not recorded, and an injected "navigate"
// failure does not stop it. It is refused only by a destroyed window or by the handler.
bool HeadlessWindow::page_navigates(const std::string& url) {
    {
        std::lock_guard lock(mutex_);
        if (destroyed_) return false;
    }
    return load(url).ok();
}

// The script is stored, not run, and goes to scripts_ instead of operations_.
base::Status HeadlessWindow::eval(const std::string& script) {
    std::lock_guard lock(mutex_);
    if (auto st = check("eval"); !st) return st;
    scripts_.push_back(script);
    return {};
}

base::Result<std::string> HeadlessWindow::url() {
    std::lock_guard lock(mutex_);
    if (auto st = check("url"); !st) return base::err(st.error());
    return url_;
}

// Handlers added here are the ones request_close hands to the core when a close is asked for.
void HeadlessWindow::on_window_event(WindowEventHandler handler) { listeners_.add(std::move(handler)); }

base::Status HeadlessWindow::set_menu(std::shared_ptr<const MenuBar> menu) {
    std::lock_guard lock(mutex_);
    if (auto st = check("set_menu"); !st) return st;
    record("set_menu");
    menu_ = std::move(menu);
    return {};
}

// Reports a fresh load of the current address without going through load: the navigation handler
// is not asked and navigations_ gets no entry.
base::Status HeadlessWindow::reload() {
    std::string url;
    {
        std::lock_guard lock(mutex_);
        if (auto st = check("reload"); !st) return st;
        record("reload");
        url = url_;
    }
    page_load(PageLoadEvent::Kind::Started, url);
    page_load(PageLoadEvent::Kind::Finished, url);
    return {};
}

// Not checked, so it keeps answering after the window is destroyed.
std::shared_ptr<const MenuBar> HeadlessWindow::menu() const {
    std::lock_guard lock(mutex_);
    return menu_;
}

// With a position the entry reads like "popup_menu(10,20)", without one just "popup_menu". The new
// menu replaces the one kept before.
base::Status HeadlessWindow::popup_menu(MenuItemPtr menu, std::optional<PhysicalPosition> at) {
    std::lock_guard lock(mutex_);
    if (auto st = check("popup_menu"); !st) return st;
    record(at ? fmt::format("popup_menu({},{})", at->x, at->y) : "popup_menu");
    popup_ = std::move(menu);
    return {};
}

MenuItemPtr HeadlessWindow::popup() const {
    std::lock_guard lock(mutex_);
    return popup_;
}

// Like the other test-side readers, returns a copy taken under the lock, so a test can walk it
// while another thread goes on adding entries.
std::vector<std::string> HeadlessWindow::navigations() const {
    std::lock_guard lock(mutex_);
    return navigations_;
}

std::vector<std::string> HeadlessWindow::scripts() const {
    std::lock_guard lock(mutex_);
    return scripts_;
}

std::vector<std::string> HeadlessWindow::operations() const {
    std::lock_guard lock(mutex_);
    return operations_;
}

std::optional<LogicalSize> HeadlessWindow::min_size() const {
    std::lock_guard lock(mutex_);
    return min_size_;
}

bool HeadlessWindow::destroyed() const {
    std::lock_guard lock(mutex_);
    return destroyed_;
}

// The failure stays in force for later calls; a second call with the same name replaces the text.
// A name that no operation passes to check has no effect.
void HeadlessWindow::fail(const std::string& name, const std::string& error) {
    std::lock_guard lock(mutex_);
    failures_[name] = error;
}

// Changes the flags without an entry in operations_, as if the desktop had done it. No window
// operation here sets fullscreen_, so a test can reach that state through this method.
void HeadlessWindow::set_state(bool maximized, bool fullscreen, bool minimized) {
    std::lock_guard lock(mutex_);
    maximized_ = maximized;
    fullscreen_ = fullscreen;
    minimized_ = minimized;
}

// The window holds its application weakly, so the event is dropped once the application is gone.
// Call this without mutex_ held, as listeners may query the window.
void HeadlessWindow::page_load(PageLoadEvent::Kind kind, const std::string& url) {
    if (auto app = app_.lock()) app->page_load(*this, PageLoadEvent{kind, url});
}

// Puts the question to the core together with this window's listeners. A true answer from the core
// keeps the window open; otherwise it is destroyed at once, on this thread. No lock is held while
// listeners run.
bool HeadlessWindow::request_close() {
    auto app = app_.lock();
    if (!app || destroyed()) return false;
    WindowEvent event;
    event.kind = WindowEvent::Kind::CloseRequested;
    if (app->core_->window_event(*app, *this, listeners_, event)) return false;
    destroy();
    return true;
}

// Unlike a close request, the event goes through the application's window_event and has no answer
// that could stop it. True means it was reported, not that anybody listened.
bool HeadlessWindow::drag(WindowEvent event) {
    auto app = app_.lock();
    if (!app || destroyed() || !config_.drag_drop_enabled) return false;
    app->window_event(*this, std::move(event));
    return true;
}

// Delegates without calling check, so injected failures and destruction of this window do not
// affect it.
base::Status HeadlessWindow::emit_to(const std::string& target, const std::string& event,
                                     const base::json::Json& payload) {
    auto app = app_.lock();
    if (!app) return base::err("the application is gone");
    return app->emit_to(target, event, payload);
}

// All flags share the name "flag", so one injected failure makes every one of them fail. Focus is
// live state set by set_focus; the rest come from the window's declaration, except Enabled, which
// is constantly true.
base::Result<bool> HeadlessWindow::flag(WindowFlag which) {
    std::lock_guard lock(mutex_);
    if (auto st = check("flag"); !st) return base::err(st.error());
    switch (which) {
        case WindowFlag::Focused: return focused_;
        case WindowFlag::Decorated: return config_.decorations;
        case WindowFlag::Resizable: return config_.resizable;
        case WindowFlag::Maximizable: return config_.maximizable;
        case WindowFlag::Minimizable: return config_.minimizable;
        case WindowFlag::Closable: return config_.closable;
        case WindowFlag::AlwaysOnTop: return config_.always_on_top;
        case WindowFlag::Enabled: return true;
    }
    return false;
}

base::Result<std::string> HeadlessWindow::title() {
    std::lock_guard lock(mutex_);
    if (auto st = check("title"); !st) return base::err(st.error());
    return config_.title;
}

base::Result<std::optional<std::string>> HeadlessWindow::theme() {
    std::lock_guard lock(mutex_);
    if (auto st = check("theme"); !st) return base::err(st.error());
    return std::optional<std::string>("light");
}

// Called without the lock because current_monitor takes it. It has no failure name of its own:
// injecting "current_monitor" makes it fail too. A window whose centre is on no monitor gets 1.0.
base::Result<double> HeadlessWindow::scale_factor() {
    auto monitor = current_monitor();
    if (!monitor) return base::err(monitor.error());
    return *monitor ? (*monitor)->scale_factor : 1.0;
}

base::Result<PhysicalPosition> HeadlessWindow::inner_position() {
    std::lock_guard lock(mutex_);
    if (auto st = check("inner_position"); !st) return base::err(st.error());
    // The frame's sides are even; the title bar takes the rest above.
    const auto side = static_cast<std::int32_t>(decorations_.width / 2);
    // With decorations of 16x39 the side is 8 and the top 39 - 8 = 31, so a window at (100,50) has
    // its content at (108,81). This takes the bottom border to be as thick as a side.
    return PhysicalPosition{position_.x + side, position_.y + static_cast<std::int32_t>(decorations_.height) - side};
}

base::Status HeadlessWindow::unmaximize() {
    std::lock_guard lock(mutex_);
    if (auto st = check("unmaximize"); !st) return st;
    record("unmaximize");
    maximized_ = false;
    return {};
}

// Success means the request was made, not that the window closed: listeners can still hold it
// back. The lock is dropped first because request_close locks again through destroyed() and
// destroy().
base::Status HeadlessWindow::close() {
    {
        std::lock_guard lock(mutex_);
        if (auto st = check("close"); !st) return st;
        record("close");
    }
    (void)request_close();
    return {};
}

base::Status HeadlessWindow::start_dragging() {
    std::lock_guard lock(mutex_);
    if (auto st = check("start_dragging"); !st) return st;
    record("start_dragging");
    return {};
}

// The web view starts at the corner of the window's content area, so this stays at the origin
// wherever the window moves.
base::Result<PhysicalPosition> HeadlessWindow::position() {
    std::lock_guard lock(mutex_);
    if (auto st = check("webview_position"); !st) return base::err(st.error());
    return PhysicalPosition{0, 0};
}

// The web view fills the window, so both share one size, and an injected "inner_size" failure
// applies here as well.
base::Result<PhysicalSize> HeadlessWindow::size() { return inner_size(); }

// Writes the same field as set_size, so the window's inner size changes too; the different entry
// name lets a test tell which call was made.
base::Status HeadlessWindow::resize(PhysicalSize size) {
    std::lock_guard lock(mutex_);
    if (auto st = check("set_webview_size"); !st) return st;
    record(fmt::format("set_webview_size({}x{})", size.width, size.height));
    inner_ = size;
    return {};
}

base::Status HeadlessWindow::toggle_devtools() {
    std::lock_guard lock(mutex_);
    if (auto st = check("toggle_devtools"); !st) return st;
    // Flipped before recording, so the entry names the new state: from closed, the first call
    // records "devtools(open)" and the second "devtools(closed)".
    devtools_open_ = !devtools_open_;
    record(devtools_open_ ? "devtools(open)" : "devtools(closed)");
    return {};
}

// The flag is tested and set under one lock, so of several calls, even concurrent ones, a single
// one tells the application. That happens after the lock is released, so the application can query
// the window meanwhile.
void HeadlessWindow::destroy() {
    {
        std::lock_guard lock(mutex_);
        if (destroyed_) return;
        destroyed_ = true;
    }
    if (auto app = app_.lock()) app->window_destroyed(*this);
}

}  // namespace fw::headless
