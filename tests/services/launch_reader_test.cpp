// The launch endpoint's request reader and the body decoding, fed the way a
// socket delivers bytes: in pieces, ending early, or timing out.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "src/services/launch_reader.h"

namespace tovrane::browser {
namespace {

// Sixty-four characters, the length of the host's own tokens, so the wrong-token cases can differ
// by content alone or by one extra character.
const std::string kToken(64, 'a');
const std::string kHost = "127.0.0.1:4242";

// A connection that hands out `data` in pieces of at most `piece` bytes and
// then ends the stream (or fails, as a time-out does).
struct FakeConnection {
    std::string data;
    // The default is larger than any request in these tests, so only the size the reader asks for
    // limits a read.
    std::size_t piece = 1 << 20;
    bool fail_at_end = false;
    // Offset of the next byte to hand out; afterwards it shows how much of `data` was consumed.
    std::size_t at = 0;
    // The buffer size of each read, recorded even when that read finds the end or fails.
    std::vector<std::size_t> asked;

    // The returned function keeps a pointer to this object, so the connection must outlive it and
    // stay where it is.
    ReadFn reader() {
        return [this](char* buffer, std::size_t size) -> base::Result<std::size_t> {
            asked.push_back(size);
            if (at >= data.size()) {
                if (fail_at_end) return base::err("Resource temporarily unavailable (os error 11)");
                return std::size_t{0};
            }
            // With 1024 asked, a piece of 100 and 57 bytes left, this gives 57. Data is left at
            // this point, so a read with room in its buffer never returns the 0 that means end of
            // stream.
            const std::size_t n = std::min({size, piece, data.size() - at});
            data.copy(buffer, n, at);
            at += n;
            return n;
        };
    }
};

// `extra` goes in ahead of Content-Length unchanged, so each header line in it must bring its own
// CRLF. The announced length always matches `body`; tests of a wrong length build their text by
// hand or cut this one short.
std::string request(const std::string& body, const std::string& extra = "",
                    const std::string& line = "POST /launch HTTP/1.1") {
    return line + "\r\nHost: " + kHost + "\r\nAuthorization: Bearer " + kToken + "\r\n" + extra +
           "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

ReadOutcome read_all(const std::string& data, std::size_t piece = 1 << 20, bool fail_at_end = false) {
    FakeConnection c;
    c.data = data;
    c.piece = piece;
    c.fail_at_end = fail_at_end;
    return read_launch_request(c.reader(), kHost, kToken);
}

// A failed outcome carries the HTTP status itself, so success only needs a number of its own to be
// compared the same way.
int status_of(const ReadOutcome& o) { return o ? 200 : o.error(); }

TEST(LaunchReader, AuthorisedRequestYieldsExactlyTheAnnouncedBody) {
    const std::string body = R"({"browser":"chrome"})";
    // Pieces of 1 and 3 split the blank line that ends the head across reads; 1024 lets head, body
    // and trailing bytes arrive together, so the surplus has to be cut off.
    for (std::size_t piece : {1u, 3u, 1024u}) {
        auto out = read_all(request(body) + "trailing bytes are ignored", piece);
        ASSERT_TRUE(out.ok()) << piece;
        EXPECT_EQ(*out, body);
    }
}

TEST(LaunchReader, ReadsNeverAskForMoreThanTheMissingBody) {
    // The head is 157 bytes, 3157 with the body. In pieces of 100, 57 bytes are missing after
    // 3100, and a reader asking for more than those would swallow "NEXT!" too.
    const std::string exact = request(std::string(3000, 'x'));
    FakeConnection c;
    c.data = exact + "NEXT!";
    c.piece = 100;
    ASSERT_EQ(status_of(read_launch_request(c.reader(), kHost, kToken)), 200);
    for (std::size_t asked : c.asked) EXPECT_LE(asked, 1024u);
    // What follows the body stays unread.
    EXPECT_EQ(c.at, exact.size());
}

TEST(LaunchReader, FramingFaultsAre400EvenWithoutAuthorisation) {
    // Valid credentials, so the cases built on them can fail only through their length or
    // encoding.
    const std::string auth = "Host: " + kHost + "\r\nAuthorization: Bearer " + kToken + "\r\n";
    struct Case {
        const char* what;
        std::string data;
    };
    // The case with the wrong host and no token shows the order: framing is judged first, giving
    // 400 and not 403. The 4097 case sends its full body, so the limit refuses it and not a short
    // read. The repeated Host has the same value and is still refused.
    const std::vector<Case> cases{
        {"query", request("{}", "", "POST /launch?x=1 HTTP/1.1")},
        {"lower-case method", request("{}", "", "post /launch HTTP/1.1")},
        {"version 1.0", request("{}", "", "POST /launch HTTP/1.0")},
        {"double space", request("{}", "", "POST  /launch HTTP/1.1")},
        {"line without colon", request("{}", "Bogus\r\n")},
        {"duplicate in other case", request("{}", "HOST: " + kHost + "\r\n")},
        {"no header", "POST /launch HTTP/1.1\r\n\r\n"},
        {"chunked", request("{}", "Transfer-Encoding: chunked\r\n")},
        {"wrong token and chunked", "POST /launch HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"},
        {"no length", "POST /launch HTTP/1.1\r\n" + auth + "\r\n{}"},
        {"length 4097", "POST /launch HTTP/1.1\r\n" + auth + "Content-Length: 4097\r\n\r\n" + std::string(4097, ' ')},
        {"sign alone", "POST /launch HTTP/1.1\r\n" + auth + "Content-Length: +\r\n\r\n"},
        {"minus", "POST /launch HTTP/1.1\r\n" + auth + "Content-Length: -1\r\n\r\n"},
        {"hex length", "POST /launch HTTP/1.1\r\n" + auth + "Content-Length: 0x2\r\n\r\n{}"},
        {"head not UTF-8", "POST /launch HTTP/1.1\r\n" + auth + "X: \xff\r\nContent-Length: 2\r\n\r\n{}"},
        {"body cut short", request("{\"a\":1}").substr(0, request("{\"a\":1}").size() - 2)},
        {"head never ends", "POST /launch HTTP/1.1\r\n" + std::string(9000, 'h')},
        {"nothing sent", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(status_of(read_all(c.data)), 400) << c.what;
    // A time-out reads as a failed read.
    EXPECT_EQ(status_of(read_all(request("{}").substr(0, 20), 1 << 20, true)), 400);
}

TEST(LaunchReader, HeadBoundIsCheckedAfterEachRead) {
    // The terminator arrives in a read that began with 8192 bytes buffered.
    const std::string head = "POST /launch HTTP/1.1\r\nHost: " + kHost + "\r\nAuthorization: Bearer " + kToken +
                             "\r\nContent-Length: 2\r\nX-Pad: ";
    // Eight reads of 1024 buffer exactly 8192 bytes without a terminator, which is still allowed;
    // the ninth brings it.
    std::string padded = head + std::string(8192 - head.size(), 'p') + "\r\n\r\n{}";
    EXPECT_EQ(status_of(read_all(padded, 1024)), 200);
    // Here 9217 bytes come before the terminator, so nine reads leave 9216 buffered, over the
    // bound and with no end of head in sight.
    std::string too_long = head + std::string(8193 - head.size() + 1024, 'p') + "\r\n\r\n{}";
    EXPECT_EQ(status_of(read_all(too_long, 1024)), 400);
}

TEST(LaunchReader, LengthFormsThatPass) {
    const std::string auth = "Host: " + kHost + "\r\nAuthorization: Bearer " + kToken + "\r\n";
    // The value follows the colon directly, so the space there is optional. A plus sign needs
    // digits after it: "+" alone is refused above.
    for (const char* length : {"+2", "  2  ", "0002"}) {
        auto out = read_all("POST /launch HTTP/1.1\r\n" + auth + "Content-Length:" + length + "\r\n\r\n{}");
        EXPECT_EQ(status_of(out), 200) << length;
    }
    // The largest body accepted. Blanks are not a valid record, but the reader leaves the content
    // to decode_launch_request.
    auto max = read_all(request(std::string(4096, ' ')));
    EXPECT_EQ(status_of(max), 200);
    auto empty = read_all(request(""));
    ASSERT_EQ(status_of(empty), 200);
    EXPECT_EQ(empty.value(), "");
}

TEST(LaunchReader, AuthorisationFailuresAre403AfterTheWholeBody) {
    const std::string body = "{}";
    // An empty `host` or `auth` leaves that header out altogether instead of sending it without a
    // value.
    auto with = [&](const std::string& host, const std::string& auth, const std::string& extra = "") {
        std::string head = "POST /launch HTTP/1.1\r\n";
        if (!host.empty()) head += "Host: " + host + "\r\n";
        if (!auth.empty()) head += "Authorization: " + auth + "\r\n";
        return head + extra + "Content-Length: 2\r\n\r\n" + body;
    };
    const std::string good = "Bearer " + kToken;
    // Blanks around the whole value are trimmed, while a second blank between "Bearer" and the
    // token is refused below.
    EXPECT_EQ(status_of(read_all(with(kHost, "   " + good + "  "))), 200);
    // An Origin header is refused even beside a correct host and token, whatever its value or the
    // case of its name.
    EXPECT_EQ(status_of(read_all(with(kHost, good, "Origin: http://127.0.0.1:3416\r\n"))), 403);
    EXPECT_EQ(status_of(read_all(with(kHost, good, "origin: null\r\n"))), 403);
    EXPECT_EQ(status_of(read_all(with(kHost, "bearer " + kToken))), 403);
    EXPECT_EQ(status_of(read_all(with(kHost, "Bearer  " + kToken))), 403);
    EXPECT_EQ(status_of(read_all(with(kHost, "Bearer " + kToken + "0"))), 403);
    EXPECT_EQ(status_of(read_all(with(kHost, "Bearer " + std::string(64, 'b')))), 403);
    EXPECT_EQ(status_of(read_all(with(kHost, ""))), 403);
    EXPECT_EQ(status_of(read_all(with("localhost:4242", good))), 403);
    EXPECT_EQ(status_of(read_all(with("127.0.0.1", good))), 403);
    EXPECT_EQ(status_of(read_all(with("", good))), 403);
    // The verdict waits for the body: a body cut short is still 400.
    const std::string origin = with(kHost, good, "Origin: x\r\n");
    // One of the two announced bytes is missing, so the 403 that the Origin would earn is never
    // reached.
    EXPECT_EQ(status_of(read_all(origin.substr(0, origin.size() - 1))), 400);
}

TEST(LaunchRequestBody, DecodesOnlyTheExactRecord) {
    auto ok = decode_launch_request(" \t\r\n" R"({"browser":"chrome","profileDirectory":"/p","debuggingPort":9222})" "\r\n\t ");
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->browser, "chrome");
    EXPECT_EQ(ok->profile_directory, "/p");
    EXPECT_EQ(ok->debugging_port, 9222);
    auto no_port = decode_launch_request(R"({"browser":"edge","profileDirectory":"/p","debuggingPort":null})");
    ASSERT_TRUE(no_port);
    EXPECT_FALSE(no_port->debugging_port);
    // Both ends of the port range pass; -1 and 65536 are refused below. The check is on the
    // result, not the port, so 0 counts as success.
    EXPECT_TRUE(decode_launch_request(R"({"browser":"edge","profileDirectory":"/p","debuggingPort":0})"));
    EXPECT_TRUE(decode_launch_request(R"({"browser":"edge","profileDirectory":"/p","debuggingPort":65535})"));

    // Numbers are judged by their spelling: 1.0 and 1e3 are whole values but still refused. A
    // repeated member is an error rather than the last one winning, and member names are
    // case-sensitive.
    for (const char* bad : {
             "", "[]", "null", R"({"browser":"edge"})", R"({"profileDirectory":"/p"})",
             R"({"browser":"edge","profileDirectory":"/p","extra":1})",
             R"({"browser":"edge","browser":"chrome","profileDirectory":"/p"})",
             R"({"browser":1,"profileDirectory":"/p"})", R"({"browser":"edge","profileDirectory":null})",
             R"({"browser":"edge","profileDirectory":"/p","debuggingPort":"9222"})",
             R"({"browser":"edge","profileDirectory":"/p","debuggingPort":1.0})",
             R"({"browser":"edge","profileDirectory":"/p","debuggingPort":1e3})",
             R"({"browser":"edge","profileDirectory":"/p","debuggingPort":-1})",
             R"({"browser":"edge","profileDirectory":"/p","debuggingPort":65536})",
             R"({"browser":"edge","profileDirectory":"/p"} x)", R"({"Browser":"edge","profileDirectory":"/p"})",
             // Only space, tab, CR and LF around the object: no byte-order
             // mark, form feed or no-break space.
             "\xEF\xBB\xBF" R"({"browser":"edge","profileDirectory":"/p"})",
             "\f" R"({"browser":"edge","profileDirectory":"/p"})",
             "\xC2\xA0" R"({"browser":"edge","profileDirectory":"/p"})",
             R"({"browser":"edge","profileDirectory":"/p"})" "\xEF\xBB\xBF",
         }) {
        // `bad` is a C string, so a case with a zero byte inside would be cut off there and need a
        // type that carries its length.
        EXPECT_FALSE(decode_launch_request(bad)) << bad;
    }
}

}  // namespace
}  // namespace tovrane::browser
