// The supervisor on real processes: the stand-in worker shows the faults
// the media program cannot be made to show on demand.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <sstream>
#include <thread>

#include "base/os_error.h"
#include "meeting-media-host/lib/diagnostics.h"
#include "meeting-media-host/lib/supervisor.h"
#include "platform/process/process.h"
#include "tests/meeting-media-host/support.h"
#include "tests/support/wait.h"

namespace media_host {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using media_host_test::wait_until;
using media_host_test::fake_worker_command;
using media_host_test::read_text;
using media_host_test::TempDir;
using media_host_test::wait_exited;
using media_host_test::write_text;
using Seconds = std::chrono::duration<double>;

// The reply that makes a recording ready: phase "recording" with frames above zero. Id 0 stands
// before the requests, whose ids start at 1.
const std::string kReady =
    "{\"id\":0,\"version\":1,\"phase\":\"recording\",\"captured_frames\":4800,\"reason\":\"recording\",\"audio\":[]}\n";
// An ordinary end. Its reason is "requested", so it leaves no failure behind, and the pipe cases
// append it where the worker should finish properly.
const std::string kStopped =
    "{\"id\":2,\"version\":1,\"phase\":\"stopped\",\"captured_frames\":9600,\"reason\":\"requested\",\"audio\":[]}\n";

MediaProcessHandle start(const std::string& dir, const std::map<std::string, std::string>& env = {},
                         MediaHostConfig config = {}) {
    auto handle = spawn_media_process(fake_worker_command(dir, env), dir, std::move(config));
    if (!handle) throw std::runtime_error(handle.error());
    return std::move(*handle);
}

// The files' names go on with the pid of the media process. A directory that does not exist gives
// an empty list and no exception.
std::vector<std::string> host_failure_files(const std::string& dir) {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec)) {
        const std::string name = e.path().filename().string();
        if (name.rfind("host-failure-", 0) == 0) names.push_back(name);
    }
    return names;
}

// Signal 0 to a negative pid delivers nothing and only asks whether the process group still has a
// member. The pid serves as the group's id, so the media process has to lead a group of its own.
// Grandchildren in the group count too, which a check of the pid alone would miss.
bool group_gone(std::uint32_t pid) { return ::kill(-static_cast<pid_t>(pid), 0) != 0; }

TEST(MediaHostSupervisor, CleanRecordingPollsStopsAndReadsItsStatusFiles) {
    TempDir tmp;
    const std::string dir = tmp / "rec";
    const std::string log = tmp / "input.log";
    auto handle = start(dir, {{"FAKE_MEDIA_INPUT_LOG", log}});
    auto ready = wait_media_ready(handle);
    ASSERT_TRUE(ready.ok()) << ready.error().message;
    EXPECT_TRUE(ready.value().pid);

    // Packets from the polls and from the final result go into one list in the order they were
    // handed out, so that the timeline can be checked across the stop.
    std::vector<Packet> packets;
    int polls = 0;  // twelve, one every 40 ms
    (void)test_support::wait_until(
        [&] {
            auto r = poll_media_process(handle);
            EXPECT_FALSE(r.snapshot.failure);
            for (auto& p : r.packets) packets.push_back(std::move(p));
            return ++polls == 12;
        },
        30s, 40ms);
    request_media_stop(handle);
    (void)poll_media_process(handle);  // after the stop request: no "poll" line
    auto final_result = stop_and_reap_media_process(handle);
    ASSERT_TRUE(final_result.ok());
    auto& fin = final_result.value();
    for (auto& p : fin.packets) packets.push_back(std::move(p));

    ASSERT_GE(packets.size(), 5u);
    // Each packet starts exactly where the one before it ended, so none was lost, doubled or
    // handed out in the wrong order on the way from the worker.
    for (std::size_t i = 1; i < packets.size(); ++i) {
        EXPECT_EQ(packets[i].pts_ns, packets[i - 1].pts_ns + packets[i - 1].pcm.size() / 2 * kNanosPerLiveSample);
    }
    const MediaSnapshot& s = fin.snapshot;
    EXPECT_FALSE(s.failure) << s.failure->message;
    EXPECT_TRUE(s.exited);
    EXPECT_EQ(s.stop_reason, "requested");
    EXPECT_FALSE(s.live_failure);
    ASSERT_TRUE(s.status_files);
    ASSERT_TRUE(s.status_files->terminal);
    EXPECT_EQ(s.status_files->terminal->reason, media_record::StopReason::Requested);
    ASSERT_TRUE(s.status_files->tracks);
    EXPECT_EQ(s.status_files->tracks->offsets, (std::vector<std::optional<std::uint64_t>>{0}));

    // Ids 1, 2, ... by one, "stop" last, then the end of input.
    std::istringstream lines(read_text(log));
    std::string line;
    std::uint64_t expected_id = 1;
    std::vector<std::string> seen;
    while (std::getline(lines, line)) seen.push_back(line);
    ASSERT_GE(seen.size(), 3u);
    EXPECT_EQ(seen.back(), "<eof>");
    // The bound leaves out "<eof>", and the line before it must be the stop request. With four
    // lines, poll, poll, stop and end, index 2 is the last request, as 2 + 2 equals 4. getline
    // took the line break away, so it is put back for the comparison.
    for (std::size_t i = 0; i + 1 < seen.size(); ++i, ++expected_id) {
        const bool last = i + 2 == seen.size();
        EXPECT_EQ(seen[i] + "\n", request_line(expected_id, last ? "stop" : "poll"));
    }
    EXPECT_TRUE(wait_until([&] { return group_gone(*s.pid); }, 30s));
    // A failure file could be written a little after the end; the pause gives it time to show up
    // before its absence is checked.
    std::this_thread::sleep_for(100ms);
    EXPECT_TRUE(host_failure_files(dir).empty());
}

TEST(MediaHostSupervisor, RecordingDirectoryMustBeAbsoluteAndNew) {
    TempDir tmp;
    write_text(tmp / "file", "x");
    fs::create_symlink(tmp / "nowhere", tmp / "dangling");
    const std::string log = tmp / "input.log";
    // A relative path, an existing directory, an existing file, and a link whose target is
    // missing. The last is the subtle one: a check that follows links would take the name for
    // free.
    for (const std::string& dir : {std::string("relative/rec"), tmp.path().string(), tmp / "file", tmp / "dangling"}) {
        auto handle = spawn_media_process(fake_worker_command(dir, {{"FAKE_MEDIA_INPUT_LOG", log}}), dir);
        ASSERT_FALSE(handle) << dir;
        EXPECT_EQ(handle.error(), "Recording directory must be absolute and new");
    }
    // A worker started by mistake would need a moment to write its log, so the check waits before
    // looking.
    std::this_thread::sleep_for(200ms);
    EXPECT_FALSE(fs::exists(log)) << "nothing was started";
}

TEST(MediaHostSupervisor, MissingProgramIsASpawnFailure) {
    TempDir tmp;
    const std::string dir = tmp / "rec";
    // A program that cannot be started still gives a handle. The failure comes through the same
    // channel as later ones, so callers must look at the readiness result and not only at the
    // handle.
    auto handle = spawn_media_process(platform::Command(tmp / "no-such-program"), dir);
    ASSERT_TRUE(handle);
    auto ready = wait_media_ready(*handle);
    ASSERT_FALSE(ready.ok());
    EXPECT_EQ(ready.error().kind, FailureKind::SpawnFailed);
    const MediaSnapshot s = wait_exited(*handle, 30s);
    ASSERT_TRUE(s.exited);
    EXPECT_EQ(s.failure->message, "No such file or directory (os error 2)");
    // Nothing ran, so there is no pid, and no status files were read. The stop flag is set even
    // though nobody asked for a stop.
    EXPECT_FALSE(s.pid);
    EXPECT_FALSE(s.status_files);
    EXPECT_TRUE(handle->state().stop_requested.load());
}

TEST(MediaHostSupervisor, NeverReadyTimesOutAfterTwelveSeconds) {
    TempDir tmp;
    const std::string dir = tmp / "rec";
    const auto t0 = std::chrono::steady_clock::now();
    auto handle = start(dir, {{"FAKE_MEDIA_SCENARIO", "never_ready"}});
    ASSERT_TRUE(wait_until([&] { return snapshot_media_process(handle).failure.has_value(); }, 30s));
    const double at = Seconds(std::chrono::steady_clock::now() - t0).count();
    // Twelve seconds; a busy machine only adds to them.
    EXPECT_GE(at, 11.9);
    EXPECT_LT(at, 20.0);
    const MediaSnapshot s = wait_exited(handle, 30s);
    ASSERT_TRUE(s.exited);
    ASSERT_TRUE(s.failure);
    EXPECT_EQ(s.failure->kind, FailureKind::StartupTimeout);
    EXPECT_EQ(s.failure->message,
              "Media process startup exceeded its deadline\n--- media stderr (tail) ---\nfixture: capture graph for never_ready");
    ASSERT_TRUE(s.failure->startup);
    // The start-up report tells how far the worker got: "archive_created" was the last of two
    // stages it named before the deadline passed.
    EXPECT_EQ(s.failure->startup->stage, "archive_created");
    ASSERT_EQ(s.failure->startup->stages.size(), 2u);

    const std::string file = dir + "/host-failure-" + std::to_string(*s.pid) + ".json";
    ASSERT_TRUE(wait_until([&] { return fs::exists(file); }, 30s));
    // The file may be visible before its text is complete, so its existence is not enough and the
    // contents are waited for as well. They are exactly the failure's JSON.
    EXPECT_TRUE(wait_until([&] { return read_text(file) == media_failure_json(*s.failure); }, 30s)) << read_text(file);
}

TEST(MediaHostSupervisor, IgnoredStopIsForcedAfterTheGrace) {
    TempDir tmp;
    auto handle = start(tmp / "rec", {{"FAKE_MEDIA_SCENARIO", "ignore_stop"}});
    ASSERT_TRUE(wait_media_ready(handle).ok());
    // The clock starts only after readiness, so it measures the stop alone.
    const auto t0 = std::chrono::steady_clock::now();
    auto result = stop_and_reap_media_process(handle);
    const double took = Seconds(std::chrono::steady_clock::now() - t0).count();
    ASSERT_TRUE(result.ok());
    const MediaSnapshot& s = result.value().snapshot;
    // The worker gets at least four seconds to finish by itself before it is forced.
    EXPECT_GE(took, 4.0);
    EXPECT_LE(took, 10.0);
    ASSERT_TRUE(s.failure);
    EXPECT_EQ(s.failure->kind, FailureKind::ShutdownTimeout);
    // Searching backwards from position 0 can only match at the very start, so this checks the
    // prefix and leaves the rest of the worker's error output open.
    EXPECT_EQ(s.failure->message.rfind("Media process required forced termination\n--- media stderr (tail) ---\n", 0), 0u)
        << s.failure->message;
    // The recording had become ready, so a start-up report no longer belongs to the failure.
    EXPECT_FALSE(s.failure->startup);
}

TEST(MediaHostSupervisor, ExitCodeClassifiesTheEnd) {
    // One worker exit code and what the supervisor is to make of it.
    struct Case {
        std::string exit;  // FAKE_MEDIA_EXIT
        std::optional<FailureKind> kind;  // none: no failure
        std::string code_text;
    };
    // Codes 70 and 71 have kinds of their own; 1 and the crash are plain worker exits. Signal 11
    // gives 128 + 11 = 139.
    const std::vector<Case> cases = {{"0", std::nullopt, ""},
                                     {"1", FailureKind::WorkerExit, "1"},
                                     {"70", FailureKind::WorkerTimeout, "70"},
                                     {"71", FailureKind::EngineStall, "71"},
                                     {"-11", FailureKind::WorkerExit, "139"}};  // a crash counts as 128 + signal
    for (const auto& c : cases) {
        SCOPED_TRACE(c.exit);
        TempDir tmp;
        const std::string dir = tmp / "rec";
        auto handle = start(dir, {{"FAKE_MEDIA_EXIT", c.exit}});
        ASSERT_TRUE(wait_media_ready(handle).ok());
        auto result = stop_and_reap_media_process(handle);
        ASSERT_TRUE(result.ok());
        const MediaSnapshot& s = result.value().snapshot;
        // The stopped reply had arrived before the exit, so its reason stands even where the exit
        // code turns the end into a failure.
        EXPECT_EQ(s.stop_reason, "requested");
        if (!c.kind) {
            // Only a recorded failure writes the file, and the reaped
            // snapshot holds none.
            EXPECT_FALSE(s.failure) << s.failure->message;
            EXPECT_TRUE(host_failure_files(dir).empty());
            continue;
        }
        ASSERT_TRUE(s.failure);
        EXPECT_EQ(s.failure->kind, *c.kind);
        EXPECT_EQ(s.failure->message, "Media process exited exit code: " + c.code_text + ": fixture: capture graph for normal\n");
        EXPECT_FALSE(s.failure->startup);
        const std::string file = dir + "/host-failure-" + std::to_string(*s.pid) + ".json";
        // An empty file or none reads as empty text here, so this waits until there is something
        // to parse.
        ASSERT_TRUE(wait_until([&] { return !read_text(file).empty(); }, 30s));
        auto written = base::json::parse(read_text(file));
        ASSERT_TRUE(written) << read_text(file);
        EXPECT_EQ((*written)["kind"], media_record::failure_kind_text(*c.kind));
        EXPECT_EQ((*written)["message"], s.failure->message);
        EXPECT_FALSE(written->contains("startup"));
    }
}

TEST(MediaHostSupervisor, WriteToAClosedInputIsAControlFailure) {
    TempDir tmp;
    auto handle = start(tmp / "rec", {{"FAKE_MEDIA_SCENARIO", "close_input"}});
    ASSERT_TRUE(wait_media_ready(handle).ok());
    // Polls instead of plain snapshots, because it takes a write to the pipe to find out that the
    // other end is closed.
    ASSERT_TRUE(wait_until([&] { return poll_media_process(handle).snapshot.failure.has_value(); }, 30s));
    const MediaSnapshot s = wait_exited(handle, 30s);
    ASSERT_TRUE(s.failure);
    EXPECT_EQ(s.failure->kind, FailureKind::ControlWriteFailed);
    EXPECT_EQ(s.failure->message, "Media control pipe closed");
    EXPECT_TRUE(s.exited);
}

TEST(MediaHostSupervisor, AbnormalStopKeepsItsReason) {
    TempDir tmp;
    // The test never asks for a stop: the worker ends by itself and gives its reason in the
    // stopped reply.
    auto handle = start(tmp / "rec", {{"FAKE_MEDIA_SCENARIO", "abnormal_stop"}});
    const MediaSnapshot s = wait_exited(handle, 30s);
    ASSERT_TRUE(s.exited);
    ASSERT_TRUE(s.failure);
    EXPECT_EQ(s.failure->kind, FailureKind::SourceStall);
    EXPECT_EQ(s.failure->message, "Media process ended abnormally");
    EXPECT_EQ(s.stop_reason, "source_stall");
}

// The worker's end is a stall whatever became of its final reply: the
// status record it wrote before it decides.
TEST(MediaHostSupervisor, StallWhoseFinalReplyWasLostIsStillAStall) {
    TempDir tmp;
    auto handle = start(tmp / "rec", {{"FAKE_MEDIA_SCENARIO", "stall_reply_lost"}});
    const MediaSnapshot s = wait_exited(handle, 30s);
    ASSERT_TRUE(s.exited);
    ASSERT_TRUE(s.failure);
    // Without the status record this end would look like an exit with no stopped reply, which the
    // last pipe case below reports as a worker exit.
    EXPECT_EQ(s.failure->kind, FailureKind::SourceStall) << s.failure->message;
    EXPECT_EQ(s.failure->message, "Media process ended abnormally");
    EXPECT_EQ(s.stop_reason, "source_stall");
}

TEST(MediaHostSupervisor, StreamsHeldByAGrandchildAreGivenUp) {
    TempDir tmp;
    // A process started by the worker outlives it and keeps both streams open, so neither reader
    // sees the end of its stream when the worker exits.
    auto handle = start(tmp / "rec", {{"FAKE_MEDIA_SCENARIO", "grandchild"}});
    ASSERT_TRUE(wait_media_ready(handle).ok());
    (void)poll_media_process(handle);
    auto result = stop_and_reap_media_process(handle);
    ASSERT_TRUE(result.ok());
    const auto& r = result.value();
    // The reply stream was given up before its end. That costs the live audio, whose queued
    // packets are dropped, but it is no failure of the recording.
    EXPECT_EQ(r.snapshot.live_failure, "output_drain_timeout");
    EXPECT_TRUE(r.packets.empty());
    EXPECT_FALSE(r.snapshot.failure);
    {
        // The fields are shared with the supervisor's threads and may only be read under the lock;
        // the readers can still be running at this point.
        std::lock_guard lock(handle.state().mutex);
        const auto& f = handle.state().fields;
        EXPECT_EQ(f.warnings, std::vector<std::string>{"stderr_drain_timeout"});
        const std::string line(kStderrDrainTimeoutLine);
        ASSERT_GE(f.stderr_tail.size(), line.size());
        // The notice is the last thing in the kept error output, so nothing the worker printed
        // comes after it.
        EXPECT_EQ(f.stderr_tail.substr(f.stderr_tail.size() - line.size()), line);
    }
    // Closing the job ends the grandchild, which frees both readers.
    EXPECT_TRUE(wait_until([&] { return group_gone(*r.snapshot.pid); }, 30s));
    // readers_running has a bit for each reader, so 0 means that both have ended.
    EXPECT_TRUE(wait_until([&] { return handle.state().readers_running.load() == 0; }, 30s));
}

TEST(MediaHostSupervisor, ReplyAfterTheGateClosedChangesNothing) {
    TempDir tmp;
    auto handle = start(tmp / "rec", {{"FAKE_MEDIA_SCENARIO", "late_reply"}});
    ASSERT_TRUE(wait_media_ready(handle).ok());
    auto result = stop_and_reap_media_process(handle);
    ASSERT_TRUE(result.ok());
    // Taken when the process has been reaped, at which point the gate for replies is closed.
    const std::uint64_t frames = result.value().snapshot.captured_frames;
    // The late writer answers 1.5 s after the start; the reader reads it
    // and ends without applying it.
    EXPECT_TRUE(wait_until([&] { return (handle.state().readers_running.load() & kReplyReaderBit) == 0; }, 30s));
    const MediaSnapshot s = snapshot_media_process(handle);
    EXPECT_EQ(s.captured_frames, frames);
    EXPECT_NE(s.captured_frames, 999'999u);
    EXPECT_FALSE(s.failure);
}

// Raw output of a worker and the end it must lead to. An empty kind or live failure means that
// there must be none; an empty message is not compared.
struct PipeCase {
    std::string name;
    std::string lines;  // written after the ready reply
    std::optional<FailureKind> failure_kind;
    std::optional<std::string> failure_message;
    std::optional<std::string> live_failure;
    std::size_t packets = 0;
};

// The 9600 frames are more than the 4800 of the ready reply, which lets the test see when this
// reply has been taken in.
std::string reply_with_audio(const std::string& audio) {
    return "{\"id\":1,\"version\":1,\"phase\":\"recording\",\"captured_frames\":9600,\"reason\":\"recording\",\"audio\":[" +
           audio + "]}\n";
}

// Packets that adjoin exactly, joined by commas for use inside the audio array. With 320 bytes
// each holds 160 samples, so the timestamps run 0, 10,000,000, 20,000,000 and so on.
std::string packets_text(std::size_t count, std::size_t bytes_each, std::uint64_t first_pts = 0) {
    std::string out;
    std::uint64_t pts = first_pts;
    for (std::size_t i = 0; i < count; ++i) {
        out += (i ? "," : "") + std::string("{\"pts_ns\":") + std::to_string(pts) + ",\"pcm\":[";
        for (std::size_t b = 0; b < bytes_each; ++b) out += b ? ",7" : "7";
        out += "]}";
        pts += bytes_each / 2 * kNanosPerLiveSample;
    }
    return out;
}

// The ready reply filled up with spaces to the given length, line break included. It stays valid
// JSON, so only its length can make it fail.
std::string padded_line(std::size_t total) {
    std::string line = kReady;
    line.pop_back();
    line.resize(total - 1, ' ');
    return line + "\n";
}

TEST(MediaHostSupervisor, ReplyLimitsThroughARealPipe) {
    // This text covers both a line that is too long and a stream that ends before the line break:
    // either way no whole line could be cut out.
    const std::string framing = "Media response exceeded its framing limit";
    // The limits count both ways, with the largest accepted value beside the first refused one. A
    // line may have 1,048,576 bytes. 500 packets of 320 bytes fill both queue limits exactly; 501
    // in a single reply fail the live audio, where an overflow spread over several replies only
    // drops old packets. In the 160,001 byte case the first packet ends at 80,000 samples,
    // 5,000,000,000 ns, just where the second begins, so there is no gap between them. A packet at
    // 2^64-1 has an end that no longer fits its type. Live failures leave the process without a
    // failure.
    const std::vector<PipeCase> cases = {
        {"line of 1048576 bytes", padded_line(1'048'576) + kStopped, {}, {}, {}, 0},
        {"line of 1048577 bytes", padded_line(1'048'577) + kStopped, FailureKind::InvalidReply, framing, {}, 0},
        {"500 packets, 160000 bytes", reply_with_audio(packets_text(500, 320)) + kStopped, {}, {}, {}, 500},
        {"501 packets", reply_with_audio(packets_text(501, 2)) + kStopped, {}, {}, "host_live_packet_overflow", 0},
        {"160001 bytes", reply_with_audio(packets_text(1, 160'000) + "," + packets_text(1, 1, 5'000'000'000)) + kStopped,
         {}, {}, "host_live_gap_or_overflow", 0},
        {"pts at the previous end", reply_with_audio(packets_text(1, 2) + ",{\"pts_ns\":62500,\"pcm\":[1,2]}") + kStopped,
         {}, {}, {}, 2},
        {"pts 1 ns early", reply_with_audio(packets_text(1, 2) + ",{\"pts_ns\":62499,\"pcm\":[1,2]}") + kStopped,
         {}, {}, "host_live_gap_or_overflow", 0},
        {"pts 2^64-1 with 2 bytes", reply_with_audio("{\"pts_ns\":18446744073709551615,\"pcm\":[1,2]}") + kStopped,
         {}, {}, "invalid_live_timestamp", 0},
        {"invalid line", "{}\n" + kStopped, FailureKind::InvalidReply, "Invalid media response", {}, 0},
        {"version 2", "{\"id\":1,\"version\":2,\"phase\":\"recording\",\"captured_frames\":1,\"reason\":\"r\",\"audio\":[]}\n",
         FailureKind::InvalidReply, "Unsupported media response version or event", {}, 0},
        {"id 0 starting", "{\"id\":0,\"version\":1,\"phase\":\"starting\",\"captured_frames\":1,\"reason\":\"r\",\"audio\":[]}\n",
         FailureKind::InvalidReply, "Unsupported media response version or event", {}, 0},
        {"stream ends inside a line", "{\"id\":1", FailureKind::InvalidReply, framing, {}, 0},
        {"exit 0 without a stopped reply", "", FailureKind::WorkerExit,
         "Media process exited exit code: 0: fixture: capture graph for raw\n", {}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir tmp;
        write_text(tmp / "raw", kReady + c.lines);
        auto handle = start(tmp / "rec", {{"FAKE_MEDIA_SCENARIO", "raw"}, {"FAKE_MEDIA_RAW", tmp / "raw"}});
        // Let the reader take everything in before the stop request: the
        // ready reply, then whatever whole line follows it (a reply of 9600
        // frames, or one that fails the process or its live audio).
        ASSERT_TRUE(wait_until([&] { return snapshot_media_process(handle).captured_frames > 0; }, 30s));
        // Without a line break there is no whole line to wait for; a cut line shows only when the
        // stream ends.
        if (c.lines.find('\n') != std::string::npos) {
            ASSERT_TRUE(wait_until(
                [&] {
                    const auto snapshot = snapshot_media_process(handle);
                    return snapshot.captured_frames >= 9600 || snapshot.failure || snapshot.live_failure;
                },
                30s));
        }
        auto result = stop_and_reap_media_process(handle);
        ASSERT_TRUE(result.ok());
        const auto& r = result.value();
        // Compares the optionals as a whole, so an unexpected failure is caught as well as a
        // missing one.
        EXPECT_EQ(r.snapshot.failure ? std::optional(r.snapshot.failure->kind) : std::nullopt, c.failure_kind);
        if (c.failure_message) {
            EXPECT_EQ(r.snapshot.failure->message, *c.failure_message);
        }
        EXPECT_EQ(r.snapshot.live_failure, c.live_failure);
        // Nothing was polled before the stop, so the final result must hold all the packets.
        EXPECT_EQ(r.packets.size(), c.packets);
    }
}

TEST(MediaHostSupervisor, DroppedHandleStillStopsTheProcess) {
    TempDir tmp;
    const std::string dir = tmp / "rec";
    const std::string log = tmp / "input.log";
    { auto handle = start(dir, {{"FAKE_MEDIA_INPUT_LOG", log}}); }
    ASSERT_TRUE(wait_until([&] { return read_text(log).find("<eof>") != std::string::npos; }, 30s));
    // Leaving the block destroys the handle at once. The worker still gets one "stop" with the
    // first id, then the end of its input, and no poll. The wait above is for "<eof>", as that
    // line comes last and the log is complete by then.
    EXPECT_EQ(read_text(log), request_line(1, "stop") + "<eof>\n");
    // The terminal record with this reason shows that the worker finished its archive by itself
    // and was not killed.
    EXPECT_TRUE(wait_until([&] { return read_text(dir + "/terminal.json").find("\"requested\"") != std::string::npos; }, 30s));
}

TEST(MediaHostSupervisor, RefusedThreadStartEndsTheRecordingNotTheProgram) {
    // The supervisor starts threads without a name for its own work. Each round refuses a
    // different one of the first three, so each point at which a start can fail is reached.
    for (int refused : {1, 2, 3}) {
        SCOPED_TRACE(refused);
        TempDir tmp;
        const std::string dir = tmp / "rec";
        MediaHostConfig config;
        // Shared, because a std::function must be copyable and an atomic is not; copies of the
        // seam go on counting together.
        auto unnamed = std::make_shared<std::atomic<int>>(0);
        config.seams.start_thread = [unnamed, refused](platform::ThreadOptions options, std::function<void()> body)
            -> base::Result<platform::JoinHandle> {
            // Named threads are let through and not counted, as the empty name is tested first.
            // With 2 to be refused, the first unnamed start succeeds, the second gets EAGAIN, and
            // later ones succeed again.
            if (options.name.empty() && ++*unnamed == refused) return base::err(base::os_error_text(EAGAIN));
            return platform::spawn_thread(std::move(options), std::move(body));
        };
        auto handle = start(dir, {}, config);
        const MediaSnapshot s = wait_exited(handle, 30s);
        ASSERT_TRUE(s.exited);
        ASSERT_TRUE(s.failure);
        EXPECT_EQ(s.failure->kind, FailureKind::SpawnFailed);
        EXPECT_EQ(s.failure->message, "Resource temporarily unavailable (os error 11)");
        // The process had been started, so it still has to be ended and its status files read,
        // whichever thread was missing.
        EXPECT_TRUE(s.status_files);
        EXPECT_TRUE(wait_until([&] { return group_gone(*s.pid); }, 30s));
    }
}

TEST(MediaHostSupervisor, UnreadableExitStatusIsGivenUpAfterTheKill) {
    TempDir tmp;
    MediaHostConfig config;
    // No wait for the exit ever succeeds, so the supervisor cannot learn that the process ended,
    // not even after killing it.
    config.seams.wait_exit = [](platform::Child&, std::chrono::milliseconds) -> base::Result<std::optional<platform::ExitStatus>> {
        return base::err(base::os_error_text(EINVAL));
    };
    const auto t0 = std::chrono::steady_clock::now();
    auto handle = start(tmp / "rec", {}, config);
    const MediaSnapshot s = wait_exited(handle, 30s);
    const double took = Seconds(std::chrono::steady_clock::now() - t0).count();
    ASSERT_TRUE(s.exited);
    // It keeps trying for about five seconds before it gives up; the upper bound shows that it
    // does give up.
    EXPECT_GE(took, 4.9);
    EXPECT_LE(took, 12.0);
    ASSERT_TRUE(s.failure);
    EXPECT_EQ(s.failure->kind, FailureKind::WaitFailed);
    EXPECT_EQ(s.failure->message, "Invalid argument (os error 22)");
    // The exit status could not be read, but the process group is gone all the same.
    EXPECT_TRUE(wait_until([&] { return group_gone(*s.pid); }, 30s));
}

TEST(MediaHostSupervisor, RefusedJobKillsTheProcessAndSupervisionRunsOn) {
    TempDir tmp;
    MediaHostConfig config;
    // Two refusals at once, with different weight: without a job the process cannot be owned and
    // is ended, while a refused priority is only noted as a warning in the start-up report.
    config.seams.create_job = []() -> base::Result<platform::Job> { return base::err(base::os_error_text(ENOMEM)); };
    config.seams.set_nice = [](pid_t, int) -> base::Status { return base::err(base::os_error_text(EPERM)); };
    auto handle = start(tmp / "rec", {}, config);
    const MediaSnapshot s = wait_exited(handle, 30s);
    ASSERT_TRUE(s.exited);
    ASSERT_TRUE(s.failure);
    EXPECT_EQ(s.failure->kind, FailureKind::ProcessOwnershipFailed);
    EXPECT_EQ(s.failure->message, "Cannot allocate memory (os error 12)");
    ASSERT_TRUE(s.failure->startup);
    EXPECT_EQ(s.failure->startup->warnings,
              std::vector<std::string>{"priority_raise_failed: Operation not permitted (os error 1)"});
    EXPECT_TRUE(s.status_files);
    // Checked without waiting, so the process must already be gone when the snapshot says
    // "exited".
    EXPECT_FALSE(platform::pid_alive(static_cast<pid_t>(*s.pid)));
}

TEST(MediaHostSupervisor, KilledHostTakesItsMediaProcessAlong) {
    TempDir tmp;
    const std::string dir = tmp / "rec";
    media_host_test::HarnessRun run({"record", dir, "30"}, {{"MEDIA_HOST_PROGRAM", media_host_test::fake_worker_path()}});
    auto ready = run.next_line(30s);
    ASSERT_TRUE(ready && ready->contains("ready")) << (ready ? ready->dump() : "no line");
    const auto pid = (*ready)["ready"]["pid"].get<std::uint32_t>();
    // Makes sure that the process is alive before the kill, so that its end afterwards can be put
    // down to it.
    ASSERT_TRUE(platform::pid_alive(static_cast<pid_t>(pid)));
    ASSERT_TRUE(run.child().kill());
    (void)run.child().wait();
    EXPECT_TRUE(wait_until([&] { return !platform::pid_alive(static_cast<pid_t>(pid)); }, 30s));
    // The host's death also closes the worker's input, and a worker that finishes on that would
    // leave this file. Its absence shows that the kill came first.
    EXPECT_FALSE(fs::exists(dir + "/terminal.json")) << "killed, not stopped by the end of its input";
}

}  // namespace
}  // namespace media_host
