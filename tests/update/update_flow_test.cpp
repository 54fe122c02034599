// The updater against a real HTTPS release server on loopback: the lookup's
// GitHub fallback outside the cn edition, the download engine's resume and
// retry paths with shrunk timings, and the signed install.
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "../support/temp_profile.h"
#include "../support/update_fixture.h"
#include "base/console.h"
#include "base/log.h"
#include "src/update/check.h"
#include "src/update/download_commands.h"
#include "src/update/download_state.h"
#include "src/update/install.h"
#include "tests/support/wait.h"

namespace tovrane::update {
namespace {

using nlohmann::json;
using testing::slurp;

// Gives each test its own temporary profile, HTTPS server and signing key. The usual order is
// publish, check, start_update_download, wait_done: check stores the download target with the
// feed's signature, which the later install is verified against.
class UpdateFlow : public tovrane::testing::TempProfileTest {
protected:
    // The base set-up runs first because the settings file is written inside the profile it
    // prepares. GITHUB_TOKEN is cleared so that a value from the surrounding environment cannot
    // add Authorization headers to the requests the tests inspect.
    void SetUp() override {
        TempProfileTest::SetUp();
        ::unsetenv("GITHUB_TOKEN");
        write_settings(testing::fixture_settings(server_, key_.public_key_base64()));
    }

    void write_settings(const json& settings) {
        testing::spill(product_dir() / "update_settings.json", settings.dump());
    }

    // Settings are loaded from disk on each call, so a test that changes them has to call
    // write_settings beforehand. A failed check is recorded as a test failure and yields an empty
    // value, and the calling test carries on.
    base::json::OrderedJson check(const std::string& region = "cn") {
        CheckRequest req;
        req.prefix = "P";
        req.region = region;
        req.settings = load_update_settings();
        auto r = run_update_check(req);
        EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().text());
        return r.ok() ? *r : base::json::OrderedJson();
    }

    // Polls until the run is done; returns the last progress.
    json wait_done(std::chrono::seconds limit = std::chrono::seconds(60)) {
        // The predicate fills p by reference, so after a timeout it still holds the last progress
        // polled and the failure message can show it.
        json p;
        const bool done = test_support::wait_until(
            [&] {
                // Dumping and parsing again turns the ordered JSON of the updater into the plain
                // json type the tests compare with.
                p = json::parse(base::json::dump(poll_update_download_progress()));
                return p["done"].get<bool>();
            },
            limit);
        if (!done) ADD_FAILURE() << "download did not finish: " << p.dump();
        return p;
    }

    std::string installer_name() const { return "P_0.6.18_linux_amd64.run"; }
    std::filesystem::path installer_path() const { return data_dir() / "updates" / installer_name(); }

    // The signature covers exactly the bytes passed here. A test that later replaces the installer
    // with server_.put leaves the feed signing the earlier bytes, which is how a mismatch between
    // file and signature is set up.
    void publish(const std::string& bytes, bool signed_feed = true) {
        server_.put(installer_name(), bytes);
        json feed = {{"version", "v0.6.18"}};
        if (signed_feed) feed["signatures"] = {{installer_name(), key_.sign_installer(installer_name(), bytes)}};
        server_.put("release.json", feed.dump());
    }

    // Shortens the waits so that eight attempts fit into a test. The stall limit of 1000 ms also
    // decides the words "no data for 1 seconds" in the expected stall error, so the two must
    // change together.
    static DownloadTimings quick() {
        DownloadTimings t;
        t.head_timeout = std::chrono::milliseconds(1500);
        t.stall_timeout = std::chrono::milliseconds(1000);
        t.pause_unit = std::chrono::milliseconds(5);
        t.max_pause = std::chrono::milliseconds(50);
        return t;
    }

    testing::UpdateServer server_;
    testing::SigningKey key_;
};

TEST_F(UpdateFlow, OutsideCnTheTagListStandsInForAFailedFeed) {
    server_.rules({{"/r2/release.json", {{"status", 500}}}});
    server_.put("repos/o/release/tags", R"([{"name":"v0.7.1"},{"name":"v0.7.0"}])");
    // The installer is published under gh/ alone. The probe therefore meets a 404 at the first
    // address and moves on to this one, and the single byte "x" gives the file_size of 1.
    server_.put("gh/download/v0.7.1/P_0.7.1_linux_amd64.run", "x");
    ::setenv("GITHUB_TOKEN", "tok", 1);
    const auto r = check("intl");
    ::unsetenv("GITHUB_TOKEN");
    EXPECT_EQ(r["latest_version"], "0.7.1");
    EXPECT_EQ(r["download_url"], server_.base() + "/gh/download/v0.7.1/P_0.7.1_linux_amd64.run");
    EXPECT_EQ(r["release_url"], server_.base() + "/gh/tag/v0.7.1");
    EXPECT_EQ(r["file_size"], 1);
    EXPECT_EQ(r["diagnostics"]["release_source"], "github");
    EXPECT_EQ(r["diagnostics"]["release_fallback_error"], "HTTP 500 Internal Server Error (release.json)");
    EXPECT_EQ(r["diagnostics"]["download_fallback_used"], true);
    EXPECT_EQ(r["diagnostics"]["download_probe_error"], "HTTP 404 Not Found");
    // The tag request went to the GitHub domain with the token; the feed did not.
    for (const auto& req : server_.requests()) {
        // The comparison works in both directions: the feed request must lack the header, and each
        // other logged request must have it.
        const bool is_feed = req["path"] == "/r2/release.json";
        EXPECT_EQ(req["headers"].contains("Authorization"), !is_feed) << req.dump();
    }
    // A version from the tag list has no signature.
    const auto target = last_download_target();
    ASSERT_TRUE(target);
    EXPECT_FALSE(target->signature);
}

TEST_F(UpdateFlow, ChangedEtagRestartsWithTheWholeNewFile) {
    const std::string v1(400000, 'a');
    publish(v1);
    check();
    // A partial v1 with its record, then the server changes to v2.
    testing::spill(installer_path(), v1.substr(0, 1000));
    // The partial file and this record belong together: the record names the URL, the ETag and the
    // full size that the 1000 bytes on disk came from, and it is what makes a resume possible.
    ASSERT_TRUE(write_resume_meta(installer_path(), {server_.base() + "/" + installer_name(), "\"v1\"", 400000}).ok());
    const std::string v2(300000, 'b');
    server_.put(installer_name(), v2);
    // With ignore_range the server answers the resume request with the whole file. Appending that
    // to the partial file would give 301000 bytes beginning with 1000 letters of v1, so the
    // download has to start the file over.
    server_.rules({{"/" + installer_name(), {{"etag", "\"v2\""}, {"ignore_range", true}}}});
    ASSERT_TRUE(start_update_download(server_.base() + "/" + installer_name(), 0, quick()).ok());
    const auto p = wait_done();
    EXPECT_EQ(p["error"], nullptr);
    EXPECT_EQ(p["percent"], 100);
    EXPECT_EQ(slurp(installer_path()), v2);
    // The record keeps the feed's signature (of v1 here) beside the new ETag.
    EXPECT_EQ(slurp(resume_record_path(installer_path())),
              R"({"url":")" + server_.base() + "/" + installer_name() + R"(","etag":"\"v2\"","total_size":300000,)" +
                  R"("signature":")" + key_.sign_installer(installer_name(), v1) + R"("})");
}

TEST_F(UpdateFlow, NotFoundEndsAfterOneAttempt) {
    publish("bytes");
    check();
    server_.rules({{"/" + installer_name(), {{"status", 404}}}});
    ASSERT_TRUE(start_update_download(server_.base() + "/" + installer_name(), 0, quick()).ok());
    const auto p = wait_done();
    EXPECT_EQ(p["error"], "HTTP 404 Not Found: " + server_.base() + "/" + installer_name());
    // An error that is not retried reports attempt 0 although one GET was sent, whereas running
    // out of retries reports 8.
    EXPECT_EQ(p["attempt"], 0);
    EXPECT_EQ(server_.requests().size(), 3u);  // the feed, the probe, one GET and no retry
}

// Servers that answer a resume with an earlier range, or send more than the
// file's known size (with or without a length of their own): the attempt
// ends with its reason, nothing is spliced or kept past the size, and the
// next attempt fetches the file whole. (Each case's rule differs, so the
// fixture's counters restart.)
TEST_F(UpdateFlow, MisbehavingServersNeverSpliceOrOverfillTheFile) {
    const std::string bytes(100000, 'm');
    publish(bytes);
    check();
    const std::string url = server_.base() + "/" + installer_name();
    // Serves as the expected ending and also as a mark: cases that carry it are compared by
    // beginning and end only, because the byte count between them depends on how much had arrived
    // when the attempt stopped.
    const std::string too_large = " exceeded expected 100000 bytes";
    // Each rule misbehaves once, so the first attempt fails and the second succeeds. In the first
    // case 1000 bytes are on disk and the shift of -500 makes the answer begin at byte 500;
    // appending it would repeat 500 bytes in the middle of the file.
    const struct {
        const char* what;
        json rule;
        bool partial;
        std::string retry_error;
    } cases[] = {
        {"a 206 starting before the offset", {{"range_shift", -500}, {"range_shift_times", 1}}, true,
         "The server returned an unexpected Content-Range for resume"},
        {"a 206 longer than its range", {{"extra_bytes", 5000}, {"extra_times", 1}}, true, too_large},
        {"a whole file with more bytes and no length", {{"extra_bytes", 6000}, {"no_length", true}, {"extra_times", 1}},
         false, too_large},
        {"an endless body without a length", {{"endless", true}, {"no_length", true}, {"extra_times", 1}}, false,
         too_large},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The case before left a complete file and its record here. Without this step the next
        // download could be settled by checking that file, and the case's rule would not be met by
        // a download.
        discard_partial_download(installer_path());
        if (c.partial) {
            testing::spill(installer_path(), bytes.substr(0, 1000));
            ASSERT_TRUE(write_resume_meta(installer_path(), {url, "\"v1\"", 100000}).ok());
        }
        server_.rules({{"/" + installer_name(), c.rule}});
        // The size passed here is the limit for the bodies that state no length of their own,
        // including the endless one, which would otherwise give no point at which to stop.
        ASSERT_TRUE(start_update_download(url, 100000, quick()).ok());
        const auto p = wait_done();
        EXPECT_EQ(p["error"], nullptr);
        // The final error is null because the second attempt succeeded; the reason for the first
        // failure survives only in last_retry_error.
        EXPECT_EQ(p["attempt"], 2);
        const std::string retry = p.value("last_retry_error", "");
        if (c.retry_error == too_large) {
            EXPECT_TRUE(retry.starts_with("Downloaded file size ") && retry.ends_with(too_large)) << retry;
        } else {
            EXPECT_EQ(retry, c.retry_error);
        }
        const std::string got = slurp(installer_path());
        EXPECT_EQ(got.size(), bytes.size());
        // Compared as a boolean so that a mismatch does not print two strings of 100000 bytes.
        EXPECT_TRUE(got == bytes);
    }
}

// The page's size comes from the release listing and may be stale: a
// response that states its own length is held to that length, so a larger
// file completes in one attempt and is the signed file.
TEST_F(UpdateFlow, TheResponseLengthHoldsOverTheSizeThePageGave) {
    const std::string bytes(1663237, 'l');
    publish(bytes);
    check();
    // The size given is 663237 bytes short of the real one. Holding the download to it would end
    // the attempt as oversized; instead total becomes the response's own length.
    ASSERT_TRUE(start_update_download(server_.base() + "/" + installer_name(), 1000000, quick()).ok());
    const auto p = wait_done();
    EXPECT_EQ(p["error"], nullptr);
    EXPECT_EQ(p["attempt"], 1);
    EXPECT_EQ(p["total"], 1663237);
    EXPECT_EQ(p.value("last_retry_error", ""), "");
    EXPECT_TRUE(slurp(installer_path()) == bytes);
    const auto target = last_download_target();
    ASSERT_TRUE(target && target->signature);
    // The body is a run of letters and not a script that could be installed, so the signature from
    // the feed is checked directly against the file on disk.
    const auto verified = verify_installer(load_update_settings(), installer_path().string(), installer_name(),
                                           target->signature);
    EXPECT_TRUE(verified.ok()) << (verified.ok() ? "" : verified.error().text());
}

// A record whose ETag cannot travel as a header is no record: the download
// starts again from byte 0 instead of failing every attempt.
TEST_F(UpdateFlow, RecordWithAnUnsendableEtagStartsOver) {
    const std::string bytes(50000, 'e');
    publish(bytes);
    const std::string url = server_.base() + "/" + installer_name();
    // The old bytes are z and the served ones e, so a single byte kept from the partial file would
    // show in the final comparison.
    testing::spill(installer_path(), std::string(1000, 'z'));
    // The line break inside the ETag would end the header early and turn the rest into a header of
    // its own if the value were sent back to the server.
    ASSERT_TRUE(write_resume_meta(installer_path(), {url, "\"v1\r\nX-Injected: 1\"", 50000}).ok());
    ASSERT_TRUE(start_update_download(url, 50000, quick()).ok());
    EXPECT_EQ(json::parse(base::json::dump(poll_update_download_progress()))["resume_offset"], 0);
    const auto p = wait_done();
    EXPECT_EQ(p["error"], nullptr);
    EXPECT_EQ(p["attempt"], 1);
    EXPECT_EQ(slurp(installer_path()), bytes);
    for (const auto& req : server_.requests()) EXPECT_FALSE(req["headers"].contains("Range")) << req.dump();
}

TEST_F(UpdateFlow, StallsAreRetriedEightTimes) {
    publish(std::string(100000, 's'));
    check();
    // The silence of 30 seconds is far longer than the one-second stall limit, so the client gives
    // up each attempt long before the server resumes.
    server_.rules({{"/" + installer_name(), {{"stall_at", 10}, {"stall_seconds", 30}}}});
    ASSERT_TRUE(start_update_download(server_.base() + "/" + installer_name(), 100000, quick()).ok());
    // Eight stalls of about one second and pauses of at most 50 ms take some nine seconds; the
    // larger limit leaves room for a slow machine.
    const auto p = wait_done(std::chrono::seconds(120));
    EXPECT_EQ(p["error"],
              "Download failed after 8 of 8 attempts: Download stalled: no data for 1 seconds. The connection went "
              "quiet without finishing; it will resume from where it stopped.");
    EXPECT_EQ(p["attempt"], 8);
    // Every attempt after the first continued the partial file.
    int ranged = 0;
    // The log also holds the requests made by check. They carry no Range header, so the count is
    // the eight attempts less the first, which had nothing to continue.
    for (const auto& req : server_.requests()) ranged += req["headers"].contains("Range") ? 1 : 0;
    EXPECT_EQ(ranged, 7);
}

TEST_F(UpdateFlow, CompleteFileIsVerifiedWithoutFetchingItAgain) {
    const std::string bytes(200000, 'c');
    publish(bytes);
    check();
    // Puts the whole file and a matching record in place. The size alone does not prove the
    // content, so the updater still has to ask the server whether this is the file it now offers.
    const auto seed = [&] {
        testing::spill(installer_path(), bytes);
        ASSERT_TRUE(write_resume_meta(installer_path(), {server_.base() + "/" + installer_name(), "\"v1\"", 200000}).ok());
    };
    const auto methods = [&] {
        // Each entry is the method, a space and the Range value. A request without a range
        // therefore ends in a space, as in "HEAD ".
        std::vector<std::string> out;
        for (const auto& req : server_.requests()) out.push_back(req["method"].get<std::string>() + " " +
                                                                   req["headers"].value("Range", ""));
        return out;
    };
    // HEAD proves the file: no GET at all.
    seed();
    // Drops the requests that check made, leaving only those of the download to be compared.
    server_.clear_log();
    ASSERT_TRUE(start_update_download(server_.base() + "/" + installer_name(), 200000, quick()).ok());
    auto p = wait_done();
    EXPECT_EQ(p["error"], nullptr);
    EXPECT_EQ(p["percent"], 100);
    EXPECT_EQ(methods(), std::vector<std::string>{"HEAD "});
    // A HEAD the server refuses leads to a ranged GET, whose 416 proves it.
    server_.rules({{"/" + installer_name(), {{"head_status", 405}}}});
    server_.clear_log();
    // The file from the first run is still in place, so no new seed is needed. Its last byte has
    // index 199999, so a range starting at 200000 lies just past the end and cannot be satisfied.
    ASSERT_TRUE(start_update_download(server_.base() + "/" + installer_name(), 200000, quick()).ok());
    p = wait_done();
    EXPECT_EQ(p["error"], nullptr);
    EXPECT_EQ(p["downloaded"], 200000);
    EXPECT_EQ(methods(), (std::vector<std::string>{"HEAD ", "GET bytes=200000-"}));
    EXPECT_EQ(slurp(installer_path()), bytes);
}

TEST_F(UpdateFlow, UntrustedAddressesAreRefusedWithTheStateUntouched) {
    publish("bytes");
    check();
    // Taken after a successful check, so the final comparison shows that the refusals neither
    // started a run nor altered the reported progress.
    const auto before = base::json::dump(poll_update_download_progress());
    // The addresses differ from the release server in scheme, in host name and in the whole host.
    // The second reaches the same machine and port, yet is refused because hosts are compared by
    // name.
    for (const std::string& url : {std::string("http://127.0.0.1:") + std::to_string(server_.port()) + "/x.run",
                                  std::string("https://localhost:") + std::to_string(server_.port()) + "/x.run",
                                  std::string("https://example.invalid/x.run")}) {
        const auto r = start_update_download(url, 0, quick());
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error(), "Untrusted update download URL: " + url);
    }
    // The host is the accepted one here, so the refusal comes from the file name alone: it
    // contains a colon.
    EXPECT_EQ(start_update_download(server_.base() + "/a:b.run", 0).error(), "Invalid download URL filename");
    EXPECT_EQ(base::json::dump(poll_update_download_progress()), before);
}

TEST_F(UpdateFlow, ServerOutsideTheCaCannotBeReached) {
    publish("bytes");
    auto settings = testing::fixture_settings(server_, key_.public_key_base64());
    // The settings now name a CA that did not sign the server's certificate, so the TLS handshake
    // fails. They must be written before the start, which reads them. A failed connection counts
    // as temporary and uses all eight attempts, unlike a 404.
    settings["ca_file"] = server_.other_ca_file().string();
    write_settings(settings);
    ASSERT_TRUE(start_update_download(server_.base() + "/" + installer_name(), 0, quick()).ok());
    const auto p = wait_done();
    EXPECT_EQ(p["error"], "Download failed after 8 of 8 attempts: Failed to connect (check network/proxy)");
}

TEST_F(UpdateFlow, RedirectToPlainHttpIsRefused) {
    publish("bytes");
    server_.rules({{"/" + installer_name(),
                    {{"redirect", "http://127.0.0.1:" + std::to_string(server_.port()) + "/elsewhere.run"}}}});
    ASSERT_TRUE(start_update_download(server_.base() + "/" + installer_name(), 0, quick()).ok());
    const auto p = wait_done();
    // Refused by policy, it would be refused again: one attempt, like a 404.
    EXPECT_EQ(p["error"], "refused to follow a redirect to http://127.0.0.1:" + std::to_string(server_.port()) +
                              "/elsewhere.run");
    // The single request is the one answered with the redirect, which shows both that the target
    // was not fetched and that no second attempt was made.
    EXPECT_EQ(server_.requests().size(), 1u);
    for (const auto& req : server_.requests()) EXPECT_NE(req["path"], "/elsewhere.run");
}

TEST_F(UpdateFlow, TokenNeverFollowsARedirectToAnotherHost) {
    publish("bytes");
    check();
    // The same server under another host name, so its log shows both ends of the redirect. A
    // download may not start at this name, as the refused addresses show, but a redirect to it
    // over HTTPS is followed.
    const std::string moved = "https://localhost:" + std::to_string(server_.port()) + "/moved.run";
    server_.put("moved.run", "bytes");
    server_.rules({{"/" + installer_name(), {{"redirect", moved}}}});
    ::setenv("GITHUB_TOKEN", "secret-token", 1);
    ASSERT_TRUE(start_update_download(server_.base() + "/" + installer_name(), 0, quick()).ok());
    const auto p = wait_done();
    ::unsetenv("GITHUB_TOKEN");
    EXPECT_EQ(p["error"], nullptr);
    // Without this flag the test would also pass if the redirect were not followed at all, since
    // the header check inside the loop would not run.
    bool saw_moved = false;
    for (const auto& req : server_.requests()) {
        if (req["path"] == "/moved.run") {
            saw_moved = true;
            EXPECT_FALSE(req["headers"].contains("Authorization"));
        }
    }
    EXPECT_TRUE(saw_moved);
}

class Install : public UpdateFlow {
protected:
    // Runs the whole path from publishing to installing. The result is the install's JSON object
    // or, on failure, its error text as a JSON string, so a test can compare either directly. The
    // checks are EXPECT because ASSERT cannot be used in a function that returns a value.
    json download_and_finish(const std::string& bytes, bool signed_feed, const InstallerOpener& opener) {
        publish(bytes, signed_feed);
        check();
        EXPECT_TRUE(start_update_download(server_.base() + "/" + installer_name(), 0, quick()).ok());
        EXPECT_EQ(wait_done()["error"], nullptr);
        auto r = finish_update_download(opener);
        return r ? json::parse(base::json::dump(*r)) : json(r.error());
    }
    // The installer script writes its arguments to this file, so its existence proves that the
    // script ran and its content shows how it was called.
    std::filesystem::path marker() const { return dir_ / "installer-ran"; }
};

// The page gets the installer's last line; the lines before it (here an
// unpacker's error list) go to the log.
TEST_F(Install, CancelledInstallFallsBackToTheOpener) {
    std::vector<std::string> opened;
    base::log::Capture logs(spdlog::level::err);
    const std::string listed = "tar: app/a: Cannot write: No space left on device";
    // The script prints two lines and exits with code 3. The doubled backslash leaves a backslash
    // and an n in the script's text, which come out as a line break when it runs, so the log is
    // searched for the text with a real one.
    const auto r = download_and_finish(testing::installer_script(marker(), 3, listed + "\\nUser Cancelled"), true,
                                       [&](const std::string& p) {
                                           opened.push_back(p);
                                           return base::Status{};
                                       });
    EXPECT_EQ(r["auto_installed"], false);
    EXPECT_EQ(r["failure_detail"], (json{{"command_error", "User Cancelled"},
                                         {"exit_code", 3},
                                         {"step", "silent_install"},
                                         {"user_cancelled", true}}));
    EXPECT_EQ(r["fallback_opened"], true);
    EXPECT_EQ(r["message"], "Auto-install failed at silent_install (User Cancelled). Installer opened, please install manually.");
    EXPECT_EQ(opened, std::vector<std::string>{installer_path().string()});
    // The installer did run, with the silent switch, before the opener was used as a fallback.
    EXPECT_EQ(slurp(marker()), "/S\n");
    const auto logged = logs.messages();
    EXPECT_TRUE(std::any_of(logged.begin(), logged.end(),
                            [&](const std::string& m) { return m.find(listed + "\nUser Cancelled") != std::string::npos; }));
    // The record stays for a failed install.
    EXPECT_TRUE(std::filesystem::exists(resume_record_path(installer_path())));
}

TEST_F(Install, OverlappingInstallsAndStartsAreRefused) {
    const auto release = dir_ / "release";
    // The script creates the marker and then loops until the release file exists. The test thereby
    // holds the install open for as long as it needs, instead of relying on timing.
    const std::string script = "#!/bin/sh\n: > '" + marker().string() + "'\nwhile [ ! -e '" + release.string() +
                               "' ]; do sleep 0.02; done\nexit 0\n";
    publish(script);
    check();
    ASSERT_TRUE(start_update_download(server_.base() + "/" + installer_name(), 0, quick()).ok());
    EXPECT_EQ(wait_done()["error"], nullptr);
    base::Result<base::json::OrderedJson> first = base::err("not run");
    // The thread alone writes first, and it is read only after the join, so no lock is needed.
    std::thread installing([&] { first = finish_update_download(); });
    EXPECT_TRUE(test_support::wait_until([&] { return std::filesystem::exists(marker()); }, std::chrono::seconds(30),
                                    std::chrono::milliseconds(10)))
        << "the installer never started";
    // The outcomes are stored and checked after the join. A failing ASSERT at this point would
    // leave the test while the thread is still joinable, and its destructor would terminate the
    // program.
    const auto second = finish_update_download();
    const auto start = start_update_download(server_.base() + "/" + installer_name(), 0, quick());
    // Has to come before the join, because the installer, and with it the thread, ends only once
    // this file exists.
    testing::spill(release, "");
    installing.join();
    EXPECT_EQ(second.ok() ? "" : second.error().text(), "Update install already in progress");
    EXPECT_EQ(start.ok() ? "" : start.error().text(), "Update install already in progress");
    ASSERT_TRUE(first.ok()) << first.error();
    EXPECT_EQ((*first)["auto_installed"], true);
}

TEST_F(Install, NothingRunsWithoutAValidSignature) {
    const auto no_opener = [](const std::string&) -> base::Status {
        ADD_FAILURE() << "the opener must not be called";
        return {};
    };
    // Unsigned feed.
    EXPECT_EQ(download_and_finish(testing::installer_script(marker()), false, no_opener),
              "Installer signature check failed: no signature for " + installer_name());
    // Signed for other bytes: refused and deleted with its record.
    const std::string genuine = testing::installer_script(marker());
    publish(genuine);
    check();
    // Replaced after check has stored the signature of the genuine script, so the download
    // succeeds and the mismatch appears only when the install begins.
    server_.put(installer_name(), genuine + "# tampered\n");
    ASSERT_TRUE(start_update_download(server_.base() + "/" + installer_name(), 0, quick()).ok());
    EXPECT_EQ(wait_done()["error"], nullptr);
    const auto r = finish_update_download(no_opener);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "Installer signature check failed: signature does not match " + installer_name());
    EXPECT_FALSE(std::filesystem::exists(installer_path()));
    EXPECT_FALSE(std::filesystem::exists(resume_record_path(installer_path())));
    // No key configured.
    auto settings = testing::fixture_settings(server_, key_.public_key_base64());
    // The changed settings take effect through the check inside download_and_finish, which loads
    // them again. The feed is signed this time, so the missing key is the only reason left to
    // refuse.
    settings.erase("public_key");
    write_settings(settings);
    EXPECT_EQ(download_and_finish(genuine, true, no_opener),
              "Installer signature check failed: no update signing key is configured");
    // Nothing in this test removes the marker, so this one check covers all three refusals.
    EXPECT_FALSE(std::filesystem::exists(marker()));
}

// Another program of the same user swaps a script of its own in at the
// installer's path the moment the verification makes the file executable,
// by renaming it over the path or by rewriting the file in place. The
// swapped script never runs; the verified installer does.
TEST_F(Install, OnlyTheVerifiedBytesRun) {
    const auto swapped_marker = dir_ / "swapped-ran";
    const auto opener = [](const std::string&) { return base::Status{}; };
    for (const bool by_rename : {true, false}) {
        SCOPED_TRACE(by_rename ? "renamed over" : "rewritten in place");
        publish(testing::installer_script(marker()));
        check();
        ASSERT_TRUE(start_update_download(server_.base() + "/" + installer_name(), 0, quick()).ok());
        ASSERT_EQ(wait_done()["error"], nullptr);
        // Clears what the first pass left behind; otherwise the marker check at the end of the
        // second pass could succeed without an install.
        std::filesystem::remove(marker());
        const std::string swapped = testing::installer_script(swapped_marker);
        // Made executable, so that the file mode is not what keeps the renamed script from
        // running.
        testing::spill(dir_ / "swapped", swapped, 0700);

        const int watch = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
        ASSERT_GE(watch, 0);
        // IN_ATTRIB reports a change of mode. The watch is added after the download and before the
        // install, so that it is in place when the verification makes the file executable.
        ASSERT_GE(::inotify_add_watch(watch, installer_path().c_str(), IN_ATTRIB), 0);
        std::atomic<bool> did_swap{false};
        std::thread swapper([&] {
            pollfd p{watch, POLLIN, 0};
            // The wait ends after ten seconds even without an event. The thread then returns with
            // did_swap still false, so the join cannot hang and the test fails on the flag.
            if (::poll(&p, 1, 10000) != 1) return;
            if (by_rename) {
                // A rename puts a new file at the path and leaves the verified one unchanged for a
                // holder of an open descriptor. The rewrite in the other branch keeps the same
                // file and changes its content, so a descriptor opened earlier would read the new
                // bytes.
                did_swap = ::rename((dir_ / "swapped").c_str(), installer_path().c_str()) == 0;
            } else {
                const int fd = ::open(installer_path().c_str(), O_WRONLY | O_TRUNC);
                did_swap = fd >= 0 &&
                           ::write(fd, swapped.data(), swapped.size()) == static_cast<ssize_t>(swapped.size());
                if (fd >= 0) ::close(fd);
            }
        });
        const auto r = finish_update_download(opener);
        swapper.join();
        ::close(watch);
        // Shows that the swap took place; without it the checks that follow would prove nothing
        // about swapped files.
        EXPECT_TRUE(did_swap);
        EXPECT_FALSE(std::filesystem::exists(swapped_marker));
        ASSERT_TRUE(r.ok()) << r.error();
        EXPECT_EQ((*r)["auto_installed"], true);
        EXPECT_EQ(slurp(marker()), "/S\n");
    }
}

}  // namespace
}  // namespace tovrane::update
