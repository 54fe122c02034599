// The page forms of the recording records, the failure mapping, the live
// audio assembly, the export receipt, the media command and the recording
// paths.
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <limits>
#include <fstream>

#include <gtest/gtest.h>

#include "base/json.h"
#include "src/recording/media_runtime.h"
#include "src/recording/meeting_audio_commands.h"
#include "src/recording/recording_error.h"
#include "src/recording/recording_paths.h"
#include "src/recording/registry_prewarm.h"
#include "tests/support/temp_profile.h"

namespace tovrane {
namespace {

namespace fs = std::filesystem;
using base::json::Json;
using media_host::MediaSnapshot;

constexpr const char* kChat = "0f8fad5b-d9cb-469f-a165-70867728950e";
constexpr const char* kRec = "7c9e6679-7425-40de-944b-e07fc1f90ae7";

// A failure as an abnormal stop with this reason leaves it.
MediaSnapshot failed_snapshot(std::string reason, std::string message) {
    // Only the failure is filled in and the other fields keep their defaults, so a test that needs
    // warnings or status files adds them itself.
    MediaSnapshot s;
    s.failure = media_host::stop_failure(std::move(reason), std::move(message));
    return s;
}

// Kinds are compared exactly. A capital letter, a trailing space or an extra "s" falls back to
// native_ipc, while failureKind still carries the text as it was given.
TEST(RecordingError, FailureKindsChooseTheCause) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"worker_exit", "audio_processing"}, {"Worker_exit", "native_ipc"}, {"worker_exit ", "native_ipc"},
        {"source_stall", "consumer_stall"},  {"engine_stall", "consumer_stall"}, {"source_stalls", "native_ipc"},
        {"", "native_ipc"},                  {"startup_timeout", "native_ipc"},
    };
    for (const auto& [kind, cause] : cases) {
        const auto error = media_failure_to_error(failed_snapshot(kind, "m"));
        ASSERT_TRUE(error.has_value());
        const Json json = to_json(*error);
        EXPECT_EQ(json["cause"], cause) << kind;
        EXPECT_EQ(json["failureKind"], kind);
    }
    // A snapshot without a failure must give no error at all, not an error with empty fields.
    EXPECT_FALSE(media_failure_to_error(MediaSnapshot{}).has_value());
}

TEST(RecordingError, TextsAreCutByCharacters) {
    // The kind is cut to 64 characters and the message to 16384, each on its own.
    const auto long_kind = media_failure_to_error(failed_snapshot(std::string(100, 'k'), std::string(20'000, 'm')));
    EXPECT_EQ(long_kind->failure_kind, std::string(64, 'k'));
    EXPECT_EQ(long_kind->message.size(), 16'384u);
    std::string two_byte;
    // The text has 16384 characters of two bytes each, so 32768 bytes. It must come through whole,
    // where a limit counted in bytes would drop half of it.
    for (int i = 0; i < 16'384; ++i) two_byte += "\xC3\xA9";
    EXPECT_EQ(recording_error(AudioCause::Internal, two_byte).message, two_byte);
}

// Compares the dumped text, because a missing startup report or gap summary must leave no key
// behind, not a null.
TEST(RecordingError, PlainErrorsHaveThreeKeysInByteOrder) {
    EXPECT_EQ(base::json::dump(to_json(recording_error(AudioCause::NativeIpc, "Recording is not active"))),
              R"({"cause":"native_ipc","message":"Recording is not active","name":"NativeRecordingError"})");
}

TEST(RecordingError, FailureAfterTheEndCarriesSortedDiagnostics) {
    MediaSnapshot s = failed_snapshot("worker_exit", "Media process exited exit code: 1: boom");
    // The warnings alone put a gaps object into the error, with its other counts at zero.
    s.quality_warnings = 3;
    s.exited = true;
    media_host::StatusFiles files;
    files.terminal_error = media_host::ArtifactReadError::Missing;
    // The second track has no offset and the drift is infinite. JSON has no number for infinity,
    // so both appear as null in the expected text.
    files.tracks = media_host::TrackMetadata{{4800, std::nullopt}, std::numeric_limits<double>::infinity()};
    s.status_files = files;
    // The last list holds the warnings. It is empty, and the expected startup object then has no
    // key for it.
    media_host::StartupReport report{"first_frames", 40, {{"worker_started", 5}}, {}};
    s.failure->startup = report;
    const Json json = to_json(*media_failure_to_error(s));
    EXPECT_EQ(base::json::dump(json["gaps"]), R"({"count":0,"longestGapMs":0,"qualityWarnings":3,"totalLostMs":0})");
    EXPECT_EQ(base::json::dump(json["nativeDiagnostics"]),
              R"({"terminal":null,"terminal_error":"missing","tracks":{"offsets":[4800,null],"relative_drift_ppm":null}})");
    EXPECT_EQ(base::json::dump(json["startup"]),
              R"({"elapsedMs":40,"stage":"first_frames","stages":[{"elapsedMs":5,"stage":"worker_started"}]})");
}

// The same numbers are ordered differently by place: inside an error the gap keys are sorted,
// while in a result they keep the order count, total, longest. An empty summary leaves out xruns.
TEST(RecordingError, GapsInAResultKeepTheirOrder) {
    XrunSummary gaps{1, 20, 15, {0, 1}, 0};
    EXPECT_EQ(base::json::dump(to_json(gaps)),
              R"({"count":1,"totalLostMs":20,"longestGapMs":15,"xruns":{"microphone":0,"system":1}})");
    EXPECT_EQ(base::json::dump(to_json(XrunSummary{})), R"({"count":0,"totalLostMs":0,"longestGapMs":0})");
}

// Without a startup report there is nothing to attach warnings to, and none is created. With 11
// warnings present, the first new one becomes the twelfth and the second is dropped.
TEST(RecordingError, StartupWarningsStopAtTwelve) {
    NativeRecordingError error = recording_error(AudioCause::NativeIpc, "m");
    append_startup_warnings(error, {"registry_cold"});
    EXPECT_FALSE(error.startup.has_value());
    error.startup = media_host::StartupReport{"spawned", 0, {}, std::vector<std::string>(11, "w")};
    append_startup_warnings(error, {"registry_cold", "registry_prewarm_concurrent"});
    ASSERT_EQ(error.startup->warnings.size(), 12u);
    EXPECT_EQ(error.startup->warnings.back(), "registry_cold");
}

TEST(LiveAudio, PacketsShareTheSnapshotLevels) {
    MediaSnapshot s;
    s.levels = {0.25, 1.0};
    // The sample bytes become Base64, so the two bytes 1, 0 give "AQA=". Levels belong to the
    // snapshot and not to a packet, so both packets repeat the same pair.
    std::vector<media_host::Packet> packets{{100, {1, 0}}, {200, {1, 2, 3, 4}}};
    EXPECT_EQ(base::json::dump(assemble_live_audio(s, std::move(packets))),
              R"({"packets":[{"pcm":"AQA=","ptsNs":100,"microphone":0.25,"system":1.0},)"
              R"({"pcm":"AQIDBA==","ptsNs":200,"microphone":0.25,"system":1.0}],"unavailable":false,"liveFailure":null})");
    // A live failure by itself makes the audio unavailable, and the packet list is still present
    // but empty.
    s.live_failure = "host_live_packet_overflow";
    EXPECT_EQ(base::json::dump(assemble_live_audio(s, {})),
              R"({"packets":[],"unavailable":true,"liveFailure":"host_live_packet_overflow"})");
}

TEST(ExportReceipt, OnlyPartialIsRead) {
    // Unknown fields and the final newline are accepted, so the media program may write more into
    // the receipt than is read here.
    EXPECT_EQ(*read_export_receipt("{\"frames\":480,\"partial\":true,\"unsealed_fragments\":0,\"version\":1}\n"), true);
    // A one-element array is read as the fields in order. The last bad case shows that two
    // elements are too many.
    EXPECT_EQ(*read_export_receipt(" [false] "), false);
    EXPECT_EQ(*read_export_receipt(R"({"x":{"y":[1]},"partial":false})"), false);
    // An empty detail is found in every string, so for those two cases only the common prefix is
    // really checked.
    const std::vector<std::pair<std::string, std::string>> bad = {
        {"{}", "missing field `partial`"},
        {R"({"partial":true,"partial":false})", "duplicate key `partial`"},
        {R"({"partial":null})", "invalid type: null"},
        {R"({"partial":true} {})", ""},
        {"", ""},
        {"[true,false]", "invalid length 2"},
    };
    for (const auto& [text, detail] : bad) {
        auto receipt = read_export_receipt(text);
        ASSERT_FALSE(receipt.ok()) << text;
        EXPECT_TRUE(receipt.error().starts_with("Invalid media export receipt: ")) << receipt.error();
        EXPECT_NE(receipt.error().find(detail), std::string::npos) << receipt.error();
    }
}

// Each test gets a temporary profile, and the runtime in it is no more than a manifest. That is
// enough, because these tests build the command and never start it.
class MediaCommandTest : public testing::TempProfileTest {
protected:
    fs::path runtime() const { return dir_ / "runtime"; }
    void manifest(const std::string& text) const { testing::write_text(runtime() / "manifest.json", text); }
};

TEST_F(MediaCommandTest, ManifestIsCheckedBeforeAnythingIsBuilt) {
    const std::string hex64(64, 'a');
    // The hash must be 64 hex digits: one too few, one too many and a "g" in the last place are
    // each refused. An array and a number fail with the same text.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {R"({"sourceHash":")" + std::string(63, 'a') + "\"}", "Invalid media runtime manifest"},
        {R"({"sourceHash":")" + std::string(65, 'a') + "\"}", "Invalid media runtime manifest"},
        {R"({"sourceHash":")" + std::string(63, 'a') + "g\"}", "Invalid media runtime manifest"},
        {"[\"" + hex64 + "\"]", "Invalid media runtime manifest"},
        {R"({"sourceHash":5})", "Invalid media runtime manifest"},
    };
    for (const auto& [text, error] : cases) {
        manifest(text);
        auto built = build_media_command(runtime().string(), (dir_ / "cache").string());
        ASSERT_FALSE(built.ok()) << text;
        EXPECT_EQ(built.error(), error);
    }
    // An empty manifest is not valid JSON, so it gets an error of its own, different from the one
    // for a readable manifest with bad content.
    manifest("");
    auto empty = build_media_command(runtime().string(), (dir_ / "cache").string());
    ASSERT_FALSE(empty.ok());
    EXPECT_NE(empty.error(), "Invalid media runtime manifest");
    fs::remove(runtime() / "manifest.json");
    auto missing = build_media_command(runtime().string(), (dir_ / "cache").string());
    EXPECT_EQ(missing.error(), "Packaged media runtime is unavailable: No such file or directory (os error 2)");
}

TEST_F(MediaCommandTest, EnvironmentIsConfinedToTheRuntime) {
    // Upper-case digits are accepted, and the registry file's name keeps them as written.
    const std::string upper(64, 'A');
    manifest(R"({"sourceHash":")" + upper + R"(","other":1})");
    ::setenv("GST_PLUGIN_PATH", "/elsewhere", 1);
    ::setenv("LD_LIBRARY_PATH", "/elsewhere", 1);
    ::setenv("GST_PLUGIN_SYSTEM_PATH_1_0", "/usr/lib", 1);
    // The test's own environment is polluted just for this call and cleaned before the first
    // assertion, so a failing check cannot leave the variables set for later tests.
    auto built = build_media_command(runtime().string(), (dir_ / "cache").string());
    ::unsetenv("GST_PLUGIN_PATH");
    ::unsetenv("LD_LIBRARY_PATH");
    ::unsetenv("GST_PLUGIN_SYSTEM_PATH_1_0");
    ASSERT_TRUE(built.ok()) << built.error();
    EXPECT_EQ(built->registry_file, (dir_ / "cache" / ("meeting-gst-" + upper + ".bin")).string());
    // Building the command also creates the cache folder, which the registry file needs before the
    // program runs.
    EXPECT_TRUE(fs::is_directory(dir_ / "cache"));
    EXPECT_EQ(built->command.program(), (runtime() / "bin" / "tovrane-meeting-media").string());
    const auto env = built->command.environment();
    const auto has = [&](const std::string& entry) { return std::find(env.begin(), env.end(), entry) != env.end(); };
    // The '=' is added to the name so that looking for GST_PLUGIN_PATH does not hit
    // GST_PLUGIN_PATH_1_0, which must be there.
    const auto named = [&](const std::string& name) {
        return std::any_of(env.begin(), env.end(), [&](const std::string& e) { return e.starts_with(name + "="); });
    };
    EXPECT_TRUE(has("GST_PLUGIN_SYSTEM_PATH_1_0="));
    EXPECT_TRUE(has("GST_PLUGIN_PATH_1_0=" + (runtime() / "lib/gstreamer-1.0").string()));
    EXPECT_TRUE(has("GST_PLUGIN_SCANNER_1_0=" + (runtime() / "bin/gst-plugin-scanner").string()));
    EXPECT_TRUE(has("GST_REGISTRY_1_0=" + built->registry_file));
    EXPECT_FALSE(named("GST_PLUGIN_PATH"));
    EXPECT_FALSE(named("LD_LIBRARY_PATH"));
}

// With no inherited path there must be no trailing colon, since an empty entry in PATH means the
// current directory. Empty entries that were already in the inherited value are passed on
// unchanged.
TEST(MediaProgramPath, BinFolderLeads) {
    EXPECT_EQ(media_program_path("/r/bin", nullptr), "/r/bin");
    EXPECT_EQ(media_program_path("/r/bin", ""), "/r/bin");
    EXPECT_EQ(media_program_path("/r/bin", "/usr/bin::/bin"), "/r/bin:/usr/bin::/bin");
}

class RecordingPathsTest : public testing::TempProfileTest {
protected:
    fs::path sessions() const { return product_dir() / "sessions"; }
};

// Asking for the path also creates the chat folder. An upper-case id is accepted and keeps its
// spelling in the path.
TEST_F(RecordingPathsTest, ExportPathRunsThroughTheChatFolder) {
    auto path = recording_export_path(kChat, kRec);
    ASSERT_TRUE(path.ok()) << path.error();
    EXPECT_EQ(*path, product_dir().string() + "/sessions/" + kChat + "/record_native_" + kRec + ".wav");
    EXPECT_TRUE(fs::is_directory(sessions() / kChat));
    EXPECT_EQ(native_archive_dir(*path),
              product_dir().string() + "/sessions/" + kChat + "/.record_native_" + kRec + ".wav.native.parts");
    const std::string upper = "0F8FAD5B-D9CB-469F-A165-70867728950E";
    auto kept = recording_export_path(upper, kRec);
    ASSERT_TRUE(kept.ok());
    EXPECT_NE(kept->find(upper), std::string::npos);
}

TEST_F(RecordingPathsTest, BadIdentitiesCreateNothing) {
    // The last two ids are near misses: one lacks its final digit, the other has an "x" where the
    // first hyphen belongs.
    for (const std::string id : {"..", "", "0f8fad5b-d9cb-469f-a165-70867728950", "0f8fad5bxd9cb-469f-a165-70867728950e"}) {
        auto path = recording_export_path(id, kRec);
        ASSERT_FALSE(path.ok()) << id;
        EXPECT_EQ(path.error(), "Invalid recording identity");
    }
    // Even the sessions folder must be missing, so the id is checked before the first directory is
    // made.
    EXPECT_FALSE(fs::exists(sessions()));
}

TEST_F(RecordingPathsTest, LinksAreRefusedOrConfined) {
    fs::create_directories(sessions());
    fs::create_directories(dir_ / "outside");
    // The chat folder itself is a link that leads out of the sessions folder, which is refused.
    fs::create_directory_symlink(dir_ / "outside", sessions() / kChat);
    EXPECT_EQ(recording_export_path(kChat, kRec).error(), "Recording directory escapes workspace");

    const std::string inner = "11111111-2222-3333-4444-555555555555";
    fs::create_directories(sessions() / "target");
    // This link stays inside the sessions folder and is followed. The returned path keeps the
    // link's own name instead of the target's.
    fs::create_directory_symlink(sessions() / "target", sessions() / inner);
    auto through = recording_export_path(inner, kRec);
    ASSERT_TRUE(through.ok()) << through.error();
    EXPECT_NE(through->find("/" + inner + "/"), std::string::npos);

    // The target x.wav is never created, so the link dangles. It is refused all the same, which
    // means the link itself is examined and not what it points to.
    fs::create_symlink(sessions() / "target" / "x.wav", sessions() / "target" / ("record_native_" + std::string(kRec) + ".wav"));
    EXPECT_EQ(recording_export_path(inner, kRec).error(), "Recording assets must not be symlinks");

    const std::string other = "aaaaaaaa-2222-3333-4444-555555555555";
    // This chat folder is a real directory, so the refusal can come only from the link in place of
    // the archive folder.
    fs::create_directories(sessions() / other);
    fs::create_directory_symlink(dir_ / "outside", sessions() / other / ("." + std::string("record_native_") + kRec + ".wav.native.parts"));
    EXPECT_EQ(recording_export_path(other, kRec).error(), "Recording assets must not be symlinks");
}

TEST(PrewarmOutcome, Texts) {
    using K = PrewarmOutcome::Kind;
    // The elapsed time is not shown when the registry was already there. Warnings, where present,
    // follow in brackets, joined by "; ".
    EXPECT_EQ(prewarm_outcome_text({K::RegistryPresent, 0, {}, {}}), "skipped: registry already built");
    EXPECT_EQ(prewarm_outcome_text({K::Built, 4321, {}, {}}), "built in 4321 ms");
    EXPECT_EQ(prewarm_outcome_text({K::Built, 7, {}, {"priority_lower_failed: x", "y"}}),
              "built in 7 ms (priority_lower_failed: x; y)");
    // The error text is cut to 512 characters, and the words before it do not count towards that
    // limit.
    EXPECT_EQ(prewarm_outcome_text({K::Failed, 0, std::string(600, 'e'), {}}),
              "failed after 0 ms: " + std::string(512, 'e'));
    record_prewarm_outcome({K::Failed, 12, "x", {}});
    EXPECT_EQ(PREWARM_STATE().lock().guard->last_word, "registry_prewarm:failed:12ms");
    // An outcome without work leaves the last word alone, so the earlier failure can still be
    // reported. Recording an outcome also leaves the running flag off.
    record_prewarm_outcome({K::RegistryPresent, 0, {}, {}});
    EXPECT_EQ(PREWARM_STATE().lock().guard->last_word, "registry_prewarm:failed:12ms");
    EXPECT_FALSE(PREWARM_STATE().lock().guard->running);
}

}  // namespace
}  // namespace tovrane
