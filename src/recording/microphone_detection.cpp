/*
 * Finds running calls by looking at which processes capture audio. A detached thread loads the
 * allow-list once and then repeats a cycle: enumerate the capture sessions, drop those that cannot
 * be a call, match the rest against the list, store the result in a shared slot and send it to the
 * pages. The slot's lock guards the started flag, the stop signal and the last snapshot, and is
 * not held during enumeration or sending. When enumeration fails, the snapshot is marked
 * unavailable but keeps its last calls.
 */
#include "src/recording/microphone_detection.h"

#include <map>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "base/log.h"
#include "base/utf8.h"
#include "platform/files/known_folders.h"
#include "platform/process/process_info.h"
#include "src/core/panic_guard.h"

namespace tovrane {
namespace {

using base::json::Json;
using base::json::OrderedJson;

// Entries from this variable are added to the built-in ones; they cannot remove or replace any.
constexpr const char* ALLOWLIST_VARIABLE = "TOVRANE_CALL_DETECTION_ALLOWLIST";
constexpr const char* AVAILABLE_REASON = "metadata enumeration is available";
constexpr const char* ENUMERATION_LABEL = "meeting call detector enumeration";

// The known applications. "promptOnly" is a hint for the pages; matching
// treats every entry alike.
constexpr std::string_view BUILTIN_ALLOWLIST = R"json(
[
  {
    "id": "wechat",
    "i18nKey": "vodovuzez.meetingRecording.callDetection.applications.wechat",
    "displayNameEn": "WeChat",
    "displayNameZh": "微信",
    "identities": {
      "binary": ["Weixin.exe", "WeChat.exe", "weixin", "wechat"],
      "bundle": ["com.tencent.xinWeChat", "com.tencent.WeChat"],
      "application": ["WeChat", "Weixin", "微信", "com.tencent.WeChat"]
    }
  },
  {
    "id": "tencent_meeting",
    "i18nKey": "vodovuzez.meetingRecording.callDetection.applications.tencentMeeting",
    "displayNameEn": "Tencent Meeting",
    "displayNameZh": "腾讯会议",
    "identities": {
      "binary": ["wemeetapp.exe", "wemeet", "wemeet-x11"],
      "bundle": ["com.tencent.meeting"],
      "application": ["Tencent Meeting", "TencentMeeting", "Wemeet", "腾讯会议"]
    }
  },
  {
    "id": "feishu",
    "i18nKey": "vodovuzez.meetingRecording.callDetection.applications.feishu",
    "displayNameEn": "Feishu",
    "displayNameZh": "飞书",
    "identities": {
      "binary": ["Feishu.exe", "Lark.exe", "feishu", "lark"],
      "bundle": [
        "com.electron.lark*", "com.larksuite.macos.lark", "com.larksuite.macos.lark.helper",
        "com.larksuite.macos.lark.iron"],
      "application": ["Feishu", "Lark", "飞书"]
    }
  },
  {
    "id": "dingtalk",
    "i18nKey": "vodovuzez.meetingRecording.callDetection.applications.dingtalk",
    "displayNameEn": "DingTalk",
    "displayNameZh": "钉钉",
    "identities": {
      "binary": ["DingTalk.exe", "dingtalk"],
      "bundle": ["com.alibaba.DingTalkMac"],
      "application": ["DingTalk", "钉钉"]
    }
  },
  {
    "id": "teams",
    "i18nKey": "vodovuzez.meetingRecording.callDetection.applications.teams",
    "displayNameEn": "Microsoft Teams",
    "displayNameZh": "Microsoft Teams",
    "identities": {
      "binary": ["ms-teams.exe", "Teams.exe", "teams"],
      "bundle": ["com.microsoft.teams2"],
      "application": ["Microsoft Teams", "Teams"]
    }
  },
  {
    "id": "zoom",
    "i18nKey": "vodovuzez.meetingRecording.callDetection.applications.zoom",
    "displayNameEn": "Zoom",
    "displayNameZh": "Zoom",
    "identities": {
      "binary": ["Zoom.exe", "zoom"],
      "bundle": ["us.zoom.xos"],
      "application": ["Zoom"]
    }
  },
  {
    "id": "discord",
    "i18nKey": "vodovuzez.meetingRecording.callDetection.applications.discord",
    "displayNameEn": "Discord",
    "displayNameZh": "Discord",
    "identities": {
      "binary": ["Discord.exe", "discord"],
      "bundle": ["com.hnc.Discord"],
      "application": ["Discord"]
    }
  },
  {
    "id": "slack",
    "i18nKey": "vodovuzez.meetingRecording.callDetection.applications.slack",
    "displayNameEn": "Slack",
    "displayNameZh": "Slack",
    "identities": {
      "binary": ["slack.exe", "slack"],
      "bundle": ["com.tinyspeck.slackmacgap"],
      "application": ["Slack"]
    }
  },
  {
    "id": "facetime",
    "i18nKey": "vodovuzez.meetingRecording.callDetection.applications.facetime",
    "displayNameEn": "FaceTime",
    "displayNameZh": "FaceTime",
    "identities": {
      "binary": ["FaceTime"],
      "bundle": ["com.apple.FaceTime"],
      "application": ["FaceTime"]
    }
  },
  {
    "id": "browser",
    "i18nKey": "vodovuzez.meetingRecording.callDetection.applications.browser",
    "displayNameEn": "Browser",
    "displayNameZh": "浏览器",
    "promptOnly": true,
    "identities": {
      "binary": [
        "chrome", "chrome.exe", "google-chrome", "google-chrome-stable", "chromium",
        "chromium-browser", "chromium.exe", "msedge", "msedge.exe", "microsoft-edge",
        "microsoft-edge-stable", "firefox", "firefox.exe", "firefox-bin", "brave",
        "brave-browser", "brave-browser-stable", "brave.exe"],
      "bundle": [
        "com.google.Chrome", "com.google.Chrome.helper", "com.google.Chrome.helper.*",
        "org.chromium.Chromium", "org.chromium.Chromium.helper",
        "org.chromium.Chromium.helper.*", "com.microsoft.edgemac",
        "com.microsoft.edgemac.helper", "com.microsoft.edgemac.helper.*", "org.mozilla.firefox",
        "com.brave.Browser", "com.brave.Browser.helper", "com.brave.Browser.helper.*"],
      "application": [
        "Google Chrome", "Google Chrome input", "Chromium", "Chromium input", "Microsoft Edge",
        "Microsoft Edge input", "Firefox", "Firefox input", "Brave", "Brave input"]
    }
  }
]
)json";

// Web-engine helper processes record on behalf of a page of their host, so
// their sessions are never a call of their own.
constexpr std::string_view WEB_ENGINE_PROCESSES[] = {"webkitwebprocess", "webkitnetworkprocess", "webkitcompositor",
                                                    "msedgewebview2.exe", "webcontent"};

// ---- Built-in list ---------------------------------------------------------

// A required text member; absent when missing or not a text.
std::optional<std::string> required_text(const Json& object, const char* key) {
    const Json* value = base::json::member(object, key);
    if (value == nullptr || !value->is_string()) return std::nullopt;
    return value->get<std::string>();
}

// A list of texts that may be missing (empty); absent when it is not one.
std::optional<std::vector<std::string>> optional_texts(const Json& object, const char* key) {
    const Json* value = base::json::member(object, key);
    if (value == nullptr) return std::vector<std::string>{};
    if (!value->is_array()) return std::nullopt;
    std::vector<std::string> texts;
    for (const Json& item : *value) {
        if (!item.is_string()) return std::nullopt;
        texts.push_back(item.get<std::string>());
    }
    return texts;
}

// Strict on purpose of its caller: a missing text, a missing identities object or a list with a
// non-text item rejects the entry. Lists that are absent altogether are accepted as empty.
std::optional<AllowlistEntry> builtin_entry(const Json& object) {
    if (!object.is_object()) return std::nullopt;
    auto id = required_text(object, "id");
    auto key = required_text(object, "i18nKey");
    auto en = required_text(object, "displayNameEn");
    auto zh = required_text(object, "displayNameZh");
    const Json* identities = base::json::member(object, "identities");
    if (!id || !key || !en || !zh || identities == nullptr || !identities->is_object()) return std::nullopt;
    // The empty braces are the identities, which the loop below fills.
    AllowlistEntry entry{std::move(*id), std::move(*key), {}, std::move(*en), std::move(*zh)};
    // The three kinds end up in one flat list, so a binary name, a bundle id and an application
    // name are each compared with whichever texts a session carries.
    for (const char* kind : {"binary", "bundle", "application"}) {
        auto texts = optional_texts(*identities, kind);
        if (!texts) return std::nullopt;
        entry.identities.insert(entry.identities.end(), texts->begin(), texts->end());
    }
    return entry;
}

// ---- Environment entries ---------------------------------------------------

std::vector<std::string_view> split(std::string_view text, char separator, std::size_t max_fields = 0) {
    // Empty fields are kept: "a,,b" gives three fields and an empty text gives one. The views
    // point into the given text and must not outlive it.
    std::vector<std::string_view> fields;
    for (;;) {
        const auto at = text.find(separator);
        // With a limit, the last field takes the rest, separators included: "a|b|c|d|e" with a
        // limit of 4 gives "a", "b", "c" and "d|e". A limit of 0 means none.
        if (at == std::string_view::npos || (max_fields != 0 && fields.size() + 1 == max_fields)) {
            fields.push_back(text);
            return fields;
        }
        fields.push_back(text.substr(0, at));
        text.remove_prefix(at + 1);
    }
}

// Reads id|English name|Chinese name|identities. For example, "demo|Demo|Demo ZH|demo.exe, demo*"
// gives the id "demo" and the identities "demo.exe" and "demo*". With fewer than four fields, or
// an empty id or name, the part is rejected.
std::optional<AllowlistEntry> environment_entry(std::string_view part) {
    const auto fields = split(part, '|', 4);
    if (fields.size() != 4) return std::nullopt;
    // The translation key stays empty, as this format has no field for it; the two display names
    // are therefore required.
    AllowlistEntry entry{std::string(base::utf8::trim(fields[0])), "", {},
                         std::string(base::utf8::trim(fields[1])), std::string(base::utf8::trim(fields[2]))};
    if (entry.id.empty() || entry.display_name_en.empty() || entry.display_name_zh.empty()) return std::nullopt;
    for (std::string_view piece : split(fields[3], ',')) {
        piece = base::utf8::trim(piece);
        if (!piece.empty()) entry.identities.emplace_back(piece);
    }
    // An entry without identities could never match a session, so it is dropped here.
    if (entry.identities.empty()) return std::nullopt;
    return entry;
}

// ---- Matching ----------------------------------------------------------------

// The identity texts a session carries, in the order they are compared.
std::vector<const std::string*> identity_texts(const platform::CaptureSession& session) {
    // The pointers lead into the session, so the result must not outlive it. Texts the session
    // lacks are left out, which spares the callers a test for absence.
    std::vector<const std::string*> texts;
    for (const auto* text : {&session.process_path, &session.second_identity, &session.third_identity}) {
        if (text->has_value()) texts.push_back(&**text);
    }
    return texts;
}

// Expects text and last to be normalized already; only the identity is normalized here. Case is
// ignored for ASCII letters only, so Chinese names must match exactly.
bool identity_matches(std::string_view identity, std::string_view text, std::string_view last) {
    const std::string wanted = normalize_identity(identity);
    // The last component of a path that ends in a separator is empty, and an empty identity would
    // equal it.
    if (wanted.empty()) return false;
    // A star counts only at the end, where it makes the rest a prefix: "com.electron.lark*"
    // matches "com.electron.lark.helper". A lone star leaves an empty prefix and so matches any
    // text.
    if (wanted.back() == '*') {
        const std::string_view prefix = std::string_view(wanted).substr(0, wanted.size() - 1);
        return text.starts_with(prefix) || last.starts_with(prefix);
    }
    return text == wanted || last == wanted;
}

const AllowlistEntry* matching_entry(const Allowlist& allowlist, const platform::CaptureSession& session) {
    const auto texts = identity_texts(session);
    // The order of the allow-list decides: the first entry that matches any text of the session
    // wins, whichever text that is. The returned pointer leads into the list.
    for (const AllowlistEntry& entry : allowlist) {
        for (const std::string* raw : texts) {
            const std::string text = normalize_identity(*raw);
            // For "C:\Apps\Zoom.exe" the text is "c:\apps\zoom.exe" and the last component
            // "zoom.exe", which equals the normalized identity "Zoom.exe". The component is a view
            // into text, so text must stay alive while it is compared.
            const std::string_view last = last_component(text);
            for (const std::string& identity : entry.identities) {
                if (identity_matches(identity, text, last)) return &entry;
            }
        }
    }
    return nullptr;
}

// ---- Detector ----------------------------------------------------------------

void log_changes(const CallDetectionSnapshot& snapshot, bool was_available,
                 const std::map<std::string, DetectedCall>& previous) {
    // Logged only when availability flips, so a run of failing cycles leaves one line; a new
    // reason alone is not logged.
    if (snapshot.available != was_available) {
        base::log::info(CALL_DETECTION_TARGET, "[MeetingCallDetection] available={} reason={}", snapshot.available,
                        snapshot.reason);
    }
    std::map<std::string, const DetectedCall*> current;
    for (const DetectedCall& call : snapshot.calls) current.emplace(call.callKey, &call);
    for (const auto& [key, call] : current) {
        // Keys hold the application id and the pid, so an application restarted under another pid
        // is logged as one call released and another detected.
        if (!previous.contains(key)) {
            base::log::info(CALL_DETECTION_TARGET, "[MeetingCallDetection] call detected application={} pid={} source={}",
                            call->applicationId, call->pid, call->source);
        }
    }
    for (const auto& [key, call] : previous) {
        if (!current.contains(key)) {
            base::log::info(CALL_DETECTION_TARGET, "[MeetingCallDetection] call released application={} pid={} source={}",
                            call.applicationId, call.pid, call.source);
        }
    }
}

// Stores a cycle's outcome and returns the snapshot to send.
CallDetectionSnapshot store_outcome(CallDetectorSlot& slot, base::Result<std::vector<DetectedCall>> outcome) {
    auto state = lock_recovering(slot, "meeting call detector state");
    CallDetectionSnapshot& snapshot = state->snapshot;
    // The old calls are copied, not pointed to, because the assignment below replaces the vector
    // they live in. After a failed cycle both sides are equal and no call change is logged.
    std::map<std::string, DetectedCall> previous;
    for (const DetectedCall& call : snapshot.calls) previous.emplace(call.callKey, call);
    const bool was_available = snapshot.available;
    if (outcome) {
        snapshot.available = true;
        snapshot.reason = AVAILABLE_REASON;
        snapshot.calls = std::move(*outcome);
    } else {
        // A failed cycle knows nothing new about the calls: the last ones stay.
        snapshot.available = false;
        snapshot.reason = outcome.error();
    }
    log_changes(snapshot, was_available, previous);
    // The reference leads into the slot, so this return makes a copy, and does so while the lock
    // is still held.
    return snapshot;
}

}  // namespace

// ---- Records -----------------------------------------------------------------

OrderedJson to_json(const DetectedCall& call) {
    // OrderedJson keeps insertion order, so the order of these assignments is the order of the
    // members in the output.
    OrderedJson out = OrderedJson::object();
    out["callKey"] = call.callKey;
    out["applicationId"] = call.applicationId;
    out["displayNameKey"] = call.displayNameKey;
    out["displayNameEn"] = call.displayNameEn;
    out["displayNameZh"] = call.displayNameZh;
    out["allowlisted"] = call.allowlisted;
    out["pid"] = call.pid;
    out["source"] = call.source;
    return out;
}

OrderedJson to_json(const CallDetectionSnapshot& snapshot) {
    OrderedJson out = OrderedJson::object();
    out["platform"] = snapshot.platform;
    out["available"] = snapshot.available;
    out["reason"] = snapshot.reason;
    // Created as an array up front, so a snapshot without calls gives [] and not null.
    OrderedJson calls = OrderedJson::array();
    for (const DetectedCall& call : snapshot.calls) calls.push_back(to_json(call));
    out["calls"] = std::move(calls);
    return out;
}

// ---- Allow-list --------------------------------------------------------------

std::string_view builtin_call_allowlist_text() { return BUILTIN_ALLOWLIST; }

// All or nothing: one malformed entry empties the whole result, so a mistake in the built-in text
// shows up as no detection at all and not as one application silently missing.
Allowlist parse_builtin_allowlist(std::string_view text) {
    auto parsed = base::json::parse(text);
    if (!parsed || !parsed->is_array()) return {};
    Allowlist entries;
    for (const Json& object : *parsed) {
        auto entry = builtin_entry(object);
        if (!entry) return {};
        entries.push_back(std::move(*entry));
    }
    return entries;
}

// Lenient, unlike the built-in parser: a malformed part is skipped and the others are kept. A
// trailing ';' yields an empty part, which is dropped in the same way.
Allowlist parse_environment_allowlist(std::string_view value) {
    Allowlist entries;
    for (std::string_view part : split(value, ';')) {
        if (auto entry = environment_entry(part)) entries.push_back(std::move(*entry));
    }
    return entries;
}

Allowlist load_call_allowlist() {
    Allowlist entries = parse_builtin_allowlist(BUILTIN_ALLOWLIST);
    const auto value = platform::env_var(ALLOWLIST_VARIABLE);
    // A value that is not valid UTF-8 is ignored as a whole, and the built-in entries stand alone.
    if (value && base::utf8::is_valid(*value)) {
        // Appended after the built-in entries, so when both match a session, the built-in one
        // wins.
        for (AllowlistEntry& entry : parse_environment_allowlist(*value)) entries.push_back(std::move(entry));
    }
    return entries;
}

// ---- Matching ----------------------------------------------------------------

std::string normalize_identity(std::string_view text) { return base::utf8::ascii_lower(base::utf8::trim(text)); }

// Treats both slashes as separators on every platform: "/usr/bin/zoom" gives "zoom", and a text
// without a separator comes back whole. The result is a view into the argument.
std::string_view last_component(std::string_view text) {
    const auto at = text.find_last_of("/\\");
    return at == std::string_view::npos ? text : text.substr(at + 1);
}

// PulseAudio names the monitor of an output with this suffix, as in
// "alsa_output.analog-stereo.monitor". Such a source carries what is being played, not a
// microphone.
bool is_monitor_source(std::string_view source) { return normalize_identity(source).ends_with(".monitor"); }

bool is_own_process_session(const platform::CaptureSession& session, std::uint32_t own_pid) {
    // A pid of 0 is not compared and leaves the decision to the identity texts.
    if (session.pid != 0 && session.pid == own_pid) return true;
    for (const std::string* raw : identity_texts(session)) {
        const std::string text = normalize_identity(*raw);
        const std::string_view last = last_component(text);
        // A substring is enough here, so a process also counts as the program's own when only a
        // folder in its path contains the name.
        if (text.find("tovrane") != std::string::npos || last.find("tovrane") != std::string_view::npos) return true;
        // The engine names are compared whole and without normalization, so the entries of that
        // table must be in lower case.
        for (std::string_view engine : WEB_ENGINE_PROCESSES) {
            if (text == engine || last == engine) return true;
        }
    }
    return false;
}

// Makes at most one call per application and process in a cycle. The caller passes the same
// cycle_keys for all sessions of a cycle and a new set for the next.
std::optional<DetectedCall> match_allowlisted_call(const Allowlist& allowlist, std::set<std::string>& cycle_keys,
                                                   const platform::CaptureSession& session) {
    const AllowlistEntry* entry = matching_entry(allowlist, session);
    if (entry == nullptr) return std::nullopt;
    // Two sessions of process 4120 both give "zoom:4120" and make one call, with the source of the
    // first. A second Zoom process has another pid and makes a call of its own.
    std::string key = fmt::format("{}:{}", entry->id, session.pid);
    if (!cycle_keys.insert(key).second) return std::nullopt;
    const std::string_view source = base::utf8::trim(session.source);
    return DetectedCall{std::move(key),
                        entry->id,
                        entry->display_name_key,
                        entry->display_name_en,
                        entry->display_name_zh,
                        true,
                        session.pid,
                        source.empty() ? "unknown" : std::string(source)};
}

std::vector<DetectedCall> collect_detected_calls(const std::vector<platform::CaptureSession>& sessions,
                                                 std::uint32_t own_pid, const Allowlist& allowlist) {
    std::vector<DetectedCall> calls;
    std::set<std::string> cycle_keys;
    for (const platform::CaptureSession& session : sessions) {
        // The filters come before the matching, so a skipped session does not use up its key. If
        // process 4120 has a monitor session first and a microphone session second, the second
        // still becomes a call.
        if (session.first_skip_flag || is_monitor_source(session.source) || session.second_skip_flag ||
            is_own_process_session(session, own_pid)) {
            continue;
        }
        if (auto call = match_allowlisted_call(allowlist, cycle_keys, session)) calls.push_back(std::move(*call));
    }
    return calls;
}

// ---- Detector ----------------------------------------------------------------

CallDetectorSlot& CALL_DETECTOR_STATE() {
    // A function-local static is built on first use, and only once even if several threads arrive
    // together.
    static CallDetectorSlot state;
    return state;
}

void start_meeting_call_detector(const fw::AppHandlePtr& app, CallDetectorOptions options) {
    CallDetectorSlot& slot = *options.state;
    auto state = lock_recovering(slot, "start meeting call detector");
    // A detector that has been started is not started again, so repeated calls leave one thread
    // running.
    if (state->started) return;
    // The flag is shared by the slot and the thread, since the detached thread may go on reading
    // it after this function returns. The options are copied into the thread too, but their state
    // is a pointer, so the slot must outlive the thread.
    auto stop = std::make_shared<std::atomic<bool>>(false);
    // The lock is held while the thread starts, so its first cycle cannot
    // store an outcome before `started` is recorded.
    auto thread = options.spawn({"meeting-call-detector", 0}, [app, stop, options] {
        // Loaded once, on the new thread; a later change to the environment variable has no effect
        // on a running detector.
        const Allowlist allowlist = load_call_allowlist();
        run_meeting_call_detector(*app, *stop, allowlist, options);
    });
    if (!thread) {
        // The started flag stays false, so a later call can try again, and the reason is kept in
        // the snapshot for pages that read it.
        state->snapshot.reason = fmt::format("Failed to start detector: {}", thread.error());
        base::log::error(CALL_DETECTION_TARGET, "[MeetingCallDetection] {}", state->snapshot.reason);
        return;
    }
    state->started = true;
    state->stop_signal = std::move(stop);
    // Nothing joins this thread; the stop signal stored above is the way to end its loop.
    thread->detach();
}

void run_meeting_call_detector(fw::AppHandle& app, const std::atomic<bool>& stop, const Allowlist& allowlist,
                               const CallDetectorOptions& options) {
    // The flag is read once per round, so a stop takes effect only after the current cycle and its
    // pause are over.
    while (!stop.load()) {
        run_call_detection_cycle(app, allowlist, options);
        std::this_thread::sleep_for(options.timings.pause);
    }
}

void run_call_detection_cycle(fw::AppHandle& app, const Allowlist& allowlist, const CallDetectorOptions& options) {
    auto sessions = run_guarded(ENUMERATION_LABEL, [&] { return options.enumerate(); });
    // An enumeration error is passed on, not handled here: store_outcome needs it to mark the
    // snapshot unavailable while it keeps the last calls. An empty list, in contrast, is a success
    // and clears them.
    base::Result<std::vector<DetectedCall>> calls =
        sessions ? base::Result<std::vector<DetectedCall>>(collect_detected_calls(
                       *sessions, static_cast<std::uint32_t>(platform::current_pid()), allowlist))
                 : base::err(sessions.error());
    // Stored before it is sent, so a page that asks for the snapshot on receiving the event does
    // not get an older one. The slot's lock is already released when the event goes out.
    const CallDetectionSnapshot snapshot = store_outcome(*options.state, std::move(calls));
    // The next cycle sends the snapshot again, so a failed emission is dropped.
    (void)app.emit_ordered(CALL_DETECTION_EVENT, to_json(snapshot));
    // At debug level each cycle leaves a line, so a test can tell that
    // cycles ran without the thing it looks for.
    base::log::get(CALL_DETECTION_TARGET)->debug("[MeetingCallDetection] cycle done");
}

CallDetectionSnapshot get_meeting_call_detection_snapshot(CallDetectorSlot& state) {
    // The temporary guard lives until the end of the statement, so the copy is made under the lock
    // and the caller can use it without one.
    return lock_recovering(state, "read meeting call detector state")->snapshot;
}

}  // namespace tovrane
