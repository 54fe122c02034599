// The opener and shell plugins as a page reaches them through
// `tovrane-ipc`: the permission tables' opener scope and the shell's open
// scope are checked at each call, a refused address starts nothing, and an
// admitted one reaches the desktop's handler unchanged.
#include "tests/services/page_services_support.h"
#include "tests/support/wait.h"

namespace tovrane::testing {
namespace {

using base::json::Json;

class PluginOpeners : public PageServicesTest {};

TEST_F(PluginOpeners, RefusedAddressesStartNothingAndAdmittedOnesReachTheHandler) {
    const auto opened = install_recorder();
    const std::vector<std::string> refused{"file:///etc/passwd", "javascript:alert(1)", "ftp://example.com/a",
                                           "/etc/passwd", "x-scheme-handler:https://example.com"};
    for (const auto& url : refused) {
        const auto r = call("plugin:opener|open_url", Json{{"url", url}});
        EXPECT_EQ(r.code, 1) << url;
        EXPECT_EQ(r.out, base::json::dump(Json("Not allowed to open url " + url)) + "\n") << url;
        const auto s = call("plugin:shell|open", Json{{"path", url}});
        EXPECT_EQ(s.code, 1) << url;
        EXPECT_TRUE(s.out.starts_with("\"Scope validation failed: `" + url)) << s.out;
    }

    const std::vector<std::string> opener_urls{"https://example.com/a b?q=1#f", "mailto:someone@example.com"};
    for (const auto& url : opener_urls) {
        const auto r = call("plugin:opener|open_url", Json{{"url", url}});
        EXPECT_EQ(r.out, "null\n") << url << r.err;
    }
    const auto s = call("plugin:shell|open", Json{{"path", "http://example.org/shell"}});
    EXPECT_EQ(s.out, "null\n") << s.err;

    auto want = opener_urls;
    want.push_back("http://example.org/shell");
    // One more, opened last: once it arrived, an open of anything before it
    // would have arrived too.
    const std::string last = "https://example.com/last";
    EXPECT_EQ(call("plugin:opener|open_url", Json{{"url", last}}).out, "null\n");
    ASSERT_TRUE(wait_until([&] {
        const auto seen = lines(slurp(opened));
        return std::find(seen.begin(), seen.end(), last) != seen.end() && seen.size() > want.size();
    }));
    auto got = lines(slurp(opened));
    got.erase(std::find(got.begin(), got.end(), last));
    std::sort(got.begin(), got.end());
    std::sort(want.begin(), want.end());
    EXPECT_EQ(got, want);
}

TEST_F(PluginOpeners, OnlyWindowMainMayOpen) {
    const auto opened = install_recorder();
    for (const char* window : {"meeting-recording-overlay", "agent-debug"}) {
        auto cmd = tool({"--window", window, "plugin:opener|open_url", R"({"url":"https://example.com/"})"});
        cmd.standard_input(platform::Stdio::null())
            .standard_output(file(dir_ / "out", O_WRONLY | O_CREAT | O_TRUNC))
            .standard_error(platform::Stdio::null());
        auto child = platform::spawn(std::move(cmd));
        ASSERT_TRUE(child);
        ASSERT_TRUE(child->wait());
        EXPECT_EQ(slurp(dir_ / "out"), "\"Command plugin:opener|open_url not allowed by ACL\"\n") << window;
    }
    // Window "main" may open: once its URL is recorded, a refused call that
    // had gone through would have been recorded before it.
    const auto r = call("plugin:opener|open_url", Json{{"url", "https://example.com/main"}});
    EXPECT_EQ(r.out, "null\n") << r.err;
    ASSERT_TRUE(wait_until([&] { return !lines(slurp(opened)).empty(); }));
    EXPECT_EQ(lines(slurp(opened)), std::vector<std::string>{"https://example.com/main"});
}

}  // namespace
}  // namespace tovrane::testing
