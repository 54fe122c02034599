// Recovery records, acceptance markers, the scan after a restart and what
// an inspection adds to a listed record.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "src/recording/bookkeeping.h"
#include "tests/meeting-media-host/support.h"

namespace tovrane {
namespace {

namespace fs = std::filesystem;
using base::json::Json;
using media_host_test::read_text;
using media_host_test::TempDir;
using media_host_test::write_text;

// Three well-formed ids that differ, so that a chat id used where a recording id belongs, or the
// reverse, is refused for the mismatch and not for its form.
const std::string kChat = "0f8fad5b-d9cb-469f-a165-70867728950e";
const std::string kRec = "7c9e6679-7425-40de-944b-e07fc1f90ae7";
const std::string kRec2 = "6ba7b810-9dad-11d1-80b4-00c04fd430c8";

// A record that the writer accepts as it stands for kChat and the same rec. Tests change one thing
// in it, and a test that writes under another recording id has to pass that id here too.
Json provenance(const std::string& rec = kRec, const std::string& user = "user-1") {
    return Json{{"version", 1}, {"storageKind", "native"}, {"userId", user}, {"chatId", kChat}, {"recordingId", rec},
                {"title", "Weekly"}};
}

TEST(MediaHostBookkeeping, RecordingIdentity) {
    EXPECT_TRUE(is_recording_id(kRec));
    // Upper-case hex digits are accepted as well.
    EXPECT_TRUE(is_recording_id("7C9E6679-7425-40DE-944B-E07FC1F90AE7"));
    // The first has the right length of 36 but a hyphen one place early, the second has braces,
    // the next two are one character short and one too long, and the last ends its digits with a
    // g.
    for (const std::string& bad : std::vector<std::string>{"7c9e667-97425-40de-944b-e07fc1f90ae7", "{7c9e6679-7425-40de-944b-e07fc1f90ae}",
                                  kRec.substr(1), kRec + "0", "7c9e6679-7425-40de-944b-e07fc1f90ag7"}) {
        EXPECT_FALSE(is_recording_id(bad)) << bad;
    }
    // The identity is checked before a path is built, so a malformed id never becomes part of a
    // file name.
    EXPECT_EQ(recovery_record_path("/c", "x").error(), "Invalid recording identity");
    EXPECT_EQ(*acceptance_marker_path("/c", kRec), "/c/.record_native_" + kRec + ".recovery.accepted");
}

TEST(MediaHostBookkeeping, WritesTheRecordOnceWithSortedKeys) {
    TempDir chat;
    const std::string c = chat.path().string();
    ASSERT_TRUE(write_native_provenance(c, kChat, kRec, provenance()));
    const std::string path = *recovery_record_path(c, kRec);
    const std::string first = read_text(path);
    // Keys come out in alphabetical order, although provenance() lists version first, and no line
    // break follows. The text is compared byte for byte.
    EXPECT_EQ(first, "{\"chatId\":\"" + kChat + "\",\"recordingId\":\"" + kRec +
                         "\",\"storageKind\":\"native\",\"title\":\"Weekly\",\"userId\":\"user-1\",\"version\":1}");
    // Even an identical record is refused the second time: error 17 is EEXIST. The first file has
    // to stay as it was, which the last check reads back.
    auto second = write_native_provenance(c, kChat, kRec, provenance());
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error(), "File exists (os error 17)");
    EXPECT_EQ(read_text(path), first);
}

TEST(MediaHostBookkeeping, RefusesInvalidProvenance) {
    TempDir chat;
    const std::string c = chat.path().string();
    // Starts from a valid record and changes one key, so a refusal can have one cause.
    auto with = [](const char* key, Json value) {
        Json p = provenance();
        p[key] = std::move(value);
        return p;
    };
    // The version has to be the integer 1: the text "1" and the float 1.0 are refused like -1. The
    // ids in the "other" rows are well formed and fail because they differ from the arguments.
    const std::vector<std::pair<std::string, Json>> cases = {
        {"version text", with("version", "1")},
        {"version float", with("version", 1.0)},
        {"version negative", with("version", -1)},
        {"empty user", with("userId", "")},
        {"other storage", with("storageKind", "cloud")},
        {"other chat", with("chatId", kRec)},
        {"other recording", with("recordingId", kChat)},
        {"not an object", Json::array()},
    };
    for (const auto& [name, value] : cases) {
        auto st = write_native_provenance(c, kChat, kRec, value);
        ASSERT_FALSE(st) << name;
        EXPECT_EQ(st.error(), "Invalid native recording provenance") << name;
    }
    // The record carries the same bad id as the argument, so the two agree and the error is about
    // the id's form.
    EXPECT_EQ(write_native_provenance(c, kChat, "nope", provenance("nope")).error(), "Invalid recording identity");
    // The refusals come before a file is made, so not even an empty one is left.
    EXPECT_TRUE(fs::is_empty(chat.path()));
}

TEST(MediaHostBookkeeping, RecordBudgetIsInclusive) {
    TempDir chat;
    const std::string c = chat.path().string();
    Json p = provenance();
    p["title"] = "";
    // Measures the record with an empty title. An x needs no escape and adds one byte, so the
    // title's length can make up the exact difference to the limit.
    const std::size_t base = base::json::dump(p).size();
    p["title"] = std::string(kMaxProvenanceBytes - base, 'x');
    ASSERT_EQ(base::json::dump(p).size(), kMaxProvenanceBytes);
    ASSERT_TRUE(write_native_provenance(c, kChat, kRec, p));
    Json over = provenance(kRec2);
    // kRec2 is as long as kRec, so the rest of the record has the same size and one more x puts it
    // a single byte over the limit.
    over["title"] = std::string(kMaxProvenanceBytes - base + 1, 'x');
    EXPECT_EQ(write_native_provenance(c, kChat, kRec2, over).error(), "Recording provenance exceeds its budget");
}

TEST(MediaHostBookkeeping, Acknowledgement) {
    TempDir chat;
    const std::string c = chat.path().string();
    // Acknowledging a recording without a record succeeds but must not leave a marker behind.
    ASSERT_TRUE(acknowledge_native_recording(c, kRec));
    EXPECT_TRUE(fs::is_empty(chat.path())) << "no record, nothing written";
    ASSERT_TRUE(write_native_provenance(c, kChat, kRec, provenance()));
    ASSERT_TRUE(acknowledge_native_recording(c, kRec));
    // Repeating it succeeds too, and the marker still holds one line, so it is not appended to.
    ASSERT_TRUE(acknowledge_native_recording(c, kRec));
    EXPECT_EQ(read_text(*acceptance_marker_path(c, kRec)), "accepted\n");
    EXPECT_EQ(acknowledge_native_recording(c, "bad").error(), "Invalid recording identity");

    ASSERT_TRUE(write_native_provenance(c, kChat, kRec2, provenance(kRec2)));
    // A directory in the marker's place is not taken for an earlier acknowledgement.
    fs::create_directory(*acceptance_marker_path(c, kRec2));
    EXPECT_EQ(acknowledge_native_recording(c, kRec2).error(), "Invalid recording acknowledgement");
    fs::remove(*acceptance_marker_path(c, kRec2));
    // Nothing exists at the link's target. The call must refuse the link and not follow it, which
    // would write a file at a place of the link's choosing.
    fs::create_symlink(chat / "elsewhere", *acceptance_marker_path(c, kRec2));
    EXPECT_EQ(acknowledge_native_recording(c, kRec2).error(), "Invalid recording acknowledgement");
}

TEST(MediaHostBookkeeping, ScanListsUnacknowledgedRecordsOfTheUser) {
    TempDir root;
    const std::string sessions = root / "sessions";
    // A sessions directory that does not exist yet gives an empty scan and not an error.
    auto missing = recover_interrupted_recordings(sessions, "user-1");
    ASSERT_TRUE(missing);
    EXPECT_TRUE(missing->pending.empty() && missing->accepted_ids.empty());

    const std::string chat = sessions + "/" + kChat;
    fs::create_directories(chat);
    ASSERT_TRUE(write_native_provenance(chat, kChat, kRec, provenance()));
    ASSERT_TRUE(write_native_provenance(chat, kChat, kRec2, provenance(kRec2)));
    ASSERT_TRUE(acknowledge_native_recording(chat, kRec2));
    // Noise the scan must pass over.
    const std::string other_user_id = "11111111-2222-3333-4444-555555555555";
    // A valid record in the same chat whose user differs from the one the scan is asked for.
    Json other = provenance(other_user_id, "user-2");
    ASSERT_TRUE(write_native_provenance(chat, kChat, other_user_id, other));
    const std::string big_id = "aaaaaaaa-2222-3333-4444-555555555555";
    Json big = provenance(big_id);
    big["title"] = std::string(262'145, 'x');
    // Written straight to disk, past the writer and its size limit, so the scan has to apply a
    // limit of its own.
    write_text(chat + "/.record_native_" + big_id + ".recovery.json", base::json::dump(big));
    const std::string wrong_id = "bbbbbbbb-2222-3333-4444-555555555555";
    // The file name carries one id and the content another. Taking the content's word would list
    // kRec a second time.
    write_text(chat + "/.record_native_" + wrong_id + ".recovery.json", base::json::dump(provenance(kRec)));
    fs::create_directories(sessions + "/not-a-chat");
    write_text(sessions + "/" + kRec, "a file beside the chats");
    // The link has the form of a chat id and leads to the real chat, so following it would list
    // the same recordings twice.
    fs::create_directory_symlink(chat, sessions + "/" + other_user_id);

    auto scan = recover_interrupted_recordings(sessions, "user-1");
    ASSERT_TRUE(scan) << scan.error();
    // One record is left of the four in the chat that are not acknowledged; the size check also
    // has to come before the indexing below.
    ASSERT_EQ(scan->pending.size(), 1u);
    EXPECT_EQ(scan->pending[0]["recordingId"], kRec);
    // The written record has neither a status nor an error code; the scan adds both to what it
    // lists.
    EXPECT_EQ(scan->pending[0]["status"], "failed");
    EXPECT_EQ(scan->pending[0]["errorCode"], "app_restarted");
    EXPECT_EQ(scan->pending[0]["title"], "Weekly");
    // The acknowledged recording is reported by its id alone, apart from the pending ones.
    EXPECT_EQ(scan->accepted_ids, std::vector<std::string>{kRec2});
}

TEST(MediaHostBookkeeping, InspectionSummary) {
    Json none = provenance();
    // An outcome without output means there was nothing to inspect: no audio, and no duration is
    // made up.
    apply_inspection_summary(none, InspectionOutcome{std::nullopt});
    EXPECT_EQ(none["hasAudio"], false);
    EXPECT_FALSE(none.contains("durationSeconds"));

    Json empty = provenance();
    empty["errorCode"] = "app_restarted";
    // Zero frames mean no audio, yet the inspection itself succeeded, so the duration of 0.0 is
    // taken over and the error code already in the record stays.
    apply_inspection_summary(
        empty, InspectionOutcome{InspectionOutput{"{\"durationSeconds\":0.0,\"frames\":0,\"unsealedFragments\":0}\n"}});
    EXPECT_EQ(empty["hasAudio"], false);
    EXPECT_EQ(empty["errorCode"], "app_restarted");
    EXPECT_EQ(empty["durationSeconds"], 0.0);

    Json audio = provenance();
    apply_inspection_summary(
        audio, InspectionOutcome{InspectionOutput{"{\"durationSeconds\":2.5,\"frames\":120000,\"unsealedFragments\":1}\n"}});
    EXPECT_EQ(audio["hasAudio"], true);
    EXPECT_EQ(audio["durationSeconds"], 2.5);
    // The frame count decides hasAudio but is not copied into the record.
    EXPECT_FALSE(audio.contains("frames"));

    // A failed inspection, a negative count, text that is no JSON and an object without the fields
    // are treated alike. The record then says that there is audio and that the archive is
    // unavailable, so a recording that could not be read is not passed off as an empty one.
    for (const InspectionOutcome& bad : {InspectionOutcome{base::err("boom")}, InspectionOutcome{InspectionOutput{"{\"frames\":-1}"}},
                                         InspectionOutcome{InspectionOutput{"not json"}}, InspectionOutcome{InspectionOutput{"{}"}}}) {
        Json r = provenance();
        apply_inspection_summary(r, bad);
        EXPECT_EQ(r["hasAudio"], true);
        EXPECT_EQ(r["errorCode"], "archive_unavailable");
    }
}

}  // namespace
}  // namespace tovrane
