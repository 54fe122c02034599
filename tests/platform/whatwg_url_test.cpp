// The URL reader against Node.js' own `new URL()`: every address of the
// table must give the same parts, or fail where Node.js fails, with the
// reason the table names.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/json.h"
#include "platform/process/process.h"
#include "platform/process/std_streams.h"
#include "platform/net/whatwg_url.h"

namespace {

namespace fs = std::filesystem;
using base::json::Json;

// The Node binary under the build directory that TOVRANE_BUILD_DIR names at compile time, so the
// expected parts come from this runtime and not from whichever node is on PATH.
const fs::path kNode = fs::path(TOVRANE_BUILD_DIR) / "bin" / "runtime" / "bin" / "node";

// The reason is not sent to Node. It is compared when Node refuses the input, and must be empty
// when Node accepts it, so a row that is wrong either way fails the test.
struct Case {
    std::string input;
    std::string reason;  // empty: parses
};

const std::vector<Case> kCases{
    {"https://Example.COM/a/b?c=d#e", ""},
    {"HTTP://example.com", ""},
    {"http://example.com:80/", ""},
    {"https://example.com:8443", ""},
    {"http://user:p%61ss:w@host/", ""},
    {"http://a@b@c/", ""},
    {"http://ex%41mple.com/", ""},
    {"http:\\\\example.com\\a\\b", ""},
    {"http:example.com/x", ""},
    {"https:////example.com///", ""},
    {"  \thttp://exa\nmple.com/  ", ""},
    {"http://example.com/a/./b/../../c/..", ""},
    {"http://example.com/%2e/x/%2E%2e/y", ""},
    {"http://example.com/sp ace/\"q\"/<>/{x}/`", ""},
    {"http://example.com/?q=a b'\"<>&c", ""},
    {"http://example.com/#frag ment`<>", ""},
    {"foo://host/?q=a b'", ""},
    {"http://example.com/?", ""},
    {"http://example.com/#", ""},
    {"http://bücher.example/", ""},
    {"http://Bücher.EXAMPLE./", ""},
    {"http://xn--bcher-kva.example/", ""},
    {"http://0x7f.1/", ""},
    {"http://127.0.0.1/", ""},
    {"http://0300.0250.0.1/", ""},
    {"http://4294967295/", ""},
    {"http://1.2.3.4./", ""},
    {"http://[::1]:3000/", ""},
    {"http://[2001:DB8:0:0:1:0:0:1]/", ""},
    {"http://[::ffff:192.168.0.1]/", ""},
    {"http://[1:0:0:2:0:0:0:3]/", ""},
    {"mailto:someone@example.com?subject=hi there", ""},
    {"javascript:alert(1)", ""},
    {"about:blank", ""},
    {"data:text/plain,a b", ""},
    {"foo://", ""},
    {"foo://host", ""},
    {"foo:/a/../b", ""},
    {"web+demo:/.//not-a-host/", ""},
    {"foo://ho%20st/", ""},
    {"file:///etc/passwd", ""},
    {"file://localhost/etc/x", ""},
    {"file://server/share/x", ""},
    {"file:/tmp/a b", ""},
    {"file:relative", ""},
    {"file:", ""},
    {"file:///C|/x/../..", ""},
    {"file://C:/x", ""},
    {"tovrane://open?x=1", ""},
    {"", "relative URL without a base"},
    {"/etc/passwd", "relative URL without a base"},
    {"example.com/a", "relative URL without a base"},
    {"1http://x/", "relative URL without a base"},
    {"http://", "empty host"},
    {"http://user@/", "empty host"},
    {"http://:80/", "empty host"},
    {"foo://user@/", "empty host"},
    {"foo://:1/", "empty host"},
    {"http://example.com:65536/", "invalid port number"},
    {"http://example.com:8o/", "invalid port number"},
    {"http://example.com:-1/", "invalid port number"},
    {"http://1.2.3.4.5/", "invalid IPv4 address"},
    {"http://256.1.1.1/", "invalid IPv4 address"},
    {"http://1.2.3.08/", "invalid IPv4 address"},
    {"http://4294967296/", "invalid IPv4 address"},
    {"http://1.0x/", ""},
    {"http://[::1/", "invalid IPv6 address"},
    {"http://[1:2:3:4:5:6:7:8:9]/", "invalid IPv6 address"},
    {"http://[::1::]/", "invalid IPv6 address"},
    {"http://[1.2.3.4]/", "invalid IPv6 address"},
    {"http://exa mple.com/", "invalid domain character"},
    {"http://a<b/", "invalid domain character"},
    {"http://%zz/", "invalid domain character"},
    {"http://a%25b/", "invalid domain character"},
    {"foo://a<b/", "invalid domain character"},
    {"http://xn--a.example/", "invalid international domain name"},
    {"http://a\xEF\xBF\xBF" "b/", "invalid international domain name"},
};

// Node's answers, one JSON line per case: the parts, or {"error": true}.
std::vector<Json> node_answers() {
    // The script reads its whole input before it answers, so it needs the end of input to get
    // going. filter(Boolean) drops the empty piece after the last line break; the row with an
    // empty address survives it, because it arrives as two quote characters. A refusal carries no
    // reason, which is why the table has to name one.
    std::string script =
        "const lines = require('fs').readFileSync(0, 'utf8').split('\\n').filter(Boolean);"
        "for (const line of lines) {"
        "  const input = JSON.parse(line);"
        "  try { const u = new URL(input);"
        "    console.log(JSON.stringify({href: u.href, protocol: u.protocol, username: u.username,"
        "      password: u.password, hostname: u.hostname, port: u.port, pathname: u.pathname,"
        "      search: u.search, hash: u.hash}));"
        "  } catch (e) { console.log(JSON.stringify({error: true})); } }";
    platform::Command cmd(kNode.string());
    cmd.arg("-e").arg(script).standard_input(platform::Stdio::piped()).standard_output(platform::Stdio::piped());
    auto child = platform::spawn(std::move(cmd));
    EXPECT_TRUE(child) << child.error();
    std::string input;
    // JSON writes a line break inside a string as an escape, so the address with a raw newline in
    // it still takes one line and the count of answers stays equal to the count of rows.
    for (const auto& c : kCases) input += base::json::dump(Json(c.input)) + "\n";
    {
        // The handle lives in a block of its own so that it is gone before the reading starts;
        // while the write end stays open, readFileSync in the script does not return. Writing
        // everything first cannot lock up against the output pipe, as the script prints nothing
        // until it has read all of its input.
        auto in = child->take_stdin();
        EXPECT_TRUE(platform::write_all(in.get(), input));
    }
    auto out = child->take_stdout();
    std::string text;
    char buf[4096];
    // A chunk may end in the middle of a line, so the text is gathered whole and split later. The
    // loop ends at 0, the end of output, and at a negative result too. The wait for the child
    // comes after it, since a child with a full pipe would not exit.
    for (ssize_t n; (n = ::read(out.get(), buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
    (void)child->wait();
    std::vector<Json> answers;
    std::size_t start = 0;
    // Text after the last line break is dropped, so an answer cut short shows up as a missing one
    // in the caller's size check.
    for (std::size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
        answers.push_back(*base::json::parse(text.substr(start, nl - start)));
    }
    return answers;
}

TEST(WhatwgUrl, AgreesWithNodeOnEveryCase) {
    ASSERT_TRUE(fs::exists(kNode)) << kNode;
    const auto answers = node_answers();
    // The loop below indexes both lists with the same i, so a differing count has to stop the test
    // here.
    ASSERT_EQ(answers.size(), kCases.size());
    for (std::size_t i = 0; i < kCases.size(); ++i) {
        const auto& c = kCases[i];
        const auto& expected = answers[i];
        auto parsed = platform::whatwg::parse(c.input);
        SCOPED_TRACE(c.input);
        if (expected.contains("error")) {
            // The message reads parsed->href, which is evaluated when the assertion fails, that
            // is, when there is a parsed value to read.
            ASSERT_FALSE(parsed) << "parsed as " << parsed->href;
            EXPECT_EQ(parsed.error(), c.reason);
            continue;
        }
        ASSERT_TRUE(parsed) << parsed.error();
        // Reached when Node and the reader both accept an address for which the table names a
        // reason.
        EXPECT_TRUE(c.reason.empty()) << "the table expects a failure";
        EXPECT_EQ(parsed->href, expected["href"]);
        EXPECT_EQ(parsed->protocol, expected["protocol"]);
        EXPECT_EQ(parsed->username, expected["username"]);
        EXPECT_EQ(parsed->password, expected["password"]);
        EXPECT_EQ(parsed->hostname, expected["hostname"]);
        EXPECT_EQ(parsed->port, expected["port"]);
        EXPECT_EQ(parsed->pathname, expected["pathname"]);
        EXPECT_EQ(parsed->search, expected["search"]);
        EXPECT_EQ(parsed->hash, expected["hash"]);
    }
}

// The big table compares protocol, which Node gives with its colon as in "ftp:"; scheme() has no
// counterpart there and is checked here by itself.
TEST(WhatwgUrl, SchemeIsLowerCaseWithoutColon) {
    auto parsed = platform::whatwg::parse("FtP://x/");
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->scheme(), "ftp");
}

}  // namespace
