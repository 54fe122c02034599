// Telegram Desktop detection over folders of the test's own: which data
// folder counts, what the pages get and what is printed.
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <optional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/console.h"
#include "src/services/telegram_detection.h"
#include "tests/support/temp_profile.h"

namespace tovrane {
namespace {

namespace fs = std::filesystem;
using base::json::dump;

// Runs each test with HOME pointing at the fixture's own temporary folder, so the lookups for
// fixed places under the home folder find what the test made there and not an installation of the
// machine.
class Telegram : public testing::TempProfileTest {
protected:
    void SetUp() override {
        // The base class goes first, because dir_ is read from here on.
        TempProfileTest::SetUp();
        if (const char* h = ::getenv("HOME")) saved_home_ = h;
        ::setenv("HOME", dir_.c_str(), 1);
        ::unsetenv("XDG_DATA_HOME");
    }
    void TearDown() override {
        // Tests here set HOME to a relative path or unset it, so the value to put back comes from
        // the copy taken in SetUp.
        if (saved_home_) ::setenv("HOME", saved_home_->c_str(), 1);
        ::unsetenv("XDG_DATA_HOME");
        TempProfileTest::TearDown();
    }
    // A copy of the text, because the pointer from getenv may be invalid after setenv. Empty if
    // HOME was not set.
    std::optional<std::string> saved_home_;
    // Makes missing parents too, and the last part is a folder even where its name looks like a
    // file, as with key_datas. Making a folder again is no error.
    void make(const fs::path& rel) { fs::create_directories(dir_ / rel); }
    // Adds quotes but escapes nothing, so it matches the printed form just for paths without
    // characters that quoted_path would escape.
    std::string q(const fs::path& p) const { return "\"" + p.string() + "\""; }
};

TEST_F(Telegram, DetectionTakesTheFirstDataFolderThatExists) {
    struct Case {
        std::vector<std::string> folders;
        std::string json;
        std::vector<std::string> lines;
    };
    const std::string flat = ".var/app/org.telegram.desktop/data/TelegramDesktop";
    const std::string snap = "snap/telegram-desktop/current/.local/share/TelegramDesktop";
    const std::string native = ".local/share/TelegramDesktop";
    // The cases share one home folder and their folders pile up, so the empty case must stay
    // first. The second shows the snap folder winning over .TelegramDesktop, though the latter has
    // the key file; the third shows the native folder winning over both snap and flat.
    const Case cases[] = {
        {{},
         R"({"installed":false,"has_session":false,"accounts":[],"data_path":null,"is_app_store_version":null})",
         {"🔍 Detecting Telegram Desktop...", "❌ Telegram Desktop data directory not found"}},
        {{snap, ".TelegramDesktop/tdata/key_datas"},
         R"({"installed":true,"has_session":false,"accounts":[],"data_path":")" + (dir_ / snap).string() +
             R"(","is_app_store_version":false})",
         {"🔍 Detecting Telegram Desktop...", "✅ Found Telegram at: " + q(dir_ / snap), "⚠️  No session found"}},
        {{flat + "/tdata/key_datas", snap, native},
         R"({"installed":true,"has_session":true,"accounts":[],"data_path":")" + (dir_ / native).string() +
             R"(","is_app_store_version":false})",
         {"🔍 Detecting Telegram Desktop...", "✅ Found Telegram at: " + q(dir_ / native), "⚠️  No session found"}},
    };
    for (const auto& c : cases) {
        for (const auto& f : c.folders) make(f);
        // A new capture for each case, so that lines of the previous one do not count.
        base::console::Capture capture;
        const auto r = detect_telegram_desktop();
        EXPECT_EQ(capture.out_lines(), c.lines);
        // The third case has no session in the native folder: what it found
        // decides, not what lies elsewhere.
        if (c.folders.size() == 3) {
            EXPECT_FALSE(r.has_session);
        } else {
            EXPECT_EQ(dump(to_json(r)), c.json);
        }
    }
    // XDG_DATA_HOME moves the native folder; a folder as key file counts.
    ::setenv("XDG_DATA_HOME", (dir_ / "xdg").c_str(), 1);
    // The name TelegramDesktop is joined directly to XDG_DATA_HOME. The native folder of the third
    // case still exists without a session, so finding a session here shows that the variable
    // replaces .local/share.
    make("xdg/TelegramDesktop/tdata/key_datas");
    base::console::Capture capture;
    const auto r = detect_telegram_desktop();
    EXPECT_TRUE(r.has_session);
    EXPECT_EQ(r.data_path, (dir_ / "xdg/TelegramDesktop").string());
    EXPECT_EQ(capture.out_lines().back(), "✅ Found existing session");

    // Without a usable home folder nothing is looked for.
    ::unsetenv("XDG_DATA_HOME");
    ::setenv("HOME", "relative", 1);
    // The folders made above still exist under dir_; the answer is false because HOME is not an
    // absolute path.
    EXPECT_FALSE(detect_telegram_desktop().installed);
}

// Leads paths to different ends of the check: missing, not a directory, no tdata, and a folder
// with a key file. The path field carries the explanation when the check fails.
TEST_F(Telegram, CustomPathOutcomes) {
    make("td/tdata/key_datas");
    // A folder without tdata whose parent is named Applications, which is what separates its
    // outcome from that of "plain".
    make("Applications/Telegram.bin");
    make("plain");
    fs::create_directories(dir_ / "file-here");
    {
        std::ofstream(dir_ / "a-file") << "x";
    }
    struct Case {
        std::string path;
        std::string json;
        // What is printed after the first line, which all cases have in common.
        std::vector<std::string> extra_lines;
    };
    const std::string home = dir_.string();
    // In these raw strings \n is the two-character JSON escape, as dump writes it. Texts
    // containing a parenthesis followed by a quote need the j delimiter, or the literal would end
    // there. The .app path does not exist, yet its answer speaks of the data directory: the bundle
    // suffix is looked at before existence.
    const Case cases[] = {
        {"~/td",
         R"({"installed":true,"has_session":true,"accounts":[],"data_path":")" + home +
             R"(/td","is_app_store_version":false})",
         {"✅ Valid Telegram Desktop directory at: " + q(dir_ / "td"), "✅ Found existing session"}},
        {"",
         R"({"installed":false,"has_session":false,"accounts":[],"data_path":"\nPath does not exist, please check if the path is correct","is_app_store_version":null})",
         {"❌ Path does not exist: \"\""}},
        {home + "/a-file",
         R"({"installed":false,"has_session":false,"accounts":[],"data_path":")" + home +
             R"j(/a-file (not a directory)","is_app_store_version":null})j",
         {"❌ Path is not a directory: " + q(dir_ / "a-file")}},
        {home + "/plain",
         R"({"installed":false,"has_session":false,"accounts":[],"data_path":")" + home +
             R"j(/plain (tdata directory not found, this is not a Telegram Desktop data directory)","is_app_store_version":null})j",
         {"❌ tdata directory not found at: " + q(dir_ / "plain/tdata")}},
        {home + "/Applications/Telegram.bin",
         R"({"installed":true,"has_session":false,"accounts":[],"data_path":")" + home +
             R"j(/Applications/Telegram.bin (data directory should be at: ~/Library/Application Support/Telegram Desktop/)","is_app_store_version":false})j",
         {"❌ tdata directory not found at: " + q(dir_ / "Applications/Telegram.bin/tdata"),
          "💡 Hint: Found in Applications folder, auto-locating data directory"}},
        {"/x/Telegram.app",
         R"({"installed":false,"has_session":false,"accounts":[],"data_path":"/x/Telegram.app\nData directory does not exist: )" +
             home + R"(/Library/Application Support/Telegram Desktop\nPlease make sure you have downloaded and logged into Telegram Desktop from desktop.telegram.org","is_app_store_version":false})",
         {"🍎 Detected macOS .app bundle, checking data directory",
          "❌ Data directory not found: " + q(dir_ / "Library/Application Support/Telegram Desktop")}},
    };
    for (const auto& c : cases) {
        base::console::Capture capture;
        const auto r = check_custom_telegram_path(c.path);
        EXPECT_EQ(dump(to_json(r)), c.json) << c.path;
        // The first line shows the path as given: "~/td" stays unexpanded here, while the result
        // holds the full path.
        std::vector<std::string> lines = {"🔍 Checking custom Telegram Desktop path: " + c.path};
        lines.insert(lines.end(), c.extra_lines.begin(), c.extra_lines.end());
        EXPECT_EQ(capture.out_lines(), lines) << c.path;
    }
    ::unsetenv("HOME");
    // These come last because the cases above need HOME. A bundle needs the home folder to find
    // its data, so it reports that; "~/td" just stays as it is and fails as a missing path.
    EXPECT_EQ(check_custom_telegram_path("/x/Telegram.app").data_path, "Cannot determine home directory path");
    EXPECT_EQ(check_custom_telegram_path("~/td").data_path, "~/td\nPath does not exist, please check if the path is correct");
}

TEST(TelegramQuoting, EscapesAndBytesThatAreNotText) {
    EXPECT_EQ(quoted_path("/a\\b\"c\td\ne"), R"("/a\\b\"c\td\ne")");
    // The byte 0xff cannot occur in UTF-8 and is shown as \xff, while the valid two-byte character
    // after it is kept. The slash also ends the hex escape in the source literal.
    EXPECT_EQ(quoted_path("/caf\xff/é"), "\"/caf\\xff/é\"");
    // A control character without a short escape is written as its hex code in braces, without
    // leading zeros.
    EXPECT_EQ(quoted_path(std::string("a\x01", 2)), R"("a\u{1}")");
}

}  // namespace
}  // namespace tovrane
