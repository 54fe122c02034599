// The headless application: its windows, events, trays, dialogs and event
// loop, kept as records a test reads.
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
    // Guards all the fields below. It is not recursive, so it must be released before running a
    // task or calling into the core, either of which may come back to run_on_main_thread.
    std::mutex mutex;
    // Both run_return, waiting for work, and wait_running, waiting for the start, sleep on this
    // one variable. That is why wakers use notify_all: notify_one could wake the wrong one.
    std::condition_variable cv;
    std::deque<std::function<void()>> tasks;
    // Empty until an exit has been accepted. The loop acts on it only when no tasks are left.
    std::optional<int> exit_code;
    // While this is false, before and after the loop, every thread counts as the main thread and
    // tasks run where they are posted.
    bool running = false;
    std::thread::id thread;
};

HeadlessApp::HeadlessApp(Builder builder, AppConfig config, Options options)
    : core_(std::make_unique<detail::AppCore>(std::move(builder), std::move(config))),
      options_(std::move(options)),
      loop_(std::make_unique<Loop>()) {}

HeadlessApp::~HeadlessApp() = default;

base::Result<std::shared_ptr<HeadlessApp>> HeadlessApp::build(Builder builder, AppConfig config, Options options) {
    // The shared pointer has to exist before the plugins are set up, because they are handed it.
    // If a plugin fails, the caller gets its error and no app.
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

// The windows are copied under the lock and the scripts run without it, so the list may change
// meanwhile, and the copied pointers keep each window alive. The core decides per window what to
// run; an empty script means nothing for that window. A failed script is ignored, so the remaining
// windows still get theirs.
void HeadlessApp::deliver(const std::string& event, const base::json::Json& payload,
                          const std::optional<EventTarget>& to) {
    std::vector<std::shared_ptr<HeadlessWindow>> all;
    {
        std::lock_guard lock(mutex_);
        all = windows_;
    }
    for (auto& w : all) {
        const std::string script = core_->events().delivery_script(w->label(), event, payload, to);
        if (!script.empty()) (void)w->eval(script);
    }
}

base::Status HeadlessApp::emit(const std::string& event, const base::json::Json& payload) {
    {
        std::lock_guard lock(mutex_);
        // The event is recorded before delivery and without regard to it, so a test sees it even
        // when there are no windows.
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
    // A target of any kind goes through emit and so is recorded once, without a label. Other
    // targets are recorded with their label.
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

// One HeadlessWindow stands for both the window and its web view, so both lookups share the same
// label.
WebViewPtr HeadlessApp::get_webview(const std::string& label) { return window(label); }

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
    // create_window reads this without clearing it, so later creations fail with the same error
    // too.
    creation_failure_ = error;
}

// The window is listed first, then announced to the core, then shown and loaded, so code reacting
// to any of these steps can already find it by label. A label in use is refused before anything is
// built.
base::Result<WindowPtr> HeadlessApp::create_window(const WindowConfig& config, NavigationHandler on_navigation) {
    {
        std::lock_guard lock(mutex_);
        if (creation_failure_) return base::err(*creation_failure_);
        for (auto& w : windows_) {
            if (w->label() == config.label) return base::err(fmt::format("a window with label `{}` already exists", config.label));
        }
    }
    // Configured sizes are logical, and the first monitor's scale turns them into physical ones: a
    // width of 800 at 1.5 becomes 1200. Without monitors the scale is 1. Fractions are cut off by
    // the casts.
    const double scale = options_.monitors.empty() ? 1.0 : options_.monitors.front().scale_factor;
    const PhysicalSize inner{static_cast<std::uint32_t>(config.width * scale),
                             static_cast<std::uint32_t>(config.height * scale)};
    PhysicalPosition position{static_cast<std::int32_t>(config.x.value_or(0) * scale),
                              static_cast<std::int32_t>(config.y.value_or(0) * scale)};
    auto window = std::make_shared<HeadlessWindow>(weak_from_this(), config, std::move(on_navigation), position, inner,
                                                   options_.decorations);
    // The planned failures are set before the calls below. Those calls drop their results, so a
    // failure in one of them still leaves a created window.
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
    // On the main thread the task runs at once, ahead of any that are queued, and is finished when
    // this call returns. From another thread it is only queued, and the call does not wait for it.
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

// The core is asked first and may refuse, in which case nothing changes. The captured pointer
// keeps the app alive until the task has run.
void HeadlessApp::request_exit(int code) {
    run_on_main_thread([self = shared_from_this(), code] {
        if (!self->core_->exit_requested(*self, code)) return;
        // The lock is taken only after the core has answered, since a handler that posts a task
        // would otherwise block on the same mutex.
        std::lock_guard lock(self->loop_->mutex);
        self->loop_->exit_code = code;
        self->loop_->cv.notify_all();
    });
}

std::optional<int> HeadlessApp::requested_exit() const {
    std::lock_guard lock(loop_->mutex);
    return loop_->exit_code;
}

void HeadlessApp::window_event(HeadlessWindow& window, WindowEvent event) {
    core_->window_event(*this, window, window.listeners_, std::move(event));
}

void HeadlessApp::page_load(HeadlessWindow& window, const PageLoadEvent& event) { core_->page_load(window, event); }

// The destroyed event goes out while the window is still listed, so handlers can look it up. When
// the last window goes, the core is asked about an exit without a code; if it agrees, the loop
// ends with 0.
void HeadlessApp::window_destroyed(HeadlessWindow& window) {
    WindowEvent event;
    event.kind = WindowEvent::Kind::Destroyed;
    window_event(window, event);
    bool last = false;
    {
        std::lock_guard lock(mutex_);
        // Windows are matched by address, not by label. The list may hold the last owner, so the
        // window must not be used after this line.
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
    // The shared pointer lets the callback be copied and keeps the sender valid if the answer
    // comes after the limit has passed and this call has returned.
    auto sender = std::make_shared<base::OneShotSender<InvokeResponse>>(std::move(tx));
    core_->invoke(std::move(call), [sender](InvokeResponse response) { sender->send(std::move(response)); });
    auto got = rx.recv_for(limit);
    // A late answer is reported as a failed response, so a test that expects one does not hang.
    if (!got.ok()) return InvokeResponse{false, "the call was not answered"};
    auto response = got.take();
    // Tests read the value as a tree, whichever way the command wrote it.
    if (response.raw_value) {
        // Text that does not parse leaves value as it was; the raw form is dropped either way.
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
        // The handler is copied out before config is moved into the list, and is registered with
        // the core after the lock is released.
        on_menu = config.on_menu_event;
        // A tray with the same id is replaced, not doubled. The new one goes to the end, which
        // makes it the one that tray() without an id returns.
        std::erase_if(trays_, [&](const TrayConfig& t) { return t.id == config.id; });
        trays_.push_back(std::move(config));
    }
    if (on_menu) core_->add_menu_handler(std::move(on_menu));
    return {};
}

bool HeadlessApp::has_tray(const std::string& id) { return tray(id).has_value(); }

// Only the fields set in the change are applied, so an empty one leaves the tray's value alone.
base::Status HeadlessApp::update_tray(const std::string& id, const TrayChange& change) {
    std::lock_guard lock(mutex_);
    const auto it = std::find_if(trays_.begin(), trays_.end(), [&](const TrayConfig& t) { return t.id == id; });
    if (it == trays_.end()) return base::err("there is no tray with id `" + id + "`");
    if (change.icon) it->icon = *change.icon;
    if (change.tooltip) it->tooltip = *change.tooltip;
    if (change.title) it->title = *change.title;
    if (change.visible) it->visible = *change.visible;
    if (change.menu) {
        // The item list and the menu object are two ways to give a menu. The old list is cleared
        // so that only the new menu remains.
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

// Each dialog is recorded, then takes the oldest queued answer. With none queued, done is never
// called. That differs from a queued empty answer, which is passed on to it. The callback runs
// after the lock is released, so it can open another dialog.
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
        // Answers are used up in the order they were queued, so a test can prepare several before
        // the questions are asked.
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
    // One path becomes a list of one, and no path stays an empty answer, so folder and file
    // choices share a single queue.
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

// The search goes depth first and the first match wins. An item that has the id but does not
// report choices is passed over, though the items it holds are still searched.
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

// Items are gathered from the windows first and the trays after, so a window's item wins when an
// id occurs in both. The general menu event is sent even if no item has this id; the item's own
// action follows it.
void HeadlessApp::choose_menu_item(const std::string& id) {
    // The menus the user can reach: every window's bar and last pop-up, and
    // every tray's menu.
    std::vector<MenuItemPtr> reachable;
    const auto add = [&](const std::vector<MenuItemPtr>& items) { reachable.insert(reachable.end(), items.begin(), items.end()); };
    for (const auto& w : windows()) {
        // The cast holds because windows() copies its pointers from windows_, which contains only
        // HeadlessWindow objects.
        auto* window = static_cast<HeadlessWindow*>(w.get());
        if (auto bar = window->menu()) {
            for (const auto& sub : bar->submenus) add(sub.items);
            add(items_of(bar->menu));
        }
        add(items_of(window->popup()));
    }
    {
        std::lock_guard lock(mutex_);
        // A tray's menu object takes precedence, and the plain list is used only when there is
        // none.
        for (const auto& t : trays_) add(t.menu_items ? t.menu_items->items() : t.menu);
    }
    // The items were collected before this call, so a handler that replaces a menu does not keep
    // the chosen item from being found.
    core_->menu_event(*this, MenuEvent{id});
    if (auto item = find_item(reachable, id)) item->chosen();
}

void HeadlessApp::tray_icon_event(const TrayIconEvent& event) {
    TrayIconEventHandler handler;
    {
        std::lock_guard lock(mutex_);
        // The most recently added tray receives the event, and with no trays it is dropped. The
        // handler is copied so that it can run without the lock and change the trays itself.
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
    // The condition is tested before sleeping, so a loop that already runs returns true at once.
    // False means the limit passed first.
    return loop_->cv.wait_for(lock, limit, [&] { return loop_->running; });
}

// The calling thread becomes the main thread. It starts the core, then runs tasks one at a time
// until an exit code is set and the queue is empty, and finally sends the exit event and returns
// the code.
int HeadlessApp::run_return(RunEventHandler on_run_event) {
    {
        std::lock_guard lock(loop_->mutex);
        loop_->thread = std::this_thread::get_id();
    }
    core_->start(shared_from_this(), std::move(on_run_event));
    {
        std::lock_guard lock(loop_->mutex);
        // This is set only after the core has started, so wait_running returning true also means
        // that startup is over.
        loop_->running = true;
    }
    loop_->cv.notify_all();
    int code = 0;
    for (;;) {
        std::function<void()> task;
        {
            std::unique_lock lock(loop_->mutex);
            loop_->cv.wait(lock, [&] { return !loop_->tasks.empty() || loop_->exit_code.has_value(); });
            // Tasks come before the exit: with three queued and exit code 2 set, all three run and
            // only then is 2 returned. A task that keeps posting others from another thread would
            // delay the end.
            if (loop_->tasks.empty()) {
                code = *loop_->exit_code;
                break;
            }
            task = std::move(loop_->tasks.front());
            loop_->tasks.pop_front();
        }
        // The task runs without the lock, because it may post work or request an exit, and both
        // take the loop's mutex.
        task();
    }
    RunEvent exit;
    exit.kind = RunEvent::Kind::Exit;
    // The exit event is sent while running is still true, so its handlers see this thread as the
    // main one.
    core_->run_event(*this, exit);
    std::lock_guard lock(loop_->mutex);
    loop_->running = false;
    return code;
}

}  // namespace fw::headless
