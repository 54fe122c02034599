/*
 * Pins the behaviour of the base helpers: UTF-8 repair, counting and trimming, strict JSON reading
 * and writing, errors and results, the one-shot channel, and log filtering. Where many inputs
 * share a rule, a table is run through one function and the failing row is printed with the
 * mismatch. Each test builds its own inputs. Expected texts are compared exactly, so rewording an
 * error message or changing the key order of a dump shows up here as a failure.
 */
#include <cerrno>
#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "base/json.h"
#include "base/log.h"
#include "base/oneshot.h"
#include "base/os_error.h"
#include "base/result.h"
#include "base/utf8.h"

namespace {

using namespace std::chrono_literals;

TEST(Utf8, LossyDecodeReplacesEachMaximalInvalidSubsequence) {
    // A hex escape swallows every hex digit that follows it, so the literal before "b" has to end
    // first; written as one literal, the b would become part of the escape.
    struct Case {
        std::string in, out;
    } cases[] = {
        {"plain", "plain"},
        {"a\xFF" "b", "a\xEF\xBF\xBD" "b"},
        // A truncated three-byte sequence is one replacement, not two.
        {"\xE2\x82" "x", "\xEF\xBF\xBD" "x"},
        // Surrogates and overlong forms are invalid byte by byte.
        {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"\xF0\x9F\x93\xB4", "\xF0\x9F\x93\xB4"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(base::utf8::decode_lossy(c.in), c.out) << c.in;
        // Text is valid exactly when the lossy decoder has nothing to replace, so each row tests
        // both functions against each other.
        EXPECT_EQ(base::utf8::is_valid(c.in), c.in == c.out) << c.in;
    }
}

TEST(Utf8, CutsByScalarValuesNeverSplittingOne) {
    // Four scalars in 1 + 2 + 4 + 1 = 8 bytes, so byte and scalar counts cannot be confused:
    // cutting at 2 keeps 3 bytes, cutting at 3 keeps 7.
    const std::string text = "a\xC3\xA9\xF0\x9F\x93\xB4z";  // a é 📴 z
    EXPECT_EQ(base::utf8::count_scalars(text), 4u);
    EXPECT_EQ(base::utf8::truncate_scalars(text, 2), "a\xC3\xA9");
    EXPECT_EQ(base::utf8::truncate_scalars(text, 3), "a\xC3\xA9\xF0\x9F\x93\xB4");
    // A limit beyond the end returns the text unchanged.
    EXPECT_EQ(base::utf8::truncate_scalars(text, 10), text);
    EXPECT_EQ(base::utf8::tail_scalars(text, 2), "\xF0\x9F\x93\xB4z");
}

TEST(Utf8, TrimsUnicodeWhiteSpace) {
    // U+3000 ideographic space and U+00A0 no-break space count; U+200B does not.
    EXPECT_EQ(base::utf8::trim("\xE3\x80\x80 \t x y\n\xC2\xA0"), "x y");
    // U+200B shares its first two bytes with real spaces such as U+2003 (E2 80 83), so trimming
    // has to compare whole scalars, not lead bytes.
    EXPECT_EQ(base::utf8::trim("\xE2\x80\x8Bx"), "\xE2\x80\x8Bx");
    EXPECT_EQ(base::utf8::trim("   "), "");
}

TEST(Json, StrictParsingRefusesWhatWouldLoseOrHideData) {
    // The two integers must be refused, not turned into a double, which would round their last
    // digits.
    const char* bad[] = {
        R"({"a":1,"a":2})",          // duplicate key
        R"({"a":{"b":1,"b":1}})",    // duplicate key nested
        R"({"a":1} {"b":2})",        // trailing value
        R"({"a":1}x)",               // trailing garbage
        "18446744073709551616",      // one past u64
        "-9223372036854775809",      // one past i64
        "",                          // nothing
        "\"\xFF\"",                  // invalid UTF-8 in a string
    };
    for (const char* text : bad) EXPECT_FALSE(base::json::parse(text)) << text;

    // The largest u64 does not fit i64, so it has to be kept as an unsigned value to come back
    // exactly.
    auto max = base::json::parse("18446744073709551615");
    ASSERT_TRUE(max);
    EXPECT_EQ(max->get<std::uint64_t>(), 18446744073709551615ull);
    EXPECT_TRUE(base::json::parse(R"({"a":1}  )"));
    EXPECT_TRUE(base::json::parse(R"([{"a":1},{"a":2}])"));  // same key in sibling objects
    EXPECT_EQ(base::json::parse(R"({"a":1,"a":2})").error(), "duplicate key `a`");
}

TEST(Json, DepthLimit) {
    // 200 nested arrays are over the default limit, yet pass when the limit is 200: the limit
    // itself is still an allowed depth.
    std::string deep(200, '[');
    deep += std::string(200, ']');
    EXPECT_FALSE(base::json::parse(deep));
    EXPECT_TRUE(base::json::parse(deep, {.max_depth = 200}));
}

TEST(Json, WritersKeepSortedOrDeclaredOrderAndReplaceBadText) {
    // The list of string-led pairs becomes an object, and its keys are written sorted whatever
    // order they were given in.
    base::json::Json sorted = {{"b", 1}, {"a", 2}};
    EXPECT_EQ(base::json::dump(sorted), R"({"a":2,"b":1})");
    base::json::OrderedJson declared;
    declared["b"] = 1;
    declared["a"] = 2;
    EXPECT_EQ(base::json::dump(declared), R"({"b":1,"a":2})");
    // Writing repairs a bad byte with U+FFFD, whereas parsing refuses the same byte inside a
    // string.
    EXPECT_EQ(base::json::dump(base::json::Json("x\xFFy")), "\"x\xEF\xBF\xBDy\"");
    auto ordered = base::json::parse_ordered(R"({"z":1,"a":2})");
    ASSERT_TRUE(ordered);
    EXPECT_EQ(base::json::dump(*ordered), R"({"z":1,"a":2})");
}

TEST(OsError, Text) { EXPECT_EQ(base::os_error_text(2), "No such file or directory (os error 2)"); }

// An error is the text callers print, with the system's code kept beside it;
// a layer with richer errors names its own error type.
TEST(Result, CarriesTheTextAndTheSystemCode) {
    const base::Result<int> failed = base::Error::os(2);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "No such file or directory (os error 2)");
    EXPECT_EQ(failed.error().os_code, 2);
    // Code 0 marks an error that did not come from the system; for `os_status` the same 0 means
    // success.
    EXPECT_EQ(base::err("plain").os_code, 0);
    EXPECT_EQ("failed: " + base::err("plain"), "failed: plain");
    EXPECT_TRUE(base::os_status(0));
    EXPECT_EQ(base::os_status(13).error().os_code, 13);

    // Callers branch on the kind, which the system's code sets and a new
    // sentence keeps.
    const struct {
        int code;
        base::ErrorKind kind;
    } kinds[] = {{ENOENT, base::ErrorKind::NotFound}, {EEXIST, base::ErrorKind::AlreadyExists},
                 {EBUSY, base::ErrorKind::Busy},      {EWOULDBLOCK, base::ErrorKind::Busy},
                 {EACCES, base::ErrorKind::Other}};
    // EBUSY and EWOULDBLOCK share one kind, and a code without a kind of its own, such as EACCES,
    // falls to Other.
    for (const auto& c : kinds) EXPECT_EQ(base::Error::os(c.code).kind, c.kind) << c.code;
    const base::Error retold = base::Error::os(ENOENT).retold("no record");
    EXPECT_EQ(retold, "no record");
    EXPECT_TRUE(retold.is(base::ErrorKind::NotFound));
    EXPECT_EQ(retold.os_code, ENOENT);
    EXPECT_TRUE(base::err("stop here", base::ErrorKind::Final).is(base::ErrorKind::Final));
    EXPECT_TRUE(base::err("plain").is(base::ErrorKind::Other));

    // Neither text nor a system code is needed in an error type: a plain struct will do, and it
    // reaches the caller with its fields intact.
    struct Rich {
        int step;
    };
    base::Result<std::string, Rich> rich = Rich{3};
    ASSERT_FALSE(rich);
    EXPECT_EQ(rich.error().step, 3);
    // With no value to carry, a default-constructed result counts as success.
    base::Result<void, Rich> done;
    EXPECT_TRUE(done);
    base::Result<std::string> moved = std::string("value");
    EXPECT_EQ(std::move(moved).value(), "value");
}

TEST(OneShot, TellsTimedOutFromClosed) {
    {
        auto [tx, rx] = base::oneshot<int>();
        // Nothing has been sent but the sender still exists, so the wait runs out. A timeout does
        // not use up the receiver, which gets the 7 below.
        EXPECT_TRUE(rx.recv_for(10ms).timed_out());
        // The sender moves into the closure and goes away with the thread, possibly before `recv`
        // is called; the value must arrive all the same.
        std::thread t([tx = std::move(tx)]() mutable { tx.send(7); });
        auto got = rx.recv();
        t.join();
        ASSERT_TRUE(got.ok());
        EXPECT_EQ(got.value(), 7);
    }
    {
        auto [tx, rx] = base::oneshot<int>();
        { auto gone = std::move(tx); }
        // The sender was destroyed in the inner block, so the answer is closed, not timed out,
        // although nothing was ever sent.
        EXPECT_TRUE(rx.recv_for(1s).closed());
    }
    {
        auto [tx, rx] = base::oneshot<int>();
        { auto gone = std::move(rx); }
        // With the receiver gone, `send` reports the loss through its return value.
        EXPECT_FALSE(tx.send(1));
    }
}

TEST(Log, FilterLevels) {
    using spdlog::level::level_enum;
    // A target that no directive covers logs at err. The longest matching directive wins wherever
    // it stands in the list, a bare level covers the remaining targets, and a prefix matches only
    // at a `::` boundary, so `tovrane::pow` does not cover `tovrane::power`.
    struct Case {
        const char* filter;
        const char* target;
        level_enum level;
    } cases[] = {
        {"", "tovrane", level_enum::err},
        {"info", "tovrane::power", level_enum::info},
        {"tovrane::power=info", "tovrane::power", level_enum::info},
        {"tovrane::power=info", "tovrane::system", level_enum::err},
        {"tovrane=warn", "tovrane::power", level_enum::warn},
        {"tovrane=warn,tovrane::power=info", "tovrane::power", level_enum::info},
        {"tovrane::power=info,warn", "tovrane::power", level_enum::info},
        {"tovrane::power=info,warn", "tovrane", level_enum::warn},
        {"tovrane::pow=info", "tovrane::power", level_enum::err},
        {"bogus", "tovrane", level_enum::err},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(base::log::level_for(c.filter, c.target), c.level) << c.filter << " / " << c.target;
    }
}

TEST(Log, CaptureSeesRecordsTheFilterHides) {
    // The capture has its own level and must exist before the record is logged.
    base::log::Capture capture(spdlog::level::info);
    base::log::info("tovrane::test", "hello {}", 1);
    ASSERT_EQ(capture.records().size(), 1u);
    EXPECT_EQ(capture.records()[0].target, "tovrane::test");
    EXPECT_EQ(capture.records()[0].message, "hello 1");
}

}  // namespace
