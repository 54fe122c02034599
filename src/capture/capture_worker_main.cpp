// The capture worker as a small program of its own, installed beside the
// desktop program: the same switch, request and reply as the program's own
// worker mode, without loading the web view, the media framework and the
// rest of what the desktop program links. `capture_screen` starts it when
// it is there.
#include "platform/process/process_info.h"
#include "src/capture/vodovuzez_capture_worker.h"

int main(int argc, char** argv) {
    platform::set_process_args(argc, argv);
    platform::prepare_process();
    tovrane::run_capture_worker_if_requested();
    // Without the switch there is nothing to do.
    return 1;
}
