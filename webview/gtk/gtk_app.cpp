// The GTK backend's application: the event loop, the main-thread queue, and
// the windows with their web views. The page bridge, menus and tray, dialogs
// and file drags have their own parts beside this one.
#include "webview/gtk/gtk_app.h"

#include <cstdlib>
#include <algorithm>
#include <cmath>

#include "base/log.h"
#include "webview/gtk/gtk_backend.h"
#include "webview/gtk/gtk_menu.h"
#include "platform/files/files.h"
#include "platform/files/folders.h"
#include "platform/files/metadata.h"
#include "platform/files/private_files.h"
#include "platform/process/process_info.h"

#include <gdk/gdkx.h>
// Xlib names a macro after a word our result types use.
#undef Status

namespace fw::gtk {
namespace {

constexpr std::string_view LOG_TARGET = "tovrane::fw";

class GtkApp final : public App {
public:
    explicit GtkApp(std::shared_ptr<GtkBackend> backend) : backend_(std::move(backend)) {}
    AppHandlePtr handle() override { return backend_; }
    int run_return(RunEventHandler on_run_event) override { return backend_->run_return(std::move(on_run_event)); }

private:
    std::shared_ptr<GtkBackend> backend_;
};

gboolean run_task(gpointer data) {
    (*static_cast<std::function<void()>*>(data))();
    return G_SOURCE_REMOVE;
}

void free_task(gpointer data) { delete static_cast<std::function<void()>*>(data); }

// Every window carries the program's icon at each size it ships
// (_NET_WM_ICON), so task bars, switchers and title bars take the size they
// draw instead of scaling one image.
void set_default_window_icons(const AppConfig& config) {
    std::vector<Icon> icons = config.icon_sizes;
    if (icons.empty() && config.default_window_icon) icons.push_back(*config.default_window_icon);
    GList* list = nullptr;
    for (const auto& icon : icons) {
        if (auto pixbuf = pixbuf_of(icon); pixbuf && *pixbuf) list = g_list_append(list, *pixbuf);
    }
    if (list == nullptr) return;
    gtk_window_set_default_icon_list(list);
    g_list_free_full(list, g_object_unref);
}

// ---------------------------------------------------------------- window signals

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

}  // namespace

GtkBackend::~GtkBackend() {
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

void GtkBackend::post(std::function<void()> task) {
    auto self = shared_from_this();
    auto* boxed = new std::function<void()>([self, task = std::move(task)] { self->guard(task); });
    // Always queued: invoking the context directly would run the task on
    // this thread whenever the main thread is not inside the loop (as
    // during the set-up hook).
    g_idle_add_full(G_PRIORITY_DEFAULT, run_task, boxed, free_task);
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

// The pages' prefers-color-scheme follows the toolkit's dark preference: the
// Settings portal's choice where one runs, the GTK theme's otherwise.
void GtkBackend::follow_color_scheme() {
    GtkSettings* settings = gtk_settings_get_default();
    gboolean theme_dark = FALSE;
    g_object_get(settings, "gtk-application-prefer-dark-theme", &theme_dark, nullptr);
    color_scheme_ = std::make_unique<platform::ColorSchemeWatch>([settings, theme_dark](platform::ColorScheme scheme) {
        gboolean dark = theme_dark;
        if (scheme == platform::ColorScheme::Dark) dark = TRUE;
        if (scheme == platform::ColorScheme::Light) dark = FALSE;
        g_object_set(settings, "gtk-application-prefer-dark-theme", dark, nullptr);
    });
}

base::Status GtkBackend::init() {
    // Pages get permanent scrollbars, as web views have them on other
    // desktops. GTK's overlay indicator appears whenever the pointer enters
    // or moves over a page that scrolls and then fades out frame by frame;
    // without a GPU every frame of that fade repaints the whole view, which
    // costs seconds of processor time each time a window passes over ours.
    g_object_set(gtk_settings_get_default(), "gtk-overlay-scrolling", FALSE, nullptr);
    set_default_window_icons(config());
    follow_color_scheme();
    WebKitWebsiteDataManager* data = nullptr;
    std::optional<std::filesystem::path> data_dir;
    // The web view keeps its profile under "EBWebView" so the file rules
    // that protect that folder cover cookies, storage and caches.
    if (auto local = app_local_data_dir()) {
        data_dir = *local / "EBWebView";
        // Best effort: without the folder the web view keeps nothing.
        if (platform::create_folders(data_dir->native())) (void)platform::restrict_to_owner(data_dir->native());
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

WebViewPtr GtkBackend::get_webview(const std::string& label) {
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
    connect_bridge(view, raw);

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

namespace {

// An X screen that no compositing manager keeps the contents of windows
// for. There every area a menu, a dialog or another window uncovers has to
// be painted again, and GTK asks the view to draw just that area. The view's
// accelerated path (frames handed over by the web process) draws nothing
// there until a new frame comes, so the area keeps GTK's grey background
// over the page; only a draw of the whole view shows its last frame. With
// acceleration off the view paints any part from the backing store it keeps
// in this process, without waking the web process.
bool uncomposited_x11() {
    GdkScreen* screen = gdk_screen_get_default();
    return screen != nullptr && GDK_IS_X11_SCREEN(screen) && !gdk_screen_is_composited(screen);
}

}  // namespace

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
        WebKitUserContentManager* content = bridge_content_manager();

        WebKitSettings* settings = webkit_settings_new();
        webkit_settings_set_enable_javascript(settings, !c.javascript_disabled);
        webkit_settings_set_enable_developer_extras(settings, FALSE);
        webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
        if (uncomposited_x11()) {
            webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
        }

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

base::Status GtkBackend::sync_display() {
    return call_on_main([]() -> base::Status {
        gdk_display_sync(gdk_display_get_default());
        return {};
    });
}

namespace {

// The Wayland display named by the environment, when its socket is there.
std::optional<std::string> live_wayland_display() {
    const char* name = std::getenv("WAYLAND_DISPLAY");
    if (name == nullptr || *name == '\0') return std::nullopt;
    std::string socket = name;
    if (socket.front() != '/') {
        const char* runtime = std::getenv("XDG_RUNTIME_DIR");
        if (runtime == nullptr || *runtime == '\0') return std::nullopt;
        socket = std::string(runtime) + "/" + socket;
    }
    const auto info = platform::metadata(socket, true);
    if (!info || info->kind != platform::FileKind::Other) return std::nullopt;
    return std::string(name);
}

// The windows are X11 windows, also in a Wayland session (through its
// Xwayland): only a missing X server keeps them from showing, so the text
// names that alone, and a Wayland display that is there is not blamed.
std::string missing_display_text() {
    const char* display = std::getenv("DISPLAY");
    std::string text = (display == nullptr || *display == '\0')
                           ? std::string("cannot open a display: no X server (DISPLAY is not set)")
                           : fmt::format("cannot open a display: no X server at DISPLAY={}", display);
    if (const auto wayland = live_wayland_display()) {
        text += fmt::format("; the Wayland session at WAYLAND_DISPLAY={} offers no Xwayland", *wayland);
    }
    return text;
}

}  // namespace

base::Status open_display() {
    gdk_set_allowed_backends("x11");
    if (gtk_init_check(nullptr, nullptr)) return {};
    return base::err(missing_display_text());
}

base::Result<std::unique_ptr<App>> build(Builder builder, AppConfig config) {
    if (auto st = open_display(); !st) return base::err(st.error());
    auto backend = std::make_shared<GtkBackend>(std::move(builder), std::move(config));
    if (auto st = backend->init(); !st) return base::err(st.error());
    return std::unique_ptr<App>(new GtkApp(std::move(backend)));
}

}  // namespace fw::gtk
