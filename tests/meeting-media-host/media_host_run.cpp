// Drives the supervision library from the command line, printing one JSON
// line per step:
//   media_host_run record DIR SECONDS [--system]
//     runs the build's media program (or $MEDIA_HOST_PROGRAM) through
//     spawn, wait for readiness, a poll every 200 ms, then stop and reap.
//   media_host_run utility BUDGET_S PROGRAM [ARG...]
//     runs one program through the one-shot runner.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "meeting-media-host/lib/supervisor.h"
#include "meeting-media-host/utility/runner.h"
#include "platform/process/process_info.h"
#include "tests/meeting-media-host/snapshot_json.h"
#include "tests/support/wait.h"

namespace {

using base::json::OrderedJson;
using namespace media_host;
using namespace media_host_test;

// Flushes after every line so that a reader on a pipe sees each step as it happens, and so that no
// output waits in the buffer when main ends through exit_process.
void print(const OrderedJson& line) {
    std::printf("%s\n", base::json::dump(line).c_str());
    std::fflush(stdout);
}

// Gives the running polls and the final result the same shape; only the key that holds the packets
// differs, "poll" or "final".
OrderedJson poll_line(const char* key, const MediaPollResult& r) {
    OrderedJson j;
    j[key] = packets_json(r.packets);
    j["snapshot"] = snapshot_json(r.snapshot);
    return j;
}

// The environment variable wins whenever it is set. The fallback path starts from this
// executable's own directory, so it does not depend on the working directory.
std::string media_program() {
    if (const char* p = std::getenv("MEDIA_HOST_PROGRAM")) return p;
    return platform::executable_dir() + "/../bin/tovrane-meeting-media";
}

// Returns 1 when the process cannot be spawned or when stopping and reaping it reports a failure.
// A failed wait for readiness is printed but does not set the exit code by itself.
int record(const std::string& dir, double seconds, bool system) {
    platform::Command command(media_program());
    command.arg("--record").arg(dir);
    if (system) command.arg("--system");
    auto handle = spawn_media_process(std::move(command), dir);
    if (!handle) {
        print(OrderedJson{{"error", handle.error()}});
        return 1;
    }
    // Failure here does not return early: the process has already been spawned, so control must
    // still reach the stop and reap below.
    auto ready = wait_media_ready(*handle);
    if (!ready) {
        print(OrderedJson{{"failure", failure_json(ready.error())}});
    } else {
        print(OrderedJson{{"ready", snapshot_json(ready.value())}});
        // One poll every 200 ms for the time asked.
        const auto span = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::duration<double>(seconds));
        // The span is cut to whole milliseconds, so 0.2505 seconds becomes 250 ms.
        const auto end = std::chrono::steady_clock::now() + span;
        (void)test_support::wait_until(
            [&] {
                // Polls before looking at the clock, so the pass that ends the loop has printed
                // its packets as well.
                print(poll_line("poll", poll_media_process(*handle)));
                return std::chrono::steady_clock::now() >= end;
            },
            span, std::chrono::milliseconds(200));
    }
    auto final_result = stop_and_reap_media_process(*handle);
    if (!final_result) {
        print(OrderedJson{{"failure", failure_json(final_result.error())}});
        return 1;
    }
    print(poll_line("final", final_result.value()));
    return 0;
}

// Prints a single line holding either "output" or "error", never both, and the warnings in both
// cases. The budget may be a fraction: 0.5 becomes 500,000,000 ns.
int utility(double budget_s, const std::string& program, const std::vector<std::string>& args) {
    platform::Command command(program);
    command.args(args);
    const auto budget = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(budget_s));
    const MediaUtilityResult r = run_media_utility(std::move(command), budget, false);
    OrderedJson j;
    if (r.ok()) {
        j["output"] = r.output;
    } else {
        j["error"] = r.error;
    }
    j["warnings"] = r.warnings;
    print(j);
    return r.ok() ? 0 : 1;
}

// Writes to standard error, which keeps standard output to JSON lines. Code 2 tells a wrong
// command line from a run that failed, which gives 1.
int usage() {
    std::fprintf(stderr,
                 "usage: media_host_run record DIR SECONDS [--system]\n"
                 "       media_host_run utility BUDGET_S PROGRAM [ARG...]\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    platform::set_process_args(argc, argv);
    platform::prepare_process();
    const std::vector<std::string> args(argv + 1, argv + argc);
    int code = 2;
    // A fourth argument is accepted only if it is "--system", so the argument count alone can tell
    // record() whether the flag was given.
    if (args.size() >= 3 && args[0] == "record" && (args.size() == 3 || (args.size() == 4 && args[3] == "--system"))) {
        code = record(args[1], std::atof(args[2].c_str()), args.size() == 4);
    } else if (args.size() >= 3 && args[0] == "utility") {
        // Everything after the program name is handed on in order: "utility 5 prog a b" passes a
        // and b, and "utility 5 prog" passes an empty list.
        code = utility(std::atof(args[1].c_str()), args[2], std::vector<std::string>(args.begin() + 3, args.end()));
    } else {
        code = usage();
    }
    // Detached supervision threads may still run; end without waiting.
    platform::exit_process(code);
}
