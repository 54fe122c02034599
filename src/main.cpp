#include "src/main.h"

#include <string>

#include "base/console.h"
#include "base/log.h"
#include "base/panic.h"
#include "platform/process_info.h"
#include "platform/std_streams.h"
#include "src/data_dirs.h"
#include "src/node/runtime.h"
#include "src/panic_guard.h"
#include "src/startup_log.h"
#include "src/startup_metrics.h"
#include "src/vodovuzez_capture_worker.h"

namespace tovrane {
namespace {

std::string repeat(std::string_view unit, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += unit;
    return out;
}

}  // namespace

void print_banner() {
    base::console::out("╔" + repeat("═", 38) + "╗");
    base::console::out("║       Tovrane GTK App v" TOVRANE_VERSION "        ║");
    base::console::out("╚" + repeat("═", 38) + "╝");
}

void run_app() {
    init_startup_session();
    init_launch_reference();
    run_capture_worker_if_requested();

    const auto data_dir = data_root_dir();
    const auto log_path = redirect_std_streams_to_startup_log(data_dir);
    // Whatever standard descriptor is still closed now points at /dev/null,
    // so no file we open later can take its number.
    platform::fill_closed_std_descriptors();
    record_startup_phase("logging_ready", "completed");
    base::log::init();
    print_banner();
    base::console::outf("📄 Startup log: {}", log_path.string());
    install_panic_hook();
    node::start_runtime_prefetch();

    if (auto st = init_data_dirs(); !st) {
        base::console::errf("⚠️  Warning: Failed to initialize data directories: {}", st.error());
    }

    platform::exit_process(0);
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
        platform::exit_process(101);
    }
}
