// The web-view layer without a display: windows are records, navigations,
// scripts, emitted events and window operations are kept for a test to read,
// and page loads, page navigations, close requests and IPC calls are made by
// the test. Callbacks run on the thread that causes them; tasks queued for
// the main thread run on the thread inside `run_return`.
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "webview/app.h"
#include "webview/app_core.h"

namespace fw::headless {

struct Options {
    // None: resolving the resource folder fails.
    std::optional<std::filesystem::path> resource_dir;
    std::vector<Monitor> monitors = {Monitor{"HEADLESS-1", {0, 0}, {1920, 1080}, {0, 0}, {1920, 1040}, 1.0}};
    // Index into `monitors`; none: no monitor is primary.
    std::optional<std::size_t> primary_monitor = 0;
    // Frame and title bar: outer size minus inner size.
    PhysicalSize decorations{0, 0};
    // Operations that fail in every window made: name -> error text.
    std::map<std::string, std::string> failing_operations;
    // Where the pointer is.
    PhysicalPosition cursor{0, 0};
};

struct EmittedEvent {
    std::string event;
    std::optional<std::string> target;  // none: every window
    base::json::Json payload;
};

class HeadlessApp;

// A window and its web view, both interfaces on one object.
class HeadlessWindow : public Window, public WebView {
public:
    HeadlessWindow(std::weak_ptr<HeadlessApp> app, WindowConfig config, NavigationHandler on_navigation,
                   PhysicalPosition position, PhysicalSize inner, PhysicalSize decorations);

    const std::string& label() const override { return config_.label; }
    base::Status show() override;
    base::Status hide() override;
    base::Status set_focus() override;
    base::Status minimize() override;
    base::Status unminimize() override;
    base::Status maximize() override;
    base::Result<bool> is_visible() override;
    base::Result<bool> is_maximized() override;
    base::Result<bool> is_fullscreen() override;
    base::Result<bool> is_minimized() override;
    base::Result<PhysicalPosition> outer_position() override;
    base::Result<PhysicalSize> outer_size() override;
    base::Result<PhysicalSize> inner_size() override;
    base::Result<std::optional<Monitor>> primary_monitor() override;
    base::Result<std::vector<Monitor>> available_monitors() override;
    base::Status set_min_size(std::optional<LogicalSize> size) override;
    base::Status set_position(PhysicalPosition position) override;
    base::Status set_size(PhysicalSize size) override;
    base::Status navigate(const std::string& url) override;
    base::Status eval(const std::string& script) override;
    base::Result<std::string> url() override;
    void on_window_event(WindowEventHandler handler) override;
    base::Status set_menu(std::shared_ptr<const MenuBar> menu) override;
    std::shared_ptr<const MenuBar> menu() const override;
    base::Status popup_menu(MenuItemPtr menu, std::optional<PhysicalPosition> at) override;
    base::Status reload() override;
    base::Result<std::optional<Monitor>> current_monitor() override;
    base::Result<bool> excluded_from_capture() override;
    base::Status set_excluded_from_capture(bool excluded) override;
    base::Status emit_to(const std::string& target, const std::string& event,
                         const base::json::Json& payload) override;
    base::Result<bool> flag(WindowFlag which) override;
    base::Result<std::string> title() override;
    base::Result<std::optional<std::string>> theme() override;
    base::Result<double> scale_factor() override;
    base::Result<PhysicalPosition> inner_position() override;
    base::Status unmaximize() override;
    base::Status close() override;
    base::Status start_dragging() override;
    // The web view.
    base::Result<PhysicalPosition> position() override;
    base::Result<PhysicalSize> size() override;
    base::Status resize(PhysicalSize size) override;
    base::Status toggle_devtools() override;

    // --- what a test reads ---
    const WindowConfig& config() const { return config_; }
    // Every navigation asked of the window (through `navigate` or made by
    // the page), allowed or not.
    std::vector<std::string> navigations() const;
    std::vector<std::string> scripts() const;
    // Operations in call order, as "name" or "name(args)".
    std::vector<std::string> operations() const;
    std::optional<LogicalSize> min_size() const;
    bool destroyed() const;
    // The menu popped up last; null when none.
    MenuItemPtr popup() const;

    // --- what a test does ---
    // Makes every later call of operation `name` fail with `error`.
    void fail(const std::string& name, const std::string& error);
    void set_state(bool maximized, bool fullscreen, bool minimized);
    // Makes `excluded_from_capture` answer `excluded` whatever was set.
    void force_exclusion_read_back(bool excluded);
    // A navigation the page starts itself (a link, history, reload): asks
    // the handler, and when allowed shows the address and reports its load.
    bool page_navigates(const std::string& url);
    // Reports a page-load event as the web view would.
    void page_load(PageLoadEvent::Kind kind, const std::string& url);
    // The user asks to close the window: true when it was closed.
    bool request_close();
    // Files dragged from outside over the window: one of the four drag
    // events, reported as the desktop would; a window whose declaration
    // disables drag-and-drop gets none (false).
    bool drag(WindowEvent event);
    void destroy();

private:
    friend class HeadlessApp;
    std::optional<std::string> failure(const std::string& name) const;
    void record(std::string op);
    base::Status check(const std::string& name);
    base::Status load(const std::string& url);

    std::weak_ptr<HeadlessApp> app_;
    WindowConfig config_;
    NavigationHandler on_navigation_;
    mutable std::mutex mutex_;
    std::map<std::string, std::string> failures_;
    std::vector<std::string> navigations_;
    std::vector<std::string> scripts_;
    std::vector<std::string> operations_;
    std::string url_;
    PhysicalPosition position_;
    PhysicalSize inner_;
    PhysicalSize decorations_;
    std::optional<LogicalSize> min_size_;
    std::shared_ptr<const MenuBar> menu_;
    MenuItemPtr popup_;
    bool visible_ = false;
    bool maximized_ = false;
    bool fullscreen_ = false;
    bool minimized_ = false;
    bool destroyed_ = false;
    bool focused_ = false;
    bool devtools_open_ = false;
    bool excluded_ = false;
    std::optional<bool> forced_exclusion_;
    detail::WindowListeners listeners_;
};

class HeadlessApp : public App, public AppHandle, public std::enable_shared_from_this<HeadlessApp> {
public:
    // Sets up the plugins; a plugin's failure is the build's error.
    static base::Result<std::shared_ptr<HeadlessApp>> build(Builder builder, AppConfig config, Options options = {});
    ~HeadlessApp() override;

    // App
    AppHandlePtr handle() override { return shared_from_this(); }
    int run_return(RunEventHandler on_run_event) override;

    // AppHandle
    base::Status emit(const std::string& event, const base::json::Json& payload) override;
    base::Status emit_to(const std::string& label, const std::string& event, const base::json::Json& payload) override;
    WindowPtr get_window(const std::string& label) override;
    WebViewPtr get_webview(const std::string& label) override;
    std::vector<WindowPtr> windows() override;
    base::Result<WindowPtr> create_window(const WindowConfig& config, NavigationHandler on_navigation) override;
    const AppConfig& config() const override;
    bool is_main_thread() const override;
    void run_on_main_thread(std::function<void()> task) override;
    void request_exit(int code) override;
    // The exit asked for last and not prevented; none when none was.
    std::optional<int> requested_exit() const;
    base::Result<std::filesystem::path> resource_dir() override;
    Plugin* plugin(std::string_view name) override;
    void on_menu_event(MenuEventHandler handler) override;
    base::Status create_tray(TrayConfig config) override;
    bool has_tray(const std::string& id) override;
    base::Status update_tray(const std::string& id, const TrayChange& change) override;
    bool remove_tray(const std::string& id) override;
    base::Status show_message_dialog(const MessageDialog& dialog) override;
    void choose_files(const FileDialog& dialog, FileChoice done) override;
    void ask(const QuestionDialog& dialog, ButtonChoice done) override;
    base::Status sync_display() override;
    base::Status emit_to_target(const EventTarget& target, const std::string& event,
                                const base::json::Json& payload) override;
    EventListeners* event_listeners() override { return &core_->events(); }
    ResourceTable* resources() override { return &core_->resources(); }
    base::Result<PhysicalPosition> cursor_position() override { return options_.cursor; }

    // --- test side ---
    std::shared_ptr<HeadlessWindow> window(const std::string& label);
    std::vector<EmittedEvent> emitted() const;
    // Makes an IPC call as a page would and waits for its answer.
    InvokeResponse invoke(Invocation call, std::chrono::milliseconds limit = std::chrono::seconds(10));
    // Makes `create_window` fail with `error`.
    void fail_window_creation(const std::string& error);
    // Waits until the event loop runs (it has run the set-up hook).
    bool wait_running(std::chrono::milliseconds limit);
    // The user chooses the menu item with `id` (of a menu bar, a pop-up
    // menu or a tray).
    void choose_menu_item(const std::string& id);
    // The user acts on the tray icon made last.
    void tray_icon_event(const TrayIconEvent& event);
    // The tray made last, if any.
    std::optional<TrayConfig> tray() const;
    // The tray of `id` as it stands, if any.
    std::optional<TrayConfig> tray(const std::string& id) const;
    // Makes `create_tray` fail with `error`, as on a desktop without a tray.
    void fail_tray_creation(const std::string& error);
    std::vector<MessageDialog> dialogs() const;
    // The user's answer to the next folder chooser: a path, none for a
    // cancel. Without one the chooser goes away unanswered.
    void answer_next_folder_choice(std::optional<std::string> path);
    // The same for the next file chooser of any kind.
    void answer_next_file_choice(std::optional<std::vector<std::string>> paths);
    // Every file chooser shown, in order.
    std::vector<FileDialog> file_dialogs() const;
    // The user's answer to the next question: a button's index, none when
    // the dialog is closed. Without one the dialog goes away unanswered.
    void answer_next_question(std::optional<std::size_t> button);
    std::vector<QuestionDialog> questions() const;
    std::size_t display_syncs() const;

private:
    friend class HeadlessWindow;
    struct Loop;
    HeadlessApp(Builder builder, AppConfig config, Options options);
    void window_destroyed(HeadlessWindow& window);
    void window_event(HeadlessWindow& window, WindowEvent event);
    void page_load(HeadlessWindow& window, const PageLoadEvent& event);
    // Runs the callbacks of the registered listeners `to` reaches (none:
    // all) in each window's page (they show among its scripts).
    void deliver(const std::string& event, const base::json::Json& payload, const std::optional<EventTarget>& to);

    std::unique_ptr<detail::AppCore> core_;
    Options options_;
    mutable std::mutex mutex_;
    std::vector<std::shared_ptr<HeadlessWindow>> windows_;
    std::vector<EmittedEvent> emitted_;
    std::optional<std::string> creation_failure_;
    std::optional<std::string> tray_failure_;
    // In the order they were made.
    std::vector<TrayConfig> trays_;
    std::vector<MessageDialog> dialogs_;
    std::vector<std::optional<std::vector<std::string>>> file_answers_;
    std::vector<FileDialog> file_dialogs_;
    std::vector<std::optional<std::size_t>> question_answers_;
    std::vector<QuestionDialog> questions_;
    std::size_t display_syncs_ = 0;
    std::unique_ptr<Loop> loop_;
};

}  // namespace fw::headless
