// The program's IPC vocabulary: every own command with its arguments, how it
// runs, whether it runs under the panic guard, and its body.
#include "src/ipc/dispatcher.h"

#include "src/node/status.h"
#include "src/node/watchdog.h"
#include "src/power/power.h"
#include "src/recording/meeting_audio_commands.h"
#include "src/recording/microphone_detection.h"
#include "src/capture/composer_screenshot.h"
#include "src/capture/permissions.h"
#include "src/power/prevent_sleep.h"
#include "src/input/screen_capture_shortcut.h"
#include "src/input/voice_input_shortcut.h"
#include "src/capture/screen_capture_cancel.h"
#include "src/capture/system.h"
#include "src/services/notifications.h"
#include "src/services/shell_bridge.h"
#include "src/core/startup_metrics.h"
#include "platform/process/runtime.h"
#include "src/core/panic_guard.h"
#include "src/update/check.h"
#include "src/update/download_commands.h"
#include "src/update/install.h"
#include "src/update/relaunch.h"
#include "src/services/usage_flush.h"
#include "src/services/data_paths.h"
#include "src/services/file_commands.h"
#include "src/services/telegram_detection.h"
#include "src/services/token_file.h"
#include "src/services/workspace_artifacts.h"

namespace tovrane {
namespace {

using base::json::OrderedJson;
using enum ArgKind;

// Names for the third value of a table row, so that a bare true or false need not be decoded
// there.
constexpr bool GUARDED = true;
constexpr bool UNGUARDED = false;

// Answers null whether or not a capture is under way. Its row is Sync while the two capture rows
// are Blocking, which keeps a cancel from queueing behind the capture it is to stop.
fw::InvokeResponse cancel_screen_capture(const CommandCall&) {
    SCREEN_CAPTURE_CANCEL().cancel();
    return resolved(nullptr);
}

// A PNG goes to the page as an array of byte values, written as text
// straight from the bytes.
fw::InvokeResponse png_answer(std::string png) {
    fw::InvokeResponse out;
    // The JSON text is made directly, without a JSON value for each byte: the first four bytes of
    // a PNG file, 0x89 0x50 0x4E 0x47, come out as the numbers 137, 80, 78 and 71.
    out.raw_value = byte_array_json(png);
    return out;
}

fw::InvokeResponse capture_screen_command(const CommandCall&) {
    auto png = capture_screen();
    // The image can be large, so it is moved into png_answer, which takes its text by value. A
    // failure rejects with the capture's own error.
    return png ? png_answer(std::move(*png)) : rejected(png.error());
}

fw::InvokeResponse capture_composer_screenshot_command(const CommandCall& call) {
    auto png = capture_composer_screenshot(*call.app(), call.flag("hideTovrane"));
    // Three outcomes reach the page: an error rejects, a success without an image resolves to
    // null, and an image resolves to its bytes. One star opens the result and the second the
    // optional inside it, so the error test has to come first.
    if (!png) return rejected(png.error());
    return *png ? png_answer(std::move(**png)) : resolved(nullptr);
}

// Answers true without reading the arguments or asking the system. The rows for screen recording,
// accessibility, notification and folder access share it, so a change here alters all four;
// microphone and system audio have bodies that make a request.
fw::InvokeResponse granted(const CommandCall&) { return resolved(true); }
// Accepts the call, ignores its arguments and answers null; reset_tcc_permission is the row that
// uses it.
fw::InvokeResponse nothing(const CommandCall&) { return resolved(nullptr); }

fw::InvokeResponse check_system_permissions_command(const CommandCall& call) {
    // An absent "skip" becomes an empty list, so leaving it out means the same as passing an empty
    // array.
    auto list = check_system_permissions(*call.app(), call.opt_texts("skip").value_or(std::vector<std::string>{}));
    return list ? resolved(to_json(*list)) : rejected(list.error());
}

fw::InvokeResponse open_system_settings_command(const CommandCall& call) {
    open_system_settings(call.text("pane"));
    return resolved(nullptr);
}

fw::InvokeResponse pick_folder_dialog_command(const CommandCall& call) {
    auto path = pick_folder_dialog(*call.app());
    if (!path) return rejected(path.error());
    // A success without a path resolves to null, so the page has to test for null before it uses
    // the answer as a folder.
    return *path ? resolved(**path) : resolved(nullptr);
}

fw::InvokeResponse get_power_status(const CommandCall&) {
    OrderedJson status = OrderedJson::object();
    // Loads the flag as it stands at the moment of the call; nothing is cached for the page, which
    // has to ask again to see a change.
    status["preventSleepActive"] = PREVENT_SLEEP_ACTIVE.load();
    return resolved(std::move(status));
}

fw::InvokeResponse get_meeting_call_detection_snapshot_command(const CommandCall&) {
    // There is no rejecting path: whatever the snapshot holds is the answer.
    return resolved(to_json(get_meeting_call_detection_snapshot()));
}

// Meeting recording: start, poll and stop reject with the recording error
// (keys sorted), the others with a text.
fw::InvokeResponse recording_answer(RecordingAnswer answer) {
    // The failure is a structured error, so to_json makes it an object before the rejection.
    // Start, poll and stop all come through here, which gives the page one error shape to handle
    // for the three.
    if (!answer) return rejected(to_json(answer.error()));
    return resolved(std::move(answer).value());
}
fw::InvokeResponse recording_failed_task(const std::string& text) {
    // Used as the last value of the start and stop rows. When the blocking task itself fails, the
    // framework's text is wrapped into the same kind of error object that recording_answer rejects
    // with, so the page needs no second case. The poll row is Sync and leaves that value empty.
    return rejected(to_json(recording_error_from_framework_error(text)));
}
fw::InvokeResponse start_recording_command(const CommandCall& c) {
    // "recovery" goes on as the JSON value the page sent, because its row declares it Value; no
    // field of it is looked at here, so its shape is for start_native_meeting_recording to judge.
    return recording_answer(start_native_meeting_recording(c.app(), c.text("chatId"), c.text("recordingId"),
                                                           c.flag("system"), c.value("recovery")));
}
fw::InvokeResponse poll_recording_command(const CommandCall& c) {
    return recording_answer(poll_native_meeting_recording(c.text("recordingId")));
}
fw::InvokeResponse stop_recording_command(const CommandCall& c) {
    return recording_answer(stop_native_meeting_recording(c.text("recordingId")));
}
fw::InvokeResponse finalize_recording_command(const CommandCall& c) {
    // The chat id comes before the recording id here, as in start, discard and acknowledge. Both
    // are texts, so swapped arguments would still compile.
    auto result = finalize_native_meeting_recording(*c.app(), c.text("chatId"), c.text("recordingId"));
    return answered(std::move(result));
}
fw::InvokeResponse discard_recording_command(const CommandCall& c) {
    auto done = discard_native_meeting_recording(*c.app(), c.text("chatId"), c.text("recordingId"));
    // A successful discard has no value of its own, so the page gets an explicit null.
    return done ? resolved(nullptr) : rejected(done.error());
}
fw::InvokeResponse acknowledge_recording_command(const CommandCall& c) {
    auto done = acknowledge_native_meeting_recording(c.text("chatId"), c.text("recordingId"));
    return done ? resolved(nullptr) : rejected(done.error());
}
fw::InvokeResponse list_recordings_command(const CommandCall& c) {
    // An absent "activeRecordingId" is handed on as an empty optional, which keeps "none given"
    // apart from an empty id.
    auto result = list_native_meeting_recordings(*c.app(), c.text("userId"), c.opt_text("activeRecordingId"));
    return answered(std::move(result));
}
fw::InvokeResponse microphone_access_command(const CommandCall& c) {
    // The local hides the function `granted` above within this body. The outcome of the request
    // resolves, whatever it is; only a request that fails rejects.
    auto granted = request_microphone_access(c.app());
    return granted ? resolved(*granted) : rejected(granted.error());
}
fw::InvokeResponse system_audio_access_command(const CommandCall& c) {
    auto granted = request_system_audio_access(c.app());
    return granted ? resolved(*granted) : rejected(granted.error());
}

fw::InvokeResponse set_prevent_sleep_command(const CommandCall& call) {
    // "statusLabel" may be left out and then arrives as an empty optional; "enabled" is required
    // by the row.
    auto done = power::set_prevent_sleep(call.flag("enabled"), call.opt_text("statusLabel"));
    return done ? resolved(nullptr) : rejected(done.error());
}

fw::InvokeResponse register_voice_input_shortcut_command(const CommandCall& call) {
    // The answer can take as long as the listener needs to get ready, by default up to two
    // seconds, and after a failed start also the time of the join. A thread that cannot be created
    // panics inside start_listener, and the GUARDED setting of the row is there to catch that.
    return answered(input::register_voice_input_shortcut(call.app(), call.text("shortcut")));
}
fw::InvokeResponse unregister_voice_input_shortcut_command(const CommandCall&) {
    // Returns after the listener thread has been joined, so once the page has its null the old
    // listener queues no further event. With no listener running there is nothing to join and the
    // answer is the same.
    input::unregister_voice_input_shortcut();
    return resolved(nullptr);
}
fw::InvokeResponse test_global_shortcut_command(const CommandCall&) { return resolved(input::test_global_shortcut()); }
fw::InvokeResponse register_screen_capture_shortcut_command(const CommandCall& call) {
    // A refusal by the capability gate and a failed start reach the page the same way, as a
    // rejection. The row is Blocking, so waiting for the listener holds a worker.
    return answered(input::register_screen_capture_shortcut(call.app(), call.text("shortcut")));
}
fw::InvokeResponse unregister_screen_capture_shortcut_command(const CommandCall&) {
    input::stop_screen_capture_listener();
    return resolved(nullptr);
}
fw::InvokeResponse screen_capture_capabilities_command(const CommandCall&) {
    // The detection is called for each request and its record is not kept here. A session without
    // support is still a resolved record, so the page has to read its "supported" and "reason"
    // fields.
    return resolved(input::capabilities_to_json(platform::detect_screen_capture_session()));
}

fw::InvokeResponse read_startup_metrics_command(const CommandCall&) { return answered(read_startup_metrics()); }
fw::InvokeResponse clear_startup_metrics_command(const CommandCall&) { return answered(clear_startup_metrics()); }
fw::InvokeResponse read_startup_timeline_command(const CommandCall&) { return answered(read_startup_timeline()); }

fw::InvokeResponse relaunch_command(const CommandCall& call) {
    // Shared by restart_for_update, restart_app and relaunch_app, so a change here alters all
    // three. The null answer is built only after the request has returned.
    update::request_relaunch(*call.app());
    return resolved(nullptr);
}

fw::InvokeResponse check_for_update_command(const CommandCall& call) {
    // Without a channel the empty optional is passed on, which leaves the choice of a default to
    // check_for_update.
    auto result = update::check_for_update(call.text("prefix"), call.opt_text("channel"));
    return answered(std::move(result));
}
fw::InvokeResponse start_update_download_command(const CommandCall& call) {
    auto started = update::start_update_download(call.text("downloadUrl"), call.u64("fileSize"));
    // Null says only that start_update_download succeeded. The page reads the progress through
    // poll_update_download_progress and runs the install through finish_update_download.
    return started ? resolved(nullptr) : rejected(started.error());
}
fw::InvokeResponse poll_update_download_progress_command(const CommandCall&) {
    // This body cannot reject, so a download that fails has to show in the progress value itself.
    return resolved(update::poll_update_download_progress());
}
fw::InvokeResponse abort_update_download_command(const CommandCall&) {
    // The page gets null whether or not a download was running, so it can abort without polling
    // first.
    update::abort_update_download();
    return resolved(nullptr);
}
// The install waits for the installer, so it holds a blocking worker, not
// a task thread.
fw::InvokeResponse finish_update_download_command(const CommandCall&) {
    // The row's guard covers the thread this body runs on, not the worker. The inner run_guarded
    // turns a panic of the install into an error result on the worker, which then travels back
    // like any other result.
    auto installed = platform::Runtime::global().spawn_blocking(
        [] { return run_guarded("finish_update_download", [] { return update::finish_update_download(); }); });
    // Waits without a time limit, unlike the recv_for in start_listener, so the command is
    // answered only when the install has ended.
    auto received = installed.recv();
    // A failed receive means that the task went away without sending a result. An install that
    // failed is a different case: it is received as a result that holds an error, and is answered
    // below.
    if (!received.ok()) return rejected("finish_update_download join error: the install task ended without an answer");
    auto result = received.take();
    return answered(std::move(result));
}

fw::InvokeResponse consume_relaunch_error_command(const CommandCall&) {
    // The relaunch error is the content of the answer here, not a failure of the command, so it
    // resolves and the page has to look at the value.
    return resolved(update::consume_relaunch_error());
}

fw::InvokeResponse read_pending_usage_command(const CommandCall&) {
    auto text = read_pending_usage();
    return answered(std::move(text));
}
fw::InvokeResponse save_pending_usage_command(const CommandCall& call) {
    // The row declares "json" as Text, so the page serialises the record itself and no parsing
    // takes place here.
    auto saved = save_pending_usage(call.text("json"));
    return saved ? resolved(nullptr) : rejected(saved.error());
}
fw::InvokeResponse confirm_usage_flush_command(const CommandCall&) {
    confirm_usage_flush();
    return resolved(nullptr);
}

fw::InvokeResponse open_url_custom_command(const CommandCall& call) {
    auto opened = open_url_custom(call.text("url"));
    return opened ? resolved(nullptr) : rejected(opened.error());
}
fw::InvokeResponse open_path_custom_command(const CommandCall& call) {
    auto opened = open_path_custom(*call.app(), call.text("path"));
    return opened ? resolved(nullptr) : rejected(opened.error());
}
fw::InvokeResponse reveal_item_in_dir_custom_command(const CommandCall& call) {
    auto revealed = reveal_item_in_dir_custom(call.text("path"));
    return revealed ? resolved(nullptr) : rejected(revealed.error());
}
fw::InvokeResponse send_notification_command(const CommandCall& call) {
    // The last two arguments go on as optionals, so send_notification can tell one that was left
    // out from an explicit false or an empty map.
    auto shown = send_notification(*call.app(), call.text("title"), call.text("body"), call.opt_flag("requestPermission"),
                                   call.opt_text_map("data"));
    return shown ? resolved(nullptr) : rejected(shown.error());
}
fw::InvokeResponse print_pdf_from_url_command(const CommandCall& call) {
    auto printed = print_pdf_from_url(*call.app(), call.text("url"));
    return printed ? resolved(nullptr) : rejected(printed.error());
}

fw::InvokeResponse get_server_status_command(const CommandCall&) {
    // If this body panics, the row's server_status_after_panic answers in its place, so the page
    // gets a status object in both cases.
    return resolved(node::to_json(node::get_server_status()));
}
// Unlike the status command, a restart has no panic answer of its own in its row.
fw::InvokeResponse restart_server_command(const CommandCall&) { return answered(node::restart_server()); }

// `get_server_status` never rejects: a panic comes back as a status.
fw::InvokeResponse server_status_after_panic(const std::string& error) {
    // Built key by key, since after a panic there is no status to convert. The same command also
    // answers through node::to_json, so a key renamed there has to be renamed here too.
    OrderedJson status = OrderedJson::object();
    status["running"] = false;
    status["status"] = "error";
    status["error_message"] = error;
    status["node_version"] = nullptr;
    return resolved(std::move(status));
}

// Files, data paths, token, workspace listing and Telegram detection.
fw::InvokeResponse mkdir_custom_command(const CommandCall& c) { return answered(mkdir_custom(c.text("dirPath"))); }
// The answer is always resolved, also for a path that does not exist; the stat command after it is
// the one that can reject.
fw::InvokeResponse file_exists_custom_command(const CommandCall& c) { return resolved(file_exists_custom(c.text("path"))); }
fw::InvokeResponse file_stat_custom_command(const CommandCall& c) { return answered(file_stat_custom(c.text("path"))); }
fw::InvokeResponse read_file_custom_command(const CommandCall& c) {
    auto bytes = read_file_custom(c.text("path"));
    if (!bytes) return rejected(bytes.error());
    // Starts as a success with a null value; the content is then moved into raw_value as
    // read_file_custom returned it, without the byte_array_json step that png_answer takes.
    fw::InvokeResponse out{true, nullptr};
    out.raw_value = std::move(*bytes);
    return out;
}
fw::InvokeResponse read_text_file_custom_command(const CommandCall& c) {
    return answered(read_text_file_custom(c.text("filePath")));
}
fw::InvokeResponse write_text_file_custom_command(const CommandCall& c) {
    // Path first, content second. Both are texts, so a swap would compile and use the content as
    // the path.
    return answered(write_text_file_custom(c.text("filePath"), c.text("content")));
}
fw::InvokeResponse remove_file_custom_command(const CommandCall& c) {
    return answered(remove_file_custom(c.text("filePath")));
}
fw::InvokeResponse copy_file_to_clipboard_command(const CommandCall& c) {
    return answered(copy_file_to_clipboard(c.text("path")));
}
fw::InvokeResponse home_dir_custom_command(const CommandCall&) { return answered(home_dir_custom()); }
fw::InvokeResponse get_data_directory_command(const CommandCall& c) { return answered(get_data_directory(*c.app())); }
fw::InvokeResponse get_storage_directory_command(const CommandCall& c) {
    return answered(get_storage_directory(*c.app()));
}
fw::InvokeResponse get_memory_directory_command(const CommandCall& c) {
    return answered(get_memory_directory(*c.app()));
}
fw::InvokeResponse get_bundled_skills_dir_command(const CommandCall& c) {
    return answered(get_bundled_skills_dir(*c.app()));
}
fw::InvokeResponse get_host_os_command(const CommandCall&) { return resolved(get_host_os()); }
fw::InvokeResponse get_app_info_command(const CommandCall&) { return resolved(get_app_info()); }
fw::InvokeResponse load_token_command(const CommandCall&) {
    auto token = load_token();
    if (!token) return rejected(token.error());
    // Having no stored token is a success with an empty optional and resolves to null; only a
    // failed load rejects. The page can so tell a missing token from one that could not be read.
    return *token ? resolved(**token) : resolved(nullptr);
}
fw::InvokeResponse save_token_command(const CommandCall& c) { return answered(save_token(c.text("token"))); }
fw::InvokeResponse delete_token_command(const CommandCall&) { return answered(delete_token()); }
fw::InvokeResponse list_workspace_artifacts_command(const CommandCall& c) {
    // An absent "includeTemporary" counts as false, while absent "executionIds" stays an empty
    // optional, so the listing can still tell "not given" from an empty list.
    auto listed = list_workspace_artifacts(c.text("chatId"), c.opt_texts("executionIds"),
                                           c.opt_flag("includeTemporary").value_or(false));
    return listed ? resolved(to_json(*listed)) : rejected(listed.error());
}
// Neither Telegram command rejects: what was or was not found is described by the resolved object.
fw::InvokeResponse detect_telegram_desktop_command(const CommandCall&) { return resolved(to_json(detect_telegram_desktop())); }
fw::InvokeResponse check_custom_telegram_path_command(const CommandCall& c) {
    return resolved(to_json(check_custom_telegram_path(c.text("path"))));
}

// The values of a row are, in order: the name the page calls, how the body runs, the guard
// setting, the arguments with their kinds, the body, the answer after a panic and the answer after
// a failed task; empty braces leave either of the last two out. Bodies fetch arguments by name at
// run time, so name and kind have to agree with the row, which the compiler cannot check:
// "fileSize" is declared U64 and read with u64("fileSize").
std::vector<CommandEntry> build_table() {
    // The bodies are local to this file, so one without a row here cannot be called by a page.
    // Work that keeps its thread waiting, such as a capture, the folder dialog or stopping a
    // recording, is marked Blocking; a quick read such as get_power_status is Sync.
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
         {{"chatId", Text}, {"recordingId", Text}, {"system", Bool}, {"recovery", Value}}, start_recording_command, {},
         recording_failed_task},
        {"poll_native_meeting_recording", Runs::Sync, UNGUARDED, {{"recordingId", Text}}, poll_recording_command, {},
         {}},
        {"stop_native_meeting_recording", Runs::Blocking, UNGUARDED, {{"recordingId", Text}}, stop_recording_command,
         {}, recording_failed_task},
        {"finalize_native_meeting_recording", Runs::Blocking, UNGUARDED, {{"chatId", Text}, {"recordingId", Text}},
         finalize_recording_command, {}, {}},
        {"discard_native_meeting_recording", Runs::Blocking, UNGUARDED, {{"chatId", Text}, {"recordingId", Text}},
         discard_recording_command, {}, {}},
        {"acknowledge_native_meeting_recording", Runs::Blocking, UNGUARDED,
         {{"chatId", Text}, {"recordingId", Text}}, acknowledge_recording_command, {}, {}},
        {"list_native_meeting_recordings", Runs::Blocking, UNGUARDED,
         {{"userId", Text}, {"activeRecordingId", OptText}}, list_recordings_command, {}, {}},
        {"get_meeting_call_detection_snapshot", Runs::Sync, UNGUARDED, {}, get_meeting_call_detection_snapshot_command,
         {}, {}},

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
        {"set_prevent_sleep", Runs::Sync, GUARDED, {{"enabled", Bool}, {"statusLabel", OptText}},
         set_prevent_sleep_command, {}, {}},
        {"register_voice_input_shortcut", Runs::Sync, GUARDED, {{"shortcut", Text}},
         register_voice_input_shortcut_command, {}, {}},
        {"unregister_voice_input_shortcut", Runs::Sync, GUARDED, {}, unregister_voice_input_shortcut_command, {}, {}},
        {"test_global_shortcut", Runs::Sync, GUARDED, {}, test_global_shortcut_command, {}, {}},
        // start_screen_capture_listener
        {"register_screen_capture_shortcut", Runs::Blocking, GUARDED, {{"shortcut", Text}, {"description", OptText}},
         register_screen_capture_shortcut_command, {}, {}},
        // stop_screen_capture_listener
        {"unregister_screen_capture_shortcut", Runs::Async, GUARDED, {}, unregister_screen_capture_shortcut_command, {},
         {}},
        {"screen_capture_capabilities", Runs::Async, UNGUARDED, {}, screen_capture_capabilities_command, {}, {}},
        {"capture_screen", Runs::Blocking, UNGUARDED, {}, capture_screen_command, {}, {}},
        {"capture_composer_screenshot", Runs::Blocking, UNGUARDED, {{"hideTovrane", Bool}},
         capture_composer_screenshot_command, {}, {}},
        // The label and the panic catch belong to the operations.
        {"request_microphone_access", Runs::Async, UNGUARDED, {}, microphone_access_command, {}, {}},
        {"request_system_audio_access", Runs::Async, UNGUARDED, {}, system_audio_access_command, {}, {}},
        {"request_screen_recording_access", Runs::Blocking, GUARDED, {}, granted, {}, {}},
        {"request_accessibility_access", Runs::Blocking, GUARDED, {}, granted, {}, {}},
        {"request_notification_access", Runs::Async, UNGUARDED, {}, granted, {}, {}},
        {"request_folder_access", Runs::Async, GUARDED, {{"folder", Text}}, granted, {}, {}},
        // probe_system_permissions
        {"check_system_permissions", Runs::Blocking, GUARDED, {{"skip", OptTexts}}, check_system_permissions_command,
         {}, {}},
        {"reset_tcc_permission", Runs::Async, GUARDED, {{"service", Text}}, nothing, {}, {}},
        {"open_system_settings", Runs::Sync, GUARDED, {{"pane", Text}}, open_system_settings_command, {}, {}},
        {"pick_folder_dialog", Runs::Blocking, GUARDED, {}, pick_folder_dialog_command, {}, {}},

        // Files, browser launch and page services.
        {"file_exists_custom", Runs::Sync, GUARDED, {{"path", Text}}, file_exists_custom_command, {}, {}},
        {"file_stat_custom", Runs::Sync, GUARDED, {{"path", Text}}, file_stat_custom_command, {}, {}},
        {"read_file_custom", Runs::Sync, GUARDED, {{"path", Text}}, read_file_custom_command, {}, {}},
        {"read_text_file_custom", Runs::Sync, GUARDED, {{"filePath", Text}}, read_text_file_custom_command, {}, {}},
        {"write_text_file_custom", Runs::Sync, GUARDED, {{"filePath", Text}, {"content", Text}}, write_text_file_custom_command, {}, {}},
        {"remove_file_custom", Runs::Sync, GUARDED, {{"filePath", Text}}, remove_file_custom_command, {}, {}},
        {"mkdir_custom", Runs::Sync, GUARDED, {{"dirPath", Text}}, mkdir_custom_command, {}, {}},
        {"open_path_custom", Runs::Sync, GUARDED, {{"path", Text}}, open_path_custom_command, {}, {}},
        {"reveal_item_in_dir_custom", Runs::Sync, GUARDED, {{"path", Text}}, reveal_item_in_dir_custom_command, {},
         {}},
        {"copy_file_to_clipboard", Runs::Sync, GUARDED, {{"path", Text}}, copy_file_to_clipboard_command, {}, {}},
        {"open_url_custom", Runs::Sync, GUARDED, {{"url", Text}}, open_url_custom_command, {}, {}},
        {"home_dir_custom", Runs::Sync, GUARDED, {}, home_dir_custom_command, {}, {}},
        {"get_data_directory", Runs::Sync, GUARDED, {}, get_data_directory_command, {}, {}},
        {"get_storage_directory", Runs::Sync, GUARDED, {}, get_storage_directory_command, {}, {}},
        {"get_memory_directory", Runs::Sync, GUARDED, {}, get_memory_directory_command, {}, {}},
        {"get_bundled_skills_dir", Runs::Sync, GUARDED, {}, get_bundled_skills_dir_command, {}, {}},
        {"get_host_os", Runs::Sync, GUARDED, {}, get_host_os_command, {}, {}},
        {"get_app_info", Runs::Sync, GUARDED, {}, get_app_info_command, {}, {}},
        {"load_token", Runs::Sync, GUARDED, {}, load_token_command, {}, {}},
        {"save_token", Runs::Sync, GUARDED, {{"token", Text}}, save_token_command, {}, {}},
        {"delete_token", Runs::Sync, GUARDED, {}, delete_token_command, {}, {}},
        {"read_pending_usage", Runs::Sync, GUARDED, {}, read_pending_usage_command, {}, {}},
        {"save_pending_usage", Runs::Sync, GUARDED, {{"json", Text}}, save_pending_usage_command, {}, {}},
        {"confirm_usage_flush", Runs::Sync, GUARDED, {}, confirm_usage_flush_command, {}, {}},
        // send_notification, which shows it through show_notification
        {"send_notification", Runs::Sync, GUARDED,
         {{"title", Text}, {"body", Text}, {"requestPermission", OptBool}, {"data", OptTextMap}},
         send_notification_command, {}, {}},
        {"print_pdf_from_url", Runs::Async, GUARDED, {{"url", Text}}, print_pdf_from_url_command, {}, {}},
        {"list_workspace_artifacts", Runs::Blocking, GUARDED,
         {{"chatId", Text}, {"executionIds", OptTexts}, {"includeTemporary", OptBool}}, list_workspace_artifacts_command, {}, {}},
        {"detect_telegram_desktop", Runs::Sync, GUARDED, {}, detect_telegram_desktop_command, {}, {}},
        {"check_custom_telegram_path", Runs::Sync, GUARDED, {{"path", Text}}, check_custom_telegram_path_command, {}, {}},
    };
}

}  // namespace

const std::vector<CommandEntry>& command_table() {
    // Built at the first call and kept until the process ends; C++ lets one thread construct it
    // while others that arrive meanwhile wait. The rows do not change afterwards, so references to
    // them stay valid and readers need no lock.
    static const std::vector<CommandEntry> table = build_table();
    return table;
}

}  // namespace tovrane
