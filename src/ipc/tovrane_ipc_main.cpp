// Entry of the development tool `tovrane-ipc`.
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/log.h"
#include "platform/process/process_info.h"
#include "platform/process/std_streams.h"
#include "src/ipc/ipc_tool.h"
#include "src/capture/vodovuzez_capture_worker.h"
#include "src/core/panic_guard.h"
#include "src/node/process_cleanup.h"

int main(int argc, char** argv) {
    platform::set_process_args(argc, argv);
    platform::prepare_process();
    // A capture worker started by this tool is the tool itself.
    tovrane::run_capture_worker_if_requested();
    base::log::init();
    tovrane::install_panic_hook(tovrane::node::cleanup_node_process_from_panic_hook);
    const std::vector<std::string> args(argv + 1, argv + argc);
    // Standard output carries the answers alone; what the commands print
    // goes to standard error with the events.
    const platform::UniqueFd answers = platform::divert_stdout_to_stderr();
    const int fd = answers ? answers.get() : platform::std_fd(platform::StdStream::Out);
    const int code = tovrane::run_ipc_tool(args, [fd](std::span<const std::string_view> pieces) {
        for (const std::string_view piece : pieces) {
            if (!platform::write_all(fd, piece)) return;
        }
        (void)platform::write_all(fd, "\n");
    });
    // Command tasks may still run on the runtime's threads.
    platform::exit_process(code);
}
