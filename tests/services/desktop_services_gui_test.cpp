// The real program under X with a fixture web application: the server's
// browser launch endpoint starting a real Chromium, and a notification
// click that brings the main window back.
// httplib before Xlib, whose macros clash with its names.
#include <httplib.h>
#include <signal.h>

#include <map>

#include "tests/services/page_services_support.h"
#include "tests/support/program_run.h"
// Xlib last: its macros clash with names in the headers above.
#include "tests/support/x11_windows.h"

namespace tovrane::testing {
namespace {

using base::json::Json;
using test_support::ProgramRun;
using test_support::XDisplay;

// The desktop tests' fixture web application, which also reports the page
// services' events.
const fs::path kFixtureWebApp = fs::path(TOVRANE_SOURCE_DIR) / "tests" / "app" / "fixtures" / "desktop";

// The kernel gives the entries as NUL-ended strings, as they stood when the process started its
// program. Each is cut at its first equals sign, so "A=x=y" gives A the value "x=y", and an entry
// without one is dropped.
std::map<std::string, std::string> environment_of(pid_t pid) {
    std::map<std::string, std::string> env;
    const std::string raw = slurp("/proc/" + std::to_string(pid) + "/environ");
    std::size_t start = 0;
    for (std::size_t end; (end = raw.find('\0', start)) != std::string::npos; start = end + 1) {
        const std::string entry = raw.substr(start, end - start);
        const auto eq = entry.find('=');
        if (eq != std::string::npos) env[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    return env;
}

// Same NUL-ended form as the environment, but order and empty arguments are kept, as the launch
// test compares the tail of the list position by position.
std::vector<std::string> arguments_of(pid_t pid) {
    std::vector<std::string> args;
    const std::string raw = slurp("/proc/" + std::to_string(pid) + "/cmdline");
    std::size_t start = 0;
    for (std::size_t end; (end = raw.find('\0', start)) != std::string::npos; start = end + 1) {
        args.push_back(raw.substr(start, end - start));
    }
    return args;
}

// The session leader whose command line names `needle`.
std::optional<pid_t> session_leader_with(const std::string& needle) {
    for (const auto& e : fs::directory_iterator("/proc")) {
        const std::string name = e.path().filename().string();
        // Only all-digit names are processes. This also keeps entries such as "self" away from
        // stoi, which would throw on them.
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        const pid_t pid = std::stoi(name);
        // Other processes of the session may carry the same argument, and only the leader is
        // wanted. Its pid is also its process group's id, which TearDown relies on. For a process
        // that has gone meanwhile getsid gives -1, so it is passed over.
        if (::getsid(pid) != pid) continue;
        for (const auto& a : arguments_of(pid)) {
            if (a == needle) return pid;
        }
    }
    return std::nullopt;
}

class DesktopServices : public PageServicesTest {
protected:
    void SetUp() override {
        PageServicesTest::SetUp();
        fs::create_directories(reports());
        fs::create_directories(dir_ / "bin");
        // Debian's Chromium as the user's Chrome, without a display of its
        // own and without the sandbox a root test run cannot have.
        std::ofstream(dir_ / "bin" / "google-chrome-stable")
            << "#!/bin/sh\nexec /usr/bin/chromium --headless=new --no-sandbox \"$@\"\n";
        // The search through PATH takes only executable files, so the script needs the permission
        // before the program looks for a browser.
        fs::permissions(dir_ / "bin" / "google-chrome-stable", fs::perms::owner_all);
        program_ = test_support::make_package(dir_ / "package", kFixtureWebApp);
    }
    void TearDown() override {
        // A negative pid signals the whole process group, so the browser's helpers in that group
        // go too. The browser outlives the program by design, so nothing else in the test ends it.
        if (browser_) ::kill(-*browser_, SIGKILL);
        PageServicesTest::TearDown();
    }

    fs::path home() const { return dir_ / "home"; }
    fs::path reports() const { return dir_ / "reports"; }

    // The test's bin folder leads PATH, so google-chrome-stable resolves to the wrapper script
    // made in SetUp. The extra variables are added after the fixed ones.
    ProgramRun::Options options(std::vector<std::string> extra = {}) const {
        ProgramRun::Options o;
        o.env = {"TOVRANE_TEST_REPORT_DIR=" + reports().string(), "TOVRANE_TEST_FLUSH=0",
                 "PATH=" + (dir_ / "bin").string() + ":/usr/bin:/bin", "DBUS_SESSION_BUS_ADDRESS=" + bus_->address()};
        for (auto& e : extra) o.env.push_back(std::move(e));
        o.program = program_;
        return o;
    }

    // Callers poll this while the page is still writing, so a line that does not parse, such as a
    // half-written last one, is skipped and picked up by a later call.
    std::vector<Json> reported(const std::string& kind) const {
        std::vector<Json> out;
        for (const auto& l : lines(slurp(reports() / (kind + ".jsonl")))) {
            if (auto v = base::json::parse(l)) out.push_back(*v);
        }
        return out;
    }
    bool page_got(const std::string& event) const {
        for (const auto& e : reported("events")) {
            if (e["event"] == event) return true;
        }
        return false;
    }
    // The calls are written under another name and then renamed. A rename within one folder is
    // atomic, so a reader of control.json finds the complete text and never a part of it.
    void page_calls(const Json& calls) const {
        std::ofstream(reports() / "control.tmp") << base::json::dump(calls);
        fs::rename(reports() / "control.tmp", reports() / "control.json");
    }
    // The last line is the pid most recently reported, and there is no value until a first one is
    // written.
    std::optional<pid_t> server_pid() const {
        const auto l = lines(slurp(reports() / "node-pids"));
        if (l.empty()) return std::nullopt;
        return std::stoi(l.back());
    }

    fs::path program_;
    std::optional<pid_t> browser_;
};

TEST_F(DesktopServices, TheServerStartsARealChromiumThroughTheLaunchEndpoint) {
    ProgramRun program(home(), options({"TOVRANE_LOG=trace"}));
    ASSERT_TRUE(program.wait_for([&] { return page_got("ready"); }, 60s)) << program.err();
    const auto env = environment_of(*server_pid());
    ASSERT_TRUE(env.count("TOVRANE_BROWSER_LAUNCH_URL")) << program.err();
    const std::string url = env.at("TOVRANE_BROWSER_LAUNCH_URL");
    const std::string token = env.at("TOVRANE_BROWSER_LAUNCH_TOKEN");
    const std::string state = env.at("TOVRANE_BROWSER_STATE_DIR");
    ASSERT_TRUE(url.starts_with("http://127.0.0.1:") && url.ends_with("/launch")) << url;
    const std::string port = url.substr(17, url.size() - 17 - 7);
    EXPECT_EQ(token.size(), 64u);
    EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(state, home().string() + "/.tovrane-cn/browser");
    // Our own environment never held the token.
    EXPECT_EQ(environment_of(program.pid()).count("TOVRANE_BROWSER_LAUNCH_TOKEN"), 0u);

    // The port falls between 9000 and 9999, for example 9345 for pid 12345, so test processes
    // running side by side seldom share one.
    const int debugging_port = 9000 + ::getpid() % 1000;
    const std::string profile = state + "/profiles/0123456789abcdef0123456789abcdef";
    platform::Command curl("curl");
    // The -i option puts the status line and headers into the output file, where the checks below
    // read them. The time limit keeps the wait for curl from going on without end.
    curl.args({"-si", "--max-time", "60", "-X", "POST", "-H", "Authorization: Bearer " + token, "--data-binary",
               R"({"browser":"chrome","profileDirectory":")" + profile + R"(","debuggingPort":)" +
                   std::to_string(debugging_port) + "}",
               url})
        .standard_output(file(dir_ / "curl.out", O_WRONLY | O_CREAT | O_TRUNC));
    auto curl_run = platform::spawn(std::move(curl));
    ASSERT_TRUE(curl_run);
    (void)curl_run->wait();
    const std::string reply = slurp(dir_ / "curl.out");
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 200 Result\r\n")) << reply;
    EXPECT_NE(reply.find("\r\nContent-Length: 2\r\n"), std::string::npos) << reply;
    EXPECT_TRUE(reply.ends_with("\r\n\r\n{}")) << reply;

    // The pid is stored in the fixture from inside the wait, so TearDown ends the browser even
    // when a later assertion leaves the test early.
    ASSERT_TRUE(wait_until([&] { return (browser_ = session_leader_with("--user-data-dir=" + profile)).has_value(); }));
    const auto args = arguments_of(*browser_);
    const std::vector<std::string> seven{"--user-data-dir=" + profile,
                                         "--remote-debugging-port=" + std::to_string(debugging_port),
                                         "--remote-debugging-address=127.0.0.1",
                                         "--no-first-run",
                                         "--no-default-browser-check",
                                         "--new-window",
                                         "about:blank"};
    // Fewer than seven arguments would put end() - 7 before the start of the vector. Only the tail
    // is compared, because the wrapper script places its own options ahead of those it was given.
    ASSERT_GE(args.size(), 7u);
    EXPECT_EQ(std::vector<std::string>(args.end() - 7, args.end()), seven);
    // The raw text is searched instead of one variable, so the token would be found under any
    // name.
    const std::string browser_env = slurp("/proc/" + std::to_string(*browser_) + "/environ");
    EXPECT_EQ(browser_env.find(token), std::string::npos);

    httplib::Client devtools("127.0.0.1", debugging_port);
    EXPECT_TRUE(wait_until(
        [&] {
            auto res = devtools.Get("/json/version");
            return res && res->status == 200 && res->body.find("webSocketDebuggerUrl") != std::string::npos;
        },
        60s));

    // The endpoint ends with the program; the browser does not.
    EXPECT_EQ(program.close_and_wait(), 0);
    httplib::Client endpoint("127.0.0.1", std::stoi(port));
    // The result is false only when no HTTP response came at all; even an error status would make
    // it true.
    EXPECT_FALSE(endpoint.Get("/"));
    // Signal 0 delivers nothing and only asks whether the process exists.
    EXPECT_EQ(::kill(*browser_, 0), 0);

    // The token is in no output, log record or file of ours.
    std::vector<std::string> texts{program.out(), program.err()};
    for (const auto& e : fs::recursive_directory_iterator(home(), fs::directory_options::skip_permission_denied)) {
        // The state folder holds the profile of the browser that is still running, so it is left
        // out of the search.
        if (e.path().string().starts_with(state)) continue;
        // The limit is 16 MiB, 16,777,216 bytes; larger files are not read.
        if (e.is_regular_file() && e.file_size() < (16 << 20)) texts.push_back(slurp(e.path()));
    }
    for (const auto& text : texts) EXPECT_EQ(text.find(token), std::string::npos);
}

// The bad folder costs only the launch endpoint: the page still reports ready and the program
// still exits with 0.
TEST_F(DesktopServices, ARelativeStateFolderLeavesTheServerWithoutTheEndpoint) {
    ProgramRun program(home(), options({"TOVRANE_BROWSER_STATE_DIR=relative/browser"}));
    ASSERT_TRUE(program.wait_for([&] { return page_got("ready"); }, 60s)) << program.err();
    EXPECT_NE(program.err().find("Browser launch host unavailable: browser_profile_unavailable\n"), std::string::npos)
        << program.err();
    const auto env = environment_of(*server_pid());
    EXPECT_EQ(env.count("TOVRANE_BROWSER_LAUNCH_URL"), 0u);
    EXPECT_EQ(env.count("TOVRANE_BROWSER_LAUNCH_TOKEN"), 0u);
    EXPECT_EQ(env.count("TOVRANE_BROWSER_STATE_DIR"), 1u) << "the inherited variable only";
    EXPECT_EQ(program.close_and_wait(), 0);
}

TEST_F(DesktopServices, ANotificationClickBringsTheMainWindowAndItsData) {
    platform::Command dunst("dunst");
    dunst.env("DBUS_SESSION_BUS_ADDRESS", bus_->address())
        .env("HOME", home().string())
        .standard_output(platform::Stdio::null())
        .standard_error(platform::Stdio::null());
    // The notification daemon joins the test's private bus before the program starts, so it is
    // there when the notification is sent.
    auto daemon = platform::spawn(std::move(dunst));
    ASSERT_TRUE(daemon);

    ProgramRun program(home(), options());
    XDisplay x;
    auto main = program.main_window(x);
    ASSERT_TRUE(main);
    ASSERT_TRUE(program.wait_for([&] { return page_got("ready"); }, 60s)) << program.err();
    // Something else takes the focus first.
    XSetInputFocus(x.get(), PointerRoot, RevertToPointerRoot, CurrentTime);
    // The sync waits until the X server has handled the focus change, so the focus has moved
    // before the notification goes out.
    XSync(x.get(), False);

    page_calls(Json::array({Json{{"command", "send_notification"},
                                 {"args", Json{{"title", "T"}, {"body", "B"}, {"data", Json{{"chatId", "c1"}}}}}}}));
    ASSERT_TRUE(program.wait_for([&] { return !reported("results").empty(); }));
    EXPECT_EQ(reported("results")[0], (Json{{"command", "send_notification"}, {"ok", true}, {"value", nullptr}}));

    // The reported result does not prove that the popup can be clicked yet, so the click is
    // repeated, with up to 1 s for the event after each try and about 20 s in all.
    ASSERT_TRUE(wait_until([&] {
        platform::Command click("dunstctl");
        click.args({"action", "0"}).env("DBUS_SESSION_BUS_ADDRESS", bus_->address());
        auto run = platform::spawn(std::move(click));
        if (run) (void)run->wait();
        return program.wait_for([&] { return page_got("notification-clicked"); }, 1s);
    }, 20s));
    for (const auto& e : reported("events")) {
        if (e["event"] == "notification-clicked") {
            EXPECT_EQ(e["payload"], (Json{{"chatId", "c1"}}));
        }
    }
    EXPECT_TRUE(x.viewable(*main));
    // Focus may arrive after the event, so this is polled. Each try climbs from the focused window
    // through its parents: a focused child whose parent is the main window succeeds on the second
    // step.
    EXPECT_TRUE(wait_until([&] {
        ::Window focus = 0;
        int revert = 0;
        XGetInputFocus(x.get(), &focus, &revert);
        // The focus sits on the main window or one of its children.
        for (::Window w = focus; w != 0 && w != PointerRoot;) {
            if (w == *main) return true;
            ::Window root = 0, parent = 0, *children = nullptr;
            unsigned n = 0;
            if (!XQueryTree(x.get(), w, &root, &parent, &children, &n)) return false;
            if (children) XFree(children);
            // A parent equal to the root means a top-level window was reached without meeting the
            // main one, so the focus is elsewhere and the next try starts afresh.
            if (parent == root) return false;
            w = parent;
        }
        return false;
    }));
    EXPECT_EQ(program.close_and_wait(), 0);
    (void)daemon->kill();
    (void)daemon->wait();
}

}  // namespace
}  // namespace tovrane::testing
