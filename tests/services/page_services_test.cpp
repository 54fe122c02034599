// Opening addresses and paths, revealing items and the PDF print bridge,
// through `tovrane-ipc` as a page reaches them.
#include <algorithm>
#include <httplib.h>

#include <atomic>

#include "tests/services/page_services_support.h"
#include "tests/support/fixture_server.h"
#include "tests/support/wait.h"

namespace tovrane::testing {
namespace {

using base::json::Json;

// What the tool prints for a string result, a failure text included: the JSON form with its
// quotes, then a newline. For `x` that is "x" in quotes and a line end.
std::string answer(const std::string& text) { return base::json::dump(Json(text)) + "\n"; }

Json args_with(const char* key, const std::string& value) {
    Json a = Json::object();
    a[key] = value;
    return a;
}

// ------------------------------------------------------------ open_url_custom

class OpenUrl : public PageServicesTest {};

TEST_F(OpenUrl, OnlyAbsoluteNonFileAddressesReachTheHandler) {
    const auto opened = install_recorder();
    // Each address is paired with the full text it must fail with. "FILE:/etc/passwd" shows that
    // neither capitals nor missing slashes hide the file scheme, and port 99999 lies above the
    // highest port, 65535.
    const std::vector<std::pair<std::string, std::string>> refused{
        {"/etc/passwd", "Failed to open URL: relative URL without a base"},
        {"etc/passwd", "Failed to open URL: relative URL without a base"},
        {"file:///etc/passwd", "Failed to open URL: local files are opened with open_path_custom"},
        {"FILE:/etc/passwd", "Failed to open URL: local files are opened with open_path_custom"},
        {"http://exa mple.com/", "Failed to open URL: invalid domain character"},
        {"https://example.com:99999/", "Failed to open URL: invalid port number"},
    };
    for (const auto& [url, text] : refused) {
        // A refusal is an ordinary answer on standard output, told from success by exit code 1.
        const auto r = call("open_url_custom", args_with("url", url));
        EXPECT_EQ(r.code, 1) << url;
        EXPECT_EQ(r.out, answer(text)) << url;
    }

    // Spaces, both kinds of quotes, '&' and '#' would change if the address passed through a shell
    // or were rewritten in escaped form, so these two show that neither happens.
    const std::vector<std::string> passed{
        R"(https://example.com/a b?q="x"&y='z'#frag)",
        "mailto:someone@example.com?subject=a b&body='hi'",
    };
    for (const auto& url : passed) {
        const auto r = call("open_url_custom", args_with("url", url));
        EXPECT_EQ(r.code, 0) << r.out << r.err;
        EXPECT_EQ(r.out, "null\n");
    }
    // One more, opened last: once it arrived, an open of anything before it
    // would have arrived too.
    const std::string last = "https://example.com/last";
    ASSERT_EQ(call("open_url_custom", args_with("url", last)).code, 0);
    const auto arrived = [&] {
        const auto seen = lines(slurp(opened));
        // Handlers are separate processes and may append in another order than they were started.
        // Finding the last address is therefore not enough; the record must also hold more than
        // the two passed ones, so at least three lines.
        return std::find(seen.begin(), seen.end(), last) != seen.end() && seen.size() > passed.size();
    };
    ASSERT_TRUE(wait_until(arrived));
    // Each reached the handler unchanged, as one argument; nothing refused did.
    auto got = lines(slurp(opened));
    // The wait above has already found this entry, so find cannot return the end here, which erase
    // would not accept.
    got.erase(std::find(got.begin(), got.end(), last));
    // Sorting removes the chance order of arrival but keeps duplicates, so an address opened twice
    // would still fail the comparison.
    std::sort(got.begin(), got.end());
    auto want = passed;
    std::sort(want.begin(), want.end());
    EXPECT_EQ(got, want);
}

TEST_F(OpenUrl, AnAddressWithoutAHandlerFailsWithTheDesktopsText) {
    // The recorder is installed but does not claim this scheme, so the failure is about the
    // missing handler and not about an empty desktop.
    install_recorder();
    const auto r = call("open_url_custom", args_with("url", "nohandler-scheme:thing"));
    EXPECT_EQ(r.code, 1);
    const auto text = base::json::parse(r.out);
    ASSERT_TRUE(text && text->is_string()) << r.out;
    EXPECT_TRUE(text->get<std::string>().starts_with("Failed to open URL: ")) << r.out;
    // The wording after the prefix belongs to the desktop, so the test asks only that there is
    // some.
    EXPECT_GT(text->get<std::string>().size(), std::string("Failed to open URL: ").size());
}

// ------------------------------------------------------------ open_path_custom

TEST_F(OpenUrl, PathsOpenAsTheirFileAddress) {
    const auto opened = install_recorder();
    // The space would show up in the record as a cut or escaped path if the name were not carried
    // whole from path to address and back.
    const fs::path doc = dir_ / "my notes.txt";
    std::ofstream(doc) << "hello\n";
    auto r = call("open_path_custom", args_with("path", doc.string()));
    EXPECT_EQ(r.out, "null\n") << r.err;
    // The handler writes its record in a process of its own, possibly after the tool has answered.
    ASSERT_TRUE(wait_until([&] { return !slurp(opened).empty(); }));
    // The desktop hands a local file to its application as a path.
    EXPECT_EQ(slurp(opened), (dir_ / "my notes.txt").string() + "\n");

    // A NUL is never cut off the path.
    r = call("open_path_custom", args_with("path", doc.string() + std::string(1, '\0') + "x"));
    EXPECT_EQ(r.out, answer("Failed to open path: Invalid argument (os error 22)"));
}

// ------------------------------------------------------------ reveal_item_in_dir_custom

class Reveal : public PageServicesTest {
protected:
    // The recording file manager on the test's bus.
    fs::path start_file_manager() {
        const fs::path record = dir_ / "file-manager";
        platform::Command cmd("/usr/bin/python3");
        cmd.arg(std::string(TOVRANE_SOURCE_DIR) + "/tests/services/fixtures/file_manager.py")
            .arg(record.string())
            .env("DBUS_SESSION_BUS_ADDRESS", bus_->address())
            .standard_input(platform::Stdio::null());
        auto child = platform::spawn(std::move(cmd));
        EXPECT_TRUE(child);
        if (child) manager_.emplace(std::move(*child));
        // The fixture's ".ready" file is the signal that calls may begin. Without this wait the
        // first reveal could find no file manager on the bus and take the other route.
        EXPECT_TRUE(wait_until([&] { return fs::exists(record.string() + ".ready"); }));
        return record;
    }
    // The file manager is a client of the private bus, so it is killed and reaped before the base
    // class drops the bus and deletes the folder it records in.
    void TearDown() override {
        if (manager_) {
            (void)manager_->kill();
            (void)manager_->wait();
        }
        PageServicesTest::TearDown();
    }
    // Stays empty in a test that does not start the file manager, and TearDown then has nothing to
    // stop.
    std::optional<platform::Child> manager_;
};

TEST_F(Reveal, TheFileManagerShowsTheItemOrTheFolderOfANameWithAComma) {
    const auto record = start_file_manager();
    const auto opened = install_recorder();
    // Neither "report.pdf" nor "a,b.txt" is created in this test: the answer is null for names
    // that do not exist, too.
    EXPECT_EQ(call("reveal_item_in_dir_custom", args_with("path", (dir_ / "report.pdf").string())).out, "null\n");
    EXPECT_EQ(call("reveal_item_in_dir_custom", args_with("path", (dir_ / "a,b.txt").string())).out, "null\n");
    // A bare name has no parent folder, so "." is used. The tool inherits the working folder of
    // the test process, which is why the expected line can be built from current_path().
    EXPECT_EQ(call("reveal_item_in_dir_custom", args_with("path", "a,b.txt")).out, "null\n");
    // The record is read without a wait, so this also requires that the file manager has handled a
    // call by the time the tool exits.
    EXPECT_EQ(lines(slurp(record)),
              (std::vector<std::string>{"ShowItems file://" + dir_.string() + "/report.pdf",
                                        "ShowFolders file://" + dir_.string(),
                                        // "." is the tool's working folder
                                        "ShowFolders file://" + fs::current_path().string()}));
    // The recorder would have taken a folder opened through the desktop, so an empty record shows
    // that the file manager alone was asked.
    EXPECT_EQ(slurp(opened), "");
}

TEST_F(Reveal, WithoutAFileManagerTheNearestExistingFolderOpens) {
    // Only a folder application that cannot be started is an error.
    const auto none = call("reveal_item_in_dir_custom", args_with("path", (dir_ / "report.pdf").string()));
    EXPECT_EQ(none.code, 1);
    EXPECT_TRUE(none.out.starts_with("\"Failed to reveal item: ")) << none.out;

    const auto opened = install_recorder();
    fs::create_directories(dir_ / "docs");
    // Each path is paired with the folder that must open. For "gone/deeper/x.pdf" the search
    // climbs past "deeper" and "gone", neither of which exists, to the test's folder; for
    // "/nonexistent/zz" it ends at the root.
    const std::vector<std::pair<std::string, std::string>> cases{
        {(dir_ / "docs" / "a,b.txt").string(), (dir_ / "docs").string()},
        {(dir_ / "docs" / "missing.pdf").string(), (dir_ / "docs").string()},
        {"/nonexistent/zz", "/"},
        {(dir_ / "gone" / "deeper" / "x.pdf").string(), dir_.string()},
        {(dir_ / "gone" / "a,b.txt").string(), dir_.string()},
    };
    std::vector<std::string> want;
    for (const auto& [path, folder] : cases) {
        const auto r = call("reveal_item_in_dir_custom", args_with("path", path));
        EXPECT_EQ(r.out, "null\n") << path << " " << r.err;
        want.push_back(folder);
    }
    // Two folders are expected twice, so the wait is for five lines and not for three different
    // ones. Sorting below then compares them whatever order the handlers finished in.
    ASSERT_TRUE(wait_until([&] { return lines(slurp(opened)).size() >= want.size(); }));
    auto got = lines(slurp(opened));
    std::sort(got.begin(), got.end());
    std::sort(want.begin(), want.end());
    EXPECT_EQ(got, want);
}

// ------------------------------------------------------------ print_pdf_from_url

class Print : public PageServicesTest {
protected:
    // Routes are set up before the server starts. Each one stands for a single outcome of the
    // print bridge, so a test picks the outcome by its path.
    void SetUp() override {
        PageServicesTest::SetUp();
        auto& r = server_.routes();
        // A busy machine may read the endless body slowly; the server must
        // not give up on it first.
        r.set_write_timeout(120, 0);
        r.set_logger([this](const httplib::Request&, const httplib::Response&) { ++requests_; });
        r.Get("/missing", [](const httplib::Request&, httplib::Response& res) { res.status = 404; });
        r.Get("/teapot", [](const httplib::Request&, httplib::Response& res) { res.status = 599; });
        // 204 is a success status, so this answer gets past the status check and fails on its
        // empty body.
        r.Get("/empty", [](const httplib::Request&, httplib::Response& res) { res.status = 204; });
        // One byte short of the "%PDF-" that opens a PDF, so a check of the first four bytes alone
        // would let it through.
        r.Get("/short", [](const httplib::Request&, httplib::Response& res) {
            res.set_content("%PDF", "application/pdf");
        });
        r.Get("/lower", [](const httplib::Request&, httplib::Response& res) {
            res.set_content("%pdf-1.7 lower case", "application/pdf");
        });
        r.Get("/doc.pdf", [this](const httplib::Request& req, httplib::Response& res) {
            accept_encoding_ = req.get_header_value("Accept-Encoding");
            res.set_content("%PDF-1.7\n%fake but signed\n", "application/pdf");
        });
        r.Get("/moved", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/doc.pdf"); });
        // Redirects to itself without end, so the fetch finishes only because the client stops
        // following.
        r.Get("/loop", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/loop"); });
        r.Get("/to-ftp", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("ftp://127.0.0.1/x"); });
        // Announces one byte too many and sends nothing: the head decides.
        r.Get("/announced", [](const httplib::Request&, httplib::Response& res) {
            // 200 MiB is 200 * 1024 * 1024 = 209'715'200 bytes; this length is that plus one.
            res.set_content_provider(
                209'715'201, "application/pdf",
                [](std::size_t, std::size_t, httplib::DataSink& sink) {
                    // Nothing is written, so the server keeps calling this provider. The pause
                    // stops it from spinning, and the result turns false once the client has hung
                    // up, which ends the response.
                    std::this_thread::sleep_for(50ms);
                    return sink.is_writable();
                });
        });
        // A chunked body that never ends.
        r.Get("/endless", [](const httplib::Request&, httplib::Response& res) {
            res.set_chunked_content_provider("application/pdf", [](std::size_t, httplib::DataSink& sink) {
                // A block is 1 MiB and 5 bytes, so the 200th one crosses 200 MiB. The body starts
                // with "%PDF-", which leaves its size as the reason for refusal.
                static const std::string block = "%PDF-" + std::string(1 << 20, 'x');
                // The write fails once the tool closes the connection, and that false is what ends
                // the endless body.
                return sink.write(block.data(), block.size());
            });
        });
        ASSERT_GT(server_.start(), 0);
    }

    // The tool() helper removes TOVRANE_LOG, so it is set again here: expect_failure() needs the
    // warning record on standard error.
    ToolRun print(const std::string& url) { return call("print_pdf_from_url", args_with("url", url), {"TOVRANE_LOG=warn"}); }

    // The failure text was answered, announced once and logged once.
    void expect_failure(const ToolRun& r, const std::string& text) {
        EXPECT_EQ(r.code, 1);
        EXPECT_EQ(r.out, answer(text));
        const auto events = r.events("shell-print-failed");
        // Returns from this helper before events[0] would be read from an empty list; the calling
        // test itself goes on.
        ASSERT_EQ(events.size(), 1u) << r.err;
        EXPECT_EQ(events[0]["payload"], text);
        EXPECT_EQ(events[0]["target"], nullptr);
        int records = 0;
        for (const auto& l : lines(r.err)) {
            // Other modules may log during the run, so only records with this module tag count.
            if (l.find("tovrane::shell_bridge]") == std::string::npos) continue;
            ++records;
            // Matching the end of the line also fails if anything is added after the text, such as
            // the address.
            EXPECT_TRUE(l.ends_with("] [shell_bridge] print failed: " + text)) << l;
            EXPECT_NE(l.find(" warning "), std::string::npos) << l;
        }
        EXPECT_EQ(records, 1) << r.err;
    }

    test_support::FixtureServer server_;
    // Counted on the server's threads and read by the test, hence atomic.
    std::atomic<int> requests_{0};
    // Starts as "unset" so that an empty value proves the document was requested without the
    // header, and not that the route was never reached.
    std::string accept_encoding_ = "unset";
};

TEST_F(Print, RefusedAddressesSendNoRequest) {
    expect_failure(print("ftp://x"), "Unsupported print URL scheme: ftp");
    expect_failure(print("file:///tmp/doc.pdf"), "Unsupported print URL scheme: file");
    expect_failure(print("doc.pdf"), "Invalid print URL: relative URL without a base");
    expect_failure(print("http://"), "Invalid print URL: empty host");
    // Together with the texts above, this shows that the address is judged before any connection
    // is made.
    EXPECT_EQ(requests_.load(), 0);
}

TEST_F(Print, StatusAndContentChecks) {
    const std::string base = server_.base();
    expect_failure(print(base + "/missing"), "Print file request failed: 404 Not Found");
    // 599 has no registered reason phrase, so the text falls back to a placeholder where 404 has
    // "Not Found".
    expect_failure(print(base + "/teapot"), "Print file request failed: 599 <unknown status code>");
    expect_failure(print(base + "/empty"), "Print file is not a PDF");
    expect_failure(print(base + "/short"), "Print file is not a PDF");
    expect_failure(print(base + "/lower"), "Print file is not a PDF");
    // A PDF passes every check and meets the platform's print step.
    expect_failure(print(base + "/doc.pdf"), "Native PDF printing is only implemented on macOS");
    EXPECT_EQ(accept_encoding_, "") << "the body is fetched as it is stored";
    // The scheme's letter case does not matter, and redirects are followed.
    expect_failure(print("HTTP" + base.substr(4) + "/moved"), "Native PDF printing is only implemented on macOS");
}

TEST_F(Print, SizeLimitsHoldForAnnouncedAndUnannouncedBodies) {
    // Here the Content-Length alone must decide, as no byte of the body follows. The chunked body
    // after it has no length, so there the bytes have to be counted as they arrive.
    expect_failure(print(server_.base() + "/announced"), "Print file is too large");
    expect_failure(print(server_.base() + "/endless"), "Print file is too large");
}

TEST_F(Print, FetchFailuresNameTheTransport) {
    for (const std::string path : {"/loop", "/to-ftp"}) {
        const auto r = print(server_.base() + path);
        const auto text = base::json::parse(r.out);
        ASSERT_TRUE(text && text->is_string()) << r.out;
        EXPECT_TRUE(text->get<std::string>().starts_with("Failed to fetch print file: ")) << r.out;
        // The rest of the text is the transport's own, so it is taken from the answer and then
        // required word for word in the event and the log record.
        expect_failure(r, text->get<std::string>());
    }
    // Comes last because the server is not started again: the port now has no listener, and the
    // connection itself fails.
    server_.stop();
    const auto r = print(server_.base() + "/doc.pdf");
    const auto text = base::json::parse(r.out);
    ASSERT_TRUE(text && text->is_string());
    EXPECT_TRUE(text->get<std::string>().starts_with("Failed to fetch print file: ")) << r.out;
}

}  // namespace
}  // namespace tovrane::testing
