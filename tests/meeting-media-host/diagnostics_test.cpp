// Standard-error lines of the media process: stages, the tail ring, the
// tail attached to a failure, and the failure records themselves.
#include <gtest/gtest.h>

#include "base/utf8.h"
#include "meeting-media-host/lib/diagnostics.h"
#include "meeting-media-host/lib/supervisor.h"

namespace media_host {
namespace {

// Feeds lines straight into the sorter and checks which of its two outputs each one reaches. A
// line counts as a stage when the prefix stands at its very start and the name after it has 1 to
// 48 lower-case letters, digits or underscores; the line ending, "\n" or "\r\n", is not part of
// the name.
TEST(MediaHostDiagnostics, SortsStageLinesFromTailLines) {
    MediaStateFields f;
    // The two names sit on either side of the length limit: 48 characters still make a stage, 49
    // send the line to the tail.
    const std::string name48(48, 'a');
    const std::string name49(49, 'a');
    handle_stderr_line(f, "native_startup_stage worker_started\r\n");
    handle_stderr_line(f, "native_startup_stage 0_9\n");
    handle_stderr_line(f, "native_startup_stage " + name48 + "\n");
    handle_stderr_line(f, "native_startup_stage worker_started\n");  // repeated: dropped
    // Near misses, each breaking one part of the stage form. They must land in the tail unchanged,
    // prefix and newline included, so that a malformed stage line still shows up as ordinary error
    // output.
    const std::vector<std::string> tail_lines = {
        " native_startup_stage leading_space\n",
        "native_startup_stage Upper\n",
        "native_startup_stage with-hyphen\n",
        "native_startup_stage two words\n",
        "native_startup_stage " + name49 + "\n",
        "native_startup_stage \n",
    };
    std::string expected_tail;
    for (const auto& line : tail_lines) {
        handle_stderr_line(f, line);
        expected_tail += line;
    }
    ASSERT_EQ(f.startup_stages.size(), 3u);
    EXPECT_EQ(f.startup_stages[0].stage, "worker_started");
    EXPECT_EQ(f.startup_stages[1].stage, "0_9");
    EXPECT_EQ(f.startup_stages[2].stage, name48);
    // An exact match also proves that the accepted stage lines and the repeated one left nothing
    // in the tail.
    EXPECT_EQ(f.stderr_tail, expected_tail);
}

// Both stores are bounded, but they overflow at opposite ends: the stage list keeps its first
// entries and the tail keeps its last bytes.
TEST(MediaHostDiagnostics, KeepsThirtyTwoStagesAndTheLastTailBytes) {
    MediaStateFields f;
    // Sends s0 to s32, one more than the list holds. The surplus s32 is dropped altogether: the
    // last stage stays s31 and the tail stays empty.
    for (int i = 0; i < 33; ++i) handle_stderr_line(f, "native_startup_stage s" + std::to_string(i) + "\n");
    EXPECT_EQ(f.startup_stages.size(), 32u);
    EXPECT_EQ(f.startup_stages.back().stage, "s31");
    EXPECT_TRUE(f.stderr_tail.empty());
    std::string all;
    for (int i = 0; all.size() < 20000; ++i) {
        const std::string line = "line " + std::to_string(i) + "\n";
        handle_stderr_line(f, line);
        all += line;
    }
    // The limit counts bytes, not lines, so the kept text may begin in the middle of a line.
    EXPECT_EQ(f.stderr_tail, all.substr(all.size() - 8192));
}

// With no stage seen, the report names "spawned" as its stage. An empty warnings list leaves the
// key out of the JSON instead of writing an empty array.
TEST(MediaHostDiagnostics, ReportReadsSpawnedWithoutStagesAndLeavesOutEmptyWarnings) {
    MediaStateFields f;
    MediaFailure failure{FailureKind::WorkerExit, "m", build_startup_report(f), {}};
    EXPECT_EQ(failure.startup->stage, "spawned");
    const std::string json = media_failure_json(failure);
    EXPECT_EQ(json.find("warnings"), std::string::npos) << json;
    // Only the text up to "elapsedMs" is compared, because the number after it depends on how fast
    // the test runs.
    EXPECT_NE(json.find("{\"kind\":\"worker_exit\",\"message\":\"m\",\"startup\":{\"stage\":\"spawned\",\"elapsedMs\":"), std::string::npos)
        << json;
    f.warnings.push_back("priority_raise_failed: x");
    // The report is a copy taken when it is built, so it has to be built again before the new
    // warning can appear in the JSON.
    failure.startup = build_startup_report(f);
    EXPECT_NE(media_failure_json(failure).find("\"warnings\":[\"priority_raise_failed: x\"]"), std::string::npos);
}

// Attaching replaces the tail from an earlier attach instead of adding a second one. "first" still
// appears after the second call because the fields' own tail holds both lines by then. The newline
// that ends the tail is trimmed from the message.
TEST(MediaHostDiagnostics, AttachingTheTailTwiceKeepsOneMarkerAndTheNewerTail) {
    MediaStateFields f;
    handle_stderr_line(f, "first\n");
    MediaFailure failure{FailureKind::StartupTimeout, "base", std::nullopt, {}};
    attach_stderr_tail(f, failure);
    EXPECT_EQ(failure.message, "base\n--- media stderr (tail) ---\nfirst");
    handle_stderr_line(f, "second\n");
    attach_stderr_tail(f, failure);
    EXPECT_EQ(failure.message, "base\n--- media stderr (tail) ---\nfirst\nsecond");
}

// The whole message may hold 16384 characters. The marker with its two newlines takes 29, so a
// base of 16354 leaves room for exactly one character of the tail.
TEST(MediaHostDiagnostics, TailFitsTheMessageBudgetByCharacters) {
    MediaStateFields f;
    handle_stderr_line(f, "xyzé\n");
    MediaFailure at_limit{FailureKind::WorkerExit, std::string(16354, 'b'), std::nullopt, {}};
    attach_stderr_tail(f, at_limit);
    // The one character kept is the tail's last, "é". It takes two bytes in UTF-8, so a budget
    // counted in bytes would not let it fit.
    EXPECT_EQ(base::utf8::count_scalars(at_limit.message), 16384u);
    EXPECT_EQ(at_limit.message.substr(at_limit.message.size() - 2), "é");
    // 16355 + 29 = 16384 leaves no room for any tail, so the marker is left off too and the base
    // stays as it was.
    MediaFailure over{FailureKind::WorkerExit, std::string(16355, 'b'), std::nullopt, {}};
    attach_stderr_tail(f, over);
    EXPECT_EQ(over.message, std::string(16355, 'b'));
    // A base that is over the budget by itself is cut down to 16384 characters.
    MediaFailure long_base{FailureKind::WorkerExit, std::string(17000, 'b'), std::nullopt, {}};
    attach_stderr_tail(f, long_base);
    EXPECT_EQ(long_base.message.size(), 16384u);
}

// The first recorded failure is kept and also raises the stop request; a later one changes neither
// its kind nor its message.
TEST(MediaHostFailure, FirstFailureWinsAndLongMessagesAreCutByCharacters) {
    MediaSupervisorState state{MediaHostConfig{}};
    std::string message;
    // Makes 5000 characters in 7500 bytes. Each "éa" pair takes three bytes, so a cut after 4096
    // bytes would fall inside an "é" (1365 pairs fill 4095), and the validity check below would
    // catch it.
    for (int i = 0; i < 2500; ++i) message += "éa";
    record_media_failure(state, FailureKind::ControlWriteFailed, message);
    record_media_failure(state, FailureKind::WaitFailed, "second");
    EXPECT_TRUE(state.stop_requested.load());
    ASSERT_TRUE(state.fields.snapshot.failure);
    EXPECT_EQ(state.fields.snapshot.failure->kind, FailureKind::ControlWriteFailed);
    EXPECT_EQ(base::utf8::count_scalars(state.fields.snapshot.failure->message), 4096u);
    EXPECT_TRUE(base::utf8::is_valid(state.fields.snapshot.failure->message));
}

// The kinds' texts are what the failure files and the pages carry, and an
// abnormal stop's reason comes back as the kind of the same text.
TEST(MediaHostFailure, EveryKindKeepsItsWireText) {
    const std::vector<std::pair<FailureKind, std::string>> kinds = {
        {FailureKind::SpawnFailed, "spawn_failed"},
        {FailureKind::ProcessOwnershipFailed, "process_ownership_failed"},
        {FailureKind::WaitFailed, "wait_failed"},
        {FailureKind::StartupTimeout, "startup_timeout"},
        {FailureKind::ShutdownTimeout, "shutdown_timeout"},
        {FailureKind::InvalidReply, "invalid_reply"},
        {FailureKind::ControlWriteFailed, "control_write_failed"},
        {FailureKind::WorkerTimeout, "worker_timeout"},
        {FailureKind::EngineStall, "engine_stall"},
        {FailureKind::WorkerExit, "worker_exit"},
        {FailureKind::EarlyExit, "early_exit"},
        {FailureKind::ReapTimeout, "reap_timeout"},
        {FailureKind::InvalidProtocol, "invalid_protocol"},
        {FailureKind::SourceStall, "source_stall"},
    };
    for (const auto& [kind, text] : kinds) {
        const MediaFailure failure{kind, "m", std::nullopt, {}};
        // Without a startup report or warnings, the JSON holds just the kind and the message.
        EXPECT_EQ(media_failure_json(failure), "{\"kind\":\"" + text + "\",\"message\":\"m\"}");
        EXPECT_EQ(stop_failure(text, "m").kind, kind) << text;
    }
    // Reasons outside the table become OtherStop, and kind_text gives the reason back unchanged.
    // The match is case-sensitive: "Source_stall" is not the source_stall kind.
    for (const std::string reason : {"recording", "Source_stall", "", "paused"}) {
        const MediaFailure other = stop_failure(reason, "m");
        EXPECT_EQ(other.kind, FailureKind::OtherStop) << reason;
        EXPECT_EQ(kind_text(other), reason);
    }
}

// Before readiness, a startup timeout gets both the error tail and a report naming the stage
// reached. Once the snapshot is ready, a worker exit carries neither, although the fields still
// hold the same tail and stage.
TEST(MediaHostFailure, TimeOutsCarryTheTailAndReadinessDropsTheReport) {
    MediaStateFields f;
    handle_stderr_line(f, "native_startup_stage archive_created\n");
    handle_stderr_line(f, "pipeline said no\n");
    const MediaFailure early = build_media_failure(f, FailureKind::StartupTimeout, "Media process startup exceeded its deadline");
    EXPECT_EQ(early.message, "Media process startup exceeded its deadline\n--- media stderr (tail) ---\npipeline said no");
    ASSERT_TRUE(early.startup);
    EXPECT_EQ(early.startup->stage, "archive_created");
    f.snapshot.ready = true;
    const MediaFailure late = build_media_failure(f, FailureKind::WorkerExit, "x");
    EXPECT_FALSE(late.startup);
    EXPECT_EQ(late.message, "x");
}

// Small codes are written in decimal, while a large status such as 0xc0000005 is written in
// hexadecimal.
TEST(MediaHostFailure, ExitStatusText) {
    EXPECT_EQ(exit_status_text(0), "exit code: 0");
    EXPECT_EQ(exit_status_text(70), "exit code: 70");
    EXPECT_EQ(exit_status_text(0xc0000005u), "exit code: 0xc0000005");
}

// Each request is one JSON object ended by a newline, with its keys in a fixed order. The second
// id is the largest 64-bit unsigned value and must keep every digit; passing through a double
// would round it to 18446744073709551616.
TEST(MediaHostFailure, RequestLines) {
    EXPECT_EQ(request_line(1, "poll"), "{\"version\":1,\"id\":1,\"command\":\"poll\"}\n");
    EXPECT_EQ(request_line(18446744073709551615ull, "stop"),
              "{\"version\":1,\"id\":18446744073709551615,\"command\":\"stop\"}\n");
}

}  // namespace
}  // namespace media_host
