#include "src/capture/vodovuzez_capture_worker.h"

#include "base/console.h"
#include "platform/process_info.h"

namespace tovrane {

void run_capture_worker_if_requested() {
    const auto& args = platform::process_args();
    if (args.size() < 2 || args[1] != CAPTURE_WORKER_SWITCH) return;
    // The worker writes its image on standard output, so nothing else may go
    // there; without a capture backend the parent sees a failed capture.
    base::console::err("Screen capture worker is not available in this build");
    platform::exit_process(1);
}

}  // namespace tovrane
