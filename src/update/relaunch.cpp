#include "src/update/relaunch.h"

#include <chrono>
#include <filesystem>

#include "base/console.h"
#include "base/log.h"
#include "base/utf8.h"
#include "platform/desktop/installation.h"
#include "platform/files/files.h"
#include "platform/process/process.h"
#include "platform/process/process_info.h"
#include "platform/process/thread.h"
#include "src/core/data_dirs.h"
#include "src/core/record_file.h"
#include "src/update/error_text.h"

namespace tovrane::update {

std::atomic<bool> RELAUNCH_REQUESTED{false};

namespace {

using base::json::Json;
using base::json::OrderedJson;

constexpr std::string_view LOG_TARGET = "tovrane::update";
// How long the version a relaunch came from may take to end before its
// folder is left for the next start.
constexpr std::chrono::seconds OLDER_VERSION_EXIT_WAIT{60};

std::filesystem::path relaunch_error_path() { return data_root_dir() / RELAUNCH_ERROR_FILE_NAME; }

std::uint64_t unix_ms_now() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
    return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

std::optional<RelaunchErrorRecord> record_from(const Json& error, const Json& failed_at) {
    if (!error.is_string() || !failed_at.is_number_unsigned()) return std::nullopt;
    return RelaunchErrorRecord{error.get<std::string>(), failed_at.get<std::uint64_t>()};
}

}  // namespace

void start_removing_older_versions() {
    auto thread = platform::spawn_thread({"older versions"}, [] {
        auto removed = platform::remove_older_versions(OLDER_VERSION_EXIT_WAIT);
        if (!removed) {
            base::log::warn(LOG_TARGET, "Failed to remove an older version: {}", removed.error());
            return;
        }
        for (const auto& folder : *removed) base::log::info(LOG_TARGET, "Removed older version {}", folder);
    });
    if (thread) {
        thread->detach();
    } else {
        base::log::warn(LOG_TARGET, "Failed to start removing older versions: {}", thread.error());
    }
}

void request_relaunch(fw::AppHandle& app) {
    base::console::out("🔄 Relaunch requested");
    // Set before the exit is requested, so the exit event always sees it.
    RELAUNCH_REQUESTED.store(true);
    app.request_exit(0);
}

void relaunch_after_exit(fw::AppHandle&) {
    if (!RELAUNCH_REQUESTED.exchange(false)) return;
    // An installed copy starts the stable launcher, which an install has
    // turned to the new version; the old executable's path would start the
    // old version again. A program run from a build folder starts itself.
    if (auto launcher = platform::installed_launcher()) {
        relaunch_executable(*launcher, RelaunchStart::OwnSession);
        return;
    }
    relaunch_executable(platform::executable_path(), RelaunchStart::OwnGroup);
}

void relaunch_executable(const std::string& executable, RelaunchStart how) {
    base::Status started = base::err("the running program's executable path is unknown");
    if (!executable.empty()) {
        // A group of its own, so nothing aimed at ours (a terminal's Ctrl+C
        // on the old run) reaches the new run. Descriptors of ours are
        // close-on-exec and the child closes the rest, so it holds nothing of
        // this process but the standard streams. An installed program's new
        // run is a desktop program's: a session of its own, no terminal.
        platform::Command command(executable);
        if (how == RelaunchStart::OwnSession) {
            command.new_session()
                .standard_input(platform::Stdio::null())
                .standard_output(platform::Stdio::null())
                .standard_error(platform::Stdio::null());
        } else {
            command.own_process_group();
        }
        auto child = platform::spawn(std::move(command));
        started = child ? base::Status{} : base::Status(base::err(child.error()));
    }
    if (started) return;
    base::console::errf("⚠️  Relaunch failed: {}", started.error());
    persist_relaunch_error(started.error());
}

OrderedJson to_json(const RelaunchErrorRecord& record) {
    OrderedJson out = OrderedJson::object();
    out["error"] = record.error;
    out["failed_at_ms"] = record.failed_at_ms;
    return out;
}

void persist_relaunch_error(std::string_view error) {
    const RelaunchErrorRecord record{truncate_error_text(error), unix_ms_now()};
    auto st = write_record_file(relaunch_error_path(), base::json::dump(to_json(record)),
                                {"Relaunch error path has no parent directory", "Failed to create dir: {}",
                                 "Failed to write relaunch error: {}", "Failed to commit relaunch error: {}"});
    if (!st) base::console::errf("⚠️  Failed to persist relaunch error: {}", st.error());
}

std::optional<RelaunchErrorRecord> parse_relaunch_error(std::string_view text) {
    auto parsed = base::json::parse(text);
    if (!parsed) return std::nullopt;
    const Json& value = *parsed;
    if (value.is_array()) {
        if (value.size() != 2) return std::nullopt;
        return record_from(value[0], value[1]);
    }
    if (!value.is_object()) return std::nullopt;
    const Json* error = base::json::member(value, "error");
    const Json* failed_at = base::json::member(value, "failed_at_ms");
    if (!error || !failed_at) return std::nullopt;
    return record_from(*error, *failed_at);
}

std::optional<RelaunchErrorRecord> read_relaunch_error() {
    const auto path = relaunch_error_path();
    if (!platform::path_exists(path.native())) return std::nullopt;
    const auto text = platform::read_file(path.string());
    // Removed whatever the read gave, so a damaged record is reported never
    // and a good one once.
    (void)platform::remove_file(path.string());
    if (!text || !base::utf8::is_valid(*text)) return std::nullopt;
    return parse_relaunch_error(*text);
}

OrderedJson consume_relaunch_error() {
    auto record = read_relaunch_error();
    if (!record) return OrderedJson(nullptr);
    return to_json(*record);
}

}  // namespace tovrane::update
