// The program's IPC vocabulary: every own command with its arguments, how it
// runs, whether it runs under the panic guard, and its body. A command whose
// body is not bound yet answers "{name} is not built yet".
#include "src/ipc/dispatcher.h"

#include "src/node/status.h"
#include "src/node/watchdog.h"
#include "src/power/power.h"
#include "src/capture/screen_capture_cancel.h"
#include "src/services/shell_bridge.h"
#include "src/core/startup_metrics.h"
#include "platform/runtime.h"
#include "src/core/panic_guard.h"
#include "src/update/check.h"
#include "src/update/download_commands.h"
#include "src/update/install.h"
#include "src/update/relaunch.h"
#include "src/services/usage_flush.h"

namespace tovrane {
namespace {

using base::json::OrderedJson;
using enum ArgKind;

constexpr bool GUARDED = true;
constexpr bool UNGUARDED = false;

fw::InvokeResponse cancel_screen_capture(const CommandCall&) {
    SCREEN_CAPTURE_CANCEL().cancel();
    return resolve(nullptr);
}

fw::InvokeResponse get_power_status(const CommandCall&) {
    OrderedJson status = OrderedJson::object();
    status["preventSleepActive"] = PREVENT_SLEEP_ACTIVE.load();
    return resolve(std::move(status));
}

fw::InvokeResponse read_startup_metrics_command(const CommandCall&) { return answer(read_startup_metrics()); }
fw::InvokeResponse clear_startup_metrics_command(const CommandCall&) { return answer(clear_startup_metrics()); }
fw::InvokeResponse read_startup_timeline_command(const CommandCall&) { return answer(read_startup_timeline()); }

fw::InvokeResponse relaunch_command(const CommandCall& call) {
    update::request_relaunch(*call.app());
    return resolve(nullptr);
}

fw::InvokeResponse check_for_update_command(const CommandCall& call) {
    auto result = update::check_for_update(call.text("prefix"), call.opt_text("channel"));
    return result ? resolve(std::move(*result)) : reject(result.error());
}
fw::InvokeResponse start_update_download_command(const CommandCall& call) {
    auto started = update::start_update_download(call.text("downloadUrl"), call.u64("fileSize"));
    return started ? resolve(nullptr) : reject(started.error());
}
fw::InvokeResponse poll_update_download_progress_command(const CommandCall&) {
    return resolve(update::poll_update_download_progress());
}
fw::InvokeResponse abort_update_download_command(const CommandCall&) {
    update::abort_update_download();
    return resolve(nullptr);
}
// The install waits for the installer, so it holds a blocking worker, not
// a task thread.
fw::InvokeResponse finish_update_download_command(const CommandCall&) {
    auto installed = platform::Runtime::global().spawn_blocking(
        [] { return run_guarded("finish_update_download", [] { return update::finish_update_download(); }); });
    auto received = installed.recv();
    if (!received.ok()) return reject("finish_update_download join error: the install task ended without an answer");
    auto result = received.take();
    return result ? resolve(std::move(*result)) : reject(result.error());
}

fw::InvokeResponse consume_relaunch_error_command(const CommandCall&) {
    return resolve(update::consume_relaunch_error());
}

fw::InvokeResponse read_pending_usage_command(const CommandCall&) {
    auto text = read_pending_usage();
    return text ? resolve(std::move(*text)) : reject(text.error());
}
fw::InvokeResponse save_pending_usage_command(const CommandCall& call) {
    auto saved = save_pending_usage(call.text("json"));
    return saved ? resolve(nullptr) : reject(saved.error());
}
fw::InvokeResponse confirm_usage_flush_command(const CommandCall&) {
    confirm_usage_flush();
    return resolve(nullptr);
}

fw::InvokeResponse open_url_custom_command(const CommandCall& call) {
    auto opened = open_url_custom(call.text("url"));
    return opened ? resolve(nullptr) : reject(opened.error());
}

fw::InvokeResponse get_server_status_command(const CommandCall&) {
    return resolve(node::to_json(node::get_server_status()));
}
fw::InvokeResponse restart_server_command(const CommandCall&) { return answer(node::restart_server()); }

// `get_server_status` never rejects: a panic comes back as a status.
fw::InvokeResponse server_status_after_panic(const std::string& error) {
    OrderedJson status = OrderedJson::object();
    status["running"] = false;
    status["status"] = "error";
    status["error_message"] = error;
    status["node_version"] = nullptr;
    return resolve(std::move(status));
}

std::vector<CommandEntry> build_table() {
    const CommandBody not_built;
    return {
        // Carried out by the dispatcher itself.
        {"cancel_screen_capture", Runs::Sync, UNGUARDED, {}, cancel_screen_capture, {}, {}},
        {"get_power_status", Runs::Sync, UNGUARDED, {}, get_power_status, {}, {}},

        // Start-up stage record.
        {"read_startup_metrics", Runs::Sync, GUARDED, {}, read_startup_metrics_command, {}, {}},
        {"clear_startup_metrics", Runs::Sync, GUARDED, {}, clear_startup_metrics_command, {}, {}},
        {"read_startup_timeline", Runs::Sync, GUARDED, {}, read_startup_timeline_command, {}, {}},

        // Node.js server supervision.
        {"get_server_status", Runs::Sync, GUARDED, {}, get_server_status_command, server_status_after_panic, {}},
        {"restart_server", Runs::Sync, GUARDED, {}, restart_server_command, {}, {}},

        // Meeting recording control and call detection.
        {"start_native_meeting_recording", Runs::Blocking, UNGUARDED,
         {{"chatId", Text}, {"recordingId", Text}, {"system", Bool}, {"recovery", Value}}, not_built, {}, {}},
        {"poll_native_meeting_recording", Runs::Sync, UNGUARDED, {{"recordingId", Text}}, not_built, {}, {}},
        {"stop_native_meeting_recording", Runs::Blocking, UNGUARDED, {{"recordingId", Text}}, not_built, {}, {}},
        {"finalize_native_meeting_recording", Runs::Blocking, UNGUARDED, {{"chatId", Text}, {"recordingId", Text}},
         not_built, {}, {}},
        {"discard_native_meeting_recording", Runs::Blocking, UNGUARDED, {{"chatId", Text}, {"recordingId", Text}},
         not_built, {}, {}},
        {"acknowledge_native_meeting_recording", Runs::Blocking, UNGUARDED,
         {{"chatId", Text}, {"recordingId", Text}}, not_built, {}, {}},
        {"list_native_meeting_recordings", Runs::Blocking, UNGUARDED,
         {{"userId", Text}, {"activeRecordingId", OptText}}, not_built, {}, {}},
        {"get_meeting_call_detection_snapshot", Runs::Sync, UNGUARDED, {}, not_built, {}, {}},

        // Updates.
        {"check_for_update", Runs::Async, GUARDED, {{"prefix", Text}, {"channel", OptText}},
         check_for_update_command, {}, {}},
        {"start_update_download", Runs::Async, GUARDED, {{"downloadUrl", Text}, {"fileSize", U64}},
         start_update_download_command, {}, {}},
        {"poll_update_download_progress", Runs::Sync, GUARDED, {}, poll_update_download_progress_command, {}, {}},
        {"abort_update_download", Runs::Sync, UNGUARDED, {}, abort_update_download_command, {}, {}},
        {"finish_update_download", Runs::Async, GUARDED, {}, finish_update_download_command, {}, {}},
        {"consume_relaunch_error", Runs::Sync, GUARDED, {}, consume_relaunch_error_command, {}, {}},
        {"restart_for_update", Runs::Async, UNGUARDED, {}, relaunch_command, {}, {}},
        {"restart_app", Runs::Async, UNGUARDED, {}, relaunch_command, {}, {}},
        {"relaunch_app", Runs::Async, UNGUARDED, {}, relaunch_command, {}, {}},

        // Shortcuts, screen capture, permissions and power.
        {"set_prevent_sleep", Runs::Sync, GUARDED, {{"enabled", Bool}, {"statusLabel", OptText}}, not_built, {}, {}},
        {"register_voice_input_shortcut", Runs::Sync, GUARDED, {{"shortcut", Text}}, not_built, {}, {}},
        {"unregister_voice_input_shortcut", Runs::Sync, GUARDED, {}, not_built, {}, {}},
        {"test_global_shortcut", Runs::Sync, GUARDED, {}, not_built, {}, {}},
        // start_screen_capture_listener
        {"register_screen_capture_shortcut", Runs::Blocking, GUARDED, {{"shortcut", Text}, {"description", OptText}},
         not_built, {}, {}},
        // stop_screen_capture_listener
        {"unregister_screen_capture_shortcut", Runs::Async, GUARDED, {}, not_built, {}, {}},
        {"screen_capture_capabilities", Runs::Async, UNGUARDED, {}, not_built, {}, {}},
        {"capture_screen", Runs::Async, UNGUARDED, {}, not_built, {}, {}},
        {"capture_composer_screenshot", Runs::Blocking, UNGUARDED, {{"hideTovrane", Bool}}, not_built, {}, {}},
        {"request_microphone_access", Runs::Async, GUARDED, {}, not_built, {}, {}},
        {"request_system_audio_access", Runs::Async, GUARDED, {}, not_built, {}, {}},
        {"request_screen_recording_access", Runs::Blocking, GUARDED, {}, not_built, {}, {}},
        {"request_accessibility_access", Runs::Blocking, GUARDED, {}, not_built, {}, {}},
        {"request_notification_access", Runs::Async, UNGUARDED, {}, not_built, {}, {}},
        {"request_folder_access", Runs::Async, GUARDED, {{"folder", Text}}, not_built, {}, {}},
        // probe_system_permissions
        {"check_system_permissions", Runs::Blocking, GUARDED, {{"skip", OptTexts}}, not_built, {}, {}},
        {"reset_tcc_permission", Runs::Async, GUARDED, {{"service", Text}}, not_built, {}, {}},
        {"open_system_settings", Runs::Sync, GUARDED, {{"pane", Text}}, not_built, {}, {}},
        {"pick_folder_dialog", Runs::Async, GUARDED, {}, not_built, {}, {}},

        // Files, browser launch and page services.
        {"file_exists_custom", Runs::Sync, GUARDED, {{"path", Text}}, not_built, {}, {}},
        {"file_stat_custom", Runs::Sync, GUARDED, {{"path", Text}}, not_built, {}, {}},
        {"read_file_custom", Runs::Sync, GUARDED, {{"path", Text}}, not_built, {}, {}},
        {"read_text_file_custom", Runs::Sync, GUARDED, {{"filePath", Text}}, not_built, {}, {}},
        {"write_text_file_custom", Runs::Sync, GUARDED, {{"filePath", Text}, {"content", Text}}, not_built, {}, {}},
        {"remove_file_custom", Runs::Sync, GUARDED, {{"filePath", Text}}, not_built, {}, {}},
        {"mkdir_custom", Runs::Sync, GUARDED, {{"dirPath", Text}}, not_built, {}, {}},
        {"open_path_custom", Runs::Sync, GUARDED, {{"path", Text}}, not_built, {}, {}},
        {"reveal_item_in_dir_custom", Runs::Sync, GUARDED, {{"path", Text}}, not_built, {}, {}},
        {"copy_file_to_clipboard", Runs::Sync, GUARDED, {{"path", Text}}, not_built, {}, {}},
        {"open_url_custom", Runs::Sync, GUARDED, {{"url", Text}}, open_url_custom_command, {}, {}},
        {"home_dir_custom", Runs::Sync, GUARDED, {}, not_built, {}, {}},
        {"get_data_directory", Runs::Sync, GUARDED, {}, not_built, {}, {}},
        {"get_storage_directory", Runs::Sync, GUARDED, {}, not_built, {}, {}},
        {"get_memory_directory", Runs::Sync, GUARDED, {}, not_built, {}, {}},
        {"get_bundled_skills_dir", Runs::Sync, GUARDED, {}, not_built, {}, {}},
        {"get_host_os", Runs::Sync, GUARDED, {}, not_built, {}, {}},
        {"get_app_info", Runs::Sync, GUARDED, {}, not_built, {}, {}},
        {"load_token", Runs::Sync, GUARDED, {}, not_built, {}, {}},
        {"save_token", Runs::Sync, GUARDED, {{"token", Text}}, not_built, {}, {}},
        {"delete_token", Runs::Sync, GUARDED, {}, not_built, {}, {}},
        {"read_pending_usage", Runs::Sync, GUARDED, {}, read_pending_usage_command, {}, {}},
        {"save_pending_usage", Runs::Sync, GUARDED, {{"json", Text}}, save_pending_usage_command, {}, {}},
        {"confirm_usage_flush", Runs::Sync, GUARDED, {}, confirm_usage_flush_command, {}, {}},
        // send_notification, which shows it through show_notification
        {"send_notification", Runs::Sync, GUARDED,
         {{"title", Text}, {"body", Text}, {"requestPermission", OptBool}, {"data", OptTextMap}}, not_built, {}, {}},
        {"print_pdf_from_url", Runs::Async, GUARDED, {{"url", Text}}, not_built, {}, {}},
        {"list_workspace_artifacts", Runs::Blocking, GUARDED,
         {{"chatId", Text}, {"executionIds", OptTexts}, {"includeTemporary", OptBool}}, not_built, {}, {}},
        {"detect_telegram_desktop", Runs::Sync, GUARDED, {}, not_built, {}, {}},
        {"check_custom_telegram_path", Runs::Sync, GUARDED, {{"path", Text}}, not_built, {}, {}},
    };
}

}  // namespace

const std::vector<CommandEntry>& command_table() {
    static const std::vector<CommandEntry> table = build_table();
    return table;
}

}  // namespace tovrane
