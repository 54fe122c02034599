/*
 * Exercises the text and the storage of a failed relaunch's error: the trimming and 500-byte cap,
 * then the JSON record in the profile's data folder. Writing and reading meet only in that file.
 * persist_relaunch_error creates it with the capped text and a time, and consume_relaunch_error
 * returns its content and removes it, so a second read gives null. A write failure goes to the
 * console, which the tests capture.
 */
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "base/console.h"
#include "src/update/error_text.h"
#include "src/update/relaunch.h"
#include "tests/support/temp_profile.h"

namespace tovrane::update {
namespace {

namespace fs = std::filesystem;

TEST(TruncateErrorText, TrimsAndCutsOnCharacterBoundaries) {
    const std::string a500(500, 'a');
    const std::string three = "\xe2\x82\xac";  // one three-byte character
    struct Case {
        std::string in;
        std::string out;
    } cases[] = {
        {"  spawn failed: x \n", "spawn failed: x"},
        {"\xe3\x80\x80 wide space \xe3\x80\x80", "wide space"},
        {a500, a500},
        {"  " + a500 + "  ", a500},
        {a500 + "b", a500},
        // The character at bytes 499..501 does not fit: 498 bytes remain.
        {std::string(498, 'a') + three + "tail", std::string(498, 'a')},
        // White space before the cut is trimmed again.
        {std::string(495, 'a') + "    " + three + "tail", std::string(495, 'a')},
        {"", ""},
    };
    // In the 495-letter case the first 500 bytes are the letters, four spaces and one byte of the
    // character. Dropping that partial character leaves 499 bytes, and the second trim brings them
    // to 495.
    for (const auto& c : cases) {
        const auto got = truncate_error_text(c.in);
        EXPECT_EQ(got, c.out) << c.in.size();
        EXPECT_LE(got.size(), 500u);
    }
}

class RelaunchRecord : public tovrane::testing::TempProfileTest {
protected:
    fs::path file() const { return data_dir() / "update_relaunch_error.json"; }
};

TEST_F(RelaunchRecord, PersistedCompactThenConsumedOnce) {
    EXPECT_TRUE(consume_relaunch_error().is_null());  // nothing stored

    base::console::Capture console;
    persist_relaunch_error("  " + std::string(600, 'e') + "  ");
    EXPECT_TRUE(console.lines().empty());
    const std::string text = tovrane::testing::read_text(file());
    // The time differs on each run, so only the start of the text can be compared; rfind with
    // position 0 matches nowhere but at the beginning.
    ASSERT_EQ(text.rfind(R"({"error":")" + std::string(500, 'e') + R"(","failed_at_ms":)", 0), 0u) << text;
    EXPECT_EQ(text.back(), '}');
    EXPECT_FALSE(fs::exists(file().string() + ".tmp"));

    // The clock is read after the record was written, so the stored time may equal this value but
    // not pass it.
    const auto now_ms = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());
    const auto record = consume_relaunch_error();
    EXPECT_EQ(record["error"], std::string(500, 'e'));
    const auto at = record["failed_at_ms"].get<std::uint64_t>();
    EXPECT_LE(at, now_ms);
    // The minute is added to the stored time instead of being subtracted from now_ms, which keeps
    // the unsigned arithmetic from wrapping.
    EXPECT_GT(at + 60'000, now_ms);
    EXPECT_FALSE(fs::exists(file()));
    EXPECT_TRUE(consume_relaunch_error().is_null());
}

TEST_F(RelaunchRecord, DamagedRecordsReadAsNullAndAreRemoved) {
    // Valid records may reorder their fields, carry extra ones or be a two-element array; all
    // three come back in the same normal form.
    struct Case {
        const char* text;
        bool valid;
    } cases[] = {
        {R"({"error":"boom","failed_at_ms":17})", true},
        {R"({"failed_at_ms":17,"extra":[1],"error":"boom"})", true},
        {R"(["boom",17])", true},
        {R"({"error":"boom"})", false},
        {R"({"error":"boom","failed_at_ms":-1})", false},
        {R"({"error":"boom","failed_at_ms":1.5})", false},
        {R"({"error":7,"failed_at_ms":17})", false},
        {R"(["boom",17,1])", false},
        {R"({"error":"boom","failed_at_ms":17} x)", false},
        {"not json", false},
        {"\xff", false},
    };
    for (const auto& c : cases) {
        tovrane::testing::write_text(file(), c.text);
        const auto record = consume_relaunch_error();
        if (c.valid) {
            EXPECT_EQ(base::json::dump(record), R"({"error":"boom","failed_at_ms":17})") << c.text;
        } else {
            EXPECT_TRUE(record.is_null()) << c.text;
        }
        // Removal is expected for the rejected texts too, so a damaged record is read once at
        // most.
        EXPECT_FALSE(fs::exists(file())) << c.text;
    }
}

TEST_F(RelaunchRecord, PersistFailureIsPrinted) {
    // The folder's path is now a regular file, so creating the directory fails and the message
    // must reach stderr.
    tovrane::testing::write_text(data_dir(), "");  // a file where the data folder goes
    base::console::Capture console;
    persist_relaunch_error("boom");
    EXPECT_EQ(console.err_lines(),
              std::vector<std::string>{"⚠️  Failed to persist relaunch error: Failed to create dir: Not a directory (os error 20)"});
}

}  // namespace
}  // namespace tovrane::update
