#include "webview/headless/headless_app.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <thread>

#include <fmt/format.h>

#include "base/oneshot.h"

namespace fw::headless {

// The event loop: tasks queued for the main thread and the exit request.
struct HeadlessApp::Loop {
    std::mutex mutex;
    std::condition_variable cv;
    std::deque<std::function<void()>> tasks;
    std::optional<int> exit_code;
    bool running = false;
    std::thread::id thread;
};

// ---------------------------------------------------------------- window

HeadlessWindow::HeadlessWindow(std::weak_ptr<HeadlessApp> app, WindowConfig config, NavigationHandler on_navigation,
                               PhysicalPosition position, PhysicalSize inner, PhysicalSize decorations)
    : app_(std::move(app)),
      config_(std::move(config)),
      on_navigation_(std::move(on_navigation)),
      position_(position),
      inner_(inner),
      decorations_(decorations) {}

std::optional<std::string> HeadlessWindow::failure(const std::string& name) const {
    auto it = failures_.find(name);
    if (it == failures_.end()) return std::nullopt;
    return it->second;
}

void HeadlessWindow::record(std::string op) { operations_.push_back(std::move(op)); }

base::Status HeadlessWindow::check(const std::string& name) {
    if (destroyed_) return base::err("window not found");
    if (auto f = failure(name)) return base::err(*f);
    return {};
}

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
    auto app = app_.lock();
    std::lock_guard lock(mutex_);
    if (auto st = check("primary_monitor"); !st) return base::err(st.error());
    if (!app || !app->options_.primary_monitor || *app->options_.primary_monitor >= app->options_.monitors.size()) {
        return std::optional<Monitor>();
    }
    return std::optional<Monitor>(app->options_.monitors[*app->options_.primary_monitor]);
}

base::Result<std::optional<Monitor>> HeadlessWindow::current_monitor() {
    auto app = app_.lock();
    std::lock_guard lock(mutex_);
    if (auto st = check("current_monitor"); !st) return base::err(st.error());
    if (!app) return std::optional<Monitor>();
    const std::int64_t cx = std::int64_t{position_.x} + (inner_.width + decorations_.width) / 2;
    const std::int64_t cy = std::int64_t{position_.y} + (inner_.height + decorations_.height) / 2;
    for (const auto& m : app->options_.monitors) {
        if (m.position.x <= cx && cx < m.position.x + std::int64_t{m.size.width} && m.position.y <= cy &&
            cy < m.position.y + std::int64_t{m.size.height}) {
            return std::optional<Monitor>(m);
        }
    }
    return std::optional<Monitor>();
}

base::Result<std::uint32_t> HeadlessWindow::capture_affinity() {
    std::lock_guard lock(mutex_);
    if (auto st = check("capture_affinity"); !st) return base::err(st.error());
    return forced_affinity_.value_or(affinity_);
}

base::Status HeadlessWindow::set_capture_affinity(std::uint32_t affinity) {
    std::lock_guard lock(mutex_);
    if (auto st = check("set_capture_affinity"); !st) return st;
    record("set_capture_affinity(" + std::to_string(affinity) + ")");
    affinity_ = affinity;
    return {};
}

void HeadlessWindow::force_affinity_read_back(std::uint32_t value) {
    std::lock_guard lock(mutex_);
    forced_affinity_ = value;
}

base::Result<std::vector<Monitor>> HeadlessWindow::available_monitors() {
    auto app = app_.lock();
    std::lock_guard lock(mutex_);
    if (auto st = check("available_monitors"); !st) return base::err(st.error());
    if (!app) return std::vector<Monitor>{};
    return app->options_.monitors;
}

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

base::Status HeadlessWindow::set_size(PhysicalSize size) {
    std::lock_guard lock(mutex_);
    if (auto st = check("set_size"); !st) return st;
    record(fmt::format("set_size({}x{})", size.width, size.height));
    inner_ = size;
    return {};
}

base::Status HeadlessWindow::load(const std::string& url) {
    NavigationHandler handler;
    {
        std::lock_guard lock(mutex_);
        navigations_.push_back(url);
        handler = on_navigation_;
    }
    if (handler && !handler(url)) return base::err("navigation refused");
    {
        std::lock_guard lock(mutex_);
        url_ = url;
    }
    page_load(PageLoadEvent::Kind::Started, url);
    page_load(PageLoadEvent::Kind::Finished, url);
    return {};
}

base::Status HeadlessWindow::navigate(const std::string& url) {
    {
        std::lock_guard lock(mutex_);
        if (auto st = check("navigate"); !st) return st;
        record(fmt::format("navigate({})", url));
    }
    // A refused navigation is not the caller's error: the page stays.
    (void)load(url);
    return {};
}

bool HeadlessWindow::page_navigates(const std::string& url) {
    {
        std::lock_guard lock(mutex_);
        if (destroyed_) return false;
    }
    return load(url).ok();
}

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

void HeadlessWindow::on_window_event(WindowEventHandler handler) { listeners_.add(std::move(handler)); }

base::Status HeadlessWindow::set_menu(std::shared_ptr<const MenuBar> menu) {
    std::lock_guard lock(mutex_);
    if (auto st = check("set_menu"); !st) return st;
    record("set_menu");
    menu_ = std::move(menu);
    return {};
}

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

std::shared_ptr<const MenuBar> HeadlessWindow::menu() const {
    std::lock_guard lock(mutex_);
    return menu_;
}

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

void HeadlessWindow::fail(const std::string& name, const std::string& error) {
    std::lock_guard lock(mutex_);
    failures_[name] = error;
}

void HeadlessWindow::set_state(bool maximized, bool fullscreen, bool minimized) {
    std::lock_guard lock(mutex_);
    maximized_ = maximized;
    fullscreen_ = fullscreen;
    minimized_ = minimized;
}

void HeadlessWindow::page_load(PageLoadEvent::Kind kind, const std::string& url) {
    if (auto app = app_.lock()) app->page_load(*this, PageLoadEvent{kind, url});
}

bool HeadlessWindow::request_close() {
    auto app = app_.lock();
    if (!app || destroyed()) return false;
    WindowEvent event;
    event.kind = WindowEvent::Kind::CloseRequested;
    if (app->core_->window_event(*app, *this, listeners_, event)) return false;
    destroy();
    return true;
}

bool HeadlessWindow::drag(WindowEvent event) {
    auto app = app_.lock();
    if (!app || destroyed() || !config_.drag_drop_enabled) return false;
    app->window_event(*this, std::move(event));
    return true;
}

base::Status HeadlessWindow::emit_to(const std::string& target, const std::string& event,
                                     const base::json::Json& payload) {
    auto app = app_.lock();
    if (!app) return base::err("the application is gone");
    return app->emit_to(target, event, payload);
}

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
    return PhysicalPosition{position_.x + side, position_.y + static_cast<std::int32_t>(decorations_.height) - side};
}

base::Status HeadlessWindow::unmaximize() {
    std::lock_guard lock(mutex_);
    if (auto st = check("unmaximize"); !st) return st;
    record("unmaximize");
    maximized_ = false;
    return {};
}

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

base::Result<PhysicalPosition> HeadlessWindow::webview_position() {
    std::lock_guard lock(mutex_);
    if (auto st = check("webview_position"); !st) return base::err(st.error());
    return PhysicalPosition{0, 0};
}

base::Result<PhysicalSize> HeadlessWindow::webview_size() { return inner_size(); }

base::Status HeadlessWindow::set_webview_size(PhysicalSize size) {
    std::lock_guard lock(mutex_);
    if (auto st = check("set_webview_size"); !st) return st;
    record(fmt::format("set_webview_size({}x{})", size.width, size.height));
    inner_ = size;
    return {};
}

base::Status HeadlessWindow::toggle_devtools() {
    std::lock_guard lock(mutex_);
    if (auto st = check("toggle_devtools"); !st) return st;
    devtools_open_ = !devtools_open_;
    record(devtools_open_ ? "devtools(open)" : "devtools(closed)");
    return {};
}

void HeadlessWindow::destroy() {
    {
        std::lock_guard lock(mutex_);
        if (destroyed_) return;
        destroyed_ = true;
    }
    if (auto app = app_.lock()) app->window_destroyed(*this);
}

// ---------------------------------------------------------------- app

HeadlessApp::HeadlessApp(Builder builder, AppConfig config, Options options)
    : core_(std::make_unique<detail::AppCore>(std::move(builder), std::move(config))),
      options_(std::move(options)),
      loop_(std::make_unique<Loop>()) {}

HeadlessApp::~HeadlessApp() = default;

base::Result<std::shared_ptr<HeadlessApp>> HeadlessApp::build(Builder builder, AppConfig config, Options options) {
    std::shared_ptr<HeadlessApp> app(new HeadlessApp(std::move(builder), std::move(config), std::move(options)));
    if (auto st = app->core_->setup_plugins(app); !st) return base::err(st.error());
    return app;
}

const AppConfig& HeadlessApp::config() const { return core_->config(); }

Plugin* HeadlessApp::plugin(std::string_view name) { return core_->plugin(name); }

base::Result<std::filesystem::path> HeadlessApp::resource_dir() {
    if (!options_.resource_dir) return base::err("unknown path: no resource folder");
    return *options_.resource_dir;
}

void HeadlessApp::deliver(const std::string& event, const base::json::Json& payload,
                          const std::optional<EventTarget>& to) {
    for (auto& w : windows()) {
        const std::string script = core_->events().delivery_script(w->label(), event, payload, to);
        if (!script.empty()) (void)w->eval(script);
    }
}

base::Status HeadlessApp::emit(const std::string& event, const base::json::Json& payload) {
    {
        std::lock_guard lock(mutex_);
        emitted_.push_back({event, std::nullopt, payload});
    }
    deliver(event, payload, std::nullopt);
    return {};
}

base::Status HeadlessApp::emit_to(const std::string& label, const std::string& event,
                                  const base::json::Json& payload) {
    {
        std::lock_guard lock(mutex_);
        emitted_.push_back({event, label, payload});
    }
    deliver(event, payload, EventTarget::any_label(label));
    return {};
}

base::Status HeadlessApp::emit_to_target(const EventTarget& target, const std::string& event,
                                         const base::json::Json& payload) {
    if (target.kind == EventTarget::Kind::Any) return emit(event, payload);
    {
        std::lock_guard lock(mutex_);
        emitted_.push_back({event, target.label, payload});
    }
    deliver(event, payload, target);
    return {};
}

std::vector<EmittedEvent> HeadlessApp::emitted() const {
    std::lock_guard lock(mutex_);
    return emitted_;
}

WindowPtr HeadlessApp::get_window(const std::string& label) { return window(label); }

std::shared_ptr<HeadlessWindow> HeadlessApp::window(const std::string& label) {
    std::lock_guard lock(mutex_);
    for (auto& w : windows_) {
        if (w->label() == label) return w;
    }
    return nullptr;
}

std::vector<WindowPtr> HeadlessApp::windows() {
    std::lock_guard lock(mutex_);
    return {windows_.begin(), windows_.end()};
}

void HeadlessApp::fail_window_creation(const std::string& error) {
    std::lock_guard lock(mutex_);
    creation_failure_ = error;
}

base::Result<WindowPtr> HeadlessApp::create_window(const WindowConfig& config, NavigationHandler on_navigation) {
    {
        std::lock_guard lock(mutex_);
        if (creation_failure_) return base::err(*creation_failure_);
        for (auto& w : windows_) {
            if (w->label() == config.label) return base::err(fmt::format("a window with label `{}` already exists", config.label));
        }
    }
    const double scale = options_.monitors.empty() ? 1.0 : options_.monitors.front().scale_factor;
    const PhysicalSize inner{static_cast<std::uint32_t>(config.width * scale),
                             static_cast<std::uint32_t>(config.height * scale)};
    PhysicalPosition position{static_cast<std::int32_t>(config.x.value_or(0) * scale),
                              static_cast<std::int32_t>(config.y.value_or(0) * scale)};
    auto window = std::make_shared<HeadlessWindow>(weak_from_this(), config, std::move(on_navigation), position, inner,
                                                   options_.decorations);
    for (const auto& [name, error] : options_.failing_operations) window->fail(name, error);
    if (config.min_size) (void)window->set_min_size(config.min_size);
    {
        std::lock_guard lock(mutex_);
        windows_.push_back(window);
    }
    core_->window_created(*window);
    if (config.visible) (void)window->show();
    (void)window->load(config.url);
    return WindowPtr(window);
}

bool HeadlessApp::is_main_thread() const {
    std::lock_guard lock(loop_->mutex);
    return !loop_->running || loop_->thread == std::this_thread::get_id();
}

void HeadlessApp::run_on_main_thread(std::function<void()> task) {
    if (is_main_thread()) {
        task();
        return;
    }
    {
        std::lock_guard lock(loop_->mutex);
        loop_->tasks.push_back(std::move(task));
    }
    loop_->cv.notify_all();
}

void HeadlessApp::request_exit(int code) {
    run_on_main_thread([self = shared_from_this(), code] {
        if (!self->core_->exit_requested(*self, code)) return;
        std::lock_guard lock(self->loop_->mutex);
        self->loop_->exit_code = code;
        self->loop_->cv.notify_all();
    });
}

void HeadlessApp::window_event(HeadlessWindow& window, WindowEvent event) {
    core_->window_event(*this, window, window.listeners_, std::move(event));
}

void HeadlessApp::page_load(HeadlessWindow& window, const PageLoadEvent& event) { core_->page_load(window, event); }

void HeadlessApp::window_destroyed(HeadlessWindow& window) {
    WindowEvent event;
    event.kind = WindowEvent::Kind::Destroyed;
    window_event(window, event);
    bool last = false;
    {
        std::lock_guard lock(mutex_);
        std::erase_if(windows_, [&](const auto& w) { return w.get() == &window; });
        last = windows_.empty();
    }
    if (last && core_->exit_requested(*this, std::nullopt)) {
        std::lock_guard lock(loop_->mutex);
        loop_->exit_code = 0;
        loop_->cv.notify_all();
    }
}

InvokeResponse HeadlessApp::invoke(Invocation call, std::chrono::milliseconds limit) {
    if (!call.app) call.app = shared_from_this();
    auto [tx, rx] = base::oneshot<InvokeResponse>();
    auto sender = std::make_shared<base::OneShotSender<InvokeResponse>>(std::move(tx));
    core_->invoke(std::move(call), [sender](InvokeResponse response) { sender->send(std::move(response)); });
    auto got = rx.recv_for(limit);
    if (!got.ok()) return InvokeResponse{false, "the call was not answered"};
    auto response = got.take();
    // Tests read the value as a tree, whichever way the command wrote it.
    if (response.raw_value) {
        if (auto parsed = base::json::parse_ordered(*response.raw_value)) response.value = std::move(*parsed);
        response.raw_value.reset();
    }
    return response;
}

void HeadlessApp::on_menu_event(MenuEventHandler handler) { core_->add_menu_handler(std::move(handler)); }

base::Status HeadlessApp::create_tray(TrayConfig config) {
    MenuEventHandler on_menu;
    {
        std::lock_guard lock(mutex_);
        if (tray_failure_) return base::err(*tray_failure_);
        on_menu = config.on_menu_event;
        std::erase_if(trays_, [&](const TrayConfig& t) { return t.id == config.id; });
        trays_.push_back(std::move(config));
    }
    if (on_menu) core_->add_menu_handler(std::move(on_menu));
    return {};
}

bool HeadlessApp::has_tray(const std::string& id) { return tray(id).has_value(); }

base::Status HeadlessApp::update_tray(const std::string& id, const TrayChange& change) {
    std::lock_guard lock(mutex_);
    const auto it = std::find_if(trays_.begin(), trays_.end(), [&](const TrayConfig& t) { return t.id == id; });
    if (it == trays_.end()) return base::err("there is no tray with id `" + id + "`");
    if (change.icon) it->icon = *change.icon;
    if (change.tooltip) it->tooltip = *change.tooltip;
    if (change.title) it->title = *change.title;
    if (change.visible) it->visible = *change.visible;
    if (change.menu) {
        it->menu.clear();
        it->menu_items = *change.menu;
    }
    if (change.menu_on_left_click) it->menu_on_left_click = *change.menu_on_left_click;
    return {};
}

bool HeadlessApp::remove_tray(const std::string& id) {
    std::lock_guard lock(mutex_);
    return std::erase_if(trays_, [&](const TrayConfig& t) { return t.id == id; }) > 0;
}

base::Status HeadlessApp::show_message_dialog(const MessageDialog& dialog) {
    std::lock_guard lock(mutex_);
    dialogs_.push_back(dialog);
    return {};
}

void HeadlessApp::choose_files(const FileDialog& dialog, FileChoice done) {
    std::optional<std::vector<std::string>> answer;
    {
        std::lock_guard lock(mutex_);
        file_dialogs_.push_back(dialog);
        if (file_answers_.empty()) return;  // dropped unanswered
        answer = std::move(file_answers_.front());
        file_answers_.erase(file_answers_.begin());
    }
    done(std::move(answer));
}

void HeadlessApp::ask(const QuestionDialog& dialog, ButtonChoice done) {
    std::optional<std::size_t> answer;
    {
        std::lock_guard lock(mutex_);
        questions_.push_back(dialog);
        if (question_answers_.empty()) return;  // dropped unanswered
        answer = question_answers_.front();
        question_answers_.erase(question_answers_.begin());
    }
    done(answer);
}

base::Status HeadlessApp::sync_display() {
    std::lock_guard lock(mutex_);
    ++display_syncs_;
    return {};
}

void HeadlessApp::answer_next_folder_choice(std::optional<std::string> path) {
    std::optional<std::vector<std::string>> paths;
    if (path) paths.emplace(1, std::move(*path));
    answer_next_file_choice(std::move(paths));
}

void HeadlessApp::answer_next_file_choice(std::optional<std::vector<std::string>> paths) {
    std::lock_guard lock(mutex_);
    file_answers_.push_back(std::move(paths));
}

std::vector<FileDialog> HeadlessApp::file_dialogs() const {
    std::lock_guard lock(mutex_);
    return file_dialogs_;
}

void HeadlessApp::answer_next_question(std::optional<std::size_t> button) {
    std::lock_guard lock(mutex_);
    question_answers_.push_back(button);
}

std::vector<QuestionDialog> HeadlessApp::questions() const {
    std::lock_guard lock(mutex_);
    return questions_;
}

std::size_t HeadlessApp::display_syncs() const {
    std::lock_guard lock(mutex_);
    return display_syncs_;
}

namespace {

MenuItemPtr find_item(const std::vector<MenuItemPtr>& items, const std::string& id) {
    for (const auto& item : items) {
        if (item->reports() && item->id() == id) return item;
        if (item->holds_items()) {
            if (auto found = find_item(item->items(), id)) return found;
        }
    }
    return nullptr;
}

std::vector<MenuItemPtr> items_of(const MenuItemPtr& menu) { return menu ? menu->items() : std::vector<MenuItemPtr>{}; }

}  // namespace

void HeadlessApp::choose_menu_item(const std::string& id) {
    // The menus the user can reach: every window's bar and last pop-up, and
    // every tray's menu.
    std::vector<MenuItemPtr> reachable;
    const auto add = [&](const std::vector<MenuItemPtr>& items) { reachable.insert(reachable.end(), items.begin(), items.end()); };
    for (const auto& w : windows()) {
        auto* window = static_cast<HeadlessWindow*>(w.get());
        if (auto bar = window->menu()) {
            for (const auto& sub : bar->submenus) add(sub.items);
            add(items_of(bar->menu));
        }
        add(items_of(window->popup()));
    }
    {
        std::lock_guard lock(mutex_);
        for (const auto& t : trays_) add(t.menu_items ? t.menu_items->items() : t.menu);
    }
    core_->menu_event(*this, MenuEvent{id});
    if (auto item = find_item(reachable, id)) item->chosen();
}

void HeadlessApp::tray_icon_event(const TrayIconEvent& event) {
    TrayIconEventHandler handler;
    {
        std::lock_guard lock(mutex_);
        if (!trays_.empty()) handler = trays_.back().on_icon_event;
    }
    if (handler) handler(*this, event);
}

std::optional<TrayConfig> HeadlessApp::tray() const {
    std::lock_guard lock(mutex_);
    if (trays_.empty()) return std::nullopt;
    return trays_.back();
}

std::optional<TrayConfig> HeadlessApp::tray(const std::string& id) const {
    std::lock_guard lock(mutex_);
    for (const auto& t : trays_) {
        if (t.id == id) return t;
    }
    return std::nullopt;
}

void HeadlessApp::fail_tray_creation(const std::string& error) {
    std::lock_guard lock(mutex_);
    tray_failure_ = error;
}

std::vector<MessageDialog> HeadlessApp::dialogs() const {
    std::lock_guard lock(mutex_);
    return dialogs_;
}

bool HeadlessApp::wait_running(std::chrono::milliseconds limit) {
    std::unique_lock lock(loop_->mutex);
    return loop_->cv.wait_for(lock, limit, [&] { return loop_->running; });
}

int HeadlessApp::run_return(RunEventHandler on_run_event) {
    {
        std::lock_guard lock(loop_->mutex);
        loop_->thread = std::this_thread::get_id();
    }
    core_->start(shared_from_this(), std::move(on_run_event));
    {
        std::lock_guard lock(loop_->mutex);
        loop_->running = true;
    }
    loop_->cv.notify_all();
    int code = 0;
    for (;;) {
        std::function<void()> task;
        {
            std::unique_lock lock(loop_->mutex);
            loop_->cv.wait(lock, [&] { return !loop_->tasks.empty() || loop_->exit_code.has_value(); });
            if (loop_->tasks.empty()) {
                code = *loop_->exit_code;
                break;
            }
            task = std::move(loop_->tasks.front());
            loop_->tasks.pop_front();
        }
        task();
    }
    RunEvent exit;
    exit.kind = RunEvent::Kind::Exit;
    core_->run_event(*this, exit);
    std::lock_guard lock(loop_->mutex);
    loop_->running = false;
    return code;
}

}  // namespace fw::headless
