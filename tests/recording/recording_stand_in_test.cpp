// The recording commands against a scripted stand-in media program, for the
// failures the real program cannot be made to show on demand: an exit before
// it records, a start that never becomes ready, an engine stall, a stop it
// ignores, a receipt that is no receipt, a poisoned slot and page reloads.
// Each test runs in a process of its own (the slot lives as long as the
// process does).
#include <thread>

#include <gtest/gtest.h>

#include "base/json.h"
#include "src/core/page_generation.h"
#include "src/recording/active_recording.h"
#include "src/recording/meeting_audio_commands.h"
#include "src/recording/registry_prewarm.h"
#include "tests/support/stand_in_recording.h"
#include "tests/support/wait.h"

namespace tovrane {
namespace {

using base::json::Json;
using base::json::OrderedJson;
using namespace std::chrono_literals;

constexpr const char* kChat = test_support::kStandInChat;
constexpr const char* kRecA = "7c9e6679-7425-40de-944b-e07fc1f90ae7";
constexpr const char* kRecB = "16fd2706-8baf-433b-82eb-8c7fada847da";

class StandInTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto& media = recording_timings().media;
        media.startup_deadline = 1500ms;
        media.ready_wait = 1500ms;
        media.stop_grace = 800ms;
        media.reap_margin = 1000ms;
    }

    RecordingAnswer start(const std::string& rec) { return runtime_.start(rec); }
    fw::AppHandle& app() { return *runtime_.app(); }
    void scenario(const std::string& name) { runtime_.set("STAND_IN_SCENARIO", name); }

    static std::string error_json(const RecordingAnswer& answer) {
        return answer ? "no error: " + base::json::dump(answer.value()) : base::json::dump(to_json(answer.error()));
    }

    static Json error_of(const RecordingAnswer& answer) {
        return answer ? Json() : to_json(answer.error());
    }

    static void expect_ok(const RecordingAnswer& answer) {
        EXPECT_TRUE(answer.ok()) << error_json(answer);
    }

    static std::string plain_error(const base::Status& st) { return st ? "ok" : st.error().text(); }

    test_support::StandInRuntime runtime_;
};

TEST_F(StandInTest, ExitBeforeReadyIsAnAudioProcessingFailureWithRegistryWords) {
    scenario("exit_before_ready");
    const Json error = error_of(start(kRecA));
    EXPECT_EQ(error["cause"], "audio_processing") << error;
    EXPECT_EQ(error["failureKind"], "worker_exit");
    EXPECT_NE(error["message"].get<std::string>().find("No capture device"), std::string::npos) << error;
    ASSERT_TRUE(error["startup"].contains("warnings")) << error;
    EXPECT_EQ(error["startup"]["warnings"].back(), "registry_cold");
    // The slot keeps the failed recording: its polls give the failure.
    EXPECT_EQ(error_of(poll_native_meeting_recording(kRecA))["failureKind"], "worker_exit");
    // A failed start leaves its recovery record, listed without audio.
    auto listed = list_native_meeting_recordings(app(), "u1", std::nullopt);
    ASSERT_TRUE(listed.ok()) << listed.error();
    ASSERT_EQ((*listed)["pending"].size(), 1u);
    EXPECT_EQ((*listed)["pending"][0]["hasAudio"], false);
    EXPECT_EQ(plain_error(acknowledge_native_meeting_recording(kChat, kRecA)), "ok");
}

TEST_F(StandInTest, NeverReadyTimesOut) {
    scenario("never_ready");
    const Json error = error_of(start(kRecA));
    EXPECT_EQ(error["cause"], "native_ipc") << error;
    EXPECT_EQ(error["failureKind"], "startup_timeout") << error;
    EXPECT_EQ(error["startup"]["stage"], "worker_started") << error;
}

TEST_F(StandInTest, EngineStallRejectsPollsAsConsumerStall) {
    scenario("engine_stall");
    expect_ok(start(kRecA));
    Json error;
    (void)test_support::wait_until(
        [&] {
            auto polled = poll_native_meeting_recording(kRecA);
            if (polled) return false;
            error = error_of(polled);
            return true;
        },
        30s, 50ms);
    EXPECT_EQ(error["cause"], "consumer_stall") << error;
    EXPECT_EQ(error["failureKind"], "engine_stall");
    EXPECT_EQ(error_of(stop_native_meeting_recording(kRecA))["failureKind"], "engine_stall");
}

TEST_F(StandInTest, StopIgnoredEndsInForcedTermination) {
    runtime_.set("FAKE_MEDIA_SCENARIO", "ignore_stop");
    expect_ok(start(kRecA));
    const Json error = error_of(stop_native_meeting_recording(kRecA));
    EXPECT_EQ(error["failureKind"], "shutdown_timeout") << error;
    EXPECT_EQ(error["cause"], "native_ipc");
}

TEST_F(StandInTest, JunkReceiptFailsTheFinalize) {
    expect_ok(start(kRecA));
    // A running recording is refused a second start, whatever its identity.
    EXPECT_EQ(error_json(start(kRecB)),
              R"({"cause":"internal","message":"A native recording still owns its process","name":"NativeRecordingError"})");
    EXPECT_EQ(plain_error(acknowledge_native_meeting_recording(kChat, kRecA)),
              "Recording still has an active capture owner");
    scenario("junk_receipt");
    auto finalized = finalize_native_meeting_recording(app(), kChat, kRecA);
    ASSERT_FALSE(finalized.ok());
    EXPECT_TRUE(finalized.error().starts_with("Invalid media export receipt: ")) << finalized.error();
    // The finalize stopped the recording first.
    EXPECT_EQ(error_json(poll_native_meeting_recording(kRecA)),
              R"({"cause":"native_ipc","message":"Recording has stopped","name":"NativeRecordingError"})");
}

TEST_F(StandInTest, PoisonedSlotRefusesEveryCommandButTheOwnerStopStillEnds) {
    expect_ok(start(kRecA));
    std::thread([] {
        try {
            auto held = ACTIVE_NATIVE_RECORDING().lock();
            throw std::runtime_error("a task failed inside");
        } catch (const std::runtime_error&) {
        }
    }).join();
    ASSERT_TRUE(ACTIVE_NATIVE_RECORDING().is_poisoned());
    const std::string poisoned =
        R"({"cause":"internal","message":"poisoned lock: another task failed inside","name":"NativeRecordingError"})";
    EXPECT_EQ(error_json(start(kRecB)), poisoned);
    EXPECT_EQ(error_json(poll_native_meeting_recording(kRecA)), poisoned);
    EXPECT_EQ(error_json(stop_native_meeting_recording(kRecA)), poisoned);
    const std::string text = "poisoned lock: another task failed inside";
    EXPECT_EQ(finalize_native_meeting_recording(app(), kChat, kRecA).error(), text);
    EXPECT_EQ(plain_error(discard_native_meeting_recording(app(), kChat, kRecA)), text);
    EXPECT_EQ(plain_error(acknowledge_native_meeting_recording(kChat, kRecA)), text);
    EXPECT_EQ(list_native_meeting_recordings(app(), "u1", std::nullopt).error(), text);

    stop_active_recording(false, 0, 3000ms);
    auto held = ACTIVE_NATIVE_RECORDING().lock();
    ASSERT_TRUE(held.poisoned);
    EXPECT_TRUE(media_host::snapshot_media_process(*(*held.guard)->handle).exited);
}

TEST_F(StandInTest, ReloadStopsOnlyTheOldGenerationsRecording) {
    const std::uint64_t old_page = PAGE_GENERATION.load();
    expect_ok(start(kRecA));
    stop_active_recording(true, old_page + 1, 300ms);
    expect_ok(poll_native_meeting_recording(kRecA));
    // The page reloads: its recording stops, the slot still names it.
    PAGE_GENERATION.fetch_add(1);
    stop_active_recording(true, old_page, 3000ms);
    EXPECT_EQ(error_of(poll_native_meeting_recording(kRecA))["message"], "Recording has stopped");

    // The new page's recording is not the old page's worker's business.
    expect_ok(start(kRecB));
    stop_active_recording(true, old_page, 300ms);
    expect_ok(poll_native_meeting_recording(kRecB));
    // Nor is it listed to its own page as cut off, while the old one is.
    auto listed = list_native_meeting_recordings(app(), "u1", std::string(kRecB));
    ASSERT_TRUE(listed.ok()) << listed.error();
    ASSERT_EQ((*listed)["pending"].size(), 1u) << (*listed).dump();
    EXPECT_EQ((*listed)["pending"][0]["recordingId"], kRecA);
    expect_ok(poll_native_meeting_recording(kRecB));
    expect_ok(stop_native_meeting_recording(kRecB));
}

// The new page may still name the recording it remembers from before the
// reload, before the old page's stop has run: that recording is cut off all
// the same, so the list stops it and shows it.
TEST_F(StandInTest, AfterAReloadTheOldPagesRecordingIsListedAsCutOff) {
    expect_ok(start(kRecA));
    PAGE_GENERATION.fetch_add(1);
    auto listed = list_native_meeting_recordings(app(), "u1", std::string(kRecA));
    ASSERT_TRUE(listed.ok()) << listed.error();
    ASSERT_EQ((*listed)["pending"].size(), 1u) << (*listed).dump();
    EXPECT_EQ((*listed)["pending"][0]["recordingId"], kRecA);
    EXPECT_EQ(error_of(poll_native_meeting_recording(kRecA))["message"], "Recording has stopped");
}

TEST_F(StandInTest, ReloadDuringStartupAbandonsTheStart) {
    scenario("never_ready");
    std::thread reload([] {
        std::this_thread::sleep_for(500ms);
        PAGE_GENERATION.fetch_add(1);
    });
    const std::string error = error_json(start(kRecA));
    reload.join();
    EXPECT_EQ(error,
              R"({"cause":"native_ipc","message":"Recording owner was destroyed during startup","name":"NativeRecordingError"})");
}

}  // namespace
}  // namespace tovrane
