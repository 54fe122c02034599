// The capture graph and the live converter on graphs fed by appsrc, with
// shrunk timings: archiving, sealing, finalisation, stalls, gaps, levels and
// the live mix.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cmath>
#include <optional>
#include <thread>

#include <nlohmann/json.hpp>

#include "tests/meeting-media/support.h"
#include "tests/support/wait.h"
#include "tovrane-meeting-media/pipeline.h"
#include "tovrane-meeting-media/worker.h"

namespace media {
namespace {

using namespace std::chrono_literals;
using media_test::TempDir;

// The index is padded to eight digits, so index 1 gives "microphone-part-00000001.wav.open". A
// sealed fragment has the same name without ".open", which is what the archiving test looks for.
std::string fmt_index(int index) {
    char name[64];
    std::snprintf(name, sizeof name, "microphone-part-%08d.wav.open", index);
    return name;
}

// Shared helpers for building graphs on appsrc elements, feeding them a known tone and driving the
// bus from the test thread. Nothing moves from the bus into the graph's records until a test
// polls, so the tests call poll_capture_bus or poll_until before they look at progress, closed
// fragments or failures.
class GraphTest : public ::testing::Test {
protected:
    void SetUp() override { gst_init(nullptr, nullptr); }

    // Makes a source that claims mono 16-bit little-endian audio at 48 kHz, the layout push_sine
    // writes byte by byte. The time format is needed because the buffers are placed by nanosecond
    // stamps. The element keeps its own hold on the caps, so the local reference is released here.
    static GstRef<GstElement> make_appsrc() {
        GstRef<GstElement> src = adopt_element(gst_element_factory_make("appsrc", nullptr));
        GstCaps* caps = gst_caps_new_simple("audio/x-raw", "format", G_TYPE_STRING, "S16LE", "layout", G_TYPE_STRING,
                                            "interleaved", "rate", G_TYPE_INT, 48000, "channels", G_TYPE_INT, 1,
                                            nullptr);
        g_object_set(src.get(), "format", GST_FORMAT_TIME, "caps", caps, nullptr);
        gst_caps_unref(caps);
        return src;
    }

    // `frames` of a 440 Hz sine of `amplitude`, in 10 ms buffers, stamped
    // from `first_frame`.
    static void push_sine(GstElement* src, std::uint64_t first_frame, std::uint64_t frames, double amplitude) {
        for (std::uint64_t done = 0; done < frames; done += 480) {
            // The last buffer shrinks to what is left when the count is not a multiple of 480;
            // 4800 frames make ten full buffers.
            const std::uint64_t n = std::min<std::uint64_t>(480, frames - done);
            GstBuffer* buffer = gst_buffer_new_allocate(nullptr, n * 2, nullptr);
            GstMapInfo map;
            gst_buffer_map(buffer, &map, GST_MAP_WRITE);
            for (std::uint64_t i = 0; i < n; ++i) {
                // The phase comes from the absolute frame number, so a later call that starts
                // where the previous one ended continues the wave without a click.
                const double t = static_cast<double>(first_frame + done + i) / 48000.0;
                const auto v = static_cast<std::int16_t>(amplitude * std::sin(2 * M_PI * 440 * t));
                // The sample is written low byte first to match S16LE on a host of either byte
                // order. Going through the unsigned type keeps the sign bit out of the shift.
                map.data[2 * i] = static_cast<guint8>(static_cast<std::uint16_t>(v) & 0xff);
                map.data[2 * i + 1] = static_cast<guint8>(static_cast<std::uint16_t>(v) >> 8);
            }
            gst_buffer_unmap(buffer, &map);
            // Multiplying before dividing keeps the stamp precise: frame 480 becomes 480 *
            // 1000000000 / 48000 = 10000000 ns, exactly 10 ms.
            GST_BUFFER_PTS(buffer) = (first_frame + done) * GST_SECOND / 48000;
            GST_BUFFER_DURATION(buffer) = n * GST_SECOND / 48000;
            // The push takes over the buffer, so it is not released here. A failed ASSERT leaves
            // this helper only; the calling test goes on.
            ASSERT_EQ(gst_app_src_push_buffer(GST_APP_SRC(src), buffer), GST_FLOW_OK);
        }
    }

    // Creates the archive directory's owner and hands it to the graph, which holds it from then
    // on; finalization gives the archive back in its result. A null `system` builds a graph with
    // one track, as the single entry under "offsets" in tracks.json shows.
    static GraphPtr graph_with(const std::filesystem::path& dir, GstElement* mic, GstElement* system,
                               PipelineTimings timings = {}) {
        auto owner = create_archive(dir);
        EXPECT_TRUE(owner) << (owner ? "" : owner.error().report());
        auto graph = build_capture_graph(std::move(*owner), mic, system, timings);
        EXPECT_TRUE(graph) << (graph ? "" : graph.error().report());
        return std::move(*graph);
    }

    // A graph of bare tracks: their progress records only, no pipelines.
    static std::unique_ptr<CaptureGraph> bare_graph(std::size_t tracks) {
        // With no pipelines, the tests set the progress records by hand and pass in their own
        // clock values, so limits can be checked to the nanosecond without waiting. Code that
        // reaches for a track's pipeline or bus cannot be tried on such a graph.
        auto graph = std::make_unique<CaptureGraph>();
        for (std::size_t i = 0; i < tracks; ++i) {
            CaptureTrack track;
            track.state = std::make_shared<TrackProgress>();
            graph->tracks.push_back(std::move(track));
        }
        return graph;
    }

    // Imitates the element message that splitmuxsink posts when it finishes a file, so sealing can
    // be tested without recording audio. It goes to the bus of track 0 and has no effect until the
    // next poll. The message takes over the structure and the bus takes over the message, so
    // nothing is left to free.
    static void post_fragment_closed(CaptureGraph& graph, const std::filesystem::path& location) {
        GstRef<GstBus> bus(gst_element_get_bus(graph.tracks[0].pipeline.get()));
        gst_bus_post(bus.get(), gst_message_new_element(GST_OBJECT(graph.tracks[0].pipeline.get()),
                                                        gst_structure_new("splitmuxsink-fragment-closed", "location",
                                                                          G_TYPE_STRING, location.c_str(), nullptr)));
    }

    // Polls first and tests the condition afterwards, so `pred` sees what that poll brought in. A
    // polling error is recorded as a test failure and ends the wait at once; otherwise false means
    // the time ran out.
    template <class Pred>
    static bool poll_until(CaptureGraph& graph, Pred pred, std::chrono::milliseconds timeout) {
        const auto deadline = Clock::now() + timeout;
        while (Clock::now() < deadline) {
            auto polled = poll_capture_bus(graph, 1ms);
            EXPECT_TRUE(polled) << (polled ? "" : polled.error().report());
            if (!polled) return false;
            if (pred()) return true;
        }
        return false;
    }
};

TEST_F(GraphTest, ArchivesSealsFeedsTheLivePreviewAndFinalizes) {
    TempDir tmp;
    const auto dir = tmp / "rec";
    auto src = make_appsrc();
    auto graph = graph_with(dir, src.get(), nullptr);
    ASSERT_TRUE(graph);
    // Before the first buffer arrives the track has no place on the shared timeline, so its offset
    // is written as null. The same file is read again after finalization, when it holds 0.
    EXPECT_EQ(media_test::read_file(dir / "tracks.json"), "{\"offsets\":[null],\"relative_drift_ppm\":null}");
    ASSERT_TRUE(start_capture_tracks(*graph));
    push_sine(src.get(), 0, 120000, 8000.0);

    // 120000 frames are 2.5 s of audio. Waiting for the exact count proves that no frame was lost
    // or added on the way.
    ASSERT_TRUE(poll_until(*graph, [&] { return captured_frames(*graph) == 120000; }, 30s));
    EXPECT_TRUE(poll_until(
        *graph, [&] { return std::filesystem::exists(dir / "microphone-part-00000000.wav"); }, 30s));
    // A sine with peak 8000 has an RMS of about 8000 / 1.414 = 5657, which is 0.17 of full scale,
    // so the bounds leave room on both sides.
    EXPECT_GT(graph->levels[0], 0.1);
    EXPECT_LT(graph->levels[0], 0.3);
    // The levels have a slot for the system track even in a microphone-only graph, and it stays at
    // zero.
    EXPECT_EQ(graph->levels[1], 0.0);

    // Kept outside the loop because successive calls for one graph have to share the same running
    // position.
    std::uint64_t expected_pts = 0;
    std::size_t live_bytes = 0;
    (void)test_support::wait_until(
        [&] {
            for (const auto& p : build_live_packets(*graph, expected_pts)) live_bytes += p.pcm.size();
            return live_bytes >= 60000;
        },
        30s, 10ms);
    EXPECT_GE(live_bytes, 60000u);  // 2.5 s at 16 kHz is 80000 bytes; the tail waits for the end
    EXPECT_FALSE(live_failure_text(*graph));

    ASSERT_EQ(gst_app_src_end_of_stream(GST_APP_SRC(src.get())), GST_FLOW_OK);
    auto finalized = finalize_capture_graph(std::move(graph), 30s);
    ASSERT_TRUE(finalized) << finalized.error().report();
    EXPECT_EQ(media_test::read_file(dir / "tracks.json"), "{\"offsets\":[0],\"relative_drift_ppm\":null}");
    // The first part was sealed while capture ran and the second was still open until the stream
    // ended. Finding both without ".open" shows that finalization seals the last fragment too.
    EXPECT_EQ(media_test::entries(dir),
              (std::vector<std::string>{"microphone-part-00000000.wav", "microphone-part-00000001.wav", "owner.lock",
                                        "tracks.json"}));
    auto inspection = inspect_archive(finalized->archive);
    ASSERT_TRUE(inspection);
    // The count covers both parts together, so the cut between fragments costs no frames.
    EXPECT_EQ(inspection->frames, 120000u);
}

TEST_F(GraphTest, FinalizationHasABudget) {
    TempDir tmp;
    auto src = make_appsrc();
    auto graph = graph_with(tmp / "rec", src.get(), nullptr);
    ASSERT_TRUE(start_capture_tracks(*graph));
    // The source gets 0.1 s of audio but no end of stream, so the pipeline cannot finish and
    // finalization has to give up by itself.
    push_sine(src.get(), 0, 4800, 1000.0);
    const auto start = Clock::now();
    auto finalized = finalize_capture_graph(std::move(graph), 200ms);
    ASSERT_FALSE(finalized);
    EXPECT_EQ(finalized.error().report(), "Media finalization exceeded its budget");
    // The lower bound makes sure the whole budget was used, so an early failure of another kind
    // cannot pass for a timeout.
    EXPECT_GE(Clock::now() - start, 200ms);
}

TEST_F(GraphTest, ClosedFragmentsWaitWhileBusyUpToEight) {
    TempDir tmp;
    auto src = make_appsrc();
    // The sealing thread reads these; they outlive the graph that joins it.
    std::vector<std::string> sealed;
    // Atomic because this thread clears it while the sealing thread may be reading it.
    std::atomic<bool> busy{true};
    auto graph = graph_with(tmp / "rec", src.get(), nullptr);
    // Replaces the real sealing step. EBUSY stands for a fragment whose file is still in use, the
    // one outcome that keeps a fragment queued during capture.
    graph->seal = [&](const ArchiveOwner&, const path& fragment, bool) -> Status {
        if (busy) return Error::os(EBUSY);
        sealed.push_back(fragment.string());
        return {};
    };
    GstRef<GstBus> bus(gst_element_get_bus(graph->tracks[0].pipeline.get()));
    auto post_closed = [&](int index) {
        const std::string location = (tmp / "rec" / fmt_index(index)).string();
        gst_bus_post(bus.get(), gst_message_new_element(GST_OBJECT(graph->tracks[0].pipeline.get()),
                                                        gst_structure_new("splitmuxsink-fragment-closed", "location",
                                                                          G_TYPE_STRING, location.c_str(), nullptr)));
    };
    // Eight is the largest number of closed fragments a track may hold back. The single poll below
    // takes all eight messages from the bus, and the busy result is not yet an error.
    for (int i = 0; i < 8; ++i) post_closed(i);
    auto polled = poll_capture_bus(*graph, 1ms);
    ASSERT_TRUE(polled) << polled.error().report();
    EXPECT_EQ(graph->tracks[0].closed_fragments.size(), 8u);
    // Called directly with false, the same busy fragment is reported as an error instead of being
    // left waiting.
    auto strict = seal_closed_fragments(*graph, false);
    ASSERT_FALSE(strict);
    EXPECT_EQ(strict.error().report(), "Sealing closed recording fragment: Device or resource busy (os error 16)");

    // The ninth fragment exceeds the limit, so the poll fails rather than letting the backlog grow
    // while sealing makes no progress.
    post_closed(8);
    polled = poll_capture_bus(*graph, 1ms);
    ASSERT_FALSE(polled);
    EXPECT_EQ(polled.error().report(), "Closed recording fragments remain busy");

    busy = false;
    auto pass = seal_closed_fragments(*graph, true);
    ASSERT_TRUE(pass);
    // The refused ninth fragment was not added to the queue, so once the files are free the pass
    // seals eight and leaves the queue empty.
    EXPECT_EQ(sealed.size(), 8u);
    EXPECT_TRUE(graph->tracks[0].closed_fragments.empty());
}

TEST_F(GraphTest, OnlyAFragmentStillOpenWaitsDuringCapture) {
    struct Case {
        int code;
        bool waits;
    };
    // EBUSY passes once the writer lets go of the file, so it is retried. EACCES and EIO would not
    // go away by waiting and have to end the capture.
    for (const auto& c : std::vector<Case>{{EBUSY, true}, {EACCES, false}, {EIO, false}}) {
        SCOPED_TRACE(c.code);
        TempDir tmp;
        auto src = make_appsrc();
        // Counted on the sealing thread and read here, hence atomic.
        std::atomic<int> tries{0};
        auto graph = graph_with(tmp / "rec", src.get(), nullptr);
        graph->seal = [&](const ArchiveOwner&, const path&, bool) -> Status {
            ++tries;
            return Error::os(c.code);
        };
        post_fragment_closed(*graph, tmp / "rec" / fmt_index(0));
        // The seal runs on the sealer's thread: polled until the fragment was
        // tried again or the capture failed.
        std::optional<Error> failure;
        // A second attempt proves that the fragment was retried, and a failure proves that it was
        // not tolerated. Either one ends the wait, so the test does not depend on how fast the
        // sealing thread runs.
        ASSERT_TRUE(test_support::wait_until([&] {
            auto polled = poll_capture_bus(*graph, 1ms);
            if (!polled) failure = polled.error();
            return failure || tries >= 2;
        }));
        if (c.waits) {
            EXPECT_FALSE(failure) << failure->report();
            // The fragment has to remain queued after a busy attempt; dropping it would leave the
            // file unsealed with no error to show for it.
            EXPECT_EQ(graph->tracks[0].closed_fragments.size(), 1u);
        } else {
            ASSERT_TRUE(failure);
            EXPECT_EQ(failure->report(), "Sealing closed recording fragment: " + Error::os(c.code).report());
            // One attempt is enough for a lasting error: it is passed on with the sealing context
            // in front and not tried again.
            EXPECT_EQ(tries, 1);
        }
    }
}

TEST_F(GraphTest, AFragmentReportedClosedTwiceIsSealedOnce) {
    TempDir tmp;
    auto src = make_appsrc();
    std::vector<std::string> sealed;
    auto graph = graph_with(tmp / "rec", src.get(), nullptr);
    graph->seal = [&](const ArchiveOwner&, const path& fragment, bool) -> Status {
        sealed.push_back(fragment.filename().string());
        return {};
    };
    // A fragment leaves closed_fragments once its result has been collected by a poll, so the wait
    // has to keep polling and not just look at the queue.
    const auto all_sealed = [&] {
        return test_support::wait_until([&] {
            return poll_capture_bus(*graph, 1ms) && graph->tracks[0].closed_fragments.empty();
        });
    };
    // Both messages are on the bus before the first poll, which covers a repeat that arrives close
    // behind the original.
    post_fragment_closed(*graph, tmp / "rec" / fmt_index(0));
    post_fragment_closed(*graph, tmp / "rec" / fmt_index(0));
    ASSERT_TRUE(all_sealed());
    post_fragment_closed(*graph, tmp / "rec" / fmt_index(0));  // after it was sealed
    post_fragment_closed(*graph, tmp / "rec" / fmt_index(1));
    ASSERT_TRUE(all_sealed());
    // The list shows each name once and in closing order, so the late repeat of fragment 0 was
    // recognised although the queue was already empty.
    EXPECT_EQ(sealed, (std::vector<std::string>{fmt_index(0), fmt_index(1)}));
}

TEST_F(GraphTest, FinalizationSealsEveryFragmentOrFails) {
    TempDir tmp;
    auto src = make_appsrc();
    auto graph = graph_with(tmp / "rec", src.get(), nullptr);
    // This seal stays busy for good. During capture that would mean waiting, but at finalization
    // nothing comes later to retry, so the busy result has to become the error.
    graph->seal = [](const ArchiveOwner&, const path&, bool) -> Status { return Error::os(EBUSY); };
    ASSERT_TRUE(start_capture_tracks(*graph));
    push_sine(src.get(), 0, 4800, 1000.0);
    ASSERT_EQ(gst_app_src_end_of_stream(GST_APP_SRC(src.get())), GST_FLOW_OK);
    auto finalized = finalize_capture_graph(std::move(graph), 5s);
    ASSERT_FALSE(finalized);
    EXPECT_EQ(finalized.error().report(), "Sealing closed recording fragment: Device or resource busy (os error 16)");
    // The failed seal must not cost the recording: the audio stays on disk under its open name.
    EXPECT_TRUE(std::filesystem::exists(tmp / "rec" / fmt_index(0)));
}

// Counts GStreamer's assertion lines while it lives.
class CriticalCount {
public:
    // The handler gets the address of count_, so the object must stay where it is while
    // registered. Warnings are counted along with criticals, and GLib's default handler no longer
    // prints them for this domain.
    CriticalCount() {
        handler_ = g_log_set_handler("GStreamer", static_cast<GLogLevelFlags>(G_LOG_LEVEL_CRITICAL | G_LOG_LEVEL_WARNING),
                                     count, &count_);
    }
    // Without the removal, a later GStreamer message would write through a pointer to a destroyed
    // object.
    ~CriticalCount() { g_log_remove_handler("GStreamer", handler_); }
    int count() const { return count_; }

private:
    static void count(const gchar*, GLogLevelFlags, const gchar*, gpointer data) { ++*static_cast<int*>(data); }
    guint handler_ = 0;
    int count_ = 0;
};

TEST_F(GraphTest, StopReachesEveryTrackBehindItsSource) {
    // Declared first and therefore destroyed last, so messages raised while the graph is torn down
    // still find a live counter.
    CriticalCount criticals;
    TempDir tmp;
    const auto dir = tmp / "rec";
    // The microphone delivers one second and then nothing, as a stalled
    // device does; the system source never delivers.
    auto mic = make_appsrc();
    auto system = make_appsrc();
    auto graph = graph_with(dir, mic.get(), system.get());
    ASSERT_TRUE(start_capture_tracks(*graph));
    push_sine(mic.get(), 0, 48000, 8000.0);
    ASSERT_TRUE(poll_until(*graph, [&] { return captured_frames(*graph) == 48000; }, 30s));

    // The stop is injected behind the sources, since a stalled device would not pass an end of
    // stream along. Neither appsrc is ended in this test.
    ASSERT_TRUE(send_capture_eos(*graph));
    EXPECT_TRUE(graph->tracks[1].eos_seen) << "a track whose source never streamed has nothing to end";
    push_sine(mic.get(), 48000, 4800, 8000.0);  // after the stop: goes nowhere
    // The microphone track has streamed, so its end has to travel through the pipeline and shows
    // up on the bus a little later, unlike the system track's.
    ASSERT_TRUE(poll_until(*graph, [&] { return graph->tracks[0].eos_seen; }, 30s));
    (void)test_support::wait_until([&] { return live_preview_drained(*graph); }, 30s, 2ms);
    EXPECT_TRUE(graph->live && graph->live->converter_eos());

    auto finalized = finalize_capture_graph(std::move(graph), 30s);
    ASSERT_TRUE(finalized) << finalized.error().report();
    auto inspection = inspect_archive(finalized->archive);
    ASSERT_TRUE(inspection);
    // Exactly the first second is archived. The 4800 frames pushed after the stop would make it
    // 52800 if they got through.
    EXPECT_EQ(inspection->frames, 48000u);
    EXPECT_EQ(inspection->unsealed_fragments, 0u);
    EXPECT_EQ(criticals.count(), 0);
}

TEST_F(GraphTest, FragmentWithoutAudioIsDeletedEvenWhenNeverWritten) {
    TempDir tmp;
    auto src = make_appsrc();
    auto graph = graph_with(tmp / "rec", src.get(), nullptr);
    // Fragment 0 exists but is no audio file, while fragment 1 has a message and no file at all.
    // Both are reported closed below, and the graph keeps its real sealing step.
    media_test::write_file(tmp / "rec" / fmt_index(0), "no audio");
    GstRef<GstBus> bus(gst_element_get_bus(graph->tracks[0].pipeline.get()));
    for (int i = 0; i < 2; ++i) {
        const std::string location = (tmp / "rec" / fmt_index(i)).string();
        gst_bus_post(bus.get(), gst_message_new_element(GST_OBJECT(graph->tracks[0].pipeline.get()),
                                                        gst_structure_new("splitmuxsink-fragment-closed", "location",
                                                                          G_TYPE_STRING, location.c_str(), nullptr)));
    }
    // Sealed on the sealer's thread: polled until both outcomes are in.
    std::optional<Error> failure;
    EXPECT_TRUE(test_support::wait_until([&] {
        auto polled = poll_capture_bus(*graph, 1ms);
        if (!polled) failure = polled.error();
        return failure || graph->tracks[0].closed_fragments.empty();
    }));
    // Neither case may count as a sealing error; otherwise stopping right after a fragment change
    // would fail an intact recording.
    EXPECT_FALSE(failure) << failure->report();
    EXPECT_TRUE(graph->tracks[0].closed_fragments.empty());
    EXPECT_FALSE(std::filesystem::exists(tmp / "rec" / fmt_index(0)));
}

TEST_F(GraphTest, LevelsWarningsAndPipelineErrors) {
    struct LevelCase {
        double db;
        std::optional<double> level;
    };
    // The level is 10^(dB/20), limited to full scale: -20 dB gives 0.1, and 6 dB would be about
    // 1.995 but yields 1.0. Minus infinity is digital silence and gives 0, while NaN has no
    // meaningful level and gives none.
    for (const auto& c : std::vector<LevelCase>{{0.0, 1.0},
                                                {-20.0, 0.1},
                                                {6.0, 1.0},
                                                {-INFINITY, 0.0},
                                                {std::nan(""), std::nullopt}}) {
        const auto level = level_from_rms_db(c.db);
        ASSERT_EQ(level.has_value(), c.level.has_value()) << c.db;
        if (level) {
            EXPECT_NEAR(*level, *c.level, 1e-12) << c.db;
        }
    }

    auto graph = bare_graph(1);
    // The first warning's text is cut at 1024 characters. Later warnings raise the count but do
    // not replace the text, so the original cause stays visible.
    record_capture_warning(*graph, std::string(1500, 'w'));
    record_capture_warning(*graph, "second");
    EXPECT_EQ(graph->quality_warnings, 2u);
    EXPECT_EQ(graph->first_warning, std::string(1024, 'w'));

    GError* missing = g_error_new_literal(GST_RESOURCE_ERROR, GST_RESOURCE_ERROR_NOT_FOUND, "No device");
    // The message has no source, hence "unknown element". Line breaks, tabs and repeated blanks in
    // the debug text shrink to single spaces and the trailing one goes, which keeps the report on
    // one line.
    GstMessage* message = gst_message_new_error(nullptr, missing, "first line\n   second\tline ");
    Error error = capture_pipeline_error(1, message, "");
    EXPECT_EQ(error.report(), "Capture pipeline failed on track 1 at unknown element: No device; first line second line");
    EXPECT_TRUE(error.device_not_found());
    // The message carries its own copy of the error, so both are released separately.
    gst_message_unref(message);
    g_error_free(missing);

    GstRef<GstElement> named = adopt_element(gst_element_factory_make("identity", "position"));
    GError* failed = g_error_new_literal(GST_RESOURCE_ERROR, GST_RESOURCE_ERROR_FAILED, "Failed");
    // Without debug text the report ends after the error message, with no dangling "; ". The error
    // code here is the general failure, so it must not be taken for a missing device.
    message = gst_message_new_error(GST_OBJECT(named.get()), failed, nullptr);
    error = capture_pipeline_error(0, message, "");
    EXPECT_EQ(error.report(), "Capture pipeline failed on track 0 at position: Failed");
    EXPECT_FALSE(error.device_not_found());
    gst_message_unref(message);
    g_error_free(failed);
}

TEST_F(GraphTest, SilentTracksAreMarkedOnce) {
    auto graph = bare_graph(2);
    const auto t0 = Clock::now();
    // No track has delivered anything, so this call merely starts the waiting time from which
    // absence is measured.
    EXPECT_FALSE(update_track_stalls(*graph, t0, false, false));  // nothing delivered yet
    graph->tracks[0].state->first_buffer_at = t0;
    graph->tracks[0].state->last_buffer_at = t0;

    // The limit is exclusive: exactly 8 s of silence is still accepted, and one nanosecond more
    // marks the track.
    EXPECT_FALSE(update_track_stalls(*graph, t0 + 8s, false, false));
    EXPECT_EQ(graph->quality_warnings, 0u);
    EXPECT_TRUE(update_track_stalls(*graph, t0 + 8s + 1ns, false, false));
    // A track that once delivered is stalled, while one that never did is absent. Both run out of
    // time in the same call and add one warning each.
    EXPECT_EQ(graph->tracks[0].status_flags, kTrackStalled);
    EXPECT_EQ(graph->tracks[1].status_flags, kTrackAbsent);
    EXPECT_EQ(graph->quality_warnings, 2u);
    // The call still returns true while tracks are marked, but the warnings are not counted again.
    EXPECT_TRUE(update_track_stalls(*graph, t0 + 9s, false, false));
    EXPECT_EQ(graph->quality_warnings, 2u);
    // Marking the tracks raised the count without setting a warning text, so "first" still becomes
    // the first text. The summary then adds the track states behind it.
    record_capture_warning(*graph, "first");
    EXPECT_EQ(capture_warning_summary(*graph),
              "first; native_capture_track: microphone stalled; native_capture_track: system absent");

    auto paused = bare_graph(1);
    paused->tracks[0].state->first_buffer_at = t0;
    paused->tracks[0].state->last_buffer_at = t0;
    // A pause of the scheduler says nothing about the devices, so it restarts the wait: 5 s + 8 s
    // = 13 s is the new limit, again exclusive.
    EXPECT_FALSE(update_track_stalls(*paused, t0 + 5s, true, false));  // a scheduler pause at 5 s
    EXPECT_FALSE(update_track_stalls(*paused, t0 + 13s, false, false));
    EXPECT_TRUE(update_track_stalls(*paused, t0 + 13s + 1ns, false, false));

    auto stopping = bare_graph(2);
    // When stopping, a track without audio is marked absent at once instead of after 8 s, yet the
    // call returns false.
    EXPECT_FALSE(update_track_stalls(*stopping, t0, false, true));
    EXPECT_EQ(stopping->tracks[0].status_flags, kTrackAbsent);
    EXPECT_EQ(stopping->tracks[1].status_flags, kTrackAbsent);
}

TEST_F(GraphTest, FramesAndGapTotals) {
    auto graph = bare_graph(2);
    // Without a start offset a track has no place on the timeline and contributes no frames.
    EXPECT_EQ(captured_frames(*graph), 0u);
    graph->tracks[0].state->start_offset = 0;
    graph->tracks[0].state->timeline_frames = 96000;
    // The offset counts towards the end of a track: 4800 + 91200 = 96000, the same shared frame at
    // which the first track ends.
    graph->tracks[1].state->start_offset = 4800;
    graph->tracks[1].state->timeline_frames = 91200;
    EXPECT_EQ(captured_frames(*graph), 96000u);
    graph->tracks[0].state->gap_count = 1;
    // Nanoseconds are cut down to whole milliseconds, so 1999999 ns counts as 1 ms and not 2. The
    // gap counts of both tracks add up to 3.
    graph->tracks[0].state->gap_total_ns = 1999999;
    graph->tracks[0].state->gap_longest_ns = 1999999;
    graph->tracks[1].state->gap_count = 2;
    const auto totals = coverage_gap_totals(*graph);
    EXPECT_EQ(totals.gap_count, 3u);
    EXPECT_EQ(totals.total_lost_ms, 1u);
    EXPECT_EQ(totals.longest_gap_ms, 1u);
}

TEST_F(GraphTest, TrackFarBehindEndsTheLivePreviewNotTheRecording) {
    TempDir tmp;
    PipelineTimings timings;
    // Shortened so that the preview gives up on the silent system track within the test's time.
    timings.live_stall_wait = 200ms;
    auto mic = make_appsrc();
    auto system = make_appsrc();
    auto graph = graph_with(tmp / "rec", mic.get(), system.get(), timings);
    ASSERT_TRUE(start_capture_tracks(*graph));
    // 245280 frames are 5.11 s, just past the 240000 frames a preview queue holds, so the
    // microphone has run further ahead than the mix can wait.
    push_sine(mic.get(), 0, 245280, 1000.0);
    ASSERT_TRUE(poll_until(*graph, [&] { return captured_frames(*graph) >= 245280; }, 30s)) << captured_frames(*graph);
    // Longer than live_stall_wait, so the next polls find the wait already over.
    std::this_thread::sleep_for(250ms);
    ASSERT_TRUE(poll_until(*graph, [&] { return live_failure_text(*graph).has_value(); }, 30s));
    EXPECT_EQ(live_failure_text(*graph), "live_coverage_gap");
    // The failed converter is gone from the graph, but poll_until above passed without a polling
    // error, so the capture itself goes on.
    EXPECT_FALSE(graph->live);
}

// A device that stops delivering for a while and then goes on where it left
// off (its stamps run on without a break): the archive holds silence where
// the audio should have been, and the live preview skips that time.
TEST_F(GraphTest, LateDeviceLeavesSilenceAtItsPlaceAndTheLivePreviewSkipsIt) {
    TempDir tmp;
    const auto dir = tmp / "rec";
    auto src = make_appsrc();
    auto graph = graph_with(dir, src.get(), nullptr);
    ASSERT_TRUE(start_capture_tracks(*graph));
    std::uint64_t expected_pts = 0;
    std::vector<Packet> packets;
    // 10 ms buffers at their real pace from `first` for `frames`, polled
    // and drained as the worker does.
    const auto play = [&](Clock::time_point from, std::uint64_t first, std::uint64_t frames) {
        std::uint64_t done = 0;
        bool bus_ok = true;
        // Every buffer whose moment has come is pushed, so the pace follows
        // the clock however late a wake-up is.
        (void)test_support::wait_until(
            [&] {
                // Frames that should have been delivered by now: 10000 us * 48000 / 1000000 = 480.
                // Starting at zero, the first buffer is due immediately. Pushes are 480 frames
                // long, so `frames` has to be a multiple of that.
                const auto due = static_cast<std::uint64_t>(
                    std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - from).count() * 48000 / 1000000);
                for (; done < frames && done <= due && bus_ok; done += 480) {
                    push_sine(src.get(), first + done, 480, 8000.0);
                    // Polling and draining after each buffer keeps the queues short even when a
                    // late wake-up pushes several at once.
                    bus_ok = static_cast<bool>(poll_capture_bus(*graph, 0ms));
                    for (auto& p : build_live_packets(*graph, expected_pts)) packets.push_back(std::move(p));
                }
                return !bus_ok || done >= frames;
            },
            std::chrono::seconds(60), 2ms);
        ASSERT_TRUE(bus_ok);
        ASSERT_GE(done, frames);
    };
    const auto start = Clock::now();
    play(start, 0, 48000);
    // One second of audio has been played by then, so resuming at 2.5 s leaves 1.5 s without
    // delivery.
    const auto resume = start + 2500ms;
    while (Clock::now() < resume) {
        ASSERT_TRUE(poll_capture_bus(*graph, 10ms));
        for (auto& p : build_live_packets(*graph, expected_pts)) packets.push_back(std::move(p));
    }
    // The stamps continue at frame 48000, the 1 s mark, although 2.5 s have passed. The gap can
    // therefore be recognised by arrival time but not from the stamps.
    play(resume, 48000, 48000);
    ASSERT_TRUE(poll_until(*graph, [&] { return coverage_gap_totals(*graph).gap_count > 0; }, 30s));
    const auto gaps = coverage_gap_totals(*graph);
    EXPECT_NEAR(static_cast<double>(gaps.total_lost_ms), 1500.0, 150.0);
    const auto live_until = Clock::now() + 30s;
    // A packet ends at its stamp plus 62500 ns for each 16 kHz sample of two bytes. Waiting for
    // 3.3 s and not the full 3.5 s leaves out the tail that stays inside the converter until the
    // stream ends.
    while (Clock::now() < live_until &&
           (packets.empty() || packets.back().pts_ns + packets.back().pcm.size() / 2 * 62500 < 3'300'000'000ULL)) {
        ASSERT_TRUE(poll_capture_bus(*graph, 10ms));
        for (auto& p : build_live_packets(*graph, expected_pts)) packets.push_back(std::move(p));
    }
    EXPECT_FALSE(live_failure_text(*graph)) << *live_failure_text(*graph);

    // The live audio jumps over the lost time instead of carrying it.
    std::uint64_t longest_jump = 0;
    for (std::size_t i = 1; i < packets.size(); ++i) {
        // Compares the end of one packet with the start of the next. Overlapping packets would
        // wrap to a huge unsigned difference, which fails the check below as well.
        const std::uint64_t end = packets[i - 1].pts_ns + packets[i - 1].pcm.size() / 2 * 62500;
        longest_jump = std::max(longest_jump, packets[i].pts_ns - end);
    }
    EXPECT_NEAR(static_cast<double>(longest_jump) / 1e6, 1500.0, 200.0);

    ASSERT_EQ(gst_app_src_end_of_stream(GST_APP_SRC(src.get())), GST_FLOW_OK);
    auto finalized = finalize_capture_graph(std::move(graph), 30s);
    ASSERT_TRUE(finalized) << finalized.error().report();
    std::vector<std::int16_t> samples;
    // The parts are joined in listing order; the padded index makes name order the same as
    // recording order. The prefix test skips owner.lock and tracks.json.
    for (const auto& name : media_test::entries(dir)) {
        if (name.rfind("microphone-part-", 0) != 0) continue;
        const auto part = media_test::wav_samples(dir / name);
        samples.insert(samples.end(), part.begin(), part.end());
    }
    // At 48 samples per millisecond, 1 s of tone, 1.5 s of silence and 1 s of tone make 3500 ms.
    ASSERT_NEAR(static_cast<double>(samples.size()) / 48.0, 3500.0, 150.0);
    const auto tone_in = [&](double from_s, double to_s) {
        const std::vector<std::int16_t> part(samples.begin() + static_cast<std::ptrdiff_t>(from_s * 48000),
                                             samples.begin() + static_cast<std::ptrdiff_t>(to_s * 48000));
        // Dividing by the squared length lets windows of 0.7, 1.1 and 0.6 s be compared with one
        // another.
        return media_test::power_at(part, 440.0) / static_cast<double>(part.size() * part.size());
    };
    // The three windows stay at least 0.1 s away from the changes at about 1.0 and 2.5 s, so a
    // slightly shifted gap does not mix tone into the silent part.
    const double before = tone_in(0.2, 0.9);
    EXPECT_GT(before, 1e4);
    EXPECT_LT(tone_in(1.2, 2.3), before * 1e-4) << "the lost time holds audio";
    EXPECT_GT(tone_in(2.7, 3.3), before * 0.01) << "the audio after the gap is not at its place";
}

// --- the live converter on its own

SampleRef preview_sample(std::uint64_t offset, std::size_t samples, std::int16_t value) {
    GstBuffer* buffer = gst_buffer_new_allocate(nullptr, samples * 2, nullptr);
    GstMapInfo map;
    gst_buffer_map(buffer, &map, GST_MAP_WRITE);
    for (std::size_t i = 0; i < samples; ++i) {
        map.data[2 * i] = static_cast<guint8>(static_cast<std::uint16_t>(value) & 0xff);
        map.data[2 * i + 1] = static_cast<guint8>(static_cast<std::uint16_t>(value) >> 8);
    }
    gst_buffer_unmap(buffer, &map);
    // The converter places preview audio by this offset, counted in frames of the track itself;
    // the track's start on the shared timeline is passed separately.
    GST_BUFFER_OFFSET(buffer) = offset;
    // The sample holds its own reference to the buffer, so the one from the allocation is dropped
    // right after.
    SampleRef sample(gst_sample_new(buffer, nullptr, nullptr, nullptr));
    gst_buffer_unref(buffer);
    return sample;
}

// Every 16 kHz output sample once the converter has ended.
std::vector<std::int16_t> drain(LiveConverter& live) {
    std::vector<std::int16_t> out;
    (void)test_support::wait_until(
        [&] {
            auto eos = live.poll_live_bus();
            EXPECT_TRUE(eos);
            auto taken = live.take_live_output();
            EXPECT_TRUE(taken);
            // An error ends the wait; the EXPECTs above have already recorded it.
            if (!eos || !taken) return true;
            for (auto& sample : *taken) {
                GstBuffer* b = gst_sample_get_buffer(sample.get());
                GstMapInfo map;
                gst_buffer_map(b, &map, GST_MAP_READ);
                // Rebuilds 16-bit samples from little-endian byte pairs, and the bound keeps a
                // stray odd byte from being read past the end.
                for (std::size_t i = 0; i + 1 < map.size; i += 2) {
                    out.push_back(static_cast<std::int16_t>(map.data[i] | (map.data[i + 1] << 8)));
                }
                gst_buffer_unmap(b, &map);
            }
            // The end of stream can be noticed while output is still waiting, so an empty take is
            // required as well before draining stops.
            return *eos && taken->empty();
        },
        30s, 5ms);
    return out;
}

TEST_F(GraphTest, LiveMixFollowsTheSharedTimeline) {
    auto live = LiveConverter::create();
    ASSERT_TRUE(live);
    // Microphone from shared frame 0, system from frame 1000.
    ASSERT_TRUE(live->queue_preview_sample(0, 0, preview_sample(0, 4800, 1000).get()));
    // The flags tell which tracks have ended. With both still running, the missing system audio
    // could yet arrive for these frames, so nothing is mixed.
    ASSERT_TRUE(live->mix_live_input({false, false}));
    EXPECT_EQ(live->mix_position(), 0u) << "a running track without audio holds the mix back";
    // Starts at shared frame 1000 and ends at 1000 + 3700 = 4700, while the microphone reaches
    // 4800.
    ASSERT_TRUE(live->queue_preview_sample(1, 1000, preview_sample(0, 3700, 2000).get()));
    ASSERT_TRUE(live->mix_live_input({false, false}));
    EXPECT_EQ(live->mix_position(), 4700u) << "never past the running tracks' smaller end";
    // With both tracks ended no more audio can come, so the mix runs to the larger end and the
    // last 100 frames hold the microphone alone.
    ASSERT_TRUE(live->mix_live_input({true, true}));
    EXPECT_EQ(live->mix_position(), 4800u);
    const auto out = drain(*live);
    // 4800 frames at 48 kHz become 1600 at 16 kHz; the lower bound allows for samples lost at the
    // edges of the conversion.
    ASSERT_GE(out.size(), 1500u);
    // One output sample covers three shared frames, so index 150 lies before the system track's
    // start at 1000 and index 1000 lies after it, where 1000 + 2000 are added.
    EXPECT_NEAR(out[150], 1000, 60);   // frame 450: microphone alone
    EXPECT_NEAR(out[1000], 3000, 150);  // frame 3000: both
    EXPECT_TRUE(live->converter_eos());
}

TEST_F(GraphTest, LiveMixClampsAndCatchesUpAfterASkip) {
    auto live = LiveConverter::create();
    ASSERT_TRUE(live);
    ASSERT_TRUE(live->queue_preview_sample(0, 0, preview_sample(0, 960, 32767).get()));
    ASSERT_TRUE(live->queue_preview_sample(1, 0, preview_sample(0, 960, 32767).get()));
    ASSERT_TRUE(live->mix_live_input({false, false}));
    EXPECT_EQ(live->mix_position(), 960u);
    // The system track skips ahead: its queue restarts at frame 2000, and
    // the mix jumps there.
    ASSERT_TRUE(live->queue_preview_sample(1, 0, preview_sample(2000, 480, 0).get()));
    // The microphone continues without a break from 960 to 2960, so the mix is held by the system
    // track's end at 2000 + 480 = 2480.
    ASSERT_TRUE(live->queue_preview_sample(0, 0, preview_sample(960, 2000, 0).get()));
    ASSERT_TRUE(live->mix_live_input({false, false}));
    EXPECT_EQ(live->mix_position(), 2480u);
    ASSERT_TRUE(live->mix_live_input({true, true}));
    const auto out = drain(*live);
    ASSERT_GE(out.size(), 200u);
    // A sum that wrapped in 16 bits would come out as -2 and not near full scale.
    EXPECT_GT(out[150], 32000);  // 32767 + 32767 clamps
}

TEST_F(GraphTest, PreviewSamplesAreChecked) {
    auto live = LiveConverter::create();
    ASSERT_TRUE(live);
    ASSERT_TRUE(live->queue_preview_sample(0, 0, preview_sample(0, 240000, 1).get()));
    EXPECT_EQ(live->queues()[0].samples.size(), 240000u);
    // Ten more frames push the queue over its 240000, so the ten oldest are dropped and the length
    // stays the same.
    ASSERT_TRUE(live->queue_preview_sample(0, 0, preview_sample(240000, 10, 1).get()));
    EXPECT_EQ(live->queues()[0].samples.size(), 240000u) << "the oldest samples make room";
    // The queue now ends at frame 240010, so a sample starting at 240000 would go back over audio
    // already held. It is refused, not merged.
    auto repeat = live->queue_preview_sample(0, 0, preview_sample(240000, 10, 1).get());
    ASSERT_FALSE(repeat);
    EXPECT_EQ(repeat.error().report(), "live_coverage_gap");

    auto big = LiveConverter::create();
    // Three bytes are one and a half 16-bit samples. The offset is set, so the alignment is the
    // one thing wrong with this buffer.
    GstBuffer* odd = gst_buffer_new_allocate(nullptr, 3, nullptr);
    GST_BUFFER_OFFSET(odd) = 0;
    SampleRef odd_sample(gst_sample_new(odd, nullptr, nullptr, nullptr));
    gst_buffer_unref(odd);
    EXPECT_EQ(big->queue_preview_sample(0, 0, odd_sample.get()).error().report(), "Invalid preview alignment");
    // A single sample one frame larger than the whole queue is refused outright; making room by
    // dropping old audio could not fit it.
    EXPECT_EQ(big->queue_preview_sample(0, 0, preview_sample(0, 240001, 1).get()).error().report(),
              "Preview exceeds queue budget");
    // A new buffer carries no offset, and without one its audio cannot be placed on the timeline,
    // although its four bytes are well aligned.
    GstBuffer* unplaced = gst_buffer_new_allocate(nullptr, 4, nullptr);
    SampleRef unplaced_sample(gst_sample_new(unplaced, nullptr, nullptr, nullptr));
    gst_buffer_unref(unplaced);
    EXPECT_EQ(big->queue_preview_sample(0, 0, unplaced_sample.get()).error().report(), "Missing preview offset");
}

}  // namespace
}  // namespace media
