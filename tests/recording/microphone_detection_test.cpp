// The call detector's allow-list, session filter and matching, and its
// cycles over a scripted enumeration.
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/json.h"
#include "base/log.h"
#include "src/recording/microphone_detection.h"
#include "tests/support/emit_recorder.h"
#include "tests/support/wait.h"

namespace tovrane {
namespace {

using platform::CaptureSession;
using Sessions = std::vector<CaptureSession>;

// The detector's display name keys are this prefix plus, for nine of the ten entries, the entry's
// id.
constexpr const char* KEY_PREFIX = "vodovuzez.meetingRecording.callDetection.applications.";

// Fills in the path as the one identity. The second and third identities and the two skip flags
// keep their defaults, and tests that need them set them afterwards.
CaptureSession session(std::optional<std::string> path, std::uint32_t pid, std::string source = "testmic") {
    CaptureSession s;
    s.source = std::move(source);
    s.process_path = std::move(path);
    s.pid = pid;
    return s;
}

// Parses the built-in text directly, so the environment variable has no influence on the result.
Allowlist builtin() { return parse_builtin_allowlist(builtin_call_allowlist_text()); }

// Keeps the records of the detector's log target, in the order they were logged, whatever their
// level.
std::vector<std::string> messages_of(const base::log::Capture& capture) {
    std::vector<std::string> out;
    for (const auto& r : capture.records()) {
        if (r.target == CALL_DETECTION_TARGET) out.push_back(r.message);
    }
    return out;
}

// ---- Allow-list ------------------------------------------------------------

TEST(CallAllowlist, BuiltInListHasTheTenApplicationsInOrder) {
    const Allowlist list = builtin();
    std::vector<std::string> ids;
    for (const auto& e : list) ids.push_back(e.id);
    EXPECT_EQ(ids, (std::vector<std::string>{"wechat", "tencent_meeting", "feishu", "dingtalk", "teams", "zoom",
                                             "discord", "slack", "facetime", "browser"}));
    EXPECT_EQ(list[1].display_name_key, std::string(KEY_PREFIX) + "tencentMeeting");
    EXPECT_EQ(list[1].display_name_zh, "腾讯会议");
    // binary, then bundle, then application names
    EXPECT_EQ(list[5], (AllowlistEntry{"zoom", std::string(KEY_PREFIX) + "zoom", {"Zoom.exe", "zoom", "us.zoom.xos", "Zoom"},
                                       "Zoom", "Zoom"}));
    EXPECT_EQ(list[9].display_name_en, "Browser");
    // The three kinds are joined into one list: 18 binaries, 13 bundles and 10 application names
    // make 41.
    EXPECT_EQ(list[9].identities.size(), 18u + 13u + 10u);
    // The exception is "tencent_meeting", whose key is written "tencentMeeting".
    for (const auto& e : list) EXPECT_EQ(e.display_name_key, KEY_PREFIX + (e.id == "tencent_meeting" ? std::string("tencentMeeting") : e.id));
}

TEST(CallAllowlist, AnUnreadableBuiltInTextGivesNoEntries) {
    // The sound entry the broken ones below are variations of. Parsing it first shows that they
    // fail for their own defect and not for something they share with it.
    const std::string entry =
        R"({"id":"a","i18nKey":"k","displayNameEn":"A","displayNameZh":"甲","identities":{"binary":["a"]}})";
    EXPECT_EQ(parse_builtin_allowlist("[" + entry + "]").size(), 1u);
    // White space after the array is accepted.
    EXPECT_EQ(parse_builtin_allowlist("[" + entry + "]  \n").size(), 1u);
    const char* bad[] = {
        R"([{"id":"a","displayNameEn":"A","displayNameZh":"甲","identities":{}}])",                   // no i18nKey
        R"([{"id":"a","id":"b","i18nKey":"k","displayNameEn":"A","displayNameZh":"甲","identities":{}}])",  // repeated
        R"([{"id":"a","i18nKey":"k","displayNameEn":"A","displayNameZh":"甲","identities":{"bundle":[],"bundle":[]}}])",
        R"([{"id":"a","i18nKey":"k","displayNameEn":"A","displayNameZh":"甲"}])",  // no identities
        R"([{"id":1,"i18nKey":"k","displayNameEn":"A","displayNameZh":"甲","identities":{}}])",
        R"([] x)",
        R"([{)",
    };
    for (const char* text : bad) EXPECT_TRUE(parse_builtin_allowlist(text).empty()) << text;
    // Missing identity kinds are empty; unknown keys are skipped.
    const auto one = parse_builtin_allowlist(
        R"([{"id":" a ","i18nKey":"k","displayNameEn":"A","displayNameZh":"甲","promptOnly":true,"identities":{"x":1}}])");
    ASSERT_EQ(one.size(), 1u);
    // The id keeps its spaces here, whereas entries from the environment are trimmed. The unknown
    // kind "x" is skipped although its value is not even a list.
    EXPECT_EQ(one[0], (AllowlistEntry{" a ", "k", {}, "A", "甲"}));
}

TEST(CallAllowlist, EnvironmentEntriesLoadAndMalformedPartsAreSkipped) {
    // Parts are split at ";", fields at the first three "|", and identities at ",". The "pipe"
    // part therefore has the fourth field "a|b,c", which gives the identities "a|b" and "c".
    const Allowlist list = parse_environment_allowlist(
        " recorder | Recorder |录音| reccli , rec2 ;"  // trimmed fields and identities
        "three|fields|only;"                            // no fourth field
        "blank| |名|x;"                                 // blank name
        "commas|C|逗号| , ,\t;"                         // no identity left
        ";"                                             // empty part
        "pipe|P|管|a|b,c;"                              // "|" stays in the fourth field
        "zoom|Z|Z|*");
    // The second member, the translation key, is empty for entries from the environment. A "zoom"
    // entry is kept although the built-in list has that id too.
    EXPECT_EQ(list, (Allowlist{{"recorder", "", {"reccli", "rec2"}, "Recorder", "录音"},
                               {"pipe", "", {"a|b", "c"}, "P", "管"},
                               {"zoom", "", {"*"}, "Z", "Z"}}));
}

TEST(CallAllowlist, TheVariableExtendsTheBuiltInList) {
    ::setenv("TOVRANE_CALL_DETECTION_ALLOWLIST", "recorder|Recorder|录音|reccli", 1);
    // The variable is read at each call, so changing it between calls is enough. One valid part
    // after the ten built-in entries makes 11, and it goes at the end.
    Allowlist list = load_call_allowlist();
    ASSERT_EQ(list.size(), 11u);
    EXPECT_EQ(list.back(), (AllowlistEntry{"recorder", "", {"reccli"}, "Recorder", "录音"}));
    ::setenv("TOVRANE_CALL_DETECTION_ALLOWLIST", "recorder|Recorder|\xff|reccli", 1);
    // The byte 0xff cannot occur in UTF-8, and the entry that holds it is not added.
    EXPECT_EQ(load_call_allowlist().size(), 10u);
    ::unsetenv("TOVRANE_CALL_DETECTION_ALLOWLIST");
    EXPECT_EQ(load_call_allowlist(), builtin());
}

// ---- Normalization and the session filter -------------------------------------

TEST(CallMatching, NormalizationTrimsUnicodeSpaceAndLowersAsciiOnly) {
    struct Case {
        std::string text, normalized, last;
    };
    // U+3000 and U+00A0 are trimmed like ordinary blanks, but Ä and Ö keep their case. Both kinds
    // of slash separate components, so "a/b\\c" ends in "c", and a trailing slash leaves an empty
    // last component.
    const Case cases[] = {
        {"  /Opt/Zoom/ZOOM\t", "/opt/zoom/zoom", "zoom"},
        {"\u3000C:\\Program Files\\Zoom.EXE\u00a0", "c:\\program files\\zoom.exe", "zoom.exe"},
        {"a/b\\c", "a/b\\c", "c"},
        {"dir/", "dir/", ""},
        {"ÄÖ Zoom", "ÄÖ zoom", "ÄÖ zoom"},
        {"", "", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(normalize_identity(c.text), c.normalized) << c.text;
        EXPECT_EQ(last_component(normalize_identity(c.text)), c.last) << c.text;
    }
    // The source is normalized first and must then end in ".monitor". The dot is part of the
    // suffix, so "monitor" alone does not count, and neither does text after it.
    for (const char* s : {"testmic.monitor", " SINK.MONITOR \n", ".monitor"}) EXPECT_TRUE(is_monitor_source(s)) << s;
    for (const char* s : {"testmic", "monitor", "sink.monitor.x", "sink.monitor2"}) EXPECT_FALSE(is_monitor_source(s)) << s;
}

TEST(CallMatching, OwnProcessAndWebEngineSessionsAreExcluded) {
    struct Case {
        CaptureSession s;
        bool excluded;
    };
    // Sessions without a path, so the filter has to decide by the second or third identity.
    auto with_ids = [](std::optional<std::string> second, std::optional<std::string> third) {
        CaptureSession s = session(std::nullopt, 50);
        s.second_identity = std::move(second);
        s.third_identity = std::move(third);
        return s;
    };
    // Two kinds of comparison are at work. "tovrane" counts anywhere in the text, while the web
    // engine names must equal the whole last component, so "webkitwebprocess2" passes. A session
    // with no identity at all is not excluded here; it drops out later because nothing matches it.
    const Case cases[] = {
        {session("/usr/bin/zoom", 7), true},                  // the program's own id
        {session("/usr/bin/zoom", 0), false},                 // 0 is never the own id
        {session("/home/u/TovRane-x/zoom", 50), true},        // "tovrane" in any folder, any case
        {session("/opt/x/My-TOVRANE", 50), true},
        {session("/usr/lib/WebKitWebProcess", 50), true},
        {session("C:\\x\\MSEdgeWebView2.exe", 50), true},
        {session("webcontent", 50), true},
        {session("/usr/lib/webkitwebprocess2", 50), false},
        {with_ids(std::nullopt, "Tovrane Desktop"), true},
        {with_ids("WebKitNetworkProcess", std::nullopt), true},
        {with_ids("zoom", "Zoom"), false},
        {session(std::nullopt, 50), false},
    };
    // 7 plays the program's own pid; the cases with pid 50 are decided by their identities alone.
    for (const auto& c : cases) {
        EXPECT_EQ(is_own_process_session(c.s, 7), c.excluded)
            << c.s.process_path.value_or(c.s.second_identity.value_or(c.s.third_identity.value_or("-")));
    }
}

// ---- Matching ------------------------------------------------------------------

TEST(CallMatching, ZoomImageInAnyFolderAndCaseIsAZoomCall) {
    for (const char* path : {"C:\\Program Files\\Zoom\\Zoom.exe", "/opt/zoom/ZOOM.EXE", "zoom", "/usr/bin/zoom"}) {
        // The process has pid 42 and the program 7, so the own-pid rule does not interfere.
        const auto calls = collect_detected_calls({session(path, 42)}, 7, builtin());
        ASSERT_EQ(calls.size(), 1u) << path;
        EXPECT_EQ(calls[0], (DetectedCall{"zoom:42", "zoom", std::string(KEY_PREFIX) + "zoom", "Zoom", "Zoom", true, 42,
                                          "testmic"}));
    }
    // Compared as text, which fixes the member order as well as the values.
    EXPECT_EQ(base::json::dump(to_json(collect_detected_calls({session("/usr/bin/zoom", 42)}, 7, builtin())[0])),
              R"({"callKey":"zoom:42","applicationId":"zoom","displayNameKey":")" + std::string(KEY_PREFIX) +
                  R"(zoom","displayNameEn":"Zoom","displayNameZh":"Zoom","allowlisted":true,"pid":42,"source":"testmic"})");
}

TEST(CallMatching, IdentityRules) {
    // The first matching entry wins, so "*" must come last: it catches whatever the three before
    // it leave. A result of "star" below therefore means that none of the others matched.
    const Allowlist list = parse_environment_allowlist(
        "wechat|W|W|wechat;exact|E|E|WeChat.exe;helper|H|H|com.google.Chrome.helper.*;star|S|S|*");
    struct Case {
        CaptureSession s;
        std::string application;  // "" when nothing is reported
    };
    auto second = [](std::string text) {
        CaptureSession s = session(std::nullopt, 9);
        s.second_identity = std::move(text);
        return s;
    };
    // An identity ending in ".*" is a prefix with the dot included: "com.google.chrome.helper."
    // matches "com.google.chrome.helper.renderer" but not the bare "com.google.chrome.helper". It
    // is tried on the whole text and on the last component, so in
    // "/opt/com.google.chrome.helper.d/renderer" it meets "renderer" and fails.
    const Case cases[] = {
        {session("/x/WeChat.exe", 9), "exact"},  // no extension is added or removed
        {session("/x/wechat", 9), "wechat"},
        {second("com.google.chrome.helper.renderer"), "helper"},
        {second("/apps/com.google.Chrome.helper.GPU"), "helper"},  // the last component
        {second("com.google.chrome.helper"), "star"},             // the prefix keeps its dot
        // The prefix counts only at the start of the text or of its last
        // component, not anywhere in the path.
        {second("/opt/com.google.chrome.helper.d/renderer"), "star"},
        {second("/opt/my-com.google.chrome.helper.x"), "star"},
        {second("anything"), "star"},
        {session(std::nullopt, 9), ""},  // nothing to match
    };
    for (const auto& c : cases) {
        const auto calls = collect_detected_calls({c.s}, 1, list);
        EXPECT_EQ(calls.empty() ? "" : calls[0].applicationId, c.application)
            << c.s.process_path.value_or(c.s.second_identity.value_or("-"));
    }
    // "*" elsewhere is an ordinary character; a blank identity never matches.
    const Allowlist literal{{"lit", "", {"a*b", " "}, "L", "L"}};
    // If "*" inside a text were a wildcard, "a*b" would match "axxb".
    EXPECT_TRUE(collect_detected_calls({session("/x/axxb", 9)}, 1, literal).empty());
    EXPECT_EQ(collect_detected_calls({session("/x/A*B", 9)}, 1, literal).size(), 1u);
    // Both the path and the blank identity trim to an empty string. Without the rule for blank
    // identities they would be equal, and the session would count as a call.
    EXPECT_TRUE(collect_detected_calls({session("   ", 9)}, 1, literal).empty());
}

TEST(CallMatching, CollectFiltersDeduplicatesAndPrefersEarlierEntries) {
    Allowlist list = builtin();
    // Appended after the built-in entries. "myzoom" has the identity "zoom" as well, but the
    // built-in entry comes first, so the calls below carry "zoom" and no "myzoom:42" appears.
    for (auto& e : parse_environment_allowlist("myzoom|MyZoom|我的|zoom;recorder|Recorder|录音|reccli")) {
        list.push_back(e);
    }
    // Slack is on the built-in list, so the flag is the one thing that keeps this session and the
    // next from being reported.
    CaptureSession flagged = session("/usr/bin/slack", 60);
    flagged.first_skip_flag = true;
    CaptureSession flagged2 = session("/usr/bin/slack", 61);
    flagged2.second_skip_flag = true;
    const Sessions sessions = {
        session("/usr/bin/zoom", 42, " mic-a "),     // first session of the process: its source
        session("/usr/bin/zoom", 42, "mic-b"),       // same key: dropped
        session("/usr/bin/zoom", 43, "mic-b"),       // another process: another call
        session("/usr/bin/zoom", 44, "Sink.Monitor"),  // monitor
        session("/tmp/tovrane-x/zoom", 45),          // own-process rule
        session("/usr/bin/zoom", 7),                 // own pid
        session("/opt/reccli", 46, "  \t"),          // environment entry, blank source
        session("/usr/bin/gedit", 47),               // unknown application
        flagged,
        flagged2,
    };
    // Ten sessions give three calls, in the order of the sessions: the first "zoom" with pid 42,
    // the one with 43, and "reccli" with 46.
    const auto calls = collect_detected_calls(sessions, 7, list);
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[0].callKey, "zoom:42");
    // The source is trimmed and comes from the first session with this key; "mic-b" of the same
    // process is lost.
    EXPECT_EQ(calls[0].source, "mic-a");
    EXPECT_EQ(calls[1].callKey, "zoom:43");
    // A source that is blank after trimming is reported as "unknown".
    EXPECT_EQ(calls[2], (DetectedCall{"recorder:46", "recorder", "", "Recorder", "录音", true, 46, "unknown"}));
}

// ---- Snapshot and cycles --------------------------------------------------------

using Outcome = base::Result<Sessions>;

// An enumeration that gives the scripted outcomes in turn; a null outcome
// throws.
struct Script {
    // An enumeration takes one step from the front, so a step must be queued before each cycle.
    std::deque<std::optional<Outcome>> steps;
    EnumerateCaptureSessions enumerator() {
        // The function holds a pointer to this Script, which must stay in place as long as the
        // options are in use.
        return [this]() -> Outcome {
            // The step is taken out before the throw, so a throwing outcome is used up like the
            // others.
            auto step = std::move(steps.front());
            steps.pop_front();
            if (!step) throw std::runtime_error("boom");
            return std::move(*step);
        };
    }
};

// Runs cycles one at a time on the test's own thread. Each cycle() queues an outcome and consumes
// it, and slot_ carries the calls and the availability on to the next one, so the order of the
// cycles within a test matters.
class CallDetectorCycles : public ::testing::Test {
protected:
    // Built anew for each cycle but pointing at the same slot, since the state between cycles
    // lives there.
    CallDetectorOptions options() {
        CallDetectorOptions o;
        o.state = &slot_;
        o.enumerate = script_.enumerator();
        return o;
    }
    // nullopt makes the enumeration throw; an error result makes it fail in the ordinary way.
    void cycle(std::optional<Outcome> outcome) {
        script_.steps.push_back(std::move(outcome));
        run_call_detection_cycle(app_, builtin(), options());
    }
    std::string snapshot_text() { return base::json::dump(to_json(get_meeting_call_detection_snapshot(slot_))); }

    CallDetectorSlot slot_;
    Script script_;
    testing::EmitRecorder app_;
};

TEST_F(CallDetectorCycles, BeforeTheFirstCycleTheDetectorHasNotStarted) {
    EXPECT_EQ(snapshot_text(), R"({"platform":"linux","available":false,"reason":"detector has not started","calls":[]})");
}

TEST_F(CallDetectorCycles, ChangesAreLoggedOnceAndEveryCycleEmits) {
    // Info level keeps the detector's debug lines out, so the exact comparisons below see changes
    // alone.
    base::log::Capture capture(spdlog::level::info);
    // Returns the messages added since its last call. The count lives in the mutable lambda
    // itself, so each check must call it exactly once per step, or lines of one cycle would turn
    // up in the next.
    auto lines = [&, seen = std::size_t{0}]() mutable {
        auto all = messages_of(capture);
        std::vector<std::string> fresh(all.begin() + static_cast<std::ptrdiff_t>(seen), all.end());
        seen = all.size();
        return fresh;
    };

    cycle(Sessions{});
    EXPECT_EQ(lines(), (std::vector<std::string>{
                           "[MeetingCallDetection] available=true reason=metadata enumeration is available"}));
    EXPECT_EQ(snapshot_text(),
              R"({"platform":"linux","available":true,"reason":"metadata enumeration is available","calls":[]})");

    // One process on two sources is one call.
    cycle(Sessions{session("/usr/bin/zoom", 42, "mic-a"), session("/usr/bin/zoom", 42, "mic-b"),
                   session("/usr/bin/discord", 43)});
    auto got = lines();
    // Sorted because the order among calls detected in the same cycle is left open.
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, (std::vector<std::string>{
                       "[MeetingCallDetection] call detected application=discord pid=43 source=testmic",
                       "[MeetingCallDetection] call detected application=zoom pid=42 source=mic-a"}));

    // A failed cycle keeps the calls and releases nothing.
    cycle(base::err("MMDeviceEnumerator unavailable: Connection refused (0x00000006)"));
    EXPECT_EQ(lines(), (std::vector<std::string>{"[MeetingCallDetection] available=false reason=MMDeviceEnumerator "
                                                 "unavailable: Connection refused (0x00000006)"}));
    auto snapshot = get_meeting_call_detection_snapshot(slot_);
    EXPECT_FALSE(snapshot.available);
    EXPECT_EQ(snapshot.calls.size(), 2u);
    cycle(std::nullopt);  // a panic inside the enumeration
    // The text of the exception ends up behind a fixed beginning, and the calls from before are
    // kept as with an ordinary failure.
    EXPECT_EQ(get_meeting_call_detection_snapshot(slot_).reason,
              "meeting call detector enumeration failed unexpectedly: boom");
    EXPECT_EQ(get_meeting_call_detection_snapshot(slot_).calls.size(), 2u);
    // The detector was already unavailable, so a second failure with another reason is no change
    // and adds no availability line.
    for (const auto& line : lines()) EXPECT_EQ(line.find("[MeetingCallDetection]"), std::string::npos) << line;

    // Zoom restarted (new pid), discord ended: detected before released.
    cycle(Sessions{session("/usr/bin/zoom", 44, "mic-a"), session("/usr/bin/tovrane", 45),
                   session("/usr/bin/zoom", static_cast<std::uint32_t>(::getpid()))});
    got = lines();
    // One availability line, one detection and two releases. The sessions with pid 45 and with the
    // test's own pid add nothing, the first for its name and the second for its pid.
    ASSERT_EQ(got.size(), 4u);
    EXPECT_EQ(got[0], "[MeetingCallDetection] available=true reason=metadata enumeration is available");
    EXPECT_EQ(got[1], "[MeetingCallDetection] call detected application=zoom pid=44 source=mic-a");
    // Availability and detection have fixed places at the front, so just the two releases are
    // sorted.
    std::sort(got.begin() + 2, got.end());
    EXPECT_EQ(got[2], "[MeetingCallDetection] call released application=discord pid=43 source=testmic");
    // A release names the source stored with the call, since the session itself is gone by now.
    EXPECT_EQ(got[3], "[MeetingCallDetection] call released application=zoom pid=42 source=mic-a");

    // Same key, new source: nothing logged, the snapshot shows the source.
    cycle(Sessions{session("/usr/bin/zoom", 44, "mic-b")});
    // Calls are told apart by callKey, here "zoom:44" in both cycles, so the new source counts
    // neither as a detection nor as a release.
    EXPECT_TRUE(lines().empty());
    EXPECT_EQ(get_meeting_call_detection_snapshot(slot_).calls.at(0).source, "mic-b");

    // Every cycle emitted the snapshot it stored.
    const auto events = app_.emitted();
    // Six cycles, six events, with the failed and the throwing cycle included.
    ASSERT_EQ(events.size(), 6u);
    for (const auto& e : events) EXPECT_EQ(e.event, "meeting-call-detection-snapshot");
    EXPECT_EQ(events.back().payload, base::json::Json(to_json(get_meeting_call_detection_snapshot(slot_))));
    // Index 2 is the third cycle, the one whose enumeration returned an error.
    EXPECT_EQ(events[2].payload["available"], false);
    EXPECT_EQ(events[2].payload["calls"].size(), 2u);
}

TEST_F(CallDetectorCycles, FailuresBeforeAnySuccessLogNothingAndEmissionFailuresAreDropped) {
    base::log::Capture capture(spdlog::level::info);
    // Emissions now report an error, which must not stop the cycle from storing its result.
    app_.fail_emits("no window");
    cycle(base::err("capture endpoint enumeration failed: Timeout (0x00000008)"));
    cycle(base::err("capture endpoint enumeration failed: Timeout (0x00000008)"));
    // The detector starts out as unavailable, so a failure at this point changes nothing worth a
    // line.
    EXPECT_TRUE(messages_of(capture).empty());
    // The reason is replaced all the same. The second literal uses the delimiter x because its
    // text contains a parenthesis followed by a quote, which would end a plain raw string.
    EXPECT_EQ(snapshot_text(), R"({"platform":"linux","available":false,)"
                               R"x("reason":"capture endpoint enumeration failed: Timeout (0x00000008)","calls":[]})x");
    // The recorder keeps the failed emissions too, so both cycles can be seen to have tried.
    EXPECT_EQ(app_.emitted().size(), 2u);
}

// ---- Start ------------------------------------------------------------------------

TEST(CallDetectorStart, StartsOneThreadThatCyclesUntilStopped) {
    static CallDetectorSlot slot;  // outlives the detached thread
    // Static for the same reason as the slot: the thread's functions use these without capturing
    // them.
    static std::atomic<int> spawned{0}, enumerations{0};
    static std::atomic<bool> ended{false};
    CallDetectorOptions options;
    options.state = &slot;
    // A short pause lets several cycles pass within milliseconds.
    options.timings.pause = std::chrono::milliseconds(10);
    options.enumerate = []() -> base::Result<Sessions> {
        ++enumerations;
        return Sessions{session("/usr/bin/zoom", 42)};
    };
    // Starts a real thread but wraps its body, so that the test can count the starts and see the
    // loop return.
    options.spawn = [](platform::ThreadOptions thread, std::function<void()> body) {
        EXPECT_EQ(thread.name, "meeting-call-detector");
        ++spawned;
        return platform::spawn_thread(std::move(thread), [body = std::move(body)] {
            body();
            ended = true;
        });
    };
    auto app = std::make_shared<testing::EmitRecorder>();
    start_meeting_call_detector(app, options);
    // The slot records the first start, so this call must return without spawning. The counter
    // rises inside the call itself, which is why it can be checked without a wait.
    start_meeting_call_detector(app, options);
    EXPECT_EQ(spawned.load(), 1);

    // Three emissions from a single start show that the thread loops.
    EXPECT_TRUE(test_support::wait_until([&] { return app->emitted().size() >= 3; }, std::chrono::seconds(30), std::chrono::milliseconds(5)));
    EXPECT_EQ(get_meeting_call_detection_snapshot(slot).calls.at(0).callKey, "zoom:42");

    // The flag ends the loop before the next cycle.
    std::shared_ptr<std::atomic<bool>> stop = slot.lock().guard->stop_signal;
    ASSERT_TRUE(stop);
    const int at_stop = enumerations.load();
    stop->store(true);
    // Once the body has returned, the number of enumerations is final and can be compared.
    EXPECT_TRUE(test_support::wait_until([&] { return ended.load(); }, std::chrono::seconds(30), std::chrono::milliseconds(5)));
    // At most the cycle that was under way.
    EXPECT_LE(enumerations.load(), at_stop + 1);
}

TEST(CallDetectorStart, AThreadThatCannotStartBecomesTheReason) {
    CallDetectorSlot slot;
    base::log::Capture capture(spdlog::level::info);
    CallDetectorOptions options;
    options.state = &slot;
    int attempts = 0;
    // Fails without running the body, so no cycle takes place, and what the snapshot shows comes
    // from the start itself.
    options.spawn = [&](platform::ThreadOptions, std::function<void()>) -> base::Result<platform::JoinHandle> {
        ++attempts;
        return base::err("Resource temporarily unavailable (os error 11)");
    };
    start_meeting_call_detector(std::make_shared<testing::EmitRecorder>(), options);
    EXPECT_EQ(base::json::dump(to_json(get_meeting_call_detection_snapshot(slot))),
              R"({"platform":"linux","available":false,)"
              R"x("reason":"Failed to start detector: Resource temporarily unavailable (os error 11)","calls":[]})x");
    const auto records = capture.records();
    // Counts the records of any target, so this also shows that nothing else was logged.
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, spdlog::level::err);
    EXPECT_EQ(records[0].message,
              "[MeetingCallDetection] Failed to start detector: Resource temporarily unavailable (os error 11)");
    // One call makes one attempt; there is no retry inside it.
    EXPECT_EQ(attempts, 1);
    // A failed start must not leave the slot marked as started.
    EXPECT_FALSE(slot.lock().guard->started);
}

}  // namespace
}  // namespace tovrane
