// The update commands as a page drives them, through `tovrane-ipc --stdin`
// against a real HTTPS release server: the check, a download cut mid-body
// and resumed, an abort during a stall resumed and installed by a new process
// that never checked, and the signed silent install.
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "../support/temp_profile.h"
#include "../support/update_fixture.h"
#include "platform/files/files.h"
#include "platform/process/process.h"
#include "tests/support/wait.h"

namespace tovrane::update {
namespace {

using nlohmann::json;
using testing::slurp;
namespace fs = std::filesystem;

// One `tovrane-ipc --stdin` process: a request line in, an answer line out.
class IpcSession {
public:
    // Answers come back over the stdout pipe, so the child's stderr must go elsewhere. It is
    // appended to the console log, which lets two sessions in one test share a file. If the log
    // can't be opened, the test is marked failed and stderr is inherited.
    explicit IpcSession(const fs::path& console_log) {
        platform::Command cmd(std::string(TOVRANE_BUILD_DIR) + "/bin/tovrane-ipc");
        cmd.arg("--stdin");
        cmd.standard_input(platform::Stdio::piped()).standard_output(platform::Stdio::piped());
        auto console = platform::open_append(console_log.string());
        EXPECT_TRUE(console) << (console ? "" : console.error().text());
        cmd.standard_error(console ? platform::Stdio::file(std::move(*console)) : platform::Stdio::inherit());
        auto child = platform::spawn(std::move(cmd));
        EXPECT_TRUE(child.ok());
        child_ = std::make_unique<platform::Child>(std::move(*child));
        in_ = child_->take_stdin();
        out_ = child_->take_stdout();
    }
    ~IpcSession() {
        // Closing the pipe gives the child end of input. This has to come before the wait, or
        // parent and child would each wait for the other.
        in_.reset();
        (void)child_->wait();
    }

    // Strictly one request, then one answer: the call blocks until a whole line has arrived. If
    // the child's output ends first, the test is marked failed and a null value is returned.
    json call(const std::string& command, const json& args = json::object()) {
        const std::string line = json{{"command", command}, {"args", args}}.dump() + "\n";
        EXPECT_EQ(::write(in_.get(), line.data(), line.size()), static_cast<ssize_t>(line.size()));
        std::string answer;
        while (true) {
            // The buffer is searched before reading, because an earlier read may already have
            // brought in more than one line. Whatever follows the newline stays for the next call.
            const auto nl = buffer_.find('\n');
            if (nl != std::string::npos) {
                answer = buffer_.substr(0, nl);
                buffer_.erase(0, nl + 1);
                break;
            }
            char buf[4096];
            const ssize_t n = ::read(out_.get(), buf, sizeof buf);
            // Zero means the child closed its output and a negative count means the read failed.
            // Neither can still complete the line.
            if (n <= 0) {
                ADD_FAILURE() << "tovrane-ipc ended";
                return json();
            }
            buffer_.append(buf, static_cast<std::size_t>(n));
        }
        return json::parse(answer);
    }

    // The value of a call that must succeed.
    json value(const std::string& command, const json& args = json::object()) {
        auto a = call(command, args);
        EXPECT_TRUE(a["ok"].get<bool>()) << command << ": " << a.dump();
        return a["value"];
    }

    // Asks for progress every 25 ms until the predicate holds. On a timeout it marks the test
    // failed but still returns the last progress seen, so the caller's own checks run on real
    // data.
    json poll_until(const std::function<bool(const json&)>& done, std::chrono::seconds limit = std::chrono::seconds(60)) {
        json p;
        const bool seen = test_support::wait_until(
            [&] {
                p = value("poll_update_download_progress");
                return done(p);
            },
            limit, std::chrono::milliseconds(25));
        if (!seen) ADD_FAILURE() << "no such progress in time: " << p.dump();
        return p;
    }

private:
    std::unique_ptr<platform::Child> child_;
    platform::UniqueFd in_, out_;
    std::string buffer_;
};

class UpdateIpc : public tovrane::testing::TempProfileTest {
protected:
    // Must stay above the 3000000 byte cut and the 1000000 byte stall used below, or neither would
    // interrupt the body.
    static constexpr std::size_t kSize = 5000000;

    void SetUp() override {
        TempProfileTest::SetUp();
        ::unsetenv("GITHUB_TOKEN");
        // The settings pair this server with the public half of the key that signs the installer
        // below. They must be on disk before a test starts its process.
        testing::spill(product_dir() / "update_settings.json",
                       testing::fixture_settings(server_, key_.public_key_base64()).dump());
        // A signed installer script padded after its exit to a size worth cutting.
        installer_ = testing::installer_script(dir_ / "installer-ran");
        // The fixed seed gives the same bytes on each run. Varied letters also make a body joined
        // at the wrong offset differ from the original.
        std::mt19937 rng(7);
        installer_ += "#";
        while (installer_.size() < kSize) installer_.push_back(static_cast<char>('a' + rng() % 26));
        server_.put(name(), installer_);
        // The signature covers the padded bytes, so this must follow the padding. Any later change
        // to installer_ would need a new signature.
        server_.put("release.json",
                    json{{"version", "v0.6.18"}, {"signatures", {{name(), key_.sign_installer(name(), installer_)}}}}
                        .dump());
    }

    // The version must agree with release.json and the leading P with the prefix the tests send,
    // since the check builds the file name from both.
    std::string name() const { return "P_0.6.18_linux_amd64.run"; }
    std::string url() const { return server_.base() + "/" + name(); }
    fs::path installer_path() const { return data_dir() / "updates" / name(); }
    fs::path console() const { return dir_ / "console.log"; }

    testing::UpdateServer server_;
    testing::SigningKey key_;
    std::string installer_;
};

TEST_F(UpdateIpc, CheckCutDownloadResumesAndTheSignedInstallerRuns) {
    IpcSession ipc(console());
    const json check = ipc.value("check_for_update", {{"prefix", "P"}});
    EXPECT_EQ(check["has_update"], true);
    EXPECT_EQ(check["latest_version"], "0.6.18");
    EXPECT_EQ(check["current_version"], "0.6.17");
    EXPECT_EQ(check["download_url"], url());
    EXPECT_EQ(check["release_url"], "");
    // release.json gives no size, so this number has to come from the server's answer for the
    // installer itself.
    EXPECT_EQ(check["file_size"], kSize);
    EXPECT_EQ(check["diagnostics"]["release_source"], "cos");
    EXPECT_EQ(check["diagnostics"]["arch"], "x86_64");
    EXPECT_EQ(check["diagnostics"]["comparison_reason"], "newer_version");

    // Refusals leave the state alone.
    const json before = ipc.value("poll_update_download_progress");
    // Same port and file name as the real download, but over plain http.
    const std::string plain = "http://127.0.0.1:" + std::to_string(server_.port()) + "/" + name();
    EXPECT_EQ(ipc.call("start_update_download", {{"downloadUrl", plain}, {"fileSize", 0}})["error"],
              "Untrusted update download URL: " + plain);
    // Here the origin is the configured one, so the colon in the file name alone causes the
    // refusal.
    EXPECT_EQ(ipc.call("start_update_download", {{"downloadUrl", server_.base() + "/a:b.run"}, {"fileSize", 0}})["error"],
              "Invalid download URL filename");
    EXPECT_EQ(ipc.value("poll_update_download_progress"), before);

    // The first reply breaks off after 3000000 bytes and the next one runs through. Clearing the
    // log afterwards leaves just the download's requests for the Range search below.
    server_.rules({{"/" + name(), {{"cut_at", 3000000}, {"cut_times", 1}}}});
    server_.clear_log();
    EXPECT_EQ(ipc.value("start_update_download", {{"downloadUrl", url()}, {"fileSize", kSize}}), nullptr);
    const json done = ipc.poll_until([](const json& p) { return p["done"].get<bool>(); });
    EXPECT_EQ(done["percent"], 100);
    // One attempt was cut and the second finished, so a retry counts even though the caller
    // started the download once.
    EXPECT_EQ(done["attempt"], 2);
    EXPECT_EQ(done["error"], nullptr);
    const auto offset = done["resume_offset"].get<std::uint64_t>();
    // The exact offset depends on how much reached the disk before the cut, so it is bounded
    // rather than fixed. Zero would mean a restart from the beginning.
    EXPECT_GT(offset, 0u);
    EXPECT_LE(offset, 3000000u);
    bool resumed = false;
    for (const auto& req : server_.requests()) {
        // An offset of 3000000 would be asked for as "bytes=3000000-", meaning from that byte to
        // the end.
        if (req["headers"].value("Range", "") == "bytes=" + std::to_string(offset) + "-") {
            resumed = true;
            // With If-Range the server sends the rest only while the ETag still matches. Otherwise
            // it sends the whole file, so two releases can't be joined.
            EXPECT_EQ(req["headers"]["If-Range"], "\"v1\"");
        }
    }
    EXPECT_TRUE(resumed);
    EXPECT_EQ(slurp(installer_path()), installer_);
    // The record outlives the finished download, because the install step still needs its
    // signature. It goes away after the install, as checked below.
    EXPECT_EQ(json::parse(slurp(fs::path(installer_path().string() + ".resume.json"))),
              (json{{"url", url()},
                    {"etag", "\"v1\""},
                    {"total_size", kSize},
                    {"signature", key_.sign_installer(name(), installer_)}}));

    EXPECT_EQ(ipc.value("finish_update_download").dump(),
              R"({"auto_installed":true,"message":"Update installed, restarting..."})");
    // Nothing in the test writes this file, so its content shows that the downloaded script itself
    // ran.
    EXPECT_EQ(slurp(dir_ / "installer-ran"), "/S\n");
    EXPECT_FALSE(fs::exists(installer_path().string() + ".resume.json"));
}

TEST_F(UpdateIpc, AbortDuringAStallKeepsThePartFileForTheNextProcess) {
    std::uint64_t partial = 0;
    {
        IpcSession ipc(console());
        ipc.value("check_for_update", {{"prefix", "P"}});
        // An hour is far beyond the 60 second polling limit, so the test can't pass by waiting out
        // the stall.
        server_.rules({{"/" + name(), {{"stall_at", 1000000}, {"stall_seconds", 3600}}}});
        ipc.value("start_update_download", {{"downloadUrl", url()}, {"fileSize", kSize}});
        // Waiting for all bytes before the stall makes the abort land inside it and fixes the
        // partial size at exactly 1000000.
        ipc.poll_until([](const json& p) { return p["downloaded"].get<std::uint64_t>() >= 1000000; });
        EXPECT_EQ(ipc.value("abort_update_download"), nullptr);
        // The abort call answers without reporting the end of the download. The file size may be
        // read only once done is set.
        const json p = ipc.poll_until([](const json& q) { return q["done"].get<bool>(); });
        EXPECT_EQ(p["aborted"], true);
        EXPECT_EQ(p["error"], nullptr);
        partial = fs::file_size(installer_path());
        EXPECT_EQ(partial, 1000000u);
    }
    // The next process starts without a check: the record alone carries the
    // ETag to resume with and the signature to install with.
    server_.rules(json::object());
    IpcSession again(console());
    again.value("start_update_download", {{"downloadUrl", url()}, {"fileSize", kSize}});
    // The very first poll must already show the offset, so the resume point is known by the time
    // the start call answers.
    const json first = again.value("poll_update_download_progress");
    EXPECT_EQ(first["resume_offset"], partial);
    const json done = again.poll_until([](const json& p) { return p["done"].get<bool>(); });
    EXPECT_EQ(done["error"], nullptr);
    EXPECT_EQ(done["resume_offset"], partial);
    EXPECT_EQ(slurp(installer_path()), installer_);
    // This process never ran a check, so installing proves that the signature was kept in the
    // record.
    EXPECT_EQ(again.value("finish_update_download")["auto_installed"], true);
    EXPECT_EQ(slurp(dir_ / "installer-ran"), "/S\n");
}

}  // namespace
}  // namespace tovrane::update
