/*
 * Reports permissions as id and granted pairs, found by trying the access: a child process reads a
 * file or lists a folder, and its exit code decides. check_system_permissions runs these probes on
 * a blocking worker, waits for the list, then adds the notification entry after a round trip
 * through the main thread. Ids that have no probe are reported as granted, and both request
 * functions simply answer true.
 */
#include "src/capture/permissions.h"

#include <cstdlib>

#include "base/log.h"
#include "base/oneshot.h"
#include "base/utf8.h"
#include "platform/process/process.h"
#include "platform/process/runtime.h"
#include "src/core/panic_guard.h"

namespace tovrane {
namespace {

// Pairs of permission id and folder name under the home directory; the id is also what callers put
// in the skip list.
const char* const FOLDERS[][2] = {
    {"macos:downloads", "Downloads"},
    {"macos:documents", "Documents"},
    {"macos:desktop", "Desktop"},
};

// Starts `program` by its bare name and waits for it within the limit;
// true only for a start that ends with exit code 0.
bool run_probe(platform::Command command, const ProbeTimings& timings) {
    auto child = platform::spawn(std::move(command));
    if (!child) return false;
    // Standard error is drained so a chatty program never blocks on it.
    platform::UniqueFd err = child->take_stderr();
    auto status = child->wait_timeout(timings.limit);
    // Two failures meet here: the wait itself failed, or the limit passed with the child still
    // running. The kill is followed by a wait so that the ended child is reaped and does not
    // linger as a zombie.
    if (!status || !*status) {
        (void)child->kill();
        (void)child->wait();
        return false;
    }
    return (*status)->success();
}

// Adds a slash only where one is missing: "/home/a" and "/home/a/" both give "/home/a/Documents".
std::string join(const std::string& home, const char* name) {
    if (home.empty() || home.back() == '/') return home + name;
    return home + "/" + name;
}

}  // namespace

std::string probe_home_dir() {
    const char* home = std::getenv("HOME");
    // A value that is not valid UTF-8 is treated like an unset one, and "/tmp" is used.
    if (home && base::utf8::is_valid(home)) return home;
    return "/tmp";
}

// Being able to read this file is the test, and its content is discarded. Where the file does not
// exist, cat exits with an error and the answer is false. An error from run_guarded also counts as
// not granted.
bool probe_full_disk_access(const ProbeTimings& timings) {
    return run_guarded("probe_full_disk_access", [&] {
               platform::Command cat("cat");
               cat.arg("/Library/Application Support/com.apple.TCC/TCC.db")
                   .standard_input(platform::Stdio::null())
                   .standard_output(platform::Stdio::null())
                   .standard_error(platform::Stdio::null());
               return run_probe(std::move(cat), timings);
           })
        .value_or(false);
}

// A missing folder and a forbidden one give the same answer, false, since ls fails for both.
bool probe_directory(const std::string& path, const ProbeTimings& timings) {
    return run_guarded("probe_directory", [&] {
               platform::Command ls("ls");
               ls.arg(path)
                   .standard_input(platform::Stdio::null())
                   .standard_output(platform::Stdio::null())
                   .standard_error(platform::Stdio::null());
               return run_probe(std::move(ls), timings);
           })
        .value_or(false);
}

// The probes run one after another, so with nothing skipped the waiting can add up to four times
// the limit. The result has eight entries in a fixed order: full disk access, three folders, four
// constants.
std::vector<PermissionStatus> probe_system_permissions(const std::string& home, const std::set<std::string>& skip,
                                                       const ProbeTimings& timings) {
    std::vector<PermissionStatus> out;
    out.push_back({"macos:full-disk-access", probe_full_disk_access(timings)});
    for (const auto& [id, name] : FOLDERS) {
        // A skipped folder is still listed, as not granted, and the short circuit keeps ls from
        // being started. The skip list is not consulted for the other ids.
        out.push_back({id, !skip.contains(id) && probe_directory(join(home, name), timings)});
    }
    for (const char* id : {"macos:screen-recording", "macos:accessibility", "macos:microphone", "macos:system-audio"}) {
        out.push_back({id, true});
    }
    return out;
}

base::Result<std::vector<PermissionStatus>> check_system_permissions(fw::AppHandle& app,
                                                                     const std::vector<std::string>& skip,
                                                                     const ProbeTimings& timings) {
    const std::string home = probe_home_dir();
    const std::set<std::string> skip_set(skip.begin(), skip.end());
    // The task captures copies, so it does not depend on this function's locals.
    auto probes = platform::Runtime::global().spawn_blocking([home, skip_set, timings] {
        return run_guarded("check_system_permissions",
                           [&] { return probe_system_permissions(home, skip_set, timings); });
    });
    auto got = probes.recv();
    // A closed channel means the task gave no answer at all; an error inside the answer, handled
    // below, comes from run_guarded.
    if (!got.ok()) return base::err(std::string("Permission check failed: channel closed"));
    auto list = got.take();
    if (!list) return base::err("Permission check panicked: " + list.error());

    // Nothing on Linux guards notifications per application; the step still
    // goes through the main thread as the pages' other notification calls do.
    auto [tx, rx] = base::oneshot<bool>();
    auto sender = std::make_shared<base::OneShotSender<bool>>(std::move(tx));
    app.run_on_main_thread([sender] { sender->send(true); });
    // Leaves the callback as the sender's owner. If the callback is dropped without running, the
    // channel closes and recv reports that instead of waiting on a sender held here.
    sender.reset();
    auto notified = rx.recv();
    if (!notified.ok()) return base::err(std::string("Notification probe failed: channel closed"));
    list->push_back({"macos:notifications", notified.take()});
    return std::move(*list);
}

// Keeps the order of the list and puts "id" before "granted"; an empty list gives an empty array,
// not null.
base::json::OrderedJson to_json(const std::vector<PermissionStatus>& list) {
    base::json::OrderedJson out = base::json::OrderedJson::array();
    for (const auto& entry : list) {
        base::json::OrderedJson item = base::json::OrderedJson::object();
        item["id"] = entry.id;
        item["granted"] = entry.granted;
        out.push_back(std::move(item));
    }
    return out;
}

// Opens nothing; the request is only logged.
void open_system_settings(const std::string& pane) {
    base::log::warn(PERMISSIONS_TARGET, "open_system_settings is only supported on macOS (requested: {})", pane);
}

base::Result<bool> request_microphone_access(const fw::AppHandlePtr& app) {
    (void)app;
    return guard_future("request_microphone_access", [] { return true; }).run();
}

base::Result<bool> request_system_audio_access(const fw::AppHandlePtr& app) {
    (void)app;
    return guard_future("request_system_audio_access", [] { return true; }).run();
}

}  // namespace tovrane
