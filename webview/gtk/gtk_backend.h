// What the parts of the GTK backend share: the window, the backend that
// owns the windows and the event loop, and the small helpers several parts
// use. Private to webview/gtk/: nothing outside the backend includes it.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include <fmt/format.h>

#include "base/oneshot.h"
#include "base/panic.h"
#include "platform/desktop/color_scheme.h"
#include "webview/app_core.h"
#include "webview/gtk/gtk_app.h"
#include "webview/gtk/gtk_menu.h"

namespace fw::gtk {

// How long a thread waits for the main thread to carry out a window
// operation before giving up on it.
inline constexpr auto MAIN_THREAD_WAIT = std::chrono::seconds(30);

class GtkBackend;

// One toolkit window with its web view: both interfaces on one object.
class GtkWin final : public Window, public WebView {
public:
    GtkWin(std::weak_ptr<GtkBackend> backend, WindowConfig config, NavigationHandler on_navigation)
        : backend_(std::move(backend)), config_(std::move(config)), on_navigation_(std::move(on_navigation)) {}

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
    void on_window_event(WindowEventHandler handler) override { listeners.add(std::move(handler)); }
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

    // Runs `work` on the main thread with the live toolkit window.
    template <class F>
    auto with_window(F work) -> std::invoke_result_t<F, GtkWindow*, WebKitWebView*>;

    std::weak_ptr<GtkBackend> backend_;
    WindowConfig config_;
    NavigationHandler on_navigation_;
    detail::WindowListeners listeners;
    // Main thread only; null once destroyed.
    GtkWidget* widget = nullptr;
    WebKitWebView* view = nullptr;
    // The box that holds the menu bar above the page, and the menu bar with
    // the accelerators of its items.
    GtkWidget* box = nullptr;
    GtkWidget* menu_bar = nullptr;
    GtkAccelGroup* accel = nullptr;
    // The menu the bar shows.
    mutable std::mutex menu_mutex;
    std::shared_ptr<const MenuBar> menu_model;
    // The address of the navigation last allowed: when a load starts, the
    // view may still report the page it leaves.
    std::string allowed_url;
    // Main thread only: where the window was when it was unmapped to keep
    // it out of captures; none while it is not excluded.
    std::optional<PhysicalPosition> excluded_at;
    // Main thread only: whether the web view's inspector is open.
    bool devtools_open = false;
    // Main thread only: the window shares another's web process and has
    // not loaded a page yet; `held_url` is the first navigation while it
    // waits for that window's load to end.
    bool awaiting_shared_process = false;
    std::optional<std::string> held_url;

    // The file drag over the page that this window handles in place of the
    // web view (main thread only). The paths come asynchronously: asked for
    // on the first motion (enter) and on the drop.
    struct FileDrag {
        GdkDragContext* context = nullptr;  // held while the drag is ours
        bool awaiting_enter = false;        // enter's paths asked for
        bool entered = false;
        bool dropping = false;
        bool left = false;
        DragPosition enter_position;
        DragPosition drop_position;
    };
    FileDrag drag;
    void end_drag() {
        if (drag.context) g_object_unref(drag.context);
        drag = FileDrag{};
    }
};


class GtkBackend final : public AppHandle, public std::enable_shared_from_this<GtkBackend> {
public:
    GtkBackend(Builder builder, AppConfig config)
        : core_(std::make_unique<detail::AppCore>(std::move(builder), std::move(config))),
          main_thread_(std::this_thread::get_id()) {}

    ~GtkBackend() override;

    base::Status init();
    int run_return(RunEventHandler on_run_event);

    // AppHandle
    base::Status emit(const std::string& event, const base::json::Json& payload) override;
    base::Status emit_to(const std::string& label, const std::string& event, const base::json::Json& payload) override;
    base::Status emit_ordered(const std::string& event, const base::json::OrderedJson& payload) override;
    WindowPtr get_window(const std::string& label) override;
    WebViewPtr get_webview(const std::string& label) override;
    std::vector<WindowPtr> windows() override;
    base::Result<WindowPtr> create_window(const WindowConfig& config, NavigationHandler on_navigation) override;
    const AppConfig& config() const override { return core_->config(); }
    bool is_main_thread() const override { return std::this_thread::get_id() == main_thread_; }
    void run_on_main_thread(std::function<void()> task) override;
    void request_exit(int code) override;
    base::Result<std::filesystem::path> resource_dir() override;
    Plugin* plugin(std::string_view name) override { return core_->plugin(name); }
    void on_menu_event(MenuEventHandler handler) override { core_->add_menu_handler(std::move(handler)); }
    base::Status create_tray(TrayConfig config) override;
    bool has_tray(const std::string& id) override;
    bool tray_shown(const std::string& id) override;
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
    base::Result<std::string> web_view_version() override;
    base::Result<PhysicalPosition> cursor_position() override;

    // Runs `work` on the main thread and waits for its result.
    template <class F>
    auto call_on_main(F work) -> std::invoke_result_t<F>;
    // Queues `task` for the main thread even when called there.
    void post(std::function<void()> task);
    // Runs a toolkit callback's body: a panic inside it ends the event loop
    // and comes out of `run_return`.
    template <class F>
    void guard(F body);

    // Toolkit callbacks.
    bool close_requested(GtkWin& win);
    void destroyed(GtkWin& win);
    void focus_changed(GtkWin& win, bool focused);
    bool navigation(GtkWin& win, const std::string& url);
    void page_load(GtkWin& win, PageLoadEvent::Kind kind);
    // The window's new document has replaced the page.
    void page_committed(GtkWin& win) { core_->events().forget_bridge(win.label()); }
    void ipc_message(GtkWin& win, JSCValue* value, WebKitScriptMessageReply* reply);
    void drag_event(GtkWin& win, WindowEvent event);

    // Menus: the widgets of a window's menu bar, and what its items do.
    GtkWidget* make_menu_bar(GtkWin& win, const MenuBar& bar, GtkAccelGroup* accel);
    GtkWidget* make_popup(GtkWin& win, const MenuItemPtr& menu);
    void predefined_action(const std::string& label, Predefined action);
    std::optional<GdkRectangle> tray_area();

private:
    // Sends an event to every window: the bridge's listeners of the windows
    // `bridge_to` names (none: all) and the registered listeners `to`
    // reaches (none: all).
    void deliver(const std::string& bridge_script, const std::optional<std::string>& bridge_to,
                 const std::string& event, const base::json::Json& payload, const std::optional<EventTarget>& to);
    MenuWidgets& menu_widgets();
    MenuActions menu_actions(const std::string& window_label);
    GtkWidget* tray_menu(const MenuItemPtr& list, const std::vector<MenuItemPtr>& items);
    std::vector<std::unique_ptr<TrayIcon>>::iterator find_tray(const std::string& id);

    base::Result<WindowPtr> make_window(const WindowConfig& config, NavigationHandler on_navigation);
    WebKitWebView* make_view(GtkWin& win, WebKitWebView* related);
    void connect_view(GtkWin& win, WebKitWebView* view);

public:
    // Main thread: the first navigation of a window that shares another's
    // web process.
    void first_shared_navigation(GtkWin& win, const std::string& url, bool anchor_settled = false);

private:
    void release_held_navigations(const std::string& anchor_label);
    void finish(int code);
    void follow_color_scheme();

    std::unique_ptr<detail::AppCore> core_;
    std::thread::id main_thread_;
    WebKitWebContext* context_ = nullptr;
    std::mutex mutex_;
    std::vector<std::shared_ptr<GtkWin>> windows_;
    // Main thread only.
    std::optional<int> exit_code_;
    bool in_loop_ = false;
    std::exception_ptr fatal_;
    std::atomic<bool> accepting_{true};
    // Main thread only.
    std::unique_ptr<MenuWidgets> menu_widgets_;
    std::vector<std::unique_ptr<TrayIcon>> trays_;
    std::unique_ptr<platform::ColorSchemeWatch> color_scheme_;
};

template <class F>
auto GtkBackend::call_on_main(F work) -> std::invoke_result_t<F> {
    using R = std::invoke_result_t<F>;
    if (is_main_thread()) return work();
    if (!accepting_) return R(base::err("the event loop is not running"));
    auto [tx, rx] = base::oneshot<R>();
    auto sender = std::make_shared<base::OneShotSender<R>>(std::move(tx));
    post([sender, work = std::move(work)]() mutable { sender->send(work()); });
    auto got = rx.recv_for(MAIN_THREAD_WAIT);
    if (!got.ok()) return R(base::err("the event loop did not carry out the request"));
    return got.take();
}

template <class F>
void GtkBackend::guard(F body) {
    try {
        body();
    } catch (...) {
        base::report_caught(std::current_exception());
        if (!fatal_) fatal_ = std::current_exception();
        finish(101);
    }
}

template <class F>
auto GtkWin::with_window(F work) -> std::invoke_result_t<F, GtkWindow*, WebKitWebView*> {
    using R = std::invoke_result_t<F, GtkWindow*, WebKitWebView*>;
    auto backend = backend_.lock();
    if (!backend) return R(base::err("the application is gone"));
    return backend->call_on_main([this, work = std::move(work)]() -> R {
        if (widget == nullptr) return R(base::err(fmt::format("window `{}` was destroyed", config_.label)));
        return work(GTK_WINDOW(widget), view);
    });
}

// ---------------------------------------------------------------- shared helpers

// The window's scale: the toolkit counts logical pixels, the layer physical.
int scale_of(GtkWindow* w);
void apply_min_max(GtkWindow* w, const std::optional<LogicalSize>& min, const std::optional<LogicalSize>& max);

// The page bridge (gtk_page_bridge.cpp): a new view's content manager with
// the bridge's scripts and message handler, and the handler's connection to
// the window that answers its calls.
WebKitUserContentManager* bridge_content_manager();
void connect_bridge(WebKitWebView* view, GtkWin* win);

// File drags (gtk_file_drag.cpp): makes the view a destination for file
// URIs and puts the window's handlers ahead of the view's.
void accept_file_drags(WebKitWebView* view, GtkWin* win);

}  // namespace fw::gtk
