#include "tovrane-meeting-media/diagnostics.h"

#include <cmath>
#include <mutex>

#include "base/console.h"
#include "tovrane-meeting-media/numbers.h"

namespace media {

void write_stderr_line(std::string_view text) {
    // The console writes one line in one call, but a long line may need
    // several write calls on a pipe; the lock keeps other lines out between.
    static std::mutex stderr_lock;
    std::string line(text);
    line += '\n';
    std::lock_guard guard(stderr_lock);
    base::console::write(base::console::Stream::Err, line);
}

void report_startup_stage(std::string_view stage) {
    std::string text = "native_startup_stage ";
    text += stage;
    write_stderr_line(text);
}

void report_worker_error(const Error& error) { write_stderr_line("Meeting media worker: " + error.report()); }

std::string relative_drift_line(std::optional<double> drift_ppm) {
    const std::string value =
        drift_ppm && std::isfinite(*drift_ppm) ? "Some(" + format_shortest(*drift_ppm) + ")" : "None";
    return "native_relative_drift_ppm=" + value + " (delivery observations; no correction)";
}

}  // namespace media
