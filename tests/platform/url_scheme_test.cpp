#include <gio/gio.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "platform/desktop/url_scheme.h"
#include "tests/support/wait.h"

namespace {

namespace fs = std::filesystem;

std::string read(const fs::path& p) {
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

class UrlScheme : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/tovrane-scheme-XXXXXX";
        dir_ = ::mkdtemp(tmpl);
        ::setenv("XDG_DATA_HOME", (dir_ / "data").c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (dir_ / "config").c_str(), 1);
        ::setenv("XDG_DATA_DIRS", (dir_ / "none").c_str(), 1);
        ::setenv("XDG_CONFIG_DIRS", (dir_ / "none").c_str(), 1);
        ::setenv("XDG_CURRENT_DESKTOP", "", 1);
    }
    void TearDown() override { fs::remove_all(dir_); }

    fs::path dir_;
};

// The desktop's own lookup (GIO, as file managers and xdg-open on GNOME use
// it) finds the program for our URLs, and an unusual path survives quoting.
TEST_F(UrlScheme, DesktopFindsTheProgramForOurUrls) {
    // GIO only lists entries whose program exists.
    const std::string program = (dir_ / "odd dir \"q\" $x `b` \\s" / "tovrane").string();
    fs::create_directories(fs::path(program).parent_path());
    std::ofstream(program) << "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"$0.out\"\n";
    fs::permissions(program, fs::perms::owner_all);
    // Another handler and a comment the user had before stay in the file.
    fs::create_directories(dir_ / "config");
    std::ofstream(dir_ / "config" / "mimeapps.list")
        << "# mine\n[Default Applications]\ntext/html=firefox.desktop;\n"
        << "[Added Associations]\nx-scheme-handler/tovrane=old.desktop;\n";

    auto st = platform::register_url_scheme({"tovrane", "tovrane-handler.desktop", "Tovrane", program});
    ASSERT_TRUE(st) << st.error();

    const std::string mimeapps = read(dir_ / "config" / "mimeapps.list");
    EXPECT_NE(mimeapps.find("# mine"), std::string::npos);
    EXPECT_NE(mimeapps.find("text/html=firefox.desktop;"), std::string::npos);
    EXPECT_NE(mimeapps.find("x-scheme-handler/tovrane=tovrane-handler.desktop;old.desktop;"), std::string::npos);

    GAppInfo* info = g_app_info_get_default_for_uri_scheme("tovrane");
    ASSERT_NE(info, nullptr);
    EXPECT_STREQ(g_app_info_get_id(info), "tovrane-handler.desktop");
    // Opening a link starts the program with the URL as its one argument.
    GList uris{const_cast<char*>("tovrane://open?id=1"), nullptr, nullptr};
    ASSERT_TRUE(g_app_info_launch_uris(info, &uris, nullptr, nullptr));
    g_object_unref(info);
    const fs::path out = program + ".out";
    (void)test_support::wait_until([&] { return !read(out).empty(); }, std::chrono::seconds(30));
    EXPECT_EQ(read(out), "tovrane://open?id=1\n");

    // Registering again changes nothing.
    ASSERT_TRUE(platform::register_url_scheme({"tovrane", "tovrane-handler.desktop", "Tovrane", program}));
    EXPECT_EQ(read(dir_ / "config" / "mimeapps.list"), mimeapps);
}

TEST_F(UrlScheme, RefusesWhatCannotBeWrittenSafely) {
    EXPECT_FALSE(platform::register_url_scheme({"tovrane", "t.desktop", "T", "relative/tovrane"}));
    EXPECT_FALSE(platform::register_url_scheme({"tovrane", "t.desktop", "T", "/a\nExec=/bin/evil"}));
    // A mimeapps.list that is not a key file is the user's to mend.
    fs::create_directories(dir_ / "config");
    std::ofstream(dir_ / "config" / "mimeapps.list") << "garbage without a group\n";
    EXPECT_FALSE(platform::register_url_scheme({"tovrane", "t.desktop", "T", "/usr/bin/tovrane"}));
    EXPECT_EQ(read(dir_ / "config" / "mimeapps.list"), "garbage without a group\n");
}

// Launchers that split the Exec line themselves (xdg-open on a desktop it
// does not know) run a path as it stands: only a path with a reserved
// character is quoted.
TEST(DesktopEntry, QuotesOnlyAProgramThatNeedsIt) {
    const struct {
        const char* program;
        const char* exec;
    } cases[] = {
        {"/home/u/.local/bin/tovrane", "\nExec=/home/u/.local/bin/tovrane %u\n"},
        {"/opt/50%/tovrane", "\nExec=/opt/50%%/tovrane %u\n"},
        {"/home/a b/tovrane", "\nExec=\"/home/a b/tovrane\" %u\n"},
        {"/home/it's/tovrane", "\nExec=\"/home/it's/tovrane\" %u\n"},
    };
    for (const auto& c : cases) {
        auto text = platform::desktop_entry_text({"tovrane", "t.desktop", "Tovrane", c.program});
        ASSERT_TRUE(text) << text.error();
        EXPECT_NE(text->find(c.exec), std::string::npos) << *text;
        // The menu entry quotes its launcher the same way and takes a list.
        std::string menu_exec = c.exec;
        menu_exec.replace(menu_exec.rfind("%u"), 2, "%U");
        auto menu = platform::menu_entry_text({"Tovrane", "Desktop AI assistant", "tovrane", "tovrane", "tovrane", c.program});
        ASSERT_TRUE(menu) << menu.error();
        EXPECT_NE(menu->find(menu_exec), std::string::npos) << *menu;
        EXPECT_NE(menu->find("\nMimeType=x-scheme-handler/tovrane;\n"), std::string::npos) << *menu;
    }
    EXPECT_FALSE(platform::menu_entry_text({"Tovrane", "", "tovrane", "tovrane", "tovrane", "/home/a\nb/tovrane"}));
    EXPECT_FALSE(platform::menu_entry_text({"Tovrane", "", "tovrane", "tovrane", "tovrane", "/home/a\x7f/tovrane"}));
}

// An installed program only makes its menu entry the default handler; a
// linked mimeapps.list (dotfiles kept elsewhere) is edited where it lies.
TEST_F(UrlScheme, ClaimsTheSchemeThroughALinkedList) {
    fs::create_directories(dir_ / "dotfiles");
    fs::create_directories(dir_ / "config");
    std::ofstream(dir_ / "dotfiles" / "mimeapps.list") << "[Default Applications]\ntext/html=firefox.desktop;\n";
    fs::create_symlink(dir_ / "dotfiles" / "mimeapps.list", dir_ / "config" / "mimeapps.list");
    auto st = platform::claim_url_scheme("tovrane", "tovrane.desktop");
    ASSERT_TRUE(st) << st.error();
    EXPECT_TRUE(fs::is_symlink(dir_ / "config" / "mimeapps.list"));
    const std::string text = read(dir_ / "dotfiles" / "mimeapps.list");
    EXPECT_NE(text.find("text/html=firefox.desktop;"), std::string::npos) << text;
    EXPECT_NE(text.find("x-scheme-handler/tovrane=tovrane.desktop;"), std::string::npos) << text;
    EXPECT_FALSE(fs::exists(dir_ / "data" / "applications"));
}

TEST(SchemeUrl, RecognisesOurScheme) {
    EXPECT_TRUE(platform::is_scheme_url("tovrane://open?id=1", "tovrane"));
    EXPECT_TRUE(platform::is_scheme_url("TOVRANE:x", "tovrane"));
    EXPECT_FALSE(platform::is_scheme_url("tovrane", "tovrane"));
    EXPECT_TRUE(platform::is_scheme_url("tovrane:", "tovrane"));
    EXPECT_FALSE(platform::is_scheme_url("tovranex://a", "tovrane"));
    EXPECT_FALSE(platform::is_scheme_url("--flag", "tovrane"));
}

}  // namespace
