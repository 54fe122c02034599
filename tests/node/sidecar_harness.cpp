// Runs the production server start the way the desktop program does, then
// ends the process abruptly once its standard input closes, without any
// clean-up: what survives it is what a crash would leave behind.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include "webview/headless/headless_app.h"
#include "platform/process/process_info.h"
#include "src/node/production_start.h"
#include "src/node/slots.h"
#include "src/node/status.h"
#include "tests/support/wait.h"

int main(int argc, char** argv) {
    platform::set_process_args(argc, argv);
    platform::prepare_process();
    if (argc < 2) return 2;
    using namespace tovrane::node;
    fw::headless::Options options;
    options.resource_dir = std::filesystem::path(argv[1]);
    auto handle = *fw::headless::HeadlessApp::build(fw::Builder{}, fw::AppConfig{}, options);
    if (auto st = start_production_sidecar("production sidecar start thread", handle); !st) return 3;
    (void)test_support::wait_until([] { return SERVER_READY.load() || get_startup_error().has_value(); }, std::chrono::seconds(60));
    if (!SERVER_READY.load()) {
        std::printf("ERROR %s\n", get_startup_error().value_or("timed out").c_str());
        std::fflush(stdout);
        platform::exit_process(1);
    }
    pid_t pid = 0;
    {
        auto slot = NODE_PROCESS().lock();
        if (*slot.guard) pid = (*slot.guard)->id();
    }
    std::printf("READY %d\n", static_cast<int>(pid));
    std::fflush(stdout);
    char buf[64];
    while (::read(0, buf, sizeof buf) > 0) {
    }
    platform::exit_process(0);
}
