#include "src/app/main.h"

#include <string>

#include <memory>

#include <fmt/format.h>

#include "base/version.h"
#include "base/console.h"
#include "base/log.h"
#include "base/panic.h"
#include "platform/desktop/display_session.h"
#include "webview/app.h"
#include "webview/plugins/deep_link.h"
#include "webview/plugins/dialog.h"
#include "webview/plugins/global_shortcut.h"
#include "webview/plugins/fs.h"
#include "webview/plugins/notification.h"
#include "webview/plugins/opener.h"
#include "webview/plugins/shell.h"
#include "webview/gtk/gtk_app.h"
#include "webview/plugins/single_instance.h"
#include "webview/plugins/window_state.h"
#include "platform/process/exit_signals.h"
#include "platform/process/process_info.h"
#include "platform/process/std_streams.h"
#include "platform/process/thread.h"
#include "src/ipc/app_context.h"
#include "src/core/data_dirs.h"
#include "src/app/exit_sequence.h"
#include "src/app/loading_page.h"
#include "src/node/process_cleanup.h"
#include "src/node/runtime.h"
#include "src/app/page_generation.h"
#include "src/core/panic_guard.h"
#include "src/app/setup.h"
#include "src/core/startup_log.h"
#include "src/update/menu_entry.h"
#include "src/core/startup_metrics.h"
#include "src/app/tray.h"
#include "src/capture/vodovuzez_capture_worker.h"
#include "src/services/native_drop.h"

namespace tovrane {
namespace {

std::string repeat(std::string_view unit, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += unit;
    return out;
}

constexpr std::size_t CONTEXT_THREAD_STACK = 8 * 1024 * 1024;

// Builds the application context on a thread of its own with a large
// stack, and waits for it.
std::shared_ptr<const config::ApplicationContext> build_context_on_thread() {
    std::shared_ptr<const config::ApplicationContext> context;
    auto thread = platform::spawn_thread({"create-generated-app-context", CONTEXT_THREAD_STACK}, [&context] {
        context = std::make_shared<const config::ApplicationContext>(config::build_application_context());
    });
    if (!thread) base::panic(fmt::format("unable to create thread with 8MiB stack: {}", thread.error()));
    if (!thread->join()) {
        base::console::err("the generated application context panicked during creation");
        platform::exit_process(101);
    }
    return context;
}

fw::Builder make_builder(std::shared_ptr<const config::ApplicationContext> context, const fw::AppConfig& config) {
    fw::Builder builder;
    builder.on_window_event(handle_native_drag_drop).on_page_load(on_page_load);
    builder.plugin(std::make_unique<fw::SingleInstancePlugin>(on_second_instance))
        .plugin(std::make_unique<fw::DeepLinkPlugin>())
        .plugin(std::make_unique<fw::ShellPlugin>())
        .plugin(std::make_unique<fw::OpenerPlugin>(opener_url_policy(context)))
        .plugin(std::make_unique<fw::FsPlugin>(fs_path_scope(context)))
        .plugin(std::make_unique<fw::DialogPlugin>());
    fw::WindowStatePlugin::Options state;
    state.flags = fw::state_flags::SIZE | fw::state_flags::POSITION | fw::state_flags::MAXIMIZED |
                  fw::state_flags::VISIBLE;
    state.denylist = {"meeting-recording-overlay"};
    builder.plugin(std::make_unique<fw::WindowStatePlugin>(state)).plugin(std::make_unique<fw::NotificationPlugin>(notification_sender(config)));
    // Global shortcuts read the X keyboard: a Wayland session has none.
    if (platform::detect_screen_capture_session().backend != "wayland") builder.plugin(std::make_unique<fw::GlobalShortcutPlugin>());
    builder.invoke_handler(make_invoke_handler(std::move(context))).setup([](const fw::AppHandlePtr& app) { return setup_app(app); });
    return builder;
}

}  // namespace

void print_banner() {
    base::console::out("╔" + repeat("═", 38) + "╗");
    base::console::out(fmt::format("║       Tovrane GTK App v{}        ║", base::version()));
    base::console::out("╚" + repeat("═", 38) + "╝");
}

void run_app() {
    init_startup_session();
    init_launch_reference();
    // A capture worker does nothing else: no log, no banner, no window;
    // nor does the installer's request for the menu entry.
    run_capture_worker_if_requested();
    update::print_menu_entry_if_requested();

    const auto data_dir = data_root_dir();
    const auto log_path = redirect_std_streams_to_startup_log(data_dir);
    // Whatever standard descriptor is still closed now points at /dev/null,
    // so no file or connection opened later can take its number.
    platform::fill_closed_std_descriptors();
    record_startup_phase("logging_ready", "completed");
    base::log::init();
    print_banner();
    base::console::outf("📄 Startup log: {}", log_path.string());
    install_panic_hook(node::cleanup_node_process_from_panic_hook);
    node::start_runtime_prefetch();

    if (auto st = init_data_dirs(); !st) {
        base::console::errf("⚠️  Warning: Failed to initialize data directories: {}", st.error());
    }

    auto context = build_context_on_thread();
    fw::AppConfig config = to_window_config(*context);
    fw::Builder builder = make_builder(context, config);
    // The display is opened with the application, after the log is in
    // place: without one nothing can be shown, and one line (in the log
    // when the streams were redirected) says what is missing.
    if (auto st = fw::gtk::open_display(); !st) {
        base::console::errf("❌ {}", st.error());
        platform::exit_process(1);
    }
    auto app = fw::gtk::build(std::move(builder), std::move(config));
    if (!app) base::panic(fmt::format("error while building tovrane application: {}", app.error()));
    // The callback holds the handle weakly: the application owns it.
    std::weak_ptr<fw::AppHandle> handle = (*app)->handle();
    platform::ExitSignals exit_signals([handle](int signo) {
        if (auto app_handle = handle.lock()) on_exit_signal(*app_handle, signo);
    });
    (*app)->run([handle](fw::AppHandle&, const fw::RunEvent& event) {
        if (auto app_handle = handle.lock()) on_run_event(app_handle, event);
    });
}

}  // namespace tovrane

int main(int argc, char** argv) {
    platform::set_process_args(argc, argv);
    platform::prepare_process();
    try {
        tovrane::run_app();
    } catch (...) {
        // A panic on the main thread before the event loop is fatal; 101
        // tells a failed start-up from every regular exit.
        base::report_caught(std::current_exception());
        tovrane::remove_loading_page_copy();
        platform::exit_process(101);
    }
}
