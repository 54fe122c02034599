// Reply lines as the reader decodes them, and the rules by which a reply
// is folded into the shared record and its live audio queued.
#include <gtest/gtest.h>

#include <string>

#include "meeting-media-host/lib/replies.h"
#include "meeting-media-host/lib/supervisor.h"

namespace media_host {
namespace {

// A valid reply line to vary. The extra text goes in after "audio", so it must begin with a comma;
// appending a key that is already there makes a duplicate. The empty audio array is the first "[]"
// in the line, which the packet cases below rely on when they replace it.
std::string reply_text(const std::string& extra = "", const std::string& phase = "recording", std::uint64_t id = 3) {
    return "{\"id\":" + std::to_string(id) + ",\"version\":1,\"phase\":\"" + phase +
           "\",\"captured_frames\":4800,\"reason\":\"recording\",\"audio\":[]" + extra + "}\n";
}

// One line takes in the tolerated variations together: an integer among the levels, null for an
// absent text, an unknown key with nested values, an unknown key inside a packet and a line ending
// of CR LF. The negative "total_lost_ms" would not fit an unsigned counter, yet the line passes,
// because these counters are not decoded from a reply at all.
TEST(MediaHostReplyParse, ReadsEveryFieldAndSkipsUnknownKeys) {
    auto r = parse_reply(
        "{\"id\":7,\"version\":1,\"phase\":\"stopped\",\"captured_frames\":96000,\"levels\":[0.5,1],"
        "\"quality_warnings\":2,\"first_warning\":\"w\",\"live_failure\":null,\"gap_count\":4,\"total_lost_ms\":-1,"
        "\"extra\":{\"deep\":[1,{\"x\":null}]},\"reason\":\"requested\","
        "\"audio\":[{\"pts_ns\":62500,\"pcm\":[0,255,1,2],\"other\":true}]}\r\n");
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->id, 7u);
    EXPECT_EQ(r->status.phase, Phase::Stopped);
    EXPECT_EQ(r->status.captured_frames, 96000u);
    EXPECT_DOUBLE_EQ(r->status.levels[0], 0.5);
    EXPECT_DOUBLE_EQ(r->status.levels[1], 1.0);
    EXPECT_EQ(r->status.quality_warnings, 2u);
    EXPECT_EQ(r->status.first_warning, "w");
    EXPECT_FALSE(r->status.live_failure);
    EXPECT_EQ(r->status.reason, media_record::StopReason::Requested);
    EXPECT_EQ(r->status.gap_count, 0u) << "a reply's counters are skipped, whatever their value";
    ASSERT_EQ(r->audio.size(), 1u);
    EXPECT_EQ(r->audio[0].pts_ns, 62500u);
    EXPECT_EQ(r->audio[0].pcm, (std::vector<std::uint8_t>{0, 255, 1, 2}));
}

// "levels" and "quality_warnings" are missing from this line and read as zero. Neither may be left
// out of the terminal record on disk as "levels" shows there, so the two parsers differ.
TEST(MediaHostReplyParse, OptionalKeysMayBeLeftOut) {
    auto r = parse_reply(reply_text());
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->status.levels[0], 0.0);
    EXPECT_EQ(r->status.levels[1], 0.0);
    EXPECT_EQ(r->status.quality_warnings, 0u);
}

TEST(MediaHostReplyParse, RefusesMalformedLines) {
    // The reply's own object is one level, so 126 arrays inside it make 127 and are accepted,
    // while 127 arrays make 128 and are refused. The assertion on the accepted depth shows that
    // the refusal is due to the nesting, not to the unknown key "x".
    const std::string deep = std::string(126, '[') + std::string(126, ']');
    const std::string too_deep = std::string(127, '[') + std::string(127, ']');
    ASSERT_TRUE(parse_reply(reply_text(",\"x\":" + deep))) << "127 levels are allowed";
    // Optional does not mean loose: a key that may be absent is still refused with the wrong
    // shape, such as one or three levels. Numbers must fit their type, so 70000 is too large for a
    // version, 256 for a byte, and 1.5 is no id. The byte 0xFF never occurs in UTF-8. "second
    // value" cuts the newline off a good line and puts another object behind it.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"empty line", "\n"},
        {"spaces", "   \n"},
        {"second value", reply_text().substr(0, reply_text().size() - 1) + " {}\n"},
        {"duplicate key", reply_text(",\"id\":4")},
        {"duplicate record key", reply_text(",\"phase\":\"recording\"")},
        {"nested level", reply_text(",\"levels\":[[0.1],0.2]")},
        {"levels as an object", reply_text(",\"levels\":{\"a\":1,\"b\":2}")},
        {"one level", reply_text(",\"levels\":[0.1]")},
        {"three levels", reply_text(",\"levels\":[0.1,0.2,0.3]")},
        {"null level", reply_text(",\"levels\":[0.1,null]")},
        {"unknown phase", reply_text("", "paused")},
        {"version out of range", "{\"id\":1,\"version\":70000,\"phase\":\"recording\",\"captured_frames\":1,\"reason\":\"r\",\"audio\":[]}"},
        {"missing reason", "{\"id\":1,\"version\":1,\"phase\":\"recording\",\"captured_frames\":1,\"audio\":[]}"},
        {"null audio", "{\"id\":1,\"version\":1,\"phase\":\"recording\",\"captured_frames\":1,\"reason\":\"r\",\"audio\":null}"},
        {"negative frames", "{\"id\":1,\"version\":1,\"phase\":\"recording\",\"captured_frames\":-1,\"reason\":\"r\",\"audio\":[]}"},
        {"fractional id", "{\"id\":1.5,\"version\":1,\"phase\":\"recording\",\"captured_frames\":1,\"reason\":\"r\",\"audio\":[]}"},
        {"pcm byte 256", reply_text().replace(reply_text().find("[]"), 2, "[{\"pts_ns\":0,\"pcm\":[256]}]")},
        {"packet without pts", reply_text().replace(reply_text().find("[]"), 2, "[{\"pcm\":[1,2]}]")},
        {"repeated packet key", reply_text().replace(reply_text().find("[]"), 2, "[{\"pts_ns\":0,\"pts_ns\":0,\"pcm\":[]}]")},
        {"invalid UTF-8", reply_text(",\"first_warning\":\"\xff\"")},
        {"array form", "[1,1,\"recording\",1]\n"},
        {"byte-order mark", "\xEF\xBB\xBF" + reply_text()},
        {"128 levels deep", reply_text(",\"x\":" + too_deep)},
    };
    for (const auto& [name, line] : cases) EXPECT_FALSE(parse_reply(line)) << name;
}

// A reply as the parser would hand it over, with version 1 and no audio. The reason is set by its
// word through reason_slot, not as a StopReason value.
Reply make_reply(Phase phase, std::uint64_t frames, std::string reason = "recording") {
    Reply r;
    r.status.version = 1;
    r.id = 1;
    r.status.phase = phase;
    r.status.captured_frames = frames;
    media_record::reason_slot(r.status).set(reason);
    return r;
}

Packet packet(std::uint64_t pts, std::size_t bytes) { return Packet{pts, std::vector<std::uint8_t>(bytes, 1)}; }

// Where the next packet has to start at the earliest. Two bytes make a sample and a sample lasts
// 62,500 ns, so a packet at 0 with 10,000 bytes holds 5,000 samples and ends at 312,500,000.
std::uint64_t end_of(const Packet& p) { return p.pts_ns + p.pcm.size() / 2 * kNanosPerLiveSample; }

TEST(MediaHostReplyApply, CountsLevelsWarningsAndReadiness) {
    MediaStateFields f;
    Reply r = make_reply(Phase::Recording, 0);
    // Both levels lie outside 0 to 1 and come out clamped to the nearer end. The warning is longer
    // than the 1024 bytes that are kept.
    r.status.levels = {-0.5, 1.7};
    r.status.quality_warnings = 3;
    r.status.first_warning = std::string(2000, 'a') + "é";
    apply_reply(f, r);
    EXPECT_FALSE(f.snapshot.ready) << "zero captured frames is not readiness";
    EXPECT_EQ(f.snapshot.levels[0], 0.0);
    EXPECT_EQ(f.snapshot.levels[1], 1.0);
    EXPECT_EQ(f.snapshot.first_warning->size(), 1024u);

    // Frames above zero in the recording phase make the snapshot ready. The lower warning count
    // and the later text change nothing: the highest count and the first warning stay.
    r = make_reply(Phase::Recording, 9600);
    r.status.first_warning = "later";
    r.status.quality_warnings = 1;
    apply_reply(f, r);
    EXPECT_TRUE(f.snapshot.ready);
    EXPECT_EQ(f.snapshot.quality_warnings, 3u) << "counts never go down";
    EXPECT_EQ(f.snapshot.first_warning->substr(0, 5), "aaaaa");

    // A reply with fewer frames than already recorded does not turn the count back.
    apply_reply(f, make_reply(Phase::Recording, 4800));
    EXPECT_EQ(f.snapshot.captured_frames, 9600u);
}

// "requested" and "owner_disconnected" are ordinary ends and leave no failure. The ten frames in
// these stopped replies do not make the recording ready either, which is why the failure carries a
// start-up report.
TEST(MediaHostReplyApply, AbnormalStopBecomesTheFailure) {
    MediaStateFields f;
    apply_reply(f, make_reply(Phase::Stopped, 10, "requested"));
    EXPECT_FALSE(f.snapshot.failure);
    apply_reply(f, make_reply(Phase::Stopped, 10, "owner_disconnected"));
    EXPECT_FALSE(f.snapshot.failure);
    apply_reply(f, make_reply(Phase::Stopped, 10, "source_stall"));
    ASSERT_TRUE(f.snapshot.failure);
    EXPECT_EQ(f.snapshot.failure->kind, FailureKind::SourceStall);
    EXPECT_EQ(f.snapshot.failure->message, "Media process ended abnormally");
    EXPECT_TRUE(f.snapshot.failure->startup) << "not ready yet, so the start-up report goes with it";
    // The first failure stays, while the stop reason follows the latest reply, so the two can name
    // different causes.
    apply_reply(f, make_reply(Phase::Stopped, 10, "invalid_protocol"));
    EXPECT_EQ(f.snapshot.failure->kind, FailureKind::SourceStall);
    EXPECT_EQ(f.snapshot.stop_reason, "invalid_protocol");
    EXPECT_TRUE(f.stopped_seen);
}

TEST(MediaHostReplyApply, AStopReasonWithoutAWordOfOursKeepsItsText) {
    auto r = parse_reply(
        "{\"id\":3,\"version\":1,\"phase\":\"stopped\",\"captured_frames\":4800,\"reason\":\"device_gone\",\"audio\":[]}\n");
    ASSERT_TRUE(r) << r.error();
    // The enum has no value for this word, so it reads as Unknown and the text is kept beside it.
    // That text then passes through the snapshot's stop reason to the failure, whose kind is
    // OtherStop and whose kind_text is the word itself.
    EXPECT_EQ(r->status.reason, media_record::StopReason::Unknown);
    EXPECT_EQ(media_record::reason_text(r->status), "device_gone");
    MediaStateFields f;
    apply_reply(f, std::move(*r));
    EXPECT_EQ(f.snapshot.stop_reason, "device_gone");
    ASSERT_TRUE(f.snapshot.failure);
    EXPECT_EQ(f.snapshot.failure->kind, FailureKind::OtherStop);
    EXPECT_EQ(kind_text(*f.snapshot.failure), "device_gone");
}

// The queue holds at most 500 packets and 160,000 bytes, five seconds of audio. A reader that
// falls behind loses the oldest packets, which is not a live failure.
TEST(MediaHostReplyApply, QueueDropsOldestToMakeRoom) {
    MediaStateFields f;
    Reply r = make_reply(Phase::Recording, 1);
    for (std::uint64_t i = 0; i < 500; ++i) r.audio.push_back(packet(i * 62500, 2));
    apply_reply(f, r);
    ASSERT_EQ(f.live_packets.size(), 500u);
    // The 501st packet pushes out the one at 0, so the queue now starts at 62,500.
    r = make_reply(Phase::Recording, 1);
    r.audio.push_back(packet(500 * 62500, 2));
    apply_reply(f, r);
    EXPECT_EQ(f.live_packets.size(), 500u);
    EXPECT_EQ(f.live_packets.front().pts_ns, 62500u);
    EXPECT_FALSE(f.snapshot.live_failure);

    MediaStateFields g;
    r = make_reply(Phase::Recording, 1);
    // 10,000 bytes last 5,000,000,000 / 16 = 312,500,000 ns, so the packets adjoin without a gap
    // or overlap, and 15 of them make 150,000 bytes.
    for (std::uint64_t i = 0; i < 15; ++i) r.audio.push_back(packet(i * 5'000'000'000ull / 16, 10'000));
    apply_reply(g, r);
    ASSERT_EQ(g.live_bytes, 150'000u);
    r = make_reply(Phase::Recording, 1);
    // With 20,000 bytes more the queue would hold 170,000. Dropping one old packet brings it to
    // exactly 160,000, which is allowed, and the count stays at 15.
    r.audio.push_back(packet(end_of(g.live_packets.back()), 20'000));
    apply_reply(g, r);
    EXPECT_EQ(g.live_bytes, 140'000u + 20'000u);
    EXPECT_EQ(g.live_packets.size(), 15u);
}

TEST(MediaHostReplyApply, ZeroBytePacketsAreSkippedAndTakesKeepTheTimeline) {
    MediaStateFields f;
    Reply r = make_reply(Phase::Recording, 1);
    // The first packet has two samples and ends at 126,000, where the third starts. The empty one
    // between them, at 0, would break the order if its timestamp were looked at.
    r.audio = {packet(1000, 4), packet(0, 0), packet(1000 + 2 * 62500, 2)};
    apply_reply(f, r);
    EXPECT_EQ(f.live_packets.size(), 2u);
    clear_live_queue(f);
    r = make_reply(Phase::Recording, 1);
    // The last queued packet ended at 188,500, so a packet at 1000 goes back in time even though
    // the queue is empty.
    r.audio = {packet(1000, 2)};
    apply_reply(f, r);
    EXPECT_EQ(f.snapshot.live_failure, "host_live_gap_or_overflow") << "the queue's timeline survives a clear";
    r = make_reply(Phase::Recording, 5);
    // This timestamp lies well after the last end, so only the earlier live failure can keep the
    // packet out.
    r.audio = {packet(1'000'000'000, 2)};
    apply_reply(f, r);
    EXPECT_TRUE(f.live_packets.empty()) << "after a live failure nothing is queued";
    EXPECT_EQ(f.snapshot.captured_frames, 5u) << "while counts still apply";
}

TEST(MediaHostReplyApply, ReportedLiveFailureClearsTheQueue) {
    MediaStateFields f;
    Reply r = make_reply(Phase::Recording, 1);
    r.audio = {packet(0, 2)};
    apply_reply(f, r);
    r = make_reply(Phase::Recording, 1);
    // The failure comes from the worker here, not from the queue's own checks. The packet queued
    // by the reply before it is thrown away too.
    r.status.live_failure = "subscriber_disabled";
    apply_reply(f, r);
    EXPECT_EQ(f.snapshot.live_failure, "subscriber_disabled");
    EXPECT_TRUE(f.live_packets.empty());
}

TEST(MediaHostReplyApply, ClosedGateAppliesNothing) {
    MediaStateFields f;
    // The gate is open in fresh fields, as the tests above rely on. Once it is closed, a reply
    // leaves the counts alone and the caller is told so.
    f.replies_open = false;
    EXPECT_EQ(apply_reply(f, make_reply(Phase::Recording, 4800)), ApplyOutcome::GateClosed);
    EXPECT_EQ(f.snapshot.captured_frames, 0u);
}

}  // namespace
}  // namespace media_host
