/*
 * Turns the argument list into one request, runs it and maps the outcome to an exit code.
 * run_request picks the mode and calls a helper, which returns either a finished JSON line or an
 * error; nothing is printed until that result is back in run_media_command_line. The archive
 * helpers open the archive first and work through the owner they get, except discard, which passes
 * the directory straight on. Errors travel up unchanged and are reported in one place.
 */
#include "tovrane-meeting-media/command_line.h"

#include <fmt/format.h>

#include "base/console.h"
#include "tovrane-meeting-media/diagnostics.h"
#include "tovrane-meeting-media/numbers.h"
#include "tovrane-meeting-media/runtime_check.h"
#include "tovrane-meeting-media/worker.h"

namespace media {
namespace {

constexpr const char* kUsage = "Usage: tovrane-meeting-media --record NEW_DIRECTORY [--system]";

Result<std::string> validate_wav(const std::string& file) {
    if (auto st = validate_closed_fragment(file); !st) return std::move(st).error();
    return std::string("{\"valid\":true,\"version\":1}");
}

Result<std::string> inspect(const std::string& dir) {
    // The owner, and with it the lock, is gone before anything is printed.
    auto inspection = [&dir]() -> Result<ArchiveInspection> {
        auto owner = open_archive(dir);
        if (!owner) return std::move(owner).error();
        return inspect_archive(*owner);
    }();
    if (!inspection) return std::move(inspection).error();
    return inspection_summary_line(*inspection);
}

Result<std::string> export_recording(const std::string& dir, const std::string& destination) {
    auto owner = open_archive(dir);
    if (!owner) return std::move(owner).error();
    // Inspection and export share one owner, so the archive stays open from the check for unsealed
    // fragments until the export has returned.
    auto inspection = inspect_archive(*owner);
    if (!inspection) return std::move(inspection).error();
    if (inspection->unsealed_fragments != 0) {
        return Error("Recording has unfinished fragments; complete export is unavailable");
    }
    auto exported = export_archive(*owner, destination);
    if (!exported) return std::move(exported).error();
    return export_receipt_line(*exported);
}

Result<std::string> discard(const std::string& dir) {
    if (auto st = discard_archive(dir); !st) return std::move(st).error();
    return std::string("{\"discarded\":true,\"version\":1}");
}

// Lifts a helper's line into the optional that run_request returns, so an empty optional stays
// reserved for a recording run. An error passes through as it is.
Result<std::optional<std::string>> printed(Result<std::string> line) {
    if (!line) return std::move(line).error();
    return std::optional<std::string>(std::move(*line));
}

// Argument checks in their fixed order: the first rule that applies
// decides, so each mistake always gets the same text.
// The result line to print; nothing for a recording run, whose output is
// its control channel.
Result<std::optional<std::string>> run_request(const std::vector<std::string>& args) {
    if (args.size() > 3) return Error("Too many arguments");
    // A null pointer stands for an argument that was not given, which keeps a missing argument
    // distinct from an empty string.
    const std::string* a1 = args.size() > 0 ? &args[0] : nullptr;
    const std::string* a2 = args.size() > 1 ? &args[1] : nullptr;
    const std::string* a3 = args.size() > 2 ? &args[2] : nullptr;

    // Must come before the two-argument minimum below, because this is the one mode that runs
    // without a path.
    if (a1 && *a1 == "--check-runtime") {
        if (a2) return Error("Runtime check takes no arguments");
        auto report = run_runtime_check();
        if (!report) return std::move(report).error();
        return std::optional<std::string>(runtime_check_line(*report));
    }
    // Catches both an empty command line and a lone argument, so "--inspect" without a path gets
    // the usage text. Past this point a1 and a2 are non-null and can be dereferenced freely.
    if (!a2) return Error(kUsage);
    if (*a1 == "--validate-wav") {
        if (a3) return Error("WAV validation takes one path");
        return printed(validate_wav(*a2));
    }
    if (*a1 == "--inspect") {
        if (a3) return Error("Inspection takes one archive path");
        return printed(inspect(*a2));
    }
    if (*a1 == "--discard") {
        if (a3) return Error("Discard takes one archive path");
        return printed(discard(*a2));
    }
    if (*a1 == "--export") {
        // Export is the one mode that needs a third argument; the other one-shot modes reject it.
        if (!a3) return Error("Export requires a destination");
        return printed(export_recording(*a2, *a3));
    }
    // The option is tested before the mode, so "--foo dir extra" reports an unknown capture
    // option, while "--foo dir" and "--foo dir --system" report the missing capture mode.
    if (a3 && *a3 != "--system") return Error("Unknown capture option");
    if (*a1 != "--record") return Error("An explicit supported capture mode is required");
    WorkerOptions options;
    // Presence is enough here, since any third argument other than "--system" was rejected above.
    options.system = a3 != nullptr;
    if (auto st = run_recording_worker(*a2, options); !st) return std::move(st).error();
    return std::optional<std::string>();
}

}  // namespace

std::string inspection_summary_line(const ArchiveInspection& inspection) {
    // Frames are counted at 48000 per second, so 72000 frames give 1.5 seconds. The cast comes
    // first because an integer division would drop the fraction.
    const double seconds = static_cast<double>(inspection.frames) / 48000.0;
    // Doubled braces are fmt's escape for literal ones; the single pairs are the placeholders.
    return fmt::format("{{\"durationSeconds\":{},\"frames\":{},\"unsealedFragments\":{}}}",
                       format_plain_decimal(seconds), inspection.frames, inspection.unsealed_fragments);
}

std::string export_receipt_line(const ArchiveInspection& exported) {
    return fmt::format("{{\"frames\":{},\"partial\":{},\"unsealed_fragments\":{},\"version\":1}}", exported.frames,
                       exported.partial, exported.unsealed_fragments);
}

int run_media_command_line(const std::vector<std::string>& args) {
    auto line = run_request(args);
    if (!line) {
        report_worker_error(line.error());
        return 1;
    }
    // The first dereference reaches the optional inside the result, the second its text. An empty
    // optional prints nothing and still exits with 0.
    if (*line) base::console::out(**line);
    return 0;
}

}  // namespace media
