// The updater's pure rules: ETags, ranges, failure texts, version order,
// installer names, the resume record, update requests and the settings file.
#include <stdlib.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "../support/update_fixture.h"
#include "base/console.h"
#include "src/update/check.h"
#include "src/update/download_state.h"
#include "src/update/http_rules.h"
#include "src/update/semver.h"
#include "src/update/settings.h"
#include "src/update/sources.h"

namespace tovrane::update {
namespace {

using platform::FailureKind;

// Resuming needs byte-for-byte identity, which a weak tag does not promise. The W/ prefix is
// matched in either case, and the surrounding blanks are trimmed while the quotes stay part of the
// tag.
TEST(StrongEtag, OnlyNonEmptyStrongTagsCount) {
    EXPECT_EQ(strong_etag(std::string("  \"v1\" ")), "\"v1\"");
    EXPECT_EQ(strong_etag(std::string("W/\"v1\"")), std::nullopt);
    EXPECT_EQ(strong_etag(std::string("w/\"v1\"")), std::nullopt);
    EXPECT_EQ(strong_etag(std::string("   ")), std::nullopt);
    EXPECT_EQ(strong_etag(std::nullopt), std::nullopt);
}

TEST(ContentRange, ParsesTheTwoForms) {
    // Both start and end are inclusive, as in the header. An empty total stands for "*", a length
    // the server did not give.
    struct Case {
        const char* text;
        bool valid;
        std::uint64_t start, end;
        std::optional<std::uint64_t> total;
    };
    // The unit is accepted in all lower or all upper case, but not mixed. Since end is inclusive,
    // 100-199 needs a total of at least 200, so "/199" fails. The last case is 2^64, one more than
    // 64 bits can hold, and must be refused rather than wrap to 0.
    const Case cases[] = {
        {" bytes 100-199/1000 ", true, 100, 199, 1000},
        {"BYTES  100 - 199 / * ", true, 100, 199, std::nullopt},
        {"bytes +5-6/7", true, 5, 6, 7},
        {"Bytes 100-199/1000", false, 0, 0, {}},
        {"bytes 100-199", false, 0, 0, {}},
        {"bytes 100/1000", false, 0, 0, {}},
        {"bytes 200-199/1000", false, 0, 0, {}},
        {"bytes 100-199/199", false, 0, 0, {}},
        {"bytes --5/10", false, 0, 0, {}},
        {"bytes +-1/10", false, 0, 0, {}},
        {"bytes 0-18446744073709551616/*", false, 0, 0, {}},
    };
    for (const auto& c : cases) {
        const auto r = parse_content_range(c.text);
        // A wrong verdict ends the test here, because the fields below can be read only from a
        // parsed range.
        ASSERT_EQ(r.has_value(), c.valid) << c.text;
        if (!r) continue;
        EXPECT_EQ(r->start, c.start);
        EXPECT_EQ(r->end, c.end);
        EXPECT_EQ(r->total, c.total);
    }
    EXPECT_EQ(parse_unsatisfied_range(" bytes  */ 4096 "), 4096u);
    EXPECT_EQ(parse_unsatisfied_range("bytes 0-1/4096"), std::nullopt);
    EXPECT_EQ(parse_unsatisfied_range("bytes */x"), std::nullopt);
}

TEST(FailureTexts, ByClass) {
    // Each outcome carries its own text as well as a kind, which shows the kinds whose text is
    // replaced and the ones where it passes through.
    const auto with = [](FailureKind kind) {
        platform::RequestOutcome o;
        o.failure = kind;
        o.error = "own words";
        return o;
    };
    EXPECT_EQ(request_error_text(with(FailureKind::Timeout)), "Connection timed out");
    EXPECT_EQ(request_error_text(with(FailureKind::Connect)), "Failed to connect (check network/proxy)");
    EXPECT_EQ(request_error_text(with(FailureKind::Request)), "Request error (check network/proxy)");
    EXPECT_EQ(request_error_text(with(FailureKind::Redirect)), "own words");
    EXPECT_EQ(stream_error_text(with(FailureKind::Body)), "Network error: connection interrupted (check your internet)");
    // A timeout reads differently once the body is under way: by then there are bytes to resume
    // from, and the message tells the user so.
    EXPECT_EQ(stream_error_text(with(FailureKind::Timeout)),
              "Download timed out: the connection went quiet before the file finished. It will resume from where it "
              "stopped.");
    EXPECT_EQ(stream_error_text(with(FailureKind::Other)), "own words");
}

// Build metadata breaks ties here, although the SemVer standard gives it no rank. So 0.6.17+1
// counts as newer than 0.6.17, and a rebuilt release can be offered.
TEST(SemVer, OrdersByPrecedenceThenBuildMetadata) {
    // Each pair: the first orders strictly before the second.
    const std::pair<const char*, const char*> ordered[] = {
        {"0.6.17-beta.1", "0.6.17"},   {"0.6.17", "0.6.17+1"},       {"0.6.17", "0.7.0-beta.1"},
        {"1.0.0-alpha", "1.0.0-alpha.1"}, {"1.0.0-alpha.1", "1.0.0-alpha.beta"}, {"1.0.0-beta.2", "1.0.0-beta.11"},
        {"1.0.0+1", "1.0.0+01"},       {"1.0.0+2", "1.0.0+a"},        {"1.0.0+a", "1.0.0+a.b"},
        {"0.9.9", "0.10.0"},
    };
    // Each pair is tried both ways round, so a comparison that called the two equal, or each newer
    // than the other, would fail.
    for (const auto& [a, b] : ordered) {
        EXPECT_TRUE(is_newer_version(b, a)) << b << " > " << a;
        EXPECT_FALSE(is_newer_version(a, b)) << a << " > " << b;
    }
    EXPECT_FALSE(is_newer_version("0.6.17", "0.6.17"));
    EXPECT_TRUE(is_newer_version("v0.6.18", "0.6.17"));
    // strip_v takes off a single lower-case v, so "vv1.2.3" still starts with a letter and
    // "V0.7.0" is left as it is. The others break the strict grammar: a missing part, a leading
    // zero, an empty identifier or a trailing blank.
    for (const char* bad : {"0.7", "V0.7.0", "01.2.3", "1.2.3-01", "1.2.3-", "1.2.3+", "1.2.3 ", "vv1.2.3", "1.2.3-a..b"}) {
        EXPECT_FALSE(parse_semver(strip_v(bad))) << bad;
    }
}

TEST(InstallerFileName, FromTheParsedPath) {
    // The query and fragment are dropped, a trailing slash is skipped and a backslash counts as a
    // slash, but "%20" stays encoded. "/a/%2e%2e" means "/a/..", which climbs to the root and
    // leaves no name. Text that does not parse as an address is still split at its slashes, with
    // the fragment cut off first.
    const std::pair<const char*, const char*> cases[] = {
        {"https://h/dl/app.exe?x=1#f", "app.exe"},
        {"https://h/a/b/", "b"},
        {"https://h/a%20b.run", "a%20b.run"},
        {"https://h/x\\y.run", "y.run"},
        {"https://h/", "Invalid download URL"},
        {"https://h/a/%2e%2e", "Invalid download URL"},
        {"foo:bar/baz.run", "Invalid download URL"},
        {"https://h/x/a:b.run", "Invalid download URL filename"},
        {"not a url/..", "Invalid download URL filename"},
        {"not a url/setup.run#x/y", "setup.run"},
    };
    for (const auto& [url, expected] : cases) {
        // The second column holds either the name or the error text, so one comparison covers both
        // outcomes.
        const auto name = installer_file_name(url);
        EXPECT_EQ(name ? *name : name.error(), expected) << url;
    }
}

TEST(DownloadTarget, JudgedOnceFromTheAddressTheSettingsAndTheLastCheck) {
    UpdateSettings settings;
    settings.sources.cn_download_base = "https://dl.example.test/cn/";
    // Upper case and the explicit default port are there on purpose: origins must be compared in
    // normal form, not as text.
    settings.sources.r2_base = "https://R2.example.test:443";
    settings.allow_loopback_http = true;
    settings.sources.github_download_base = "http://127.0.0.1:9/gh";
    // This origin matches none of the bases above. Whatever trust the address gets must therefore
    // come from being exactly what the check chose.
    DownloadTarget chosen{"https://elsewhere.test/p/app.run", "app.run", "\"e\"", "c2ln", true};
    // An untrusted address is still a result with a name, while an unusable one is an error.
    // Callers therefore have to look at trusted as well as at success.
    struct Case {
        const char* url;
        const char* name_or_error;
        bool trusted;
    };
    const Case cases[] = {
        {"https://dl.example.test/other/x.run", "x.run", true},      // a base's origin, any path
        {"https://r2.example.test/y.run?z=1", "y.run", true},        // default port and case fold alike
        {"http://127.0.0.1:9/z.run", "z.run", true},                 // loopback http where allowed
        {"http://127.0.0.1:10/z.run", "z.run", false},               // another port
        {"https://dl.example.test:8443/x.run", "x.run", false},      // another port
        {"http://dl.example.test/x.run", "x.run", false},            // not https
        {"https://elsewhere.test/p/other.run", "other.run", false},  // not what the check chose
        {"https://dl.example.test/", "Invalid download URL", false},
        {"https://dl.example.test/a:b.run", "Invalid download URL filename", false},
    };
    for (const auto& c : cases) {
        const auto target = download_target(settings, c.url, chosen);
        EXPECT_EQ(target ? target->name : target.error(), c.name_or_error) << c.url;
        if (!target) continue;
        EXPECT_EQ(target->trusted, c.trusted) << c.url;
        EXPECT_FALSE(target->etag) << "only the check's own address carries its probe's ETag: " << c.url;
    }
    // The exact address from the check brings its ETag and signature along, so the download can be
    // tied to what the check saw.
    const auto same = download_target(settings, chosen.url, chosen);
    ASSERT_TRUE(same);
    EXPECT_TRUE(same->trusted);
    EXPECT_EQ(same->etag, chosen.etag);
    EXPECT_EQ(same->signature, chosen.signature);
    // The same address was trusted in the table above. Only the flag has changed, so a configured
    // base is not enough for plain http.
    settings.allow_loopback_http = false;
    const auto refused = download_target(settings, "http://127.0.0.1:9/z.run", std::nullopt);
    ASSERT_TRUE(refused);
    EXPECT_FALSE(refused->trusted) << "loopback http only while the settings allow it";
}

// The tag's leading v is dropped, so "v0.6.18" appears as "0.6.18" in the name.
TEST(AssetName, LinuxInstaller) { EXPECT_EQ(asset_name("P", "v0.6.18"), "P_0.6.18_linux_amd64.run"); }

TEST(ResumeRecord, ReaderIsStrict) {
    // A record may be an object or an array in field order, where the signature may be left off
    // but the total may not. The url is required and unknown keys are ignored. A repeated key, a
    // wrong type, a negative size or text after the value makes the whole record unusable, since a
    // half-understood one could resume the wrong file.
    const std::pair<const char*, bool> cases[] = {
        {R"({"url":"u","etag":"\"a\"","total_size":5})", true},
        {R"(["u","\"a\"",5])", true},
        {R"({"url":"u","extra":1})", true},
        {R"({"url":"u","etag":null,"total_size":null}  )", true},
        {R"({"url":"u","etag":"\"a\"","total_size":5,"signature":"c2ln"})", true},
        {R"({"url":"u","signature":5})", false},
        {R"({"url":"u","url":"v"})", false},
        {R"({"url":"u"} x)", false},
        {R"({"etag":"\"a\""})", false},
        {R"({"url":"u","total_size":-1})", false},
        {R"(["u","\"a\""])", false},
    };
    for (const auto& [text, usable] : cases) EXPECT_EQ(parse_resume_meta(text).has_value(), usable) << text;
    // Absent values are written as null and the keys keep a fixed order, so the stored text can be
    // compared exactly.
    EXPECT_EQ(base::json::dump(to_json(PartialDownloadMeta{"u", std::nullopt, 7})),
              R"({"url":"u","etag":null,"total_size":7,"signature":null})");
    // A signature is kept even when the ETag and size are missing.
    EXPECT_EQ(parse_resume_meta(R"({"url":"u","signature":"c2ln"})")->signature, "c2ln");
}

// Gives each test its own directory, so records and settings left by one can't affect another.
class OnDisk : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the chosen name over the X characters, so this must be a writable array
        // and not a pointer to a literal.
        char tmpl[] = "/tmp/tovrane-update-unit-XXXXXX";
        dir_ = ::mkdtemp(tmpl);
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }
    std::filesystem::path dir_;
};

// Starts from a record that is accepted, then changes one thing at a time, so each refusal has a
// single cause.
TEST_F(OnDisk, ResumeIsRefusedUnlessTheRecordProvesTheFile) {
    const auto installer = dir_ / "updates" / "x.run";
    testing::spill(installer, "12345");
    ASSERT_TRUE(write_resume_meta(installer, {"https://h/x.run", "\"a\"", 10, "c2ln"}).ok());
    EXPECT_EQ(testing::slurp(resume_record_path(installer)),
              R"({"url":"https://h/x.run","etag":"\"a\"","total_size":10,"signature":"c2ln"})");
    // With no ETag from a check to compare, the record is enough by itself. The local size is 5,
    // measured from the file "12345", and not the total of 10 in the record.
    const auto accepted = read_resume_meta(installer, "https://h/x.run", std::nullopt);
    ASSERT_TRUE(accepted);
    EXPECT_EQ(accepted->local_size, 5u);
    EXPECT_EQ(accepted->meta.signature, "c2ln");
    EXPECT_TRUE(read_resume_meta(installer, "https://h/x.run", std::string("\"a\"")));
    // A different ETag from the check means the server's file has changed, so the bytes on disk
    // belong to another file.
    EXPECT_FALSE(read_resume_meta(installer, "https://h/x.run", std::string("\"b\"")));
    EXPECT_FALSE(read_resume_meta(installer, "https://h/other.run", std::nullopt));
    // A weak ETag proves nothing; one that cannot travel as a header could
    // never be sent back.
    for (const char* etag : {"W/\"a\"", "\"a\r\nX-Evil: 1\"", "\"a\x01\"", "\"a\x7f\""}) {
        // Writing accepts these tags. The refusal is the reader's job, because the record may have
        // been changed on disk since it was written.
        ASSERT_TRUE(write_resume_meta(installer, {"https://h/x.run", etag, 10}).ok());
        EXPECT_FALSE(read_resume_meta(installer, "https://h/x.run", std::nullopt)) << etag;
    }
    // A good record is put back first, so the empty installer is the sole reason for the refusal:
    // with 0 bytes there is nothing to resume.
    ASSERT_TRUE(write_resume_meta(installer, {"https://h/x.run", "\"a\"", 10}).ok());
    testing::spill(installer, "");
    EXPECT_FALSE(read_resume_meta(installer, "https://h/x.run", std::nullopt));
}

TEST_F(OnDisk, UpdatesFolderMustBeARealPrivateDirectory) {
    const auto updates = dir_ / "a" / "b" / "updates";
    // Missing parents are created on the way, since neither "a" nor "b" exists yet.
    ASSERT_TRUE(ensure_update_dir(updates).ok());
    // The mask keeps all permission bits in the comparison, so any access for group or others
    // would fail it.
    EXPECT_EQ(std::filesystem::status(updates).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_all);
    const auto link = dir_ / "link";
    std::filesystem::create_directory_symlink(updates, link);
    // The link points to a folder that was just accepted. It is refused all the same, because the
    // path itself is judged and not what it leads to.
    const auto refused = write_resume_meta(link / "x.run", {"u", "\"a\"", std::nullopt});
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), "Refusing non-directory update path: " + link.string());
    // A left-over temporary record is replaced.
    testing::spill(updates / "x.run.resume.json.tmp", "junk");
    // A leftover from an interrupted write must neither block the next one nor remain after it.
    EXPECT_TRUE(write_resume_meta(updates / "x.run", {"u", "\"a\"", std::nullopt}).ok());
    EXPECT_FALSE(std::filesystem::exists(updates / "x.run.resume.json.tmp"));
}

TEST_F(OnDisk, SettingsFileIsIgnoredWholeWhenAnyCheckFails) {
    // The CA file is only checked for being readable when the settings load, so any text will do.
    testing::spill(dir_ / "ca.pem", "not really a CA but readable");
    const std::string key = testing::SigningKey().public_key_base64();
    const nlohmann::json good = {{"cn_download_base", "https://example.test/"},
                                 {"ca_file", (dir_ / "ca.pem").string()},
                                 {"public_key", key}};
    testing::spill(dir_ / "s.json", good.dump());
    const auto s = load_update_settings_from(dir_ / "s.json");
    EXPECT_EQ(s.sources.cn_download_base, "https://example.test/");
    // The key is stored as base64 text but held decoded, hence 32 bytes.
    EXPECT_EQ(s.public_key.size(), 32u);

    const std::pair<nlohmann::json, std::string> refused[] = {
        {{{"r2_base", "http://example.test"}}, "r2_base is not an https address"},
        {{{"cn_download_base", "http://8.8.8.8"}, {"allow_loopback_http", true}},
         "cn_download_base is not an https address"},
        {{{"ca_file", (dir_ / "missing.pem").string()}}, "the CA file " + (dir_ / "missing.pem").string() +
                                                             " cannot be read: No such file or directory (os error 2)"},
        {{{"public_key", "AAAA"}}, "public_key is not a base64 Ed25519 key of 32 bytes"},
    };
    for (const auto& [content, reason] : refused) {
        testing::spill(dir_ / "s.json", content.dump());
        // A new capture for each entry keeps the count of one line below from including earlier
        // warnings.
        base::console::Capture capture;
        const auto ignored = load_update_settings_from(dir_ / "s.json");
        // Compared with the built-in settings rather than a literal, so the test holds when those
        // defaults change.
        EXPECT_EQ(ignored.sources.cn_download_base, built_in_update_settings().sources.cn_download_base);
        EXPECT_TRUE(ignored.public_key.empty());
        // The count is asserted before the first line is read, as an empty list has no element 0.
        ASSERT_EQ(capture.lines().size(), 1u);
        EXPECT_EQ(capture.lines()[0].text, "⚠️  Ignoring " + (dir_ / "s.json").string() + ": " + reason);
    }
    // Loopback http only when the file allows it.
    testing::spill(dir_ / "s.json", nlohmann::json{{"cn_download_base", "http://127.0.0.1:9"},
                                                   {"allow_loopback_http", true}}.dump());
    // The flag makes the difference: the same kind of address was refused above for r2_base when
    // the file did not set it.
    EXPECT_EQ(load_update_settings_from(dir_ / "s.json").sources.cn_download_base, "http://127.0.0.1:9");
    // Others may not read it.
    ::chmod((dir_ / "s.json").c_str(), 0644);
    base::console::Capture capture;
    // The content was accepted a moment ago. Once group and others can read the file, the built-in
    // address comes back, so the mode alone decides.
    EXPECT_EQ(load_update_settings_from(dir_ / "s.json").sources.cn_download_base,
              built_in_update_settings().sources.cn_download_base);
}

TEST(BuildUpdateRequest, BearerOnlyForHttpsOnTheGithubDomain) {
    ::setenv("GITHUB_TOKEN", "  tok123 ", 1);
    // Returns the first header as text, or an empty string when there is none, so "no token sent"
    // can be checked directly. The token's surrounding blanks must be gone from the result.
    const auto auth = [](const std::string& url) -> std::string {
        const auto r = build_update_request(platform::HttpRequest{platform::HttpRequest::Method::Head, url, {}},
                                            "github.com");
        return r.headers.empty() ? "" : r.headers[0].first + ": " + r.headers[0].second;
    };
    // Subdomains count as part of the domain and case does not matter. The match must fall on a
    // dot, or "notgithub.com" would receive the token too, and plain http never gets it because
    // the token would travel unencrypted.
    EXPECT_EQ(auth("https://objects.github.com/x"), "Authorization: Bearer tok123");
    EXPECT_EQ(auth("https://GitHub.com/x"), "Authorization: Bearer tok123");
    EXPECT_EQ(auth("http://github.com/x"), "");
    EXPECT_EQ(auth("https://notgithub.com/x"), "");
    EXPECT_EQ(auth("https://releases.example/x"), "");
    ::setenv("GITHUB_TOKEN", "   ", 1);
    // A token of blanks is treated as unset. Otherwise an empty Bearer header would go out on an
    // address that normally gets one.
    EXPECT_EQ(auth("https://github.com/x"), "");
    ::unsetenv("GITHUB_TOKEN");
}

}  // namespace
}  // namespace tovrane::update
