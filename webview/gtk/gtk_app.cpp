#include "webview/gtk/gtk_app.h"

#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>
// Xlib names a macro after a word our result types use.
#undef Status

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cmath>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/log.h"
#include "base/oneshot.h"
#include "base/panic.h"
#include "webview/app_core.h"
#include "webview/gtk/bridge_script.h"
#include "webview/gtk/gtk_menu.h"
#include "platform/process/process_info.h"
#include "platform/net/url.h"

namespace fw::gtk {
namespace {

constexpr std::string_view LOG_TARGET = "tovrane::fw";
// How long a thread waits for the main thread to carry out a window
// operation before giving up on it.
constexpr auto MAIN_THREAD_WAIT = std::chrono::seconds(30);

class GtkBackend;

class GtkWin final : public Window {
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
    base::Result<std::uint32_t> capture_affinity() override;
    base::Status set_capture_affinity(std::uint32_t affinity) override;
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
    base::Result<PhysicalPosition> webview_position() override;
    base::Result<PhysicalSize> webview_size() override;
    base::Status set_webview_size(PhysicalSize size) override;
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

// One IPC call waiting for its answer: the page's reply slot and the script
// context the answer is made in.
struct PendingReply {
    WebKitScriptMessageReply* reply;
    JSCContext* context;
    PendingReply(WebKitScriptMessageReply* r, JSCContext* c)
        : reply(webkit_script_message_reply_ref(r)), context(JSC_CONTEXT(g_object_ref(c))) {}
    PendingReply(const PendingReply&) = delete;
    PendingReply& operator=(const PendingReply&) = delete;
    ~PendingReply() {
        webkit_script_message_reply_unref(reply);
        g_object_unref(context);
    }
    void send(const InvokeResponse& response) {
        // Written as text so the value keeps the key order the command gave
        // it and a pre-written value is not parsed again.
        const std::string body =
            std::string("{\"ok\":") + (response.ok ? "true" : "false") + ",\"value\":" + response.value_text() + "}";
        JSCValue* value = jsc_value_new_string(context, body.c_str());
        webkit_script_message_reply_return_value(reply, value);
        g_object_unref(value);
    }
};

class GtkBackend final : public AppHandle, public std::enable_shared_from_this<GtkBackend> {
public:
    GtkBackend(Builder builder, AppConfig config)
        : core_(std::make_unique<detail::AppCore>(std::move(builder), std::move(config))),
          main_thread_(std::this_thread::get_id()) {}

    ~GtkBackend() override {
        // The toolkit's handlers of a window still open point at it: they must
        // not outlive it, or a late event (a focus change as the windows go)
        // reaches freed memory.
        for (const auto& win : windows_) {
            for (auto* object : {reinterpret_cast<GObject*>(win->widget), reinterpret_cast<GObject*>(win->view)}) {
                if (object) g_signal_handlers_disconnect_matched(object, G_SIGNAL_MATCH_DATA, 0, 0, nullptr, nullptr, win.get());
            }
            if (win->view) {
                g_signal_handlers_disconnect_matched(webkit_web_view_get_user_content_manager(win->view),
                                                     G_SIGNAL_MATCH_DATA, 0, 0, nullptr, nullptr, win.get());
            }
            if (win->widget && is_main_thread()) gtk_widget_destroy(win->widget);
        }
        if (context_) g_object_unref(context_);
    }

    base::Status init();
    int run_return(RunEventHandler on_run_event);

    // AppHandle
    base::Status emit(const std::string& event, const base::json::Json& payload) override;
    base::Status emit_to(const std::string& label, const std::string& event, const base::json::Json& payload) override;
    base::Status emit_ordered(const std::string& event, const base::json::OrderedJson& payload) override;
    WindowPtr get_window(const std::string& label) override;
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
};

class GtkApp final : public App {
public:
    explicit GtkApp(std::shared_ptr<GtkBackend> backend) : backend_(std::move(backend)) {}
    AppHandlePtr handle() override { return backend_; }
    int run_return(RunEventHandler on_run_event) override { return backend_->run_return(std::move(on_run_event)); }

private:
    std::shared_ptr<GtkBackend> backend_;
};

// ---------------------------------------------------------------- helpers

gboolean run_task(gpointer data) {
    (*static_cast<std::function<void()>*>(data))();
    return G_SOURCE_REMOVE;
}

void free_task(gpointer data) { delete static_cast<std::function<void()>*>(data); }

std::uint32_t to_physical(int logical, int scale) {
    return logical <= 0 ? 0 : static_cast<std::uint32_t>(logical) * static_cast<std::uint32_t>(scale);
}

Monitor monitor_of(GdkMonitor* m) {
    GdkRectangle geometry;
    GdkRectangle work;
    gdk_monitor_get_geometry(m, &geometry);
    gdk_monitor_get_workarea(m, &work);
    const int scale = std::max(1, gdk_monitor_get_scale_factor(m));
    Monitor out;
    if (const char* model = gdk_monitor_get_model(m)) out.name = model;
    out.position = {geometry.x * scale, geometry.y * scale};
    out.size = {to_physical(geometry.width, scale), to_physical(geometry.height, scale)};
    out.work_area_position = {work.x * scale, work.y * scale};
    out.work_area_size = {to_physical(work.width, scale), to_physical(work.height, scale)};
    out.scale_factor = scale;
    return out;
}

int scale_of(GtkWindow* w) { return std::max(1, gtk_widget_get_scale_factor(GTK_WIDGET(w))); }

bool mapped_with_window(GtkWindow* w) {
    return gtk_widget_get_mapped(GTK_WIDGET(w)) && gtk_widget_get_window(GTK_WIDGET(w)) != nullptr;
}

GdkWindowState state_of(GtkWindow* w) {
    GdkWindow* g = gtk_widget_get_window(GTK_WIDGET(w));
    return g ? gdk_window_get_state(g) : GdkWindowState(0);
}

void apply_min_max(GtkWindow* w, const std::optional<LogicalSize>& min, const std::optional<LogicalSize>& max) {
    GdkGeometry geometry{};
    int hints = 0;
    if (min) {
        geometry.min_width = static_cast<int>(std::lround(min->width));
        geometry.min_height = static_cast<int>(std::lround(min->height));
        hints |= GDK_HINT_MIN_SIZE;
    }
    if (max) {
        geometry.max_width = static_cast<int>(std::lround(max->width));
        geometry.max_height = static_cast<int>(std::lround(max->height));
        hints |= GDK_HINT_MAX_SIZE;
    }
    gtk_window_set_geometry_hints(w, nullptr, &geometry, GdkWindowHints(hints));
}

// ---------------------------------------------------------------- signals

gboolean on_delete_event(GtkWidget*, GdkEvent*, gpointer data) {
    auto* win = static_cast<GtkWin*>(data);
    auto backend = win->backend_.lock();
    if (!backend) return FALSE;
    bool prevented = false;
    backend->guard([&] { prevented = backend->close_requested(*win); });
    return prevented ? TRUE : FALSE;
}

void on_destroy(GtkWidget*, gpointer data) {
    auto* win = static_cast<GtkWin*>(data);
    if (auto backend = win->backend_.lock()) backend->guard([&] { backend->destroyed(*win); });
}

gboolean on_focus_in(GtkWidget*, GdkEvent*, gpointer data) {
    auto* win = static_cast<GtkWin*>(data);
    if (auto backend = win->backend_.lock()) backend->guard([&] { backend->focus_changed(*win, true); });
    return FALSE;
}

gboolean on_focus_out(GtkWidget*, GdkEvent*, gpointer data) {
    auto* win = static_cast<GtkWin*>(data);
    if (auto backend = win->backend_.lock()) backend->guard([&] { backend->focus_changed(*win, false); });
    return FALSE;
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer data) {
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
    auto* win = static_cast<GtkWin*>(data);
    auto backend = win->backend_.lock();
    if (!backend) return FALSE;
    auto* action = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    bool allowed = true;
    backend->guard([&] { allowed = backend->navigation(*win, uri ? uri : ""); });
    if (allowed) return FALSE;
    webkit_policy_decision_ignore(decision);
    return TRUE;
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    auto* win = static_cast<GtkWin*>(data);
    auto backend = win->backend_.lock();
    if (!backend) return;
    if (event == WEBKIT_LOAD_COMMITTED) backend->guard([&] { backend->page_committed(*win); });
    if (event != WEBKIT_LOAD_STARTED && event != WEBKIT_LOAD_FINISHED) return;
    const auto kind = event == WEBKIT_LOAD_STARTED ? PageLoadEvent::Kind::Started : PageLoadEvent::Kind::Finished;
    backend->guard([&] { backend->page_load(*win, kind); });
}

gboolean on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                           gpointer data) {
    auto* win = static_cast<GtkWin*>(data);
    auto backend = win->backend_.lock();
    if (!backend) return FALSE;
    backend->guard([&] { backend->ipc_message(*win, value, reply); });
    return TRUE;
}

// ---------------------------------------------------------------- file drags

// Files dragged from outside are taken by the window before the web view
// sees them (these handlers run ahead of WebKit's own), so a dropped file
// never makes the page navigate to it; drags of anything else (text within
// the page) stay the web view's.

bool offers_uris(GdkDragContext* context) {
    const GdkAtom uri_list = gdk_atom_intern_static_string("text/uri-list");
    for (GList* t = gdk_drag_context_list_targets(context); t != nullptr; t = t->next) {
        if (GDK_POINTER_TO_ATOM(t->data) == uri_list) return true;
    }
    return false;
}

DragPosition page_position(GtkWidget* widget, gint x, gint y) {
    const double scale = std::max(1, gtk_widget_get_scale_factor(widget));
    return DragPosition{x * scale, y * scale};
}

void request_uris(GtkWidget* widget, GdkDragContext* context, guint time) {
    gtk_drag_get_data(widget, context, gdk_atom_intern_static_string("text/uri-list"), time);
}

// The local paths of the dropped URIs, as raw bytes; other URIs are left out.
std::vector<std::string> paths_of(GtkSelectionData* data) {
    std::vector<std::string> out;
    gchar** uris = gtk_selection_data_get_uris(data);
    if (uris == nullptr) return out;
    for (gchar** u = uris; *u != nullptr; ++u) {
        if (gchar* path = g_filename_from_uri(*u, nullptr, nullptr)) {
            out.emplace_back(path);
            g_free(path);
        }
    }
    g_strfreev(uris);
    return out;
}

void choose_copy(GdkDragContext* context, guint time) {
    const GdkDragAction offered = gdk_drag_context_get_actions(context);
    const GdkDragAction action =
        (offered & GDK_ACTION_COPY) ? GDK_ACTION_COPY : gdk_drag_context_get_suggested_action(context);
    gdk_drag_status(context, action, time);
}

WindowEvent drag_window_event(WindowEvent::Kind kind, DragPosition position, std::vector<std::string> paths = {}) {
    WindowEvent event;
    event.kind = kind;
    event.position = position;
    event.paths = std::move(paths);
    return event;
}

gboolean on_drag_motion(GtkWidget* widget, GdkDragContext* context, gint x, gint y, guint time, gpointer data) {
    auto* win = static_cast<GtkWin*>(data);
    auto backend = win->backend_.lock();
    if (!backend || !offers_uris(context)) return FALSE;
    auto& drag = win->drag;
    if (drag.context != context) {
        win->end_drag();
        drag.context = GDK_DRAG_CONTEXT(g_object_ref(context));
    }
    const DragPosition position = page_position(widget, x, y);
    if (!drag.entered && !drag.awaiting_enter) {
        drag.awaiting_enter = true;
        drag.enter_position = position;
        request_uris(widget, context, time);
    } else if (drag.entered) {
        backend->guard([&] { backend->drag_event(*win, drag_window_event(WindowEvent::Kind::DragOver, position)); });
    }
    choose_copy(context, time);
    return TRUE;
}

gboolean on_drag_drop(GtkWidget* widget, GdkDragContext* context, gint x, gint y, guint time, gpointer data) {
    auto* win = static_cast<GtkWin*>(data);
    if (win->drag.context != context) return FALSE;
    win->drag.dropping = true;
    win->drag.drop_position = page_position(widget, x, y);
    // The paths asked for on entering serve the drop as well.
    if (!win->drag.awaiting_enter) request_uris(widget, context, time);
    return TRUE;
}

void finish_leave(GtkWin* win) {
    auto backend = win->backend_.lock();
    if (!backend || win->drag.context == nullptr || win->drag.dropping) return;
    const bool entered = win->drag.entered;
    if (win->drag.awaiting_enter) {
        win->drag.left = true;  // its paths are still on their way
    } else {
        win->end_drag();
    }
    if (entered) backend->guard([&] { backend->drag_event(*win, drag_window_event(WindowEvent::Kind::DragLeave, {})); });
}

void on_drag_leave(GtkWidget* widget, GdkDragContext* context, guint, gpointer data) {
    auto* win = static_cast<GtkWin*>(data);
    if (win->drag.context != context) return;
    g_signal_stop_emission_by_name(widget, "drag-leave");
    // The toolkit reports a leave right before every drop: it counts only
    // when no drop follows it.
    auto backend = win->backend_.lock();
    if (!backend) return;
    auto held = std::static_pointer_cast<GtkWin>(backend->get_window(win->label()));
    if (held) backend->post([held] { finish_leave(held.get()); });
}

void on_drag_data_received(GtkWidget* widget, GdkDragContext* context, gint, gint, GtkSelectionData* selection,
                           guint, guint time, gpointer data) {
    auto* win = static_cast<GtkWin*>(data);
    auto& drag = win->drag;
    if (drag.context != context) return;
    g_signal_stop_emission_by_name(widget, "drag-data-received");
    auto backend = win->backend_.lock();
    if (!backend) return;
    std::vector<std::string> paths = paths_of(selection);
    if (drag.awaiting_enter) {
        drag.awaiting_enter = false;
        if (drag.left) {
            win->end_drag();
            return;
        }
        drag.entered = true;
        backend->guard(
            [&] { backend->drag_event(*win, drag_window_event(WindowEvent::Kind::DragEnter, drag.enter_position, paths)); });
    }
    if (drag.dropping) {
        const DragPosition at = drag.drop_position;
        gtk_drag_finish(context, TRUE, FALSE, time);
        win->end_drag();
        backend->guard(
            [&] { backend->drag_event(*win, drag_window_event(WindowEvent::Kind::DragDrop, at, std::move(paths))); });
    }
}

// Makes the view a destination for file URIs (beside what it takes itself)
// and puts the window's handlers ahead of the view's.
void accept_file_drags(WebKitWebView* view, GtkWin* win) {
    GtkWidget* widget = GTK_WIDGET(view);
    if (gtk_drag_dest_get_target_list(widget) == nullptr) {
        gtk_drag_dest_set(widget, GtkDestDefaults(0), nullptr, 0,
                          GdkDragAction(GDK_ACTION_COPY | GDK_ACTION_MOVE | GDK_ACTION_LINK));
    }
    GtkTargetList* targets = gtk_drag_dest_get_target_list(widget);
    if (targets == nullptr) {
        targets = gtk_target_list_new(nullptr, 0);
        gtk_drag_dest_set_target_list(widget, targets);
        gtk_target_list_unref(targets);
        targets = gtk_drag_dest_get_target_list(widget);
    }
    if (!gtk_target_list_find(targets, gdk_atom_intern_static_string("text/uri-list"), nullptr)) {
        gtk_target_list_add_uri_targets(targets, 0);
    }
    g_signal_connect(widget, "drag-motion", G_CALLBACK(on_drag_motion), win);
    g_signal_connect(widget, "drag-drop", G_CALLBACK(on_drag_drop), win);
    g_signal_connect(widget, "drag-leave", G_CALLBACK(on_drag_leave), win);
    g_signal_connect(widget, "drag-data-received", G_CALLBACK(on_drag_data_received), win);
}

// ---------------------------------------------------------------- backend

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

void GtkBackend::post(std::function<void()> task) {
    auto self = shared_from_this();
    auto* boxed = new std::function<void()>([self, task = std::move(task)] { self->guard(task); });
    // Always queued: invoking the context directly would run the task on
    // this thread whenever the main thread is not inside the loop (as
    // during the set-up hook).
    g_idle_add_full(G_PRIORITY_DEFAULT, run_task, boxed, free_task);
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

void GtkBackend::run_on_main_thread(std::function<void()> task) {
    if (is_main_thread()) {
        task();
        return;
    }
    post(std::move(task));
}

void GtkBackend::finish(int code) {
    if (!exit_code_) exit_code_ = code;
    if (in_loop_) gtk_main_quit();
}

void GtkBackend::request_exit(int code) {
    auto self = shared_from_this();
    run_on_main_thread([self, code] {
        if (self->core_->exit_requested(*self, code)) self->finish(code);
    });
}

base::Result<std::filesystem::path> GtkBackend::resource_dir() {
    // Packaged resources sit beside the program.
    const std::string dir = platform::executable_dir();
    if (dir.empty()) return base::err("unknown path: the program's own path cannot be read");
    return std::filesystem::path(dir);
}

base::Status GtkBackend::init() {
    // Pages get permanent scrollbars, as web views have them on other
    // desktops. GTK's overlay indicator appears whenever the pointer enters
    // or moves over a page that scrolls and then fades out frame by frame;
    // without a GPU every frame of that fade repaints the whole view, which
    // costs seconds of processor time each time a window passes over ours.
    g_object_set(gtk_settings_get_default(), "gtk-overlay-scrolling", FALSE, nullptr);
    WebKitWebsiteDataManager* data = nullptr;
    std::optional<std::filesystem::path> data_dir;
    // The web view keeps its profile under "EBWebView" so the file rules
    // that protect that folder cover cookies, storage and caches.
    if (auto local = app_local_data_dir()) {
        data_dir = *local / "EBWebView";
        std::error_code ec;
        std::filesystem::create_directories(*data_dir, ec);
        std::filesystem::permissions(*data_dir, std::filesystem::perms::owner_all, ec);
        data = webkit_website_data_manager_new("base-data-directory", data_dir->c_str(), "base-cache-directory",
                                               (*data_dir / "cache").c_str(), nullptr);
    } else {
        base::log::warn(LOG_TARGET, "web view data is not kept: {}", local.error());
        data = webkit_website_data_manager_new_ephemeral();
    }
    context_ = webkit_web_context_new_with_website_data_manager(data);
    if (data_dir) {
        webkit_cookie_manager_set_persistent_storage(webkit_website_data_manager_get_cookie_manager(data),
                                                     (*data_dir / "cookies").c_str(),
                                                     WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE);
    }
    g_object_unref(data);
    return core_->setup_plugins(shared_from_this());
}

int GtkBackend::run_return(RunEventHandler on_run_event) {
    core_->start(shared_from_this(), std::move(on_run_event));
    if (!exit_code_ && !fatal_) {
        in_loop_ = true;
        gtk_main();
        in_loop_ = false;
    }
    accepting_ = false;
    if (fatal_) std::rethrow_exception(fatal_);
    RunEvent exit;
    exit.kind = RunEvent::Kind::Exit;
    core_->run_event(*this, exit);
    return exit_code_.value_or(0);
}

void GtkBackend::deliver(const std::string& bridge_script, const std::optional<std::string>& bridge_to,
                         const std::string& event, const base::json::Json& payload,
                         const std::optional<EventTarget>& to) {
    for (auto& w : windows()) {
        std::string script = core_->events().delivery_script(w->label(), event, payload, to);
        if (!bridge_script.empty() && (!bridge_to || *bridge_to == w->label()) &&
            core_->events().bridge_hears(w->label(), event)) {
            script = bridge_script + ";" + script;
        }
        if (!script.empty()) (void)w->eval(script);
    }
}

base::Status GtkBackend::emit(const std::string& event, const base::json::Json& payload) {
    deliver(event_script(event, payload), std::nullopt, event, payload, std::nullopt);
    return {};
}

base::Status GtkBackend::emit_ordered(const std::string& event, const base::json::OrderedJson& payload) {
    deliver(event_script(event, payload), std::nullopt, event, base::json::Json(payload), std::nullopt);
    return {};
}

base::Status GtkBackend::emit_to(const std::string& label, const std::string& event,
                                 const base::json::Json& payload) {
    deliver(event_script(event, payload), label, event, payload, EventTarget::any_label(label));
    return {};
}

base::Status GtkBackend::emit_to_target(const EventTarget& target, const std::string& event,
                                        const base::json::Json& payload) {
    if (target.kind == EventTarget::Kind::Any) return emit(event, payload);
    // The bridge's listeners belong to windows: an App target reaches none.
    std::optional<std::string> bridge_to = target.label;
    const std::string bridge = target.kind == EventTarget::Kind::App ? "" : event_script(event, payload);
    deliver(bridge, bridge_to, event, payload, target);
    return {};
}

base::Result<std::string> GtkBackend::web_view_version() {
    return fmt::format("{}.{}.{}", webkit_get_major_version(), webkit_get_minor_version(), webkit_get_micro_version());
}

base::Result<PhysicalPosition> GtkBackend::cursor_position() {
    return call_on_main([]() -> base::Result<PhysicalPosition> {
        GdkDisplay* display = gdk_display_get_default();
        GdkSeat* seat = display ? gdk_display_get_default_seat(display) : nullptr;
        GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
        if (pointer == nullptr) return base::err("Failed to get cursor position");
        GdkScreen* screen = nullptr;
        int x = 0;
        int y = 0;
        gdk_device_get_position(pointer, &screen, &x, &y);
        GdkMonitor* monitor = gdk_display_get_monitor_at_point(display, x, y);
        const int scale = monitor ? std::max(1, gdk_monitor_get_scale_factor(monitor)) : 1;
        return PhysicalPosition{x * scale, y * scale};
    });
}

WindowPtr GtkBackend::get_window(const std::string& label) {
    std::lock_guard lock(mutex_);
    for (auto& w : windows_) {
        if (w->label() == label) return w;
    }
    return nullptr;
}

std::vector<WindowPtr> GtkBackend::windows() {
    std::lock_guard lock(mutex_);
    return {windows_.begin(), windows_.end()};
}

base::Result<WindowPtr> GtkBackend::create_window(const WindowConfig& config, NavigationHandler on_navigation) {
    return call_on_main([&]() { return make_window(config, on_navigation); });
}

base::Result<WindowPtr> GtkBackend::make_window(const WindowConfig& c, NavigationHandler on_navigation) {
    if (get_window(c.label)) return base::err(fmt::format("a window with label `{}` already exists", c.label));
    auto win = std::make_shared<GtkWin>(weak_from_this(), c, std::move(on_navigation));

    GtkWidget* widget = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    GtkWindow* window = GTK_WINDOW(widget);
    gtk_window_set_title(window, c.title.c_str());
    gtk_window_set_default_size(window, static_cast<int>(std::lround(c.width)), static_cast<int>(std::lround(c.height)));
    apply_min_max(window, c.min_size, c.max_size);
    if (c.x && c.y) {
        gtk_window_move(window, static_cast<int>(std::lround(*c.x)), static_cast<int>(std::lround(*c.y)));
    } else if (c.center) {
        gtk_window_set_position(window, GTK_WIN_POS_CENTER);
    }
    gtk_window_set_resizable(window, c.resizable);
    gtk_window_set_deletable(window, c.closable);
    gtk_window_set_decorated(window, c.decorations);
    gtk_window_set_keep_above(window, c.always_on_top);
    gtk_window_set_keep_below(window, c.always_on_bottom);
    if (c.visible_on_all_workspaces) gtk_window_stick(window);
    gtk_window_set_skip_taskbar_hint(window, c.skip_taskbar);
    gtk_window_set_skip_pager_hint(window, c.skip_taskbar);
    gtk_window_set_accept_focus(window, c.focusable);
    gtk_window_set_focus_on_map(window, c.focus);
    if (c.transparent) {
        if (GdkVisual* visual = gdk_screen_get_rgba_visual(gtk_widget_get_screen(widget))) {
            gtk_widget_set_visual(widget, visual);
        }
        gtk_widget_set_app_paintable(widget, TRUE);
    }

    WebKitWebView* view = make_view(*win, nullptr);
    GtkWidget* view_widget = GTK_WIDGET(view);

    // A vertical box, so a menu bar can go above the page.
    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    win->box = box;
    gtk_box_pack_end(GTK_BOX(box), view_widget, TRUE, TRUE, 0);
    gtk_container_add(GTK_CONTAINER(widget), box);

    GtkWin* raw = win.get();
    g_signal_connect(widget, "delete-event", G_CALLBACK(on_delete_event), raw);
    g_signal_connect(widget, "destroy", G_CALLBACK(on_destroy), raw);
    g_signal_connect(widget, "focus-in-event", G_CALLBACK(on_focus_in), raw);
    g_signal_connect(widget, "focus-out-event", G_CALLBACK(on_focus_out), raw);
    connect_view(*win, view);
    const std::string message_signal = std::string("script-message-with-reply-received::") + BRIDGE_HANDLER;
    g_signal_connect(webkit_web_view_get_user_content_manager(view), message_signal.c_str(),
                     G_CALLBACK(on_script_message), raw);

    win->widget = widget;
    win->view = view;
    {
        std::lock_guard lock(mutex_);
        windows_.push_back(win);
    }
    core_->window_created(*win);
    if (c.maximized) gtk_window_maximize(window);
    if (c.fullscreen) gtk_window_fullscreen(window);
    gtk_widget_show_all(box);
    if (c.visible) gtk_widget_show(widget);
    // A view that has loaded nothing has started no web process: the one it
    // will share is chosen at its first navigation.
    win->awaiting_shared_process = c.shares_web_process_of.has_value() && c.url == "about:blank";
    if (!win->awaiting_shared_process) webkit_web_view_load_uri(view, c.url.c_str());
    return WindowPtr(win);
}

WebKitWebView* GtkBackend::make_view(GtkWin& win, WebKitWebView* related) {
    const WindowConfig& c = win.config_;
    WebKitWebView* view = nullptr;
    if (related != nullptr) {
        // The page scripts, the bridge's handler and the settings stay the
        // window's own: only the process is shared.
        WebKitWebView* old = win.view;
        view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", related, "user-content-manager",
                                            webkit_web_view_get_user_content_manager(old), "settings",
                                            webkit_web_view_get_settings(old), nullptr));
    } else {
        WebKitUserContentManager* content = webkit_user_content_manager_new();
        webkit_user_content_manager_register_script_message_handler_with_reply(content, BRIDGE_HANDLER, BRIDGE_WORLD);
        const std::string page_script(page_bridge_script());
        const std::string relay(relay_script());
        WebKitUserScript* page = webkit_user_script_new(page_script.c_str(), WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                                                        WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
        WebKitUserScript* relayed = webkit_user_script_new_for_world(
            relay.c_str(), WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START,
            BRIDGE_WORLD, nullptr, nullptr);
        webkit_user_content_manager_add_script(content, page);
        webkit_user_content_manager_add_script(content, relayed);
        webkit_user_script_unref(page);
        webkit_user_script_unref(relayed);

        WebKitSettings* settings = webkit_settings_new();
        webkit_settings_set_enable_javascript(settings, !c.javascript_disabled);
        webkit_settings_set_enable_developer_extras(settings, FALSE);
        webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);

        view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_, "user-content-manager",
                                            content, "settings", settings, nullptr));
        g_object_unref(content);
        g_object_unref(settings);
    }
    if (c.transparent) {
        const GdkRGBA clear{0, 0, 0, 0};
        webkit_web_view_set_background_color(view, &clear);
    }
    return view;
}

void GtkBackend::connect_view(GtkWin& win, WebKitWebView* view) {
    GtkWin* raw = &win;
    g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), raw);
    g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), raw);
    if (win.config_.drag_drop_enabled) accept_file_drags(view, raw);
}

void GtkBackend::first_shared_navigation(GtkWin& win, const std::string& url, bool anchor_settled) {
    auto anchor = std::dynamic_pointer_cast<GtkWin>(get_window(*win.config_.shares_web_process_of));
    if (anchor && anchor->view != nullptr && anchor.get() != &win) {
        // Joined while the other window's page is still loading, the view
        // would be tied to the process that load may be leaving: wait for
        // it to end.
        if (!anchor_settled && webkit_web_view_is_loading(anchor->view)) {
            win.held_url = url;
            return;
        }
        WebKitWebView* old = win.view;
        WebKitWebView* view = make_view(win, anchor->view);
        g_signal_handlers_disconnect_matched(old, G_SIGNAL_MATCH_DATA, 0, 0, nullptr, nullptr, &win);
        gtk_widget_destroy(GTK_WIDGET(old));
        win.view = view;
        gtk_box_pack_end(GTK_BOX(win.box), GTK_WIDGET(view), TRUE, TRUE, 0);
        connect_view(win, view);
        gtk_widget_show(GTK_WIDGET(view));
    }
    win.awaiting_shared_process = false;
    win.held_url.reset();
    webkit_web_view_load_uri(win.view, url.c_str());
}

void GtkBackend::release_held_navigations(const std::string& anchor_label) {
    for (const auto& w : windows()) {
        auto* win = static_cast<GtkWin*>(w.get());
        if (win->view == nullptr || !win->held_url || win->config_.shares_web_process_of != anchor_label) continue;
        const std::string url = *win->held_url;
        first_shared_navigation(*win, url, true);
    }
}

bool GtkBackend::close_requested(GtkWin& win) {
    WindowEvent event;
    event.kind = WindowEvent::Kind::CloseRequested;
    return core_->window_event(*this, win, win.listeners, event);
}

void GtkBackend::destroyed(GtkWin& win) {
    win.end_drag();
    win.widget = nullptr;
    win.view = nullptr;
    win.box = nullptr;
    win.menu_bar = nullptr;
    win.accel = nullptr;
    WindowEvent event;
    event.kind = WindowEvent::Kind::Destroyed;
    core_->window_event(*this, win, win.listeners, event);
    bool last = false;
    {
        std::lock_guard lock(mutex_);
        std::erase_if(windows_, [&](const auto& w) { return w.get() == &win; });
        last = windows_.empty();
    }
    release_held_navigations(win.label());
    if (last && core_->exit_requested(*this, std::nullopt)) finish(0);
}

void GtkBackend::drag_event(GtkWin& win, WindowEvent event) {
    core_->window_event(*this, win, win.listeners, std::move(event));
}

void GtkBackend::focus_changed(GtkWin& win, bool focused) {
    WindowEvent event;
    event.kind = WindowEvent::Kind::Focused;
    event.focused = focused;
    core_->window_event(*this, win, win.listeners, event);
}

bool GtkBackend::navigation(GtkWin& win, const std::string& url) {
    const bool allowed = !win.on_navigation_ || win.on_navigation_(url);
    if (allowed) win.allowed_url = url;
    return allowed;
}

void GtkBackend::page_load(GtkWin& win, PageLoadEvent::Kind kind) {
    const char* uri = win.view ? webkit_web_view_get_uri(win.view) : nullptr;
    std::string url = uri ? uri : "";
    if (kind == PageLoadEvent::Kind::Started && !win.allowed_url.empty()) url = std::move(win.allowed_url);
    win.allowed_url.clear();
    core_->page_load(win, PageLoadEvent{kind, std::move(url)});
    if (kind == PageLoadEvent::Kind::Finished) release_held_navigations(win.label());
}

void GtkBackend::ipc_message(GtkWin& win, JSCValue* value, WebKitScriptMessageReply* reply) {
    auto pending = std::make_shared<PendingReply>(reply, jsc_value_get_context(value));
    char* text = jsc_value_to_string(value);
    auto parsed = base::json::parse(text ? text : "");
    g_free(text);
    if (!parsed) {
        pending->send(InvokeResponse{false, "invalid IPC message: " + parsed.error()});
        return;
    }
    if (const auto* listened = base::json::member(*parsed, "listen"); listened && listened->is_string()) {
        core_->events().bridge_listen(win.label(), listened->get<std::string>());
        pending->send(InvokeResponse{true, nullptr});
        return;
    }
    const base::json::Json* command = base::json::member(*parsed, "command");
    const base::json::Json* url = base::json::member(*parsed, "url");
    const base::json::Json* origin = base::json::member(*parsed, "origin");
    if (!command || !command->is_string() || !url || !url->is_string() || !origin || !origin->is_string()) {
        pending->send(InvokeResponse{false, "invalid IPC message: it needs the texts command, url and origin"});
        return;
    }
    Invocation call;
    call.window = win.label();
    call.origin = calling_address(url->get<std::string>(), origin->get<std::string>());
    call.command = command->get<std::string>();
    if (const auto* args = base::json::member(*parsed, "args")) call.args = *args;
    if (const auto* headers = base::json::member(*parsed, "headers"); headers && headers->is_object()) {
        for (const auto& [name, header] : headers->items()) {
            if (header.is_string()) call.headers.emplace(name, header.get<std::string>());
        }
    }
    call.app = shared_from_this();
    auto self = shared_from_this();
    core_->invoke(std::move(call), [self, pending](InvokeResponse response) {
        self->run_on_main_thread([pending, response = std::move(response)] { pending->send(response); });
    });
}

// ---------------------------------------------------------------- menus and tray

MenuWidgets& GtkBackend::menu_widgets() {
    if (!menu_widgets_) {
        menu_widgets_ = std::make_unique<MenuWidgets>([weak = weak_from_this()](std::function<void()> task) {
            if (auto self = weak.lock()) self->post(std::move(task));
        });
    }
    return *menu_widgets_;
}

MenuActions GtkBackend::menu_actions(const std::string& window_label) {
    MenuActions actions;
    actions.custom = [weak = weak_from_this()](const MenuItem& item) {
        auto self = weak.lock();
        if (!self) return;
        self->guard([&] {
            self->core_->menu_event(*self, MenuEvent{item.id()});
            item.chosen();
        });
    };
    actions.predefined = [weak = weak_from_this(), window_label](Predefined action) {
        auto self = weak.lock();
        if (!self) return;
        self->guard([&] { self->predefined_action(window_label, action); });
    };
    return actions;
}

GtkWidget* GtkBackend::make_menu_bar(GtkWin& win, const MenuBar& bar, GtkAccelGroup* accel) {
    return menu_widgets().menu_bar(bar, accel, menu_actions(win.label()));
}

GtkWidget* GtkBackend::make_popup(GtkWin& win, const MenuItemPtr& menu) {
    return menu_widgets().menu(menu, menu_actions(win.label()));
}

// The standard actions on the window whose menu holds the item. Hiding the
// application, hiding the others and showing all belong to desktops that
// group windows by application; here they do nothing.
void GtkBackend::predefined_action(const std::string& label, Predefined action) {
    auto window = std::static_pointer_cast<GtkWin>(get_window(label));
    if (!window || window->widget == nullptr) return;
    GtkWindow* w = GTK_WINDOW(window->widget);
    WebKitWebView* view = window->view;
    switch (action) {
        case Predefined::Hide:
        case Predefined::HideOthers:
        case Predefined::ShowAll: break;
        case Predefined::Undo: webkit_web_view_execute_editing_command(view, WEBKIT_EDITING_COMMAND_UNDO); break;
        case Predefined::Redo: webkit_web_view_execute_editing_command(view, WEBKIT_EDITING_COMMAND_REDO); break;
        case Predefined::Cut: webkit_web_view_execute_editing_command(view, WEBKIT_EDITING_COMMAND_CUT); break;
        case Predefined::Copy: webkit_web_view_execute_editing_command(view, WEBKIT_EDITING_COMMAND_COPY); break;
        case Predefined::Paste: webkit_web_view_execute_editing_command(view, WEBKIT_EDITING_COMMAND_PASTE); break;
        case Predefined::SelectAll:
            webkit_web_view_execute_editing_command(view, WEBKIT_EDITING_COMMAND_SELECT_ALL);
            break;
        case Predefined::Minimize: gtk_window_iconify(w); break;
        case Predefined::Maximize:
            if (gtk_window_is_maximized(w)) {
                gtk_window_unmaximize(w);
            } else {
                gtk_window_maximize(w);
            }
            break;
        case Predefined::Fullscreen: {
            GdkWindow* g = gtk_widget_get_window(GTK_WIDGET(w));
            if (g && (gdk_window_get_state(g) & GDK_WINDOW_STATE_FULLSCREEN)) {
                gtk_window_unfullscreen(w);
            } else {
                gtk_window_fullscreen(w);
            }
            break;
        }
        case Predefined::Quit: request_exit(0); break;
        // As the window manager's close button: the close handlers decide.
        case Predefined::CloseWindow: gtk_window_close(w); break;
    }
}

GtkWidget* GtkBackend::tray_menu(const MenuItemPtr& list, const std::vector<MenuItemPtr>& items) {
    return list ? menu_widgets().menu(list, menu_actions("")) : menu_widgets().menu(items, menu_actions(""));
}

std::vector<std::unique_ptr<TrayIcon>>::iterator GtkBackend::find_tray(const std::string& id) {
    return std::find_if(trays_.begin(), trays_.end(), [&](const auto& t) { return t->id() == id; });
}

base::Status GtkBackend::create_tray(TrayConfig config) {
    return call_on_main([this, config = std::move(config)]() -> base::Status {
        TrayIcon::Handlers handlers;
        handlers.icon_event = [weak = weak_from_this(), on_icon = config.on_icon_event](const TrayIconEvent& event) {
            auto self = weak.lock();
            if (!self || !on_icon) return;
            self->guard([&] { on_icon(*self, event); });
        };
        GtkWidget* menu = tray_menu(config.menu_items, config.menu);
        auto tray = TrayIcon::create(config, menu, std::move(handlers));
        if (!tray) {
            gtk_widget_destroy(menu);
            return base::err(tray.error());
        }
        if (auto old = find_tray(config.id); old != trays_.end()) trays_.erase(old);
        trays_.push_back(std::move(*tray));
        if (config.on_menu_event) core_->add_menu_handler(config.on_menu_event);
        return {};
    });
}

bool GtkBackend::has_tray(const std::string& id) {
    return call_on_main([this, id]() -> base::Result<bool> { return find_tray(id) != trays_.end(); }).value_or(false);
}

base::Status GtkBackend::update_tray(const std::string& id, const TrayChange& change) {
    return call_on_main([this, id, change]() -> base::Status {
        const auto it = find_tray(id);
        if (it == trays_.end()) return base::err("there is no tray with id `" + id + "`");
        TrayIcon& tray = **it;
        if (change.icon) {
            if (auto st = tray.set_icon(*change.icon); !st) return st;
        }
        if (change.tooltip) tray.set_tooltip(*change.tooltip);
        if (change.title) tray.set_title(*change.title);
        if (change.visible) tray.set_visible(*change.visible);
        if (change.menu) tray.set_menu(*change.menu ? tray_menu(*change.menu, {}) : nullptr);
        if (change.menu_on_left_click) tray.set_menu_on_left_click(*change.menu_on_left_click);
        return {};
    });
}

bool GtkBackend::remove_tray(const std::string& id) {
    return call_on_main([this, id]() -> base::Result<bool> {
               const auto it = find_tray(id);
               if (it == trays_.end()) return false;
               trays_.erase(it);
               return true;
           })
        .value_or(false);
}

std::optional<GdkRectangle> GtkBackend::tray_area() {
    auto area = call_on_main([this]() -> base::Result<std::optional<GdkRectangle>> {
        if (trays_.empty()) return std::optional<GdkRectangle>();
        return trays_.front()->area();
    });
    if (!area) return std::nullopt;
    return *area;
}

void on_dialog_response(GtkDialog* dialog, gint, gpointer) { gtk_widget_destroy(GTK_WIDGET(dialog)); }

GtkMessageType message_type(MessageDialog::Kind kind) {
    if (kind == MessageDialog::Kind::Warning) return GTK_MESSAGE_WARNING;
    if (kind == MessageDialog::Kind::Error) return GTK_MESSAGE_ERROR;
    return GTK_MESSAGE_INFO;
}

base::Status GtkBackend::show_message_dialog(const MessageDialog& dialog) {
    if (!accepting_) return base::err("the event loop is not running");
    const GtkMessageType type = message_type(dialog.kind);
    // Queued, so the caller (often a menu handler) returns before the
    // dialog is even on screen, and never waits for the answer.
    post([dialog, type] {
        GtkWidget* w = gtk_message_dialog_new(nullptr, GtkDialogFlags(0), type, GTK_BUTTONS_OK, "%s",
                                              dialog.message.c_str());
        gtk_window_set_title(GTK_WINDOW(w), dialog.title.c_str());
        g_signal_connect(w, "response", G_CALLBACK(on_dialog_response), nullptr);
        gtk_widget_show(w);
    });
    return {};
}

// A dialog's answer: the callback is called once, or dropped with the
// dialog when it goes away unanswered.
template <class Done>
struct DialogAnswer {
    Done done;
};

template <class Done>
void free_dialog_answer(gpointer data, GClosure*) {
    delete static_cast<DialogAnswer<Done>*>(data);
}

void on_file_response(GtkNativeDialog* dialog, gint response, gpointer data) {
    auto* answer = static_cast<DialogAnswer<FileChoice>*>(data);
    std::optional<std::vector<std::string>> paths;
    if (response == GTK_RESPONSE_ACCEPT) {
        paths.emplace();
        GSList* names = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog));
        for (GSList* n = names; n != nullptr; n = n->next) paths->emplace_back(static_cast<const char*>(n->data));
        g_slist_free_full(names, g_free);
    }
    auto done = std::move(answer->done);
    g_object_unref(dialog);
    if (done) done(std::move(paths));
}

// A filter's pattern for one extension, matching either case the way the
// desktop's own choosers do ("png" admits "x.PNG").
std::string any_case_pattern(const std::string& extension) {
    if (extension == "*") return "*";
    std::string pattern = "*.";
    for (unsigned char c : extension) {
        const auto lower = static_cast<char>(g_ascii_tolower(c));
        const auto upper = static_cast<char>(g_ascii_toupper(c));
        if (lower == upper) {
            pattern += static_cast<char>(c);
        } else {
            pattern += {'[', lower, upper, ']'};
        }
    }
    return pattern;
}

GtkWindow* parent_widget(const std::shared_ptr<GtkWin>& win) {
    return win && win->widget ? GTK_WINDOW(win->widget) : nullptr;
}

void GtkBackend::choose_files(const FileDialog& dialog, FileChoice done) {
    if (!accepting_) return done(base::err("the event loop is not running"));
    auto parent = dialog.parent ? std::dynamic_pointer_cast<GtkWin>(get_window(*dialog.parent)) : nullptr;
    post([parent, dialog, done = std::move(done)]() mutable {
        const auto action = dialog.directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN;
        GtkFileChooserNative* chooser = gtk_file_chooser_native_new(
            dialog.title ? dialog.title->c_str() : nullptr, parent_widget(parent), action, nullptr, nullptr);
        auto* files = GTK_FILE_CHOOSER(chooser);
        gtk_file_chooser_set_select_multiple(files, dialog.multiple);
        for (const auto& filter : dialog.filters) {
            GtkFileFilter* f = gtk_file_filter_new();
            gtk_file_filter_set_name(f, filter.name.c_str());
            for (const auto& ext : filter.extensions) gtk_file_filter_add_pattern(f, any_case_pattern(ext).c_str());
            gtk_file_chooser_add_filter(files, f);  // the chooser takes the floating reference
        }
        if (dialog.default_path) {
            // A folder to start in, or a file to preselect inside its folder.
            if (g_file_test(dialog.default_path->c_str(), G_FILE_TEST_IS_DIR)) {
                gtk_file_chooser_set_current_folder(files, dialog.default_path->c_str());
            } else {
                gtk_file_chooser_set_filename(files, dialog.default_path->c_str());
            }
        }
        g_signal_connect_data(chooser, "response", G_CALLBACK(on_file_response),
                              new DialogAnswer<FileChoice>{std::move(done)}, free_dialog_answer<FileChoice>,
                              GConnectFlags(0));
        gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
    });
}

void on_question_response(GtkDialog* dialog, gint response, gpointer data) {
    auto* answer = static_cast<DialogAnswer<ButtonChoice>*>(data);
    std::optional<std::size_t> chosen;
    if (response >= 0) chosen = static_cast<std::size_t>(response);
    auto done = std::move(answer->done);
    gtk_widget_destroy(GTK_WIDGET(dialog));
    if (done) done(chosen);
}

void GtkBackend::ask(const QuestionDialog& dialog, ButtonChoice done) {
    if (!accepting_) return done(base::err("the event loop is not running"));
    auto parent = dialog.parent ? std::dynamic_pointer_cast<GtkWin>(get_window(*dialog.parent)) : nullptr;
    post([parent, dialog, done = std::move(done)]() mutable {
        GtkWindow* owner = parent_widget(parent);
        GtkWidget* w = gtk_message_dialog_new(owner, owner ? GTK_DIALOG_MODAL : GtkDialogFlags(0),
                                              message_type(dialog.message.kind), GTK_BUTTONS_NONE, "%s",
                                              dialog.message.message.c_str());
        gtk_window_set_title(GTK_WINDOW(w), dialog.message.title.c_str());
        // Each button answers with its index; closing the dialog answers a
        // negative response, which is no button.
        for (std::size_t i = 0; i < dialog.buttons.size(); ++i) {
            gtk_dialog_add_button(GTK_DIALOG(w), dialog.buttons[i].c_str(), static_cast<gint>(i));
        }
        if (!dialog.buttons.empty()) {
            gtk_dialog_set_default_response(GTK_DIALOG(w), static_cast<gint>(dialog.buttons.size() - 1));
        }
        g_signal_connect_data(w, "response", G_CALLBACK(on_question_response),
                              new DialogAnswer<ButtonChoice>{std::move(done)}, free_dialog_answer<ButtonChoice>,
                              GConnectFlags(0));
        gtk_widget_show(w);
    });
}

base::Status GtkBackend::sync_display() {
    return call_on_main([]() -> base::Status {
        gdk_display_sync(gdk_display_get_default());
        return {};
    });
}

// ---------------------------------------------------------------- window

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
        gtk_window_get_size(w, &width, &height);
        return PhysicalSize{to_physical(width, scale), to_physical(height, scale)};
    });
}

base::Result<std::optional<Monitor>> GtkWin::primary_monitor() {
    return with_window([](GtkWindow* w, WebKitWebView*) -> base::Result<std::optional<Monitor>> {
        GdkMonitor* primary = gdk_display_get_primary_monitor(gtk_widget_get_display(GTK_WIDGET(w)));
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
            if (GdkMonitor* m = gdk_display_get_monitor(display, i)) out.push_back(monitor_of(m));
        }
        return out;
    });
}

base::Status GtkWin::set_min_size(std::optional<LogicalSize> size) {
    const auto max = config_.max_size;
    return with_window([size, max](GtkWindow* w, WebKitWebView*) -> base::Status {
        apply_min_max(w, size, max);
        return {};
    });
}

base::Result<std::optional<Monitor>> GtkWin::current_monitor() {
    return with_window([](GtkWindow* w, WebKitWebView*) -> base::Result<std::optional<Monitor>> {
        GdkWindow* g = gtk_widget_get_window(GTK_WIDGET(w));
        if (g == nullptr) return std::optional<Monitor>();
        GdkMonitor* m = gdk_display_get_monitor_at_window(gtk_widget_get_display(GTK_WIDGET(w)), g);
        if (m == nullptr) return std::optional<Monitor>();
        return std::optional<Monitor>(monitor_of(m));
    });
}

base::Result<std::uint32_t> GtkWin::capture_affinity() {
    return with_window([this](GtkWindow* w, WebKitWebView*) -> base::Result<std::uint32_t> {
        const bool unmapped = !gtk_widget_get_visible(GTK_WIDGET(w)) &&
                              (state_of(w) & GDK_WINDOW_STATE_WITHDRAWN) != 0;
        return excluded_at && unmapped ? CAPTURE_EXCLUDED : 0u;
    });
}

base::Status GtkWin::set_capture_affinity(std::uint32_t affinity) {
    if (affinity != CAPTURE_EXCLUDED) {
        return with_window([this](GtkWindow* w, WebKitWebView*) -> base::Status {
            if (!excluded_at) return {};
            const auto at = *std::exchange(excluded_at, std::nullopt);
            const int scale = scale_of(w);
            gtk_window_set_position(w, GTK_WIN_POS_NONE);
            gtk_window_move(w, at.x / scale, at.y / scale);
            gtk_widget_show(GTK_WIDGET(w));
            return {};
        });
    }
    auto position = outer_position();
    if (!position) return base::err(position.error());
    auto hidden = with_window([this, at = *position](GtkWindow* w, WebKitWebView*) -> base::Status {
        if (!excluded_at) excluded_at = at;
        gtk_widget_hide(GTK_WIDGET(w));
        return {};
    });
    if (!hidden) return hidden;
    // The unmap is the server's to carry out; what is read back afterwards
    // tells whether it happened.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    while (std::chrono::steady_clock::now() < until) {
        auto affinity_now = capture_affinity();
        if (!affinity_now) return base::err(affinity_now.error());
        if (*affinity_now == CAPTURE_EXCLUDED) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return {};
}

base::Status GtkWin::set_position(PhysicalPosition position) {
    return with_window([position](GtkWindow* w, WebKitWebView*) -> base::Status {
        const int scale = scale_of(w);
        gtk_window_set_position(w, GTK_WIN_POS_NONE);
        gtk_window_move(w, position.x / scale, position.y / scale);
        return {};
    });
}

base::Status GtkWin::set_size(PhysicalSize size) {
    return with_window([size](GtkWindow* w, WebKitWebView*) -> base::Status {
        const int scale = scale_of(w);
        const int width = std::max(1, static_cast<int>(size.width / static_cast<std::uint32_t>(scale)));
        const int height = std::max(1, static_cast<int>(size.height / static_cast<std::uint32_t>(scale)));
        gtk_window_resize(w, width, height);
        // A shown window takes the new size at once, so what is read back
        // next is the size just set.
        if (mapped_with_window(w)) gdk_window_resize(gtk_widget_get_window(GTK_WIDGET(w)), width, height);
        return {};
    });
}

std::shared_ptr<const MenuBar> GtkWin::menu() const {
    std::lock_guard lock(menu_mutex);
    return menu_model;
}

namespace {

gboolean destroy_widget(gpointer widget) {
    gtk_widget_destroy(GTK_WIDGET(widget));
    return G_SOURCE_REMOVE;
}

// A chosen item reports after the menu closes: the menu goes once that is
// done.
void on_popup_closed(GtkMenuShell* menu, gpointer) {
    g_idle_add_full(G_PRIORITY_DEFAULT_IDLE, destroy_widget, g_object_ref(menu), g_object_unref);
}

}  // namespace

base::Status GtkWin::popup_menu(MenuItemPtr menu, std::optional<PhysicalPosition> at) {
    auto backend = backend_.lock();
    if (!backend) return base::err("the application is gone");
    return with_window([this, backend, menu, at](GtkWindow* w, WebKitWebView*) -> base::Status {
        GtkWidget* popup = backend->make_popup(*this, menu);
        // A shown menu keeps its items, even when the page lets go of them.
        g_object_set_data_full(G_OBJECT(popup), "tovrane-menu", new MenuItemPtr(menu),
                               [](gpointer held) { delete static_cast<MenuItemPtr*>(held); });
        gtk_menu_attach_to_widget(GTK_MENU(popup), GTK_WIDGET(w), nullptr);
        g_signal_connect(popup, "deactivate", G_CALLBACK(on_popup_closed), nullptr);
        GdkWindow* window = gtk_widget_get_window(GTK_WIDGET(w));
        if (window == nullptr) {
            gtk_widget_destroy(popup);
            return base::err("the window is not shown");
        }
        // The toolkit grabs the pointer for a menu with the event that opened
        // it; a page's call comes with none, so the menu gets one of its own.
        GdkEvent* trigger = gtk_get_current_event();
        if (trigger == nullptr) {
            trigger = gdk_event_new(GDK_BUTTON_PRESS);
            trigger->button.window = GDK_WINDOW(g_object_ref(window));
            trigger->button.time = GDK_CURRENT_TIME;
            gdk_event_set_device(trigger, gdk_seat_get_pointer(gdk_display_get_default_seat(gdk_window_get_display(window))));
        }
        if (at) {
            const int scale = scale_of(w);
            const GdkRectangle rect{at->x / scale, at->y / scale, 1, 1};
            gtk_menu_popup_at_rect(GTK_MENU(popup), window, &rect, GDK_GRAVITY_NORTH_WEST, GDK_GRAVITY_NORTH_WEST,
                                   trigger);
        } else {
            gtk_menu_popup_at_pointer(GTK_MENU(popup), trigger);
        }
        gdk_event_free(trigger);
        return {};
    });
}

base::Status GtkWin::set_menu(std::shared_ptr<const MenuBar> menu) {
    auto backend = backend_.lock();
    if (!backend) return base::err("the application is gone");
    {
        std::lock_guard lock(menu_mutex);
        menu_model = menu;
    }
    return with_window([this, backend, menu](GtkWindow* w, WebKitWebView*) -> base::Status {
        if (menu_bar) gtk_widget_destroy(menu_bar);
        if (accel) gtk_window_remove_accel_group(w, accel);
        menu_bar = nullptr;
        accel = nullptr;
        if (!menu) return {};
        GtkAccelGroup* group = gtk_accel_group_new();
        gtk_window_add_accel_group(w, group);
        g_object_unref(group);  // the window holds it
        accel = group;
        menu_bar = backend->make_menu_bar(*this, *menu, group);
        gtk_box_pack_start(GTK_BOX(box), menu_bar, FALSE, FALSE, 0);
        gtk_widget_show_all(menu_bar);
        return {};
    });
}

base::Status GtkWin::emit_to(const std::string& target, const std::string& event,
                             const base::json::Json& payload) {
    auto backend = backend_.lock();
    if (!backend) return base::err("the application is gone");
    return backend->emit_to(target, event, payload);
}

base::Result<bool> GtkWin::flag(WindowFlag which) {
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
                return mapped_with_window(w) ? (state_of(w) & GDK_WINDOW_STATE_ABOVE) != 0 : config.always_on_top;
            case WindowFlag::Enabled: return gtk_widget_get_sensitive(GTK_WIDGET(w)) != 0;
        }
        return base::err("unknown window property");
    });
}

base::Result<std::string> GtkWin::title() {
    return with_window([](GtkWindow* w, WebKitWebView*) -> base::Result<std::string> {
        const char* t = gtk_window_get_title(w);
        return std::string(t ? t : "");
    });
}

base::Result<std::optional<std::string>> GtkWin::theme() {
    return with_window([](GtkWindow* w, WebKitWebView*) -> base::Result<std::optional<std::string>> {
        GtkSettings* settings = gtk_widget_get_settings(GTK_WIDGET(w));
        gboolean prefer_dark = FALSE;
        gchar* name = nullptr;
        g_object_get(settings, "gtk-application-prefer-dark-theme", &prefer_dark, "gtk-theme-name", &name, nullptr);
        std::string theme_name = name ? name : "";
        g_free(name);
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
        gdk_device_get_position(pointer, nullptr, &x, &y);
        gtk_window_begin_move_drag(w, GDK_BUTTON_PRIMARY, x, y, GDK_CURRENT_TIME);
        return {};
    });
}

base::Result<PhysicalPosition> GtkWin::webview_position() {
    return with_window([](GtkWindow* w, WebKitWebView* web_view) -> base::Result<PhysicalPosition> {
        const int scale = scale_of(w);
        int x = 0;
        int y = 0;
        if (!gtk_widget_translate_coordinates(GTK_WIDGET(web_view), GTK_WIDGET(w), 0, 0, &x, &y)) x = y = 0;
        return PhysicalPosition{x * scale, y * scale};
    });
}

base::Result<PhysicalSize> GtkWin::webview_size() {
    return with_window([](GtkWindow* w, WebKitWebView* web_view) -> base::Result<PhysicalSize> {
        const int scale = scale_of(w);
        GtkAllocation a;
        gtk_widget_get_allocation(GTK_WIDGET(web_view), &a);
        return PhysicalSize{to_physical(a.width, scale), to_physical(a.height, scale)};
    });
}

base::Status GtkWin::set_webview_size(PhysicalSize size) {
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

void on_inspector_closed(WebKitWebInspector*, gpointer data) { static_cast<GtkWin*>(data)->devtools_open = false; }

base::Status GtkWin::toggle_devtools() {
    return with_window([this](GtkWindow*, WebKitWebView* web_view) -> base::Status {
        WebKitWebInspector* inspector = webkit_web_view_get_inspector(web_view);
        if (devtools_open) {
            webkit_web_inspector_close(inspector);
            devtools_open = false;
            return {};
        }
        webkit_settings_set_enable_developer_extras(webkit_web_view_get_settings(web_view), TRUE);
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
    if (!platform::url::scheme_and_path(url)) return base::err(fmt::format("invalid URL: {}", url));
    return with_window([this, url](GtkWindow*, WebKitWebView* web_view) -> base::Status {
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

// ---------------------------------------------------------------- eval with result

struct EvalState {
    std::shared_ptr<base::OneShotSender<base::Result<std::string>>> sender;
};

void on_eval_done(GObject* source, GAsyncResult* result, gpointer data) {
    std::unique_ptr<EvalState> state(static_cast<EvalState*>(data));
    GError* error = nullptr;
    JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
    if (value == nullptr) {
        state->sender->send(base::err(error ? error->message : "evaluation failed"));
        if (error) g_error_free(error);
        return;
    }
    char* json = jsc_value_to_json(value, 0);
    state->sender->send(std::string(json ? json : "null"));
    g_free(json);
    g_object_unref(value);
}

}  // namespace

base::Result<std::unique_ptr<App>> build(Builder builder, AppConfig config) {
    // Window placement and screen capture need X11, also in a Wayland
    // session (through its X server).
    gdk_set_allowed_backends("x11");
    if (!gtk_init_check(nullptr, nullptr)) return base::err("failed to initialize GTK: cannot open the display");
    auto backend = std::make_shared<GtkBackend>(std::move(builder), std::move(config));
    if (auto st = backend->init(); !st) return base::err(st.error());
    return std::unique_ptr<App>(new GtkApp(std::move(backend)));
}

base::Result<std::string> eval_with_result(Window& window, const std::string& script,
                                           std::chrono::milliseconds limit) {
    auto* win = dynamic_cast<GtkWin*>(&window);
    if (win == nullptr) return base::err("not a GTK window");
    auto backend = win->backend_.lock();
    if (!backend) return base::err("the application is gone");
    if (backend->is_main_thread()) return base::err("cannot wait for a script on the main thread");
    auto [tx, rx] = base::oneshot<base::Result<std::string>>();
    auto sender = std::make_shared<base::OneShotSender<base::Result<std::string>>>(std::move(tx));
    backend->post([win, sender, script] {
        if (win->view == nullptr) {
            sender->send(base::err("window was destroyed"));
            return;
        }
        webkit_web_view_evaluate_javascript(win->view, script.c_str(), -1, nullptr, nullptr, nullptr, on_eval_done,
                                            new EvalState{sender});
    });
    auto got = rx.recv_for(limit);
    if (!got.ok()) return base::err("the script did not finish in time");
    return got.take();
}

std::optional<TrayArea> tray_icon_area(AppHandle& app) {
    auto* backend = dynamic_cast<GtkBackend*>(&app);
    if (backend == nullptr) return std::nullopt;
    auto area = backend->tray_area();
    if (!area) return std::nullopt;
    return TrayArea{area->x, area->y, area->width, area->height};
}

namespace {

void collect_texts(GtkWidget* shell, const std::string& prefix, std::vector<std::string>& out) {
    GList* children = gtk_container_get_children(GTK_CONTAINER(shell));
    for (GList* c = children; c != nullptr; c = c->next) {
        if (!GTK_IS_MENU_ITEM(c->data) || GTK_IS_SEPARATOR_MENU_ITEM(c->data)) continue;
        const char* label = gtk_menu_item_get_label(GTK_MENU_ITEM(c->data));
        const std::string text = prefix + (label ? label : "");
        out.push_back(text);
        if (GtkWidget* sub = gtk_menu_item_get_submenu(GTK_MENU_ITEM(c->data))) collect_texts(sub, text + "/", out);
    }
    g_list_free(children);
}

}  // namespace

base::Result<std::vector<std::string>> menu_bar_texts(Window& window) {
    auto* win = dynamic_cast<GtkWin*>(&window);
    if (win == nullptr) return base::err("not a window of this backend");
    auto backend = win->backend_.lock();
    if (!backend) return base::err("the application is gone");
    return backend->call_on_main([win]() -> base::Result<std::vector<std::string>> {
        if (win->menu_bar == nullptr || !gtk_widget_get_mapped(win->menu_bar)) {
            return base::err("the window shows no menu bar");
        }
        std::vector<std::string> out;
        collect_texts(win->menu_bar, "", out);
        return out;
    });
}

std::optional<unsigned long> x11_window_id(Window& window) {
    auto* win = dynamic_cast<GtkWin*>(&window);
    if (win == nullptr) return std::nullopt;
    auto backend = win->backend_.lock();
    if (!backend) return std::nullopt;
    auto id = backend->call_on_main([win]() -> base::Result<unsigned long> {
        if (win->widget == nullptr) return base::err("destroyed");
        GdkWindow* g = gtk_widget_get_window(win->widget);
        if (g == nullptr || !GDK_IS_X11_WINDOW(g)) return base::err("not realized");
        return static_cast<unsigned long>(gdk_x11_window_get_xid(g));
    });
    if (!id) return std::nullopt;
    return *id;
}

}  // namespace fw::gtk
