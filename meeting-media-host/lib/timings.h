// Every deadline and pause of the supervision library, in one place so that
// tests can shrink them; the defaults are the ones the library runs with.
#pragma once

#include <chrono>

namespace media_host {

struct MediaHostTimings {
    using ms = std::chrono::milliseconds;
    // The media process must report captured frames this long after it was started.
    ms startup_deadline{12'000};
    // A process asked to stop is killed when it still runs this long after.
    ms stop_grace{4'000};
    // `stop_and_reap_media_process` waits the stop grace plus this.
    ms reap_margin{1'000};
    // `wait_media_ready` gives up after this.
    ms ready_wait{12'000};
    // After the exit, how long the two pipe readers may take to finish.
    ms drain_wait{500};
    // The control writer looks at the stop flag at least this often.
    ms control_wait{20};
    // A killed process whose exit status still cannot be read after this
    // long is given up on.
    ms wait_failed_grace{1'000};
};

struct MediaUtilityTimings {
    using ms = std::chrono::milliseconds;
    // How often the runner looks at the child when it cannot sleep on its end.
    ms poll_period{10};
    // After the child's exit, how long each stream may take to close.
    ms drain_wait{500};
};

}  // namespace media_host
