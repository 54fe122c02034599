// The recording worker's decisions as tables: request lines, reply lines,
// the watchdog's ticks, the owner loop's choices and the buffer probes'
// bookkeeping.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <cmath>
#include <limits>
#include <thread>

#include <nlohmann/json.hpp>

#include "platform/process/std_streams.h"
#include "tovrane-meeting-media/sources.h"
#include "tovrane-meeting-media/worker.h"

namespace media {
namespace {

using namespace std::chrono_literals;

// Leaves out the line feed, so that cases can choose their own line ending or have none.
std::string poll_line(std::uint64_t id) { return "{\"version\":1,\"id\":" + std::to_string(id) + ",\"command\":\"poll\"}"; }

// Plain copies of what the reader left behind in the shared state and the queue, taken after it
// has returned.
struct ReaderOutcome {
    bool invalid = false;
    std::uint64_t stop_id = 0;
    std::size_t queued = 0;
    bool live_disabled = false;
};

// Runs the request reader over `input` (written whole, then the pipe ends).
ReaderOutcome read_requests(const std::string& input) {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    // Writing from a second thread keeps a long input from blocking on a full pipe before the
    // reader has started. Closing the write end is what gives the reader its end of input.
    std::thread writer([fd = fds[1], input] {
        (void)platform::write_all(fd, input);
        ::close(fd);
    });
    auto shared = std::make_shared<WorkerShared>(Clock::now());
    auto queue = std::make_shared<RequestQueue>(kRequestQueueCapacity);
    run_request_reader(fds[0], queue, shared);
    // The read end stays open until the writer is done. A reader that stops early, after a bad
    // line or a stop, therefore does not break the pipe under the writer.
    writer.join();
    ReaderOutcome out;
    out.invalid = shared->invalid_protocol;
    out.stop_id = shared->stop_request_id;
    out.live_disabled = shared->live_disabled;
    EXPECT_NE(shared->stop_requested_at_ms, 0u) << "the reader always requests the stop when it ends";
    while (queue->try_take()) ++out.queued;
    ::close(fds[0]);
    return out;
}

TEST(RequestReader, AcceptanceRules) {
    // The limit counts the line feed: the padding fills the line to 4095 bytes and the feed makes
    // 4096. The second line is one space longer, so it comes to 4097.
    std::string exact = poll_line(1);
    exact += std::string(4095 - exact.size(), ' ') + "\n";
    ASSERT_EQ(exact.size(), 4096u);
    std::string over = poll_line(1);
    over += std::string(4096 - over.size(), ' ') + "\n";

    struct Case {
        std::string name, input;
        bool invalid;
        std::uint64_t stop_id;
        std::size_t queued;
    };
    // A line breaking any rule marks the input invalid and queues nothing, while an input that
    // ends cleanly is no error. A stop is reported by its id and not queued, so two polls and a
    // stop leave 2 in the queue. Version 65537 is there because cut down to 16 bits it would read
    // as 1 and pass.
    const std::vector<Case> cases = {
        {"4096 bytes with its line feed", exact, false, 0, 1},
        {"4097 bytes", over, true, 0, 0},
        {"CRLF", poll_line(3) + "\r\n", false, 0, 1},
        {"spaces and any key order", " { \"command\" : \"poll\" , \"id\" : 4 , \"version\" : 1 } \n", false, 0, 1},
        {"unterminated last line", poll_line(1), true, 0, 0},
        {"empty line", "\n", true, 0, 0},
        {"id 0", poll_line(0) + "\n", true, 0, 0},
        {"version 2", "{\"version\":2,\"id\":1,\"command\":\"poll\"}\n", true, 0, 0},
        {"extra field", "{\"version\":1,\"id\":1,\"command\":\"poll\",\"more\":1}\n", true, 0, 0},
        {"field twice", "{\"version\":1,\"id\":1,\"id\":2,\"command\":\"poll\"}\n", true, 0, 0},
        {"missing field", "{\"version\":1,\"id\":1}\n", true, 0, 0},
        {"array", "[1,1,\"poll\"]\n", true, 0, 0},
        {"id as text", "{\"version\":1,\"id\":\"1\",\"command\":\"poll\"}\n", true, 0, 0},
        {"version beyond 16 bits", "{\"version\":65537,\"id\":1,\"command\":\"poll\"}\n", true, 0, 0},
        {"negative id", "{\"version\":1,\"id\":-1,\"command\":\"poll\"}\n", true, 0, 0},
        {"trailing data", poll_line(1) + " x\n", true, 0, 0},
        {"other command", "{\"version\":1,\"id\":1,\"command\":\"Poll\"}\n", true, 0, 0},
        {"end of input", "", false, 0, 0},
        {"polls then stop", poll_line(1) + "\n" + poll_line(2) + "\n{\"version\":1,\"id\":9,\"command\":\"stop\"}\n",
         false, 9, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto out = read_requests(c.input);
        EXPECT_EQ(out.invalid, c.invalid);
        EXPECT_EQ(out.stop_id, c.stop_id);
        EXPECT_EQ(out.queued, c.queued);
    }
}

TEST(RequestReader, StopEndsReadingAndFullQueueDropsRequests) {
    // The second line is no valid request, so the input would be marked invalid if reading went on
    // after the stop.
    const auto after_stop = read_requests("{\"version\":1,\"id\":5,\"command\":\"stop\"}\nhello\n");
    EXPECT_FALSE(after_stop.invalid);
    EXPECT_EQ(after_stop.stop_id, 5u);

    std::string nine;
    // Nobody takes from the queue while the reader runs. Eight polls fill it, and the ninth is
    // dropped without blocking the reader.
    for (int i = 1; i <= 9; ++i) nine += poll_line(static_cast<std::uint64_t>(i)) + "\n";
    EXPECT_EQ(read_requests(nine).queued, 8u);

    // This command both sets the shared flag and goes into the queue, where it can still get its
    // reply.
    const auto disable = read_requests("{\"version\":1,\"id\":2,\"command\":\"disable_live\"}\n");
    EXPECT_TRUE(disable.live_disabled);
    EXPECT_EQ(disable.queued, 1u);
}

TEST(ReplyLine, KeysValuesAndTerminalForm) {
    Reply reply;
    reply.id = 12;
    reply.status.phase = media_record::Phase::Recording;
    reply.status.captured_frames = 96000;
    // JSON has no form for NaN, so the level has to come out as null.
    reply.status.levels[0] = std::nan("");
    reply.status.levels[1] = 0.5;
    reply.status.first_warning = "say \"hi\"";
    reply.audio.push_back({1000, {1, 255}});
    const auto output = encode_reply(reply, std::nullopt);
    // The whole line is compared byte for byte, so the order of the keys, the escaped quotes and
    // the closing line feed are all fixed here. A new or moved field must be changed in this text
    // too.
    EXPECT_EQ(output.bytes,
              "{\"id\":12,\"version\":1,\"phase\":\"recording\",\"captured_frames\":96000,\"levels\":[null,0.5],"
              "\"quality_warnings\":0,\"first_warning\":\"say \\\"hi\\\"\",\"live_failure\":null,\"gap_count\":0,"
              "\"total_lost_ms\":0,\"longest_gap_ms\":0,\"owner_loop_stalls\":0,\"longest_owner_loop_gap_ms\":0,"
              "\"longest_fragment_seal_ms\":0,\"reason\":\"recording\",\"audio\":[{\"pts_ns\":1000,\"pcm\":[1,255]}]}\n");

    WorkerTerminal terminal;
    terminal.phase = media_record::Phase::Stopped;
    terminal.levels[0] = 1.0;
    terminal.levels[1] = 1e-6;
    terminal.reason = media_record::StopReason::Requested;
    // The terminal form is a bare object with no line feed, and leaves out the id and the audio
    // that belong to a reply.
    const std::string text = worker_terminal_text(terminal);
    EXPECT_EQ(text.front(), '{');
    EXPECT_EQ(text.back(), '}');
    EXPECT_EQ(text.find("\"id\""), std::string::npos);
    EXPECT_EQ(text.find("\"audio\""), std::string::npos);
    // A whole number keeps its ".0" and a small one uses the short exponent form, so the text of
    // each level is pinned as well as its value.
    EXPECT_NE(text.find("\"levels\":[1.0,1e-6]"), std::string::npos) << text;
}

TEST(Watchdog, TicksAsATable) {
    // Ticks come every second between the listed ones, unless `jump` says
    // the process was not scheduled since the previous one.
    struct Tick {
        std::uint64_t t;
        WatchdogVerdict verdict;
        bool jump = false;
    };
    struct Case {
        std::string name;
        bool frames;
        // Zero means that no stop was requested. It cannot be mistaken for a time, since the
        // worker's clock starts at 1.
        std::uint64_t stop_at;
        std::uint64_t heartbeat;
        std::vector<Tick> ticks;
    };
    using V = WatchdogVerdict;
    // Each limit is passed one millisecond after its last allowed moment. A stop at 5000 has 3000
    // ms, so 8000 still continues and 8001 does not. A stop before the first frames gains no extra
    // time: at 10001 the start-up limit ends it, under the stop's name. After the late tick at
    // 1520 the stall check rests for 10000 ms, so a heartbeat from 1000 is tolerated at 11510 and
    // becomes a stall at 11521. That grace does not move the start-up deadline.
    const std::vector<Case> cases = {
        {"no frames, no stop", false, 0, 1, {{20, V::Continue}, {10000, V::Continue}, {10001, V::StartupDeadline}}},
        {"stop at 9000 without frames", false, 9000, 1, {{9020, V::Continue}, {10001, V::StopDeadline}}},
        {"stop after frames", true, 5000, 7990, {{5020, V::Continue}, {8000, V::Continue}, {8001, V::StopDeadline}}},
        {"heartbeat 10000 ms old is fine", true, 0, 1000, {{20, V::Continue}, {11000, V::Continue}}},
        {"heartbeat 10001 ms old", true, 0, 1000, {{20, V::Continue}, {1020, V::Continue}, {11001, V::EngineStall}}},
        {"a late tick gives grace", true, 0, 1000,
         {{20, V::Continue},
          {1520, V::Continue, true},
          {11500, V::Continue},
          {11510, V::Continue},
          {11521, V::EngineStall}}},
        {"grace keeps the deadlines", false, 0, 1,
         {{20, V::Continue}, {9000, V::Continue, true}, {10001, V::StartupDeadline}}},
        {"first tick late counts as a pause", true, 0, 1, {{1500, V::Continue, true}, {11400, V::Continue}}},
    };
    WorkerTimings timings;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        WorkerShared shared(Clock::now());
        shared.first_frames_seen = c.frames;
        shared.stop_requested_at_ms = c.stop_at;
        shared.heartbeat_ms = c.heartbeat;
        // The state carries the previous tick and the grace from one tick to the next, so each
        // case needs a fresh one.
        WatchdogState state;
        std::uint64_t previous = 0;
        for (const auto& tick : c.ticks) {
            SCOPED_TRACE(tick.t);
            // Fills the space between listed ticks so that it is not taken for a pause: between 20
            // and 10000 it ticks at 1020, 2020 and so on up to 9020. Nothing is filled in before
            // the first listed tick, which may itself be late.
            for (std::uint64_t t = previous + 1000; !tick.jump && previous > 0 && t < tick.t; t += 1000) {
                ASSERT_EQ(watchdog_tick(state, shared, t, timings), V::Continue) << t;
            }
            previous = tick.t;
            EXPECT_EQ(watchdog_tick(state, shared, tick.t, timings), tick.verdict);
        }
    }
    WorkerShared done(Clock::now());
    done.finished = true;
    WatchdogState state;
    // By 50000 the start-up limit is long past, so this also shows that a finished worker is
    // recognised before any deadline is judged.
    EXPECT_EQ(watchdog_tick(state, done, 50000, timings), WatchdogVerdict::Finished);
}

TEST(Watchdog, SleepsUntilItsNearestDeadline) {
    struct Case {
        std::string name;
        bool frames;
        std::uint64_t stop_at;
        std::uint64_t heartbeat;
        std::uint64_t grace_until;
        std::uint64_t t;
        std::uint64_t sleep_ms;
    };
    // The sleep runs to the first millisecond at which a limit counts as passed, held between 1
    // and 250. At 9900 the start-up limit is passed at 10001, so 101 remain; a stop at 5000 gives
    // 8001 - 7950 = 51. During grace the stall check waits for the grace to end: 11100 + 1 - 11000
    // = 101. With a deadline already behind, the result is 1 and not zero or negative.
    const std::vector<Case> cases = {
        {"start-up deadline ahead", false, 0, 1, 0, 9900, 101},
        {"start-up deadline far", false, 0, 1, 0, 100, 250},
        {"stop deadline ahead", true, 5000, 7990, 0, 7950, 51},
        {"heartbeats keep the stall far", true, 0, 7990, 0, 8000, 250},
        {"stall deadline ahead", true, 0, 1000, 0, 10950, 51},
        {"grace holds the stall check", true, 0, 1000, 12000, 11000, 250},
        {"grace ends soon", true, 0, 1000, 11100, 11000, 101},
        {"a deadline passed: at once", false, 0, 1, 0, 10001, 1},
    };
    WorkerTimings timings;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        WorkerShared shared(Clock::now());
        shared.first_frames_seen = c.frames;
        shared.stop_requested_at_ms = c.stop_at;
        shared.heartbeat_ms = c.heartbeat;
        WatchdogState state;
        // Set by hand, as no tick runs here that could grant the grace.
        state.grace_until_ms = c.grace_until;
        EXPECT_EQ(watchdog_sleep(state, shared, c.t, timings).count(), static_cast<long>(c.sleep_ms));
    }
}

TEST(Watchdog, EndsTheProcessWithItsLine) {
    // In a child, so the exit is observable.
    WorkerTimings timings;
    // The short limit lets the child end quickly, as it never reports any frames.
    timings.startup_limit_ms = 100;
    // The statement runs in a child process that has to exit with 70 by itself; returning from the
    // watchdog would fail the test. The pattern is matched against the child's error output, with
    // the elapsed time left open because it varies.
    EXPECT_EXIT(
        {
            auto shared = std::make_shared<WorkerShared>(Clock::now());
            run_worker_watchdog(shared, timings);
        },
        ::testing::ExitedWithCode(70), "native_watchdog_exit code=70 reason=startup_deadline elapsed_ms=[0-9]+");
}

TEST(WorkerShared, ClockAndFirstStopWins) {
    const auto start = Clock::now();
    WorkerShared shared(start);
    // The clock counts from 1, which leaves 0 free to mean "not yet" in the shared times. 250 ms
    // after the start therefore reads 251, and a moment before the start is held at 1.
    EXPECT_EQ(shared.heartbeat_ms, 1u);
    EXPECT_EQ(worker_clock_ms_at(shared, start + 250ms), 251u);
    EXPECT_EQ(worker_clock_ms_at(shared, start - 5ms), 1u);
    request_stop(shared);
    const std::uint64_t first = shared.stop_requested_at_ms;
    EXPECT_NE(first, 0u);
    // Lets the clock move on, so that a second request which overwrote the first would leave a
    // different time.
    std::this_thread::sleep_for(5ms);
    request_stop(shared);
    EXPECT_EQ(shared.stop_requested_at_ms, first);
}

TEST(OwnerLoop, ChoicesAsTables) {
    struct ReasonCase {
        bool invalid;
        std::uint64_t stop_id;
        media_record::StopReason reason;
    };
    using media_record::StopReason;
    // A broken protocol outranks a stop that was also received. With neither, the input simply
    // ended, which counts as the owner having gone.
    for (const auto& c : std::vector<ReasonCase>{{true, 7, StopReason::InvalidProtocol},
                                                 {false, 7, StopReason::Requested},
                                                 {false, 0, StopReason::OwnerDisconnected},
                                                 {true, 0, StopReason::InvalidProtocol}}) {
        WorkerShared shared(Clock::now());
        shared.invalid_protocol = c.invalid;
        shared.stop_request_id = c.stop_id;
        EXPECT_EQ(owner_stop_reason(shared), c.reason);
    }

    WorkerTimings timings;
    WorkerTerminal status;
    // A pass of exactly 1000 ms is still in time; from 1001 ms on it counts as a stall, and the
    // longest gap is kept along with the count.
    EXPECT_FALSE(count_owner_pass(status, 1000ms, timings));
    EXPECT_EQ(status.owner_loop_stalls, 0u);
    EXPECT_TRUE(count_owner_pass(status, 1001ms, timings));
    EXPECT_EQ(status.owner_loop_stalls, 1u);
    EXPECT_EQ(status.longest_owner_loop_gap_ms, 1001u);
    EXPECT_TRUE(count_owner_pass(status, 1500ms, timings));
    EXPECT_EQ(status.longest_owner_loop_gap_ms, 1500u);

    // The general text is used when there is a count but no warning at hand; a given warning keeps
    // its own words.
    EXPECT_EQ(status_first_warning(std::nullopt, 0), std::nullopt);
    EXPECT_EQ(status_first_warning(std::nullopt, 1), "native_scheduler_pause: audio gap duration unknown");
    EXPECT_EQ(status_first_warning(std::string("graph"), 1), "graph");

    // The flag decides what a full queue means: the reply is kept for later or dropped. A closed
    // queue is reported as closed even with the flag set.
    EXPECT_EQ(reply_fate(AddOutcome::Added, false), ReplyFate::Sent);
    EXPECT_EQ(reply_fate(AddOutcome::Full, true), ReplyFate::Pending);
    EXPECT_EQ(reply_fate(AddOutcome::Full, false), ReplyFate::Dropped);
    EXPECT_EQ(reply_fate(AddOutcome::Closed, true), ReplyFate::OutputClosed);
}

TEST(OwnerLoop, DrainKeepsTheNewestPacketsWithinBothLimits) {
    std::vector<Packet> many;
    // The timestamps are the packets' positions, so the first one left tells how many were
    // removed. Of 600 packets the oldest 100 go, and number 100 leads the 500 that stay.
    for (std::uint64_t i = 0; i < 600; ++i) many.push_back({i, std::vector<std::uint8_t>(2, 0)});
    trim_drained_packets(many);
    ASSERT_EQ(many.size(), 500u);
    EXPECT_EQ(many.front().pts_ns, 100u);

    // Far below the packet limit, these are held by their size: three packets make 180000 bytes,
    // too many, while the newest two with 120000 fit.
    std::vector<Packet> big;
    for (std::uint64_t i = 0; i < 3; ++i) big.push_back({i, std::vector<std::uint8_t>(60000, 0)});
    trim_drained_packets(big);
    ASSERT_EQ(big.size(), 2u);
    EXPECT_EQ(big.front().pts_ns, 1u);
}

TEST(ControlWriter, BarrierConfirmsWritesAndAFailedWriteClosesTheQueue) {
    ::signal(SIGPIPE, SIG_IGN);  // as the program does: a closed pipe is a write error
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    auto shared = std::make_shared<WorkerShared>(Clock::now());
    auto outputs = std::make_shared<ControlOutputQueue>(kControlOutputCapacity);
    std::thread writer([fd = fds[1], outputs, shared] { run_control_writer(fd, outputs, shared); });
    ControlOutput line{std::nullopt, "line\n"};
    ASSERT_EQ(outputs->try_add(line), AddOutcome::Added);
    // An empty result means that what was queued before has been written, so the read below finds
    // the 5 bytes already in the pipe.
    EXPECT_EQ(flush_control_output(*outputs, Clock::now() + 1s), std::nullopt);
    char buf[16] = {};
    EXPECT_EQ(::read(fds[0], buf, sizeof buf), 5);
    ::close(fds[0]);  // the owner stops reading
    ControlOutput next{std::nullopt, "more\n"};
    ASSERT_EQ(outputs->try_add(next), AddOutcome::Added);
    // The writer's loop ends through the failed write alone; nobody closes the queue for it, so a
    // writer that carried on would hang the test here.
    writer.join();
    EXPECT_TRUE(shared->control_output_closed);
    // With the writer gone a flush must name the closed output, and not report an overflow once
    // its time is up.
    EXPECT_EQ(flush_control_output(*outputs, Clock::now() + 100ms), "control_output_closed");
    ::close(fds[1]);
}

TEST(ControlWriter, FlushWaitsForRoomUntilItsDeadline) {
    auto shared = std::make_shared<WorkerShared>(Clock::now());
    auto outputs = std::make_shared<ControlOutputQueue>(kControlOutputCapacity);
    // Two lines fill the queue. With no writer running, the flush finds no room for its own entry
    // and gives up at its deadline.
    for (int i = 0; i < 2; ++i) {
        ControlOutput line{std::nullopt, "line\n"};
        ASSERT_EQ(outputs->try_add(line), AddOutcome::Added);
    }
    EXPECT_EQ(flush_control_output(*outputs, Clock::now() + 50ms), "control_output_overflow");

    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    std::thread writer([fd = fds[1], outputs, shared] {
        std::this_thread::sleep_for(50ms);  // the queue stays full for a while
        run_control_writer(fd, outputs, shared);
    });
    // Starts while the queue is still full and succeeds once the writer makes room, well within
    // the 10 seconds.
    EXPECT_EQ(flush_control_output(*outputs, Clock::now() + 10s), std::nullopt);
    // The writer waits for more output until the sending side is closed; without this the join
    // would not return.
    outputs->close_sender();
    writer.join();
    char buf[16] = {};
    // Both waiting lines of 5 bytes were written, and the flush's own entry added nothing to the
    // stream.
    EXPECT_EQ(::read(fds[0], buf, sizeof buf), 10);
    ::close(fds[0]);
    ::close(fds[1]);
}

// --- buffer probes

struct ProbeFixture {
    TrackProgress progress;
    CaptureEpoch epoch;
    std::vector<std::pair<std::size_t, std::uint64_t>> recorded;
    bool fail_next = false;
    // Stands in for the writing of the track offsets. It fails once when told to and then works
    // again, so a retry can be seen. It captures the fixture's address, so the fixture must stay
    // where it was made.
    RecordOffset record = [this](std::size_t track, std::uint64_t offset) -> Status {
        if (fail_next) {
            fail_next = false;
            return Error("disk full").context("Writing tracks.json");
        }
        recorded.emplace_back(track, offset);
        return {};
    };
};

TEST(FirstBufferProbe, PlacesTracksOnTheSharedTimeline) {
    const auto t0 = Clock::now();
    ProbeFixture mic;
    // 960 bytes are 480 frames of 16-bit mono. A buffer is handed over once it is full, so the
    // shared timeline starts where its audio began, 10 ms before it arrived.
    auto verdict = observe_position_buffer(mic.progress, mic.epoch, mic.record, 0, 960, 48000, false, t0);
    EXPECT_FALSE(verdict.drop);
    EXPECT_EQ(mic.progress.start_offset, 0u);
    ASSERT_TRUE(mic.epoch.instant);
    EXPECT_EQ(*mic.epoch.instant, t0 - 10ms);  // 480 frames at 48 kHz

    TrackProgress later;
    // This buffer's audio began at 490 ms and the timeline at -10 ms. The 500 ms between them are
    // 24000 frames at 48 kHz.
    observe_position_buffer(later, mic.epoch, mic.record, 1, 960, 48000, false, t0 + 500ms);
    EXPECT_EQ(later.start_offset, 24000u);
    TrackProgress earlier;
    // Audio from before the start of the timeline cannot have a negative place, so its offset is
    // held at 0.
    observe_position_buffer(earlier, mic.epoch, mic.record, 1, 960, 48000, false, t0 - 1s);
    EXPECT_EQ(earlier.start_offset, 0u);

    ProbeFixture tiny;
    // One byte is less than a frame, so it must neither fix the track's start nor be counted. The
    // two bytes that follow make one frame and do place the track.
    observe_position_buffer(tiny.progress, tiny.epoch, tiny.record, 0, 1, 48000, false, t0);
    EXPECT_FALSE(tiny.progress.start_offset);
    EXPECT_EQ(tiny.progress.frames_received, 0u);
    observe_position_buffer(tiny.progress, tiny.epoch, tiny.record, 0, 2, 48000, false, t0);
    EXPECT_EQ(tiny.progress.start_offset, 0u);
}

TEST(FirstBufferProbe, FailedOffsetRecordDropsTheBufferAndRetries) {
    ProbeFixture f;
    f.fail_next = true;
    const auto verdict = observe_position_buffer(f.progress, f.epoch, f.record, 0, 960, 48000, false, Clock::now());
    EXPECT_TRUE(verdict.drop);
    // Just the outermost context is reported, without the cause underneath.
    EXPECT_EQ(verdict.error, "Writing tracks.json");
    // The start stays unset after the failure, so the next buffer tries to record it again. That
    // buffer alone is counted, which gives 480 frames.
    EXPECT_FALSE(f.progress.start_offset);
    EXPECT_EQ(f.progress.frames_received, 0u);
    EXPECT_FALSE(observe_position_buffer(f.progress, f.epoch, f.record, 0, 960, 48000, false, Clock::now()).drop);
    EXPECT_EQ(f.recorded.size(), 1u);
    EXPECT_EQ(f.progress.frames_received, 480u);
}

TEST(FirstBufferProbe, GapRunsAndCounters) {
    ProbeFixture f;
    const auto now = Clock::now();
    // Neighbouring gap buffers form one gap: three of 10 ms make a run of 30 ms, which the normal
    // buffer ends. The last one, 1920 bytes or 20 ms, opens a second run, for 50 ms in total.
    for (int i = 0; i < 3; ++i) observe_position_buffer(f.progress, f.epoch, f.record, 0, 960, 48000, true, now);
    observe_position_buffer(f.progress, f.epoch, f.record, 0, 960, 48000, false, now);
    observe_position_buffer(f.progress, f.epoch, f.record, 0, 1920, 48000, true, now);
    EXPECT_EQ(f.progress.gap_count, 2u);
    EXPECT_EQ(f.progress.gap_total_ns, 50000000u);
    EXPECT_EQ(f.progress.gap_longest_ns, 30000000u);
    // Gap buffers take up time on the track, so their frames count like any others.
    EXPECT_EQ(f.progress.frames_received, 480u * 4 + 960);
    EXPECT_DOUBLE_EQ(f.progress.seconds_before_last_buffer, 480.0 * 4 / 48000.0);

}

// Buffers of 10 ms at 48 kHz arriving at the given moments after the first.
struct Arrivals {
    TrackProgress progress;
    Clock::time_point t0 = Clock::now();
    // Frames held back so far, which the next call needs to know.
    std::uint64_t held = 0;
    std::vector<TimelineStamp> stamps;

    // Plays the caller's part: a held buffer adds its 480 frames to those waiting, and any other
    // answer lets them all go, so the count returns to zero.
    void at(Clock::duration when) {
        const auto stamp = advance_timeline(progress, 960, t0 + when, held);
        held = stamp.hold ? held + 480 : 0;
        stamps.push_back(stamp);
    }
    // Buffers every 10 ms over [from, to).
    void steady(std::chrono::milliseconds from, std::chrono::milliseconds to) {
        // The end is left out, so that a following run can begin at that very moment without a
        // double buffer.
        for (auto t = from; t < to; t += 10ms) at(t);
    }
};

TEST(Timeline, LostAudioBecomesSilenceAtItsPlace) {
    Arrivals a;
    a.steady(0ms, 3000ms);
    EXPECT_EQ(a.progress.gap_count, 0u);
    // Nothing for 1.5 s, then audio again: after a quarter second of late
    // buffers held back, 1.5 s of silence goes in before them.
    a.steady(4500ms, 6000ms);
    EXPECT_EQ(a.progress.gap_count, 1u);
    // The last buffer came at 2990 ms and the next at 4500 ms. One 10 ms buffer was due in those
    // 1510 ms, which leaves 1500 ms lost.
    EXPECT_NEAR(static_cast<double>(a.progress.gap_total_ns) / 1e6, 1500.0, 15.0);
    std::uint64_t silence = 0;
    std::uint64_t held_runs = 0;
    for (const auto& stamp : a.stamps) {
        silence += stamp.silence;
        if (stamp.hold) ++held_runs;
    }
    // 1500 ms at 48 kHz are 72000 frames; the tolerance of 720 frames is the same 15 ms as above.
    EXPECT_NEAR(static_cast<double>(silence), 72000.0, 720.0);
    // A quarter of a second holds about 25 buffers of 10 ms, so 20 leaves some margin.
    EXPECT_GE(held_runs, 20u);
    // The track's timeline matches the wall clock again.
    EXPECT_NEAR(static_cast<double>(a.progress.timeline_frames) / 48.0, 6000.0, 20.0);
    // The pace is optional, so it has to be present before it is read.
    ASSERT_TRUE(track_pace(a.progress));
    EXPECT_NEAR(*track_pace(a.progress), 1.0, 0.001);
}

TEST(Timeline, LateBuffersThatCatchUpAreNoGap) {
    Arrivals a;
    a.steady(0ms, 3000ms);
    // The streaming thread held up for 410 ms: the source's buffer then
    // delivers what it kept, all at once.
    for (int i = 0; i < 41; ++i) a.at(3400ms + std::chrono::milliseconds(i / 4));
    // The burst of 41 buffers stands for the ones due from 3000 to 3400 ms, so the regular rhythm
    // resumes at 3410 ms with nothing missing.
    a.steady(3410ms, 5000ms);
    EXPECT_EQ(a.progress.gap_count, 0u);
    EXPECT_EQ(a.stamps.back().after, a.progress.timeline_frames);
    // Every buffer adds its 480 frames and no silence comes on top, whether or not it was held for
    // a while.
    EXPECT_EQ(a.progress.timeline_frames, static_cast<std::uint64_t>(a.stamps.size()) * 480);
    EXPECT_NEAR(*track_pace(a.progress), 1.0, 0.001);
    // Released at the end of the stream without judging them.
    Arrivals b;
    b.steady(0ms, 1000ms);
    // These buffers come half a second late but last just 100 ms, too short for a verdict, so the
    // last one is still held.
    b.steady(1500ms, 1600ms);
    ASSERT_TRUE(b.stamps.back().hold);
    // An empty buffer with the final flag set lets the held frames go: the timeline grows by
    // exactly that many, with no silence before them.
    const auto last = advance_timeline(b.progress, 0, b.t0 + 1600ms, b.held, true);
    EXPECT_FALSE(last.hold);
    EXPECT_EQ(last.silence, 0u);
    EXPECT_EQ(last.after - last.before, b.held);
}

TEST(Timeline, PaceFollowsASlowDevice) {
    Arrivals a;
    // A device 500 ppm slow: each 10 ms buffer comes 5 us later than the last.
    for (int i = 0; i < 2000; ++i) a.at(std::chrono::microseconds(i * 10005));
    // Over 2000 buffers the delay adds up to about 10 ms, which must be read as a slow clock and
    // not as lost audio.
    EXPECT_EQ(a.progress.gap_count, 0u);
    ASSERT_TRUE(track_pace(a.progress));
    // The pace is audio time over wall time: 10000 / 10005 is about 0.9995, or 500 parts per
    // million below 1.
    EXPECT_NEAR((*track_pace(a.progress) - 1.0) * 1e6, -500.0, 50.0);
}

}  // namespace
}  // namespace media
