// The check in front of every IPC call and the scope decisions of the file
// and opener plugins.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "config/acl.h"
#include "config/app_context.h"

namespace config {
namespace {

namespace fs = std::filesystem;

const ResolvedTables& tables() {
    static const ApplicationContext ctx = build_application_context();
    return ctx.acl;
}

constexpr const char* SERVER = "http://127.0.0.1:3416/";
constexpr const char* OVERLAY = "meeting-recording-overlay";

TEST(Check, WindowOriginAndKeyDecideEveryCall) {
    struct Case {
        const char* window;
        const char* url;
        std::string key;
        bool passes;
    };
    const Case cases[] = {
        {"main", SERVER, "get_system_locale", false},
        {"main", SERVER, "get_data_directory", true},
        {"main", SERVER, "Get_host_os", false},
        {OVERLAY, "http://127.0.0.1:3416/desktop/meeting-recording-overlay", "get_host_os", true},
        {OVERLAY, SERVER, "get_data_directory", false},
        {"settings", SERVER, "get_host_os", false},
        // Only the served ports, plain HTTP, these two hosts.
        {"main", "http://127.0.0.1:3416/chat/1?tab=2#top", "get_host_os", true},
        {"main", "http://localhost:3515/", "get_host_os", true},
        {"main", "http://LOCALHOST:3515/x", "get_host_os", true},
        {"main", "http://127.0.0.1:4000/", "get_host_os", false},
        {"main", "http://localhost:3416/", "get_host_os", false},
        {"main", "http://127.0.0.1/", "get_host_os", false},
        {"main", "https://127.0.0.1:3416/", "get_host_os", false},
        {"main", "http://example.com:3416/", "get_host_os", false},
        {"main", "http://127.0.0.1:3416@evil.example/", "get_host_os", false},
        {"main", "http://user@127.0.0.1:3416/", "get_host_os", false},
        {"main", "http://127.0.0.1.evil.example:3416/", "get_host_os", false},
        // The application's own origin; the loading page and a blank page are not.
        {"main", "tovrane-app://localhost/index.html", "get_host_os", true},
        {"main", "file:///tmp/tovrane/loading.html", "get_host_os", false},
        {"main", "about:blank", "get_host_os", false},
        {"main", "", "get_host_os", false},
        // Framework keys.
        {"agent-debug", SERVER, "plugin:window|close", true},
        {"connector-events", SERVER, "plugin:window|close", true},
        {"main", SERVER, "plugin:window|close", false},
        {OVERLAY, SERVER, "plugin:window|close", false},
        {OVERLAY, SERVER, "plugin:window|set_focus", false},
        {OVERLAY, SERVER, "plugin:window|set_size", true},
        {"main", SERVER, "plugin:window|set_size", false},
        {"main", SERVER, "plugin:fs|write_text_file", false},
        {"main", SERVER, "plugin:fs|read_text_file", true},
        {"main", SERVER, "plugin:store|get", false},
        {"main", SERVER, "plugin:app|exit", false},
        {"settings", "about:blank", std::string(CHANNEL_FETCH_KEY), true},
    };
    for (const auto& c : cases) {
        const auto result = authorize(tables(), c.key, c.window, c.url, ServerTrust::Trusted);
        EXPECT_EQ(result.ok(), c.passes) << c.window << " " << c.url << " " << c.key;
        if (!result) {
            EXPECT_EQ(result.error(), "Command " + c.key + " not allowed by ACL");
        }
    }
}

TEST(Check, PassedCallsCarryTheScopesOfTheirMatchingGrants) {
    using Scopes = std::vector<std::uint64_t>;
    EXPECT_EQ(*authorize(tables(), "plugin:fs|stat", "main", SERVER, ServerTrust::Trusted), Scopes{1});
    EXPECT_EQ(*authorize(tables(), "plugin:fs|read_file", "main", "http://localhost:3515/", ServerTrust::Trusted), Scopes{2});
    EXPECT_EQ(*authorize(tables(), "plugin:fs|write_file", "main", SERVER, ServerTrust::Trusted), Scopes{3});
    EXPECT_EQ(*authorize(tables(), "plugin:fs|exists", "main", SERVER, ServerTrust::Trusted), Scopes{});
}

// While the server is not trusted (gone, restarting, or its port last seen
// held by someone else), pages on its port have no rights at all, whatever
// name they reach it by; the other origins keep theirs.
TEST(Check, PagesOnTheServerPortHaveNoRightsWhileTheServerIsNotTrusted) {
    for (const char* url : {"http://127.0.0.1:3416/chunk-1.js", "http://127.0.0.1:3416/", "http://localhost:3416/x"}) {
        for (const char* key : {"read_file_custom", "get_host_os", "plugin:fs|read_file", "plugin:window|set_size"}) {
            const auto result = authorize(tables(), key, "main", url, ServerTrust::Untrusted);
            ASSERT_FALSE(result.ok()) << url << " " << key;
            EXPECT_EQ(result.error(), std::string("Command ") + key + " not allowed by ACL");
        }
    }
    EXPECT_TRUE(authorize(tables(), "get_host_os", "main", "http://localhost:3515/", ServerTrust::Untrusted).ok());
    EXPECT_TRUE(authorize(tables(), "get_host_os", "main", "tovrane-app://localhost/", ServerTrust::Untrusted).ok());
    EXPECT_TRUE(authorize(tables(), "read_file_custom", "main", SERVER, ServerTrust::Trusted).ok());
}

class FileScopes : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/tovrane-scope-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        root_ = pattern;
        for (const char* d : {"home/Documents", "home/.tovrane-cn", "appdata/sub", "applocaldata/EBWebView",
                              "outside"}) {
            fs::create_directories(root_ / d);
        }
        std::ofstream(root_ / "outside/secret") << "s";
        fs::create_directory_symlink(root_ / "outside", root_ / "appdata/link");
        fs::create_directory_symlink(root_ / "applocaldata/EBWebView", root_ / "home/webdata");
        fs::create_symlink(root_ / "outside/new-file", root_ / "appdata/dangling");
        fs::create_symlink(root_ / "applocaldata/EBWebView/new-cookies", root_ / "home/dangling-web");
        fs::create_symlink("loop-b", root_ / "appdata/loop-a");
        fs::create_symlink("loop-a", root_ / "appdata/loop-b");
        folders_ = {{"$HOME", root_ / "home"},          {"$DOCUMENT", root_ / "home/Documents"},
                    {"$APPDATA", root_ / "appdata"},    {"$APPCONFIG", root_ / "appconfig"},
                    {"$APPLOCALDATA", root_ / "applocaldata"}, {"$APPCACHE", root_ / "appcache"},
                    {"$APPLOG", root_ / "applog"}};
    }
    void TearDown() override { fs::remove_all(root_); }

    base::Status check(std::vector<std::uint64_t> scopes, const fs::path& path) {
        return check_fs_path(tables(), scopes, path, [this](std::string_view var) -> std::optional<fs::path> {
            const auto it = folders_.find(std::string(var));
            if (it == folders_.end()) return std::nullopt;
            return it->second;
        });
    }

    fs::path root_;
    std::map<std::string, fs::path> folders_;
};

TEST_F(FileScopes, CommandScopesReachTheUsersFoldersAndGlobalScopesOnlyTheAppFolders) {
    EXPECT_TRUE(check({2}, root_ / "home/Documents/report.pdf"));
    EXPECT_TRUE(check({3}, root_ / "home/new/file.txt"));
    const auto refused = check({}, root_ / "home/.tovrane-cn/token");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "forbidden path: " + (root_ / "home/.tovrane-cn/token").string());
    EXPECT_TRUE(check({}, root_ / "appdata"));
    EXPECT_TRUE(check({}, root_ / "appdata/sub/notes.md"));
    EXPECT_FALSE(check({}, "appdata/sub/notes.md"));
}

TEST_F(FileScopes, WebViewDataIsDeniedWhateverTheScopes) {
    EXPECT_FALSE(check({}, root_ / "applocaldata/EBWebView/Cookies"));
    EXPECT_FALSE(check({2}, root_ / "applocaldata/EBWebView/Default/Local Storage"));
    EXPECT_TRUE(check({}, root_ / "applocaldata/other.db"));
    // Reached through a symlink from a granted folder, it is still web-view data.
    EXPECT_FALSE(check({2}, root_ / "home/webdata/Cookies"));
}

TEST_F(FileScopes, DotDotAndSymlinksCannotLeaveTheAppFolders) {
    EXPECT_FALSE(check({}, root_ / "appdata/../outside/secret"));
    EXPECT_FALSE(check({}, root_ / "appdata/sub/../../outside/secret"));
    EXPECT_FALSE(check({}, root_ / "appdata/link/secret"));
    EXPECT_TRUE(check({}, root_ / "appdata/sub/../sub/x"));
}

// Paths that look inside a granted folder but reach something else.
TEST_F(FileScopes, PathsThatReachElsewhereAreRefused) {
    using namespace std::string_literals;
    const struct {
        std::vector<std::uint64_t> scopes;
        std::string path;
        bool allowed;
    } cases[] = {
        // The web view's data folder itself, not only what it holds.
        {{2}, (root_ / "applocaldata/EBWebView").string(), false},
        {{2}, (root_ / "applocaldata/EBWebView/").string(), false},
        {{2}, (root_ / "applocaldata/./EBWebView").string(), false},
        {{}, (root_ / "applocaldata").string(), true},
        // A dangling link as the last component: a write would create its
        // target outside, or inside the web view's data.
        {{}, (root_ / "appdata/dangling").string(), false},
        {{2}, (root_ / "home/dangling-web").string(), false},
        {{2}, (root_ / "appdata/dangling").string(), false},
        // The root pattern "/**" reaches no system file.
        {{3}, "/etc/passwd", false},
        {{2}, (root_ / "outside/secret").string(), false},
        // Links that loop reach nothing.
        {{2}, (root_ / "appdata/loop-a").string(), false},
        // A NUL would cut the path where the system reads it.
        {{2}, (root_ / "appdata/sub").string() + "\0/x"s, false},
        {{}, (root_ / "appdata/x").string() + "\0/../../outside/secret"s, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(check(c.scopes, fs::path(c.path)).ok(), c.allowed) << c.path;
    }
}

// Path patterns on their own, over a folder that need not exist: one entry
// as the only allow entry, then as the only deny entry beside an allow-all.
class PathPatterns : public ::testing::Test {
protected:
    static constexpr const char* ROOT = "/tovrane-no-such-folder/r";

    static base::Status check_with(ScopeLists lists, const std::string& relative) {
        ResolvedTables t;
        t.global_scopes["fs"] = std::move(lists);
        const fs::path path = relative.empty() ? fs::path(ROOT) : fs::path(ROOT) / relative;
        return check_fs_path(t, {}, path, [](std::string_view var) -> std::optional<fs::path> {
            if (var == "$R") return fs::path(ROOT);
            return std::nullopt;
        });
    }
    static bool allowed_by(const std::string& pattern, const std::string& relative) {
        return check_with({{Json(pattern)}, {}}, relative).ok();
    }
    static bool denied_by(const std::string& pattern, const std::string& relative) {
        return !check_with({{Json("$R"), Json("$R/**")}, {Json{{"path", pattern}}}}, relative).ok();
    }
};

TEST_F(PathPatterns, WildcardsMatchComponentsAndRunsWithinThem) {
    const struct {
        const char* pattern;
        const char* path;  // below the folder; "" is the folder itself
        bool allows;
        bool denies;
    } cases[] = {
        {"$R", "", true, true},
        {"$R", "a", false, false},
        // A final "**" allows what lies below, and denies the folder too.
        {"$R/**", "", false, true},
        {"$R/**", "a", true, true},
        {"$R/**", "a/b/c", true, true},
        {"$R/**/**", "", false, true},
        {"$R/**/**", "a", true, true},
        // A "**" inside the pattern may stand for no component at all.
        {"$R/a/**/b", "a/b", true, true},
        {"$R/a/**/b", "a/x/y/b", true, true},
        {"$R/a/**/b", "a/b/c", false, false},
        {"$R/a/**/b", "b", false, false},
        {"$R/**/a/**/a", "a/a", true, true},
        {"$R/**/a/**/a", "a", false, false},
        {"$R/**/a/**/a", "x/a/y/z/a", true, true},
        {"$R/**/a/**/a", "a/x", false, false},
        // "*" stays within one component, and may be empty.
        {"$R/*.txt", "x.txt", true, true},
        {"$R/*.txt", ".txt", true, true},
        {"$R/*.txt", "d/x.txt", false, false},
        {"$R/**/*.txt", "x.txt", true, true},
        {"$R/**/*.txt", "d/e/x.txt", true, true},
        {"$R/**/*.txt", "d/x.md", false, false},
        {"$R/a*b/c", "ab/c", true, true},
        {"$R/a*b/c", "aXbYb/c", true, true},
        {"$R/a*b/c", "a/b/c", false, false},
        {"$R/*", "a", true, true},
        {"$R/*", "a/b", false, false},
        // A pattern whose components end early does not match a longer path.
        {"$R/a", "a/b", false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(allowed_by(c.pattern, c.path), c.allows) << c.pattern << " allow " << c.path;
        EXPECT_EQ(denied_by(c.pattern, c.path), c.denies) << c.pattern << " deny " << c.path;
    }
}

// Many "**" against a long path that almost matches: a matcher that tries
// every split would not finish within the test's time.
TEST_F(PathPatterns, ManyDoubleStarsAgainstALongPathAnswerAtOnce) {
    std::string pattern = "$R";
    for (int i = 0; i < 16; ++i) pattern += "/**/x";
    std::string path;
    for (int i = 0; i < 60; ++i) path += "x/";
    EXPECT_FALSE(allowed_by(pattern + "/y", path + "z"));
    EXPECT_FALSE(denied_by(pattern + "/y", path + "z"));
    EXPECT_TRUE(allowed_by(pattern + "/**", path + "z"));
    EXPECT_TRUE(allowed_by(pattern, path + "x"));
}

TEST(OpenerScope, OnlyTheFourUrlKinds) {
    EXPECT_TRUE(check_opener_url(tables(), "https://example.com/docs"));
    EXPECT_TRUE(check_opener_url(tables(), "mailto:someone@example.com"));
    EXPECT_TRUE(check_opener_url(tables(), "tel:+123"));
    const auto refused = check_opener_url(tables(), "file:///etc/passwd");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "Not allowed to open url file:///etc/passwd");
    EXPECT_FALSE(check_opener_url(tables(), "javascript:alert(1)"));
}

TEST(Glob, StarsMatchAnyRun) {
    EXPECT_TRUE(glob_match("main", "main"));
    EXPECT_FALSE(glob_match("main", "main2"));
    EXPECT_TRUE(glob_match("a*c*", "abxcyz"));
    EXPECT_TRUE(glob_match("*", ""));
    EXPECT_FALSE(glob_match("a*b", "acbd"));
}

}  // namespace
}  // namespace config
