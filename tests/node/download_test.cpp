// The runtime download against a loopback HTTP server.
#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>

#include <atomic>
#include <future>

#include <gtest/gtest.h>
#include <httplib.h>

#include "base/console.h"
#include "node_test_support.h"
#include "platform/security/digest.h"
#include "platform/files/fd.h"
#include "src/node/download.h"
#include "src/node/status.h"
#include "src/node/timings.h"

namespace tovrane::node {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
const fs::path kFakeNode = fs::path(TOVRANE_BUILD_DIR) / "tests" / "fake_node";

// A gzip-compressed tarball with the distribution's layout, holding the
// stand-in node as "bin/node".
std::string make_runtime_tarball(const std::string& top) {
    const std::string binary = testing::read_file(kFakeNode);
    std::string out;
    archive* a = archive_write_new();
    archive_write_add_filter_gzip(a);
    archive_write_set_format_pax_restricted(a);
    // libarchive passes compressed blocks to the callback, which appends them to out. Returning
    // the full length reports the block as consumed; a smaller count would mean a partial write.
    archive_write_open(
        a, &out, nullptr,
        [](archive*, void* user, const void* buffer, size_t length) -> la_ssize_t {
            static_cast<std::string*>(user)->append(static_cast<const char*>(buffer), length);
            return static_cast<la_ssize_t>(length);
        },
        nullptr);
    auto add = [&](const std::string& name, const std::string& content, int mode, bool dir) {
        archive_entry* e = archive_entry_new();
        archive_entry_set_pathname(e, name.c_str());
        archive_entry_set_filetype(e, dir ? AE_IFDIR : AE_IFREG);
        archive_entry_set_perm(e, mode);
        // The size goes into the header, so it must be set before archive_write_header; a
        // directory has no data and gets 0.
        archive_entry_set_size(e, dir ? 0 : static_cast<la_int64_t>(content.size()));
        archive_write_header(a, e);
        if (!dir) archive_write_data(a, content.data(), content.size());
        archive_entry_free(e);
    };
    add(top + "/", "", 0755, true);
    add(top + "/bin/", "", 0755, true);
    add(top + "/bin/node", binary, 0755, false);
    add(top + "/README.md", "Node.js\n", 0644, false);
    // Closing flushes the end of the archive and of the gzip stream through the callback, so out
    // is complete only after this call.
    archive_write_close(a);
    archive_write_free(a);
    return out;
}

// The digest helper reads from a descriptor, so the bytes take a detour through a scratch file
// that is removed again.
std::string sha256_of(const std::string& bytes, const fs::path& scratch) {
    testing::write_file(scratch, bytes);
    platform::UniqueFd fd(::open(scratch.c_str(), O_RDONLY | O_CLOEXEC));
    auto digest = platform::sha256_hex_of_fd(fd.get());
    fs::remove(scratch);
    return *digest;
}

class NodeDownload : public ::testing::Test {
protected:
    void SetUp() override {
        // Keeps the retry test short; that test also expects this value in the console text as
        // "100ms".
        timings().download_retry_delay = 100ms;
        tarball_ = make_runtime_tarball("node-v22.23.4-linux-x64");
        source_ = DownloadSource::built_in();
        // The built-in digest cannot match a tarball made here, so only that field is replaced;
        // version and archive name stay built in.
        source_.platform.sha256 = sha256_of(tarball_, home_.dir() / "scratch");
        server_.Get("/dist/(.*)", [this](const httplib::Request& req, httplib::Response& res) {
            // Counting comes before the hold and the 404 branch, so refused requests count too.
            ++requests_;
            if (hold_) hold_->wait();
            // The captured part is the path after "/dist/", so asking for a wrong archive name
            // also ends in a 404.
            if (req.matches[1] != source_.platform.archive || missing_) {
                res.status = 404;
                return;
            }
            res.set_content(tarball_, "application/gzip");
        });
        // Binding first makes the port known before the listener thread starts, and the address
        // below needs it.
        port_ = server_.bind_to_any_port("127.0.0.1");
        listener_ = std::thread([this] { server_.listen_after_bind(); });
        testing::wait_until([this] { return server_.is_running(); }, 30000ms);
        url_base_ = "http://127.0.0.1:" + std::to_string(port_) + "/dist/";
        ::setenv("NODEJS_DIST_BASE_URL", url_base_.c_str(), 1);
        ::setenv("FAKE_NODE_VERSION", "v22.23.4", 1);
    }
    void TearDown() override {
        // Stopping makes listen_after_bind return; joining first would wait forever.
        server_.stop();
        listener_.join();
        ::unsetenv("FAKE_NODE_VERSION");
    }

    // fs::is_empty throws when the folder is missing, so this also requires that "tmp" exists.
    bool temp_is_empty() const { return fs::is_empty(home_.dir() / "tmp"); }
    fs::path runtime_dir() const { return home_.product() / "node"; }

    testing::TempHome home_;
    std::string tarball_;
    DownloadSource source_;
    httplib::Server server_;
    int port_ = 0;
    std::thread listener_;
    std::string url_base_;
    std::atomic<int> requests_{0};
    std::atomic<bool> missing_{false};
    // Call this at most once per test, before the download starts: release_ hands out its future
    // only once, and the handler reads hold_ without a lock.
    std::shared_future<void> hold_now() {
        hold_ = std::make_shared<std::shared_future<void>>(release_.get_future().share());
        return *hold_;
    }
    std::promise<void> release_;
    std::shared_ptr<std::shared_future<void>> hold_;
};

TEST_F(NodeDownload, InstallsTheVerifiedRuntimeAndReportsDownloadingMeanwhile) {
    hold_now();
    std::string seen;
    // The held response keeps the download unfinished while this thread reads the status; only
    // then does it let the server answer.
    std::thread watcher([&] {
        testing::wait_until([] { return NODE_DOWNLOADING.load(); }, 30000ms);
        seen = get_server_status().status;
        release_.set_value();
    });
    base::console::Capture console;
    auto installed = download_node_runtime(home_.dir().string(), source_);
    // The join must come before seen is read, because the watcher writes it without a lock.
    watcher.join();
    EXPECT_EQ(seen, "downloading");
    ASSERT_TRUE(installed) << get_startup_error().value_or("");
    EXPECT_EQ(*installed, (runtime_dir() / "node").string());
    EXPECT_EQ(testing::read_file(*installed), testing::read_file(kFakeNode));
    EXPECT_TRUE(fs::exists(runtime_dir() / "node-v22.23.4-linux-x64" / "README.md"));
    EXPECT_FALSE(NODE_DOWNLOADING.load());
    EXPECT_TRUE(temp_is_empty());
    EXPECT_TRUE(console.contains("📥 Downloading Node.js from " + url_base_ + "node-v22.23.4-linux-x64.tar.gz"));
    EXPECT_EQ(console.out_lines().back(), "✅ Node.js installed successfully");

    // A usable copy is returned without asking the server again.
    hold_.reset();
    // FAKE_NODE_VERSION still names the pinned version, so the installed copy passes as usable and
    // the count must not move.
    const int before = requests_;
    EXPECT_EQ(download_node_runtime(home_.dir().string(), source_), installed);
    EXPECT_EQ(requests_, before);
}

TEST_F(NodeDownload, NotFoundIsFinalAfterOneRequestAndRemovesAnOutdatedCopy) {
    fs::create_directories(runtime_dir());
    fs::copy_file(kFakeNode, runtime_dir() / "node");
    testing::write_file(runtime_dir() / "leftover.txt", "x");
    ::setenv("FAKE_NODE_VERSION", "v20.0.0", 1);
    missing_ = true;
    base::console::Capture console;
    EXPECT_FALSE(download_node_runtime(home_.dir().string(), source_));
    const std::string url = url_base_ + "node-v22.23.4-linux-x64.tar.gz";
    EXPECT_EQ(get_startup_error(), "Failed to download Node.js: HTTP status 404 returned by " + url + ".");
    int download_lines = 0;
    // rfind with position 0 is a prefix test, and its bool result adds 0 or 1.
    for (const auto& line : console.out_lines()) download_lines += line.rfind("📥 Downloading Node.js from", 0) == 0;
    EXPECT_EQ(download_lines, 1);
    EXPECT_EQ(requests_, 1);
    EXPECT_FALSE(fs::exists(runtime_dir() / "leftover.txt"));
    EXPECT_TRUE(temp_is_empty());
    EXPECT_EQ(get_server_status().status, "error");
}

// The server delivers the whole archive, but the expected digest differs, so the failure comes
// from the check after the transfer. The runtime folder must exist and be empty.
TEST_F(NodeDownload, ADigestMismatchKeepsNoArchiveAndExpandsNothing) {
    source_.platform.sha256 = std::string(64, '0');
    EXPECT_FALSE(download_node_runtime(home_.dir().string(), source_));
    EXPECT_NE(get_startup_error().value_or("").find("does not match its pinned SHA-256 digest"), std::string::npos);
    EXPECT_TRUE(temp_is_empty());
    EXPECT_TRUE(fs::is_empty(runtime_dir()));
}

TEST_F(NodeDownload, UnreachableServerIsTriedTwice) {
    server_.stop();
    listener_.join();
    // TearDown joins listener_ again, and joining a thread that was already joined throws, so an
    // empty thread takes its place.
    listener_ = std::thread([] {});
    base::console::Capture console;
    EXPECT_FALSE(download_node_runtime(home_.dir().string(), source_));
    std::vector<std::string> progress;
    for (const auto& line : console.lines()) {
        if (line.text.rfind("📥", 0) == 0 || line.text.rfind("⚠️ Node.js download", 0) == 0 ||
            line.text.rfind("⏳", 0) == 0) {
            // Cutting at " from " drops the address with its changing port; a line without that
            // text is kept whole, since substr then gets npos.
            progress.push_back(line.text.substr(0, line.text.find(" from ")));
        }
    }
    EXPECT_EQ(progress, (std::vector<std::string>{"📥 Downloading Node.js",
                                                  "⚠️ Node.js download attempt 1/2 failed; retrying",
                                                  "⏳ Retrying Node.js download in 100ms...",
                                                  "📥 Downloading Node.js"}));
    EXPECT_EQ(get_startup_error().value_or("").rfind("Failed to download Node.js: ", 0), 0u);
    EXPECT_NE(get_startup_error()->find("Possible causes: network unreachable"), std::string::npos);
}

}  // namespace
}  // namespace tovrane::node
