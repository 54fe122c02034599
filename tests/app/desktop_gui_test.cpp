// The desktop program as a user meets it: on the test display with a window
// manager and (mostly) a tray host, a fixture web application whose page
// reports the program's events and answers the exit-time usage flush, keys
// and clicks through xdotool. Each test runs in a network namespace of its
// own, so the program's server port is its own.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/json.h"
#include "platform/files/private_files.h"
#include "platform/process/process.h"
#include "tests/support/desktop_session.h"
#include "tests/support/private_bus.h"
#include "tests/support/program_run.h"
#include "tests/support/wait.h"

namespace {

namespace fs = std::filesystem;
using base::json::Json;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using test_support::DesktopSession;
using test_support::lines_of;
using test_support::ProgramRun;
using test_support::read_text;
using test_support::wait_until;
using test_support::XDisplay;
using testing::Contains;
using testing::ElementsAre;
using testing::HasSubstr;

const fs::path kFixtureWebApp = fs::path(TOVRANE_SOURCE_DIR) / "tests" / "app" / "fixtures" / "desktop";
constexpr const char* kFlushTimedOut = "[usage_flush] Timed out waiting for frontend flush; proceeding";

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

class Desktop : public testing::Test {
protected:
    void SetUp() override {
        home_ = *platform::make_private_dir(fs::temp_directory_path(), "desktop-gui-");
        fs::create_directories(home_ / "tmp");
        fs::create_directories(reports());
        program_ = test_support::make_package(home_ / "package", kFixtureWebApp);
    }
    void TearDown() override { fs::remove_all(home_); }

    fs::path reports() const { return home_ / "reports"; }

    // `flush`: how the page answers the exit-time flush ("never", or a delay
    // in milliseconds).
    ProgramRun::Options options(const std::string& flush = "0") const {
        ProgramRun::Options o;
        o.env = {"TMPDIR=" + (home_ / "tmp").string(), "TOVRANE_TEST_REPORT_DIR=" + reports().string(),
                 "TOVRANE_TEST_FLUSH=" + flush};
        o.program = program_;
        return o;
    }

    // The page's reports of one kind ("events", "results"), oldest first.
    std::vector<Json> reported(const std::string& kind) const {
        std::vector<Json> out;
        for (const auto& line : lines_of(read_text(reports() / (kind + ".jsonl")))) {
            if (auto v = base::json::parse(line)) out.push_back(*v);
        }
        return out;
    }

    bool page_got(const std::string& event, const Json& payload = nullptr) const {
        for (const auto& e : reported("events")) {
            if (e["event"] == event && (payload.is_null() || e["payload"] == payload)) return true;
        }
        return false;
    }

    // Waits for the program's window and for its server page to be loaded.
    std::optional<::Window> ready_window(ProgramRun& program, XDisplay& x) {
        auto w = program.main_window(x);
        if (!w) return std::nullopt;
        if (!program.wait_for([&] { return page_got("ready"); })) {
            ADD_FAILURE() << "the page never reported; the program's log:\n" << program.err() << program.out();
            return std::nullopt;
        }
        return w;
    }

    // Asks the page to make these IPC calls, in order; `as`: the page opened
    // as "/?as={as}" rather than window "main"'s.
    void page_calls(const Json& calls, const std::string& as = "") const {
        const std::string name = as.empty() ? "control" : "control-" + as;
        std::ofstream(reports() / (name + ".tmp")) << base::json::dump(calls);
        fs::rename(reports() / (name + ".tmp"), reports() / (name + ".json"));
    }

    std::vector<pid_t> node_pids() const {
        std::vector<pid_t> pids;
        for (const auto& l : lines_of(read_text(reports() / "node-pids"))) pids.push_back(std::stoi(l));
        return pids;
    }

    std::size_t scheduler_stops() const { return lines_of(read_text(reports() / "scheduler.log")).size(); }

    // When `line` first shows in the program's standard output (or error).
    static std::optional<Clock::time_point> when_printed(ProgramRun& program, const std::string& line,
                                                         bool on_stderr = false) {
        const auto has = [&] {
            const auto lines = lines_of(on_stderr ? program.err() : program.out());
            return std::find(lines.begin(), lines.end(), line) != lines.end();
        };
        if (!program.wait_for(has, 20s)) return std::nullopt;
        return Clock::now();
    }

    fs::path home_;
    fs::path program_;
};

// The shutdown lines of stdout in order, without what the Node.js clean-up
// prints of its own in between.
std::vector<std::string> exit_lines(const std::string& out) {
    std::vector<std::string> kept;
    for (const auto& l : lines_of(out)) {
        if (l.rfind("📴", 0) == 0 || l.find("scheduler") != std::string::npos || l.rfind("[usage_flush]", 0) == 0) {
            kept.push_back(l);
        }
    }
    return kept;
}

TEST_F(Desktop, CtrlQWithAPageThatNeverConfirmsWaitsThenShutsDownInOrder) {
    DesktopSession desktop(true);
    ASSERT_TRUE(desktop.ok());
    ProgramRun program(home_, options("never"));
    XDisplay x;
    auto window = ready_window(program, x);
    ASSERT_TRUE(window);
    const auto node = node_pids();
    ASSERT_EQ(node.size(), 1u);

    ASSERT_TRUE(test_support::press_keys_in(*window, "ctrl+q"));
    const auto requested = when_printed(program, "📴 Exit requested");
    ASSERT_TRUE(requested);
    const auto timed_out = when_printed(program, kFlushTimedOut, true);
    ASSERT_TRUE(timed_out);
    // The flush wait is 2.5 s; a busy machine only lengthens what the test
    // sees of it.
    EXPECT_GE(seconds(*timed_out - *requested), 2.1);
    EXPECT_LT(seconds(*timed_out - *requested), 6.0);
    EXPECT_EQ(program.wait_exit(), 0);

    EXPECT_EQ(exit_lines(program.out()), (std::vector<std::string>{
                                             "📴 Exit requested",
                                             "📴 Shutting down background services...",
                                             "📴 Releasing power management resources...",
                                             "📴 Stopping scheduler...",
                                             "✅ Local scheduler stopped via API",
                                             "📴 Cleaning up Node.js process...",
                                             "📴 Background service shutdown complete.",
                                         }));
    EXPECT_TRUE(page_got("app-exit-requested"));
    EXPECT_EQ(scheduler_stops(), 1u);
    EXPECT_FALSE(platform::pid_alive(node[0]));
}

TEST_F(Desktop, APageThatConfirmsAfterHalfASecondHoldsTheExitThatLong) {
    DesktopSession desktop(true);
    ASSERT_TRUE(desktop.ok());
    ProgramRun program(home_, options("500"));
    XDisplay x;
    auto window = ready_window(program, x);
    ASSERT_TRUE(window);

    ASSERT_TRUE(test_support::press_keys_in(*window, "ctrl+q"));
    const auto requested = when_printed(program, "📴 Exit requested");
    const auto shutting_down = when_printed(program, "📴 Shutting down background services...");
    const auto complete = when_printed(program, "📴 Background service shutdown complete.");
    ASSERT_TRUE(requested && shutting_down && complete);
    EXPECT_EQ(program.wait_exit(), 0);
    const auto exited = Clock::now();
    // The exit takes the page's half second longer than the shutdown, and
    // ends on the page's answer, not on the 2.5 s wait for a page that never
    // answers (a busy machine may stretch the time itself past 2.5 s).
    EXPECT_GE(seconds((exited - *requested) - (*complete - *shutting_down)), 0.3);
    EXPECT_THAT(lines_of(program.out()), Contains("[usage_flush] Frontend confirmed flush"));
    EXPECT_THAT(program.err(), testing::Not(HasSubstr(kFlushTimedOut)));
}

// The toolkit reports nothing amiss through a whole run with a tray host;
// the tray icon still carries its id as its class name.
TEST_F(Desktop, ANormalStartAndCtrlQLeaveNoToolkitCritical) {
    DesktopSession desktop(true);
    ASSERT_TRUE(desktop.ok());
    ProgramRun program(home_, options());
    XDisplay x;
    auto window = ready_window(program, x);
    ASSERT_TRUE(window);
    ASSERT_TRUE(program.wait_for([&] { return x.find_window_of_class(program.pid(), "main-tray").has_value(); }));
    ASSERT_TRUE(test_support::press_keys_in(*window, "ctrl+q"));
    EXPECT_EQ(program.wait_exit(), 0);
    EXPECT_THAT(program.err(), testing::Not(HasSubstr("CRITICAL")));
}

TEST_F(Desktop, ClosingHidesToTheTrayAndATrayClickBringsTheWindowBack) {
    DesktopSession desktop(true);
    ASSERT_TRUE(desktop.ok());
    ProgramRun program(home_, options());
    XDisplay x;
    auto window = ready_window(program, x);
    ASSERT_TRUE(window);
    ASSERT_TRUE(program.wait_for([&] { return x.find_window_of_class(program.pid(), "main-tray").has_value(); }));

    x.request_close(*window);
    ASSERT_TRUE(when_printed(program, "📴 Close requested: minimizing to tray"));
    EXPECT_TRUE(program.wait_for([&] { return !x.viewable(*window); }));
    EXPECT_TRUE(program.wait_for([&] { return page_got("desktop-window-hidden"); }));

    auto icon = x.find_window_of_class(program.pid(), "main-tray");
    ASSERT_TRUE(icon);
    // Clicked where the tray host shows it, once it is embedded there.
    ASSERT_TRUE(program.wait_for([&] { return x.viewable(*icon); }));
    auto area = x.geometry(*icon);
    ASSERT_TRUE(area);
    ASSERT_TRUE(test_support::click_at(*area));
    EXPECT_TRUE(program.wait_for([&] { return x.viewable(*window); }));
    EXPECT_TRUE(program.wait_for([&] { return page_got("desktop-window-restored"); }));
    // Hiding to the tray did not end it: it answered the click afterwards.
    EXPECT_EQ(program.wait_exit(0ms), -1) << "the program must keep running";

    // The tray's menu: the context click opens it; its last item quits.
    ASSERT_TRUE(test_support::click_at(*area, 3));
    ASSERT_TRUE(test_support::wait_for_popup_menu(program.pid()));
    ASSERT_TRUE(test_support::xdotool({"key", "Up", "Return"}));
    ASSERT_TRUE(when_printed(program, "📴 Exit requested"));
    EXPECT_EQ(program.wait_exit(), 0);
}

TEST_F(Desktop, WithoutATrayHostClosingTheWindowEndsTheProgram) {
    DesktopSession desktop(false);
    ASSERT_TRUE(desktop.ok());
    ProgramRun program(home_, options());
    XDisplay x;
    auto window = ready_window(program, x);
    ASSERT_TRUE(window);
    x.request_close(*window);
    EXPECT_EQ(program.wait_exit(), 0);
    EXPECT_THAT(program.out(), testing::Not(HasSubstr("minimizing to tray")));
    EXPECT_THAT(lines_of(program.out()), Contains("📴 Exit requested"));
    EXPECT_THAT(lines_of(program.out()), Contains("📴 Background service shutdown complete."));
}

TEST_F(Desktop, ASecondStartHandsItsLinkToTheRunningWindowAndEnds) {
    DesktopSession desktop(true);
    ASSERT_TRUE(desktop.ok());
    ProgramRun first(home_, options());
    XDisplay x;
    auto window = ready_window(first, x);
    ASSERT_TRUE(window);
    // The deep-link scheme is registered for this user.
    EXPECT_THAT(read_text(home_ / ".config" / "mimeapps.list"), HasSubstr("x-scheme-handler/tovrane=tovrane-handler.desktop;"));
    EXPECT_THAT(read_text(home_ / ".local" / "share" / "applications" / "tovrane-handler.desktop"),
                HasSubstr("Exec=" + program_.string() + " %u"));
    x.request_close(*window);
    ASSERT_TRUE(first.wait_for([&] { return !x.viewable(*window); }));

    fs::create_directories(home_ / "second");
    ProgramRun::Options second_options = options();
    second_options.args = {"tovrane://open?id=1"};
    second_options.output_dir = home_ / "second";
    // Exit code 0 is the delivered hand-over: one that fails ends the start
    // with 1.
    ProgramRun second(home_, second_options);
    EXPECT_EQ(second.wait_exit(20s), 0) << second.err();

    EXPECT_TRUE(first.wait_for([&] { return x.viewable(*window); }));
    EXPECT_TRUE(first.wait_for([&] { return page_got("deep-link://new-url", Json::array({"tovrane://open?id=1"})); }));
    EXPECT_TRUE(first.wait_for([&] { return page_got("desktop-window-restored"); }));
    // The pages can read the link afterwards, too.
    page_calls(Json::array({{{"command", "plugin:deep-link|get_current"}}}));
    ASSERT_TRUE(first.wait_for([&] { return !reported("results").empty(); }));
    EXPECT_EQ(reported("results")[0]["value"], Json::array({"tovrane://open?id=1"}));
    EXPECT_EQ(first.wait_exit(0ms), -1);
}

// Without a runtime folder the claim lives in the user's cache folder: a
// folder another user made in the shared temporary folder under the name a
// claim once used changes nothing. The second start hands over, and the
// first one's server keeps answering.
TEST_F(Desktop, WithoutARuntimeFolderAForeignTemporaryFolderMakesNoSecondFirstInstance) {
    DesktopSession desktop(false);
    ASSERT_TRUE(desktop.ok());
    const fs::path foreign = home_ / "tmp" / ("com.tovrane.desktop-" + std::to_string(::geteuid()));
    fs::create_directories(foreign);
    if (::geteuid() == 0) {
        ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
    }
    ProgramRun::Options first_options = options();
    first_options.env.push_back("XDG_RUNTIME_DIR=");
    ProgramRun first(home_, first_options);
    XDisplay x;
    ASSERT_TRUE(ready_window(first, x));
    EXPECT_TRUE(fs::exists(home_ / ".cache" / "com.tovrane.desktop" / "com.tovrane.desktop.lock"));

    fs::create_directories(home_ / "second");
    ProgramRun::Options second_options = first_options;
    second_options.output_dir = home_ / "second";
    ProgramRun second(home_, second_options);
    EXPECT_EQ(second.wait_exit(20s), 0) << second.err();
    EXPECT_EQ(first.wait_exit(0ms), -1);
    page_calls(Json::array({{{"command", "get_server_status"}}}));
    ASSERT_TRUE(first.wait_for([&] { return !reported("results").empty(); }));
    EXPECT_EQ(reported("results")[0]["value"]["running"], true);
}

TEST_F(Desktop, RestartAppEndsInANewProcessAfterTheShutdown) {
    DesktopSession desktop(false);
    ASSERT_TRUE(desktop.ok());
    ProgramRun program(home_, options());
    XDisplay x;
    ASSERT_TRUE(ready_window(program, x));
    page_calls(Json::array({{{"command", "restart_app"}}}));
    EXPECT_EQ(program.wait_exit(), 0);

    // The new run writes to the same output after the old one's last line.
    EXPECT_TRUE(wait_until([&] {
        const auto out = program.out();
        const auto done = out.find("📴 Background service shutdown complete.");
        return done != std::string::npos && out.find("📄 Startup log:", done) != std::string::npos;
    }));
    EXPECT_THAT(lines_of(program.out()), Contains("🔄 Relaunch requested"));
    std::vector<pid_t> relaunched;
    ASSERT_TRUE(wait_until([&] { return !(relaunched = x.pids_with_window("Tovrane", "tovrane")).empty(); }));
    ASSERT_EQ(relaunched.size(), 1u);
    EXPECT_NE(relaunched[0], program.pid());
    // It starts its own server once the old one is gone; then it is closed
    // (no tray: it ends).
    EXPECT_TRUE(wait_until([&] { return node_pids().size() == 2; }));
    if (auto w = x.find_window(relaunched[0], "Tovrane", "tovrane")) x.request_close(*w);
    if (!wait_until([&] { return !platform::pid_alive(relaunched[0]); }, 20s)) {
        (void)platform::kill_process_group(relaunched[0], SIGKILL);
        ADD_FAILURE() << "the relaunched program did not end when its window was closed";
    }
}

TEST_F(Desktop, ARelaunchThatCannotStartIsReportedOnceToTheNextRun) {
    DesktopSession desktop(false);
    ASSERT_TRUE(desktop.ok());
    {
        ProgramRun program(home_, options());
        XDisplay x;
        ASSERT_TRUE(ready_window(program, x));
        // The program file goes away, as an uninstall would take it.
        fs::remove(program_);
        page_calls(Json::array({{{"command", "restart_app"}}}));
        EXPECT_EQ(program.wait_exit(), 0);
        EXPECT_THAT(lines_of(program.err()), Contains("⚠️  Relaunch failed: No such file or directory (os error 2)"));
    }
    EXPECT_TRUE(fs::exists(home_ / ".tovrane-cn" / "data" / "update_relaunch_error.json"));

    fs::remove_all(home_ / "package");
    fs::remove(reports() / "events.jsonl");
    fs::remove(reports() / "results.jsonl");
    program_ = test_support::make_package(home_ / "package", kFixtureWebApp);
    ProgramRun program(home_, options());
    XDisplay x;
    auto window = ready_window(program, x);
    ASSERT_TRUE(window);
    page_calls(Json::array({{{"command", "consume_relaunch_error"}}, {{"command", "consume_relaunch_error"}}}));
    ASSERT_TRUE(program.wait_for([&] { return reported("results").size() == 2; }));
    const auto results = reported("results");
    EXPECT_EQ(results[0]["value"]["error"], "No such file or directory (os error 2)");
    EXPECT_TRUE(results[0]["value"]["failed_at_ms"].is_number_unsigned());
    EXPECT_EQ(results[1]["value"], nullptr);
    x.request_close(*window);
    EXPECT_EQ(program.wait_exit(), 0);
}

TEST_F(Desktop, TwoQuitsWithinASecondEndTheProgramPromptly) {
    DesktopSession desktop(true);
    ASSERT_TRUE(desktop.ok());
    ProgramRun program(home_, options("never"));
    XDisplay x;
    auto window = ready_window(program, x);
    ASSERT_TRUE(window);
    // Both presses from one xdotool, 300 ms apart however busy the machine.
    ASSERT_TRUE(test_support::xdotool({"windowactivate", "--sync", std::to_string(*window)}));
    ASSERT_TRUE(test_support::xdotool({"key", "--clearmodifiers", "--delay", "300", "ctrl+q", "ctrl+q"}));
    EXPECT_EQ(program.wait_exit(), 0);
    EXPECT_THAT(lines_of(program.out()), Contains("📴 Background service shutdown complete."));
    EXPECT_THAT(program.err(), testing::Not(HasSubstr(kFlushTimedOut)));
}

// The window's map state as xwininfo reports it ("IsViewable", "IsUnMapped").
std::string map_state(const fs::path& scratch, ::Window w) {
    platform::Command cmd("xwininfo");
    cmd.arg("-id").arg(std::to_string(w));
    const fs::path out = scratch / "xwininfo.txt";
    cmd.standard_output(platform::Stdio::file(
        platform::UniqueFd(::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600))));
    cmd.standard_error(platform::Stdio::null());
    auto child = platform::spawn(std::move(cmd));
    if (!child || !child->wait()) return "";
    for (const auto& l : lines_of(read_text(out))) {
        if (const auto at = l.find("Map State: "); at != std::string::npos) return l.substr(at + 11);
    }
    return "";
}

// The framework's core commands from the program's own page: window queries
// and operations on the real window, events through a registered callback,
// and a window opened under the label "agent-debug", which has that label's
// grants (it may close itself; "main" may not).
TEST_F(Desktop, TheFrameworkCoreCommandsActOnTheRealWindows) {
    DesktopSession desktop(false);
    ASSERT_TRUE(desktop.ok());
    ProgramRun program(home_, options());
    XDisplay x;
    auto window = ready_window(program, x);
    ASSERT_TRUE(window);
    const auto results = [&](const std::string& kind = "results") { return reported(kind); };

    // "main" may ask whether it is visible but not hide itself: only the
    // overlay's grants hold hide and show. The refusal leaves it mapped.
    page_calls(Json::array({{{"command", "plugin:window|is_visible"}}, {{"command", "plugin:window|hide"}}}));
    ASSERT_TRUE(program.wait_for([&] { return results().size() == 2; }));
    EXPECT_EQ(results()[0]["value"], true);
    EXPECT_EQ(results()[1]["ok"], false);
    EXPECT_EQ(results()[1]["value"], "Command plugin:window|hide not allowed by ACL");
    EXPECT_EQ(map_state(home_, *window), "IsViewable");

    page_calls(Json::array({
        {{"command", "plugin:event|listen"}, {"callback", "greeting"},
         {"args", {{"event", "greeting"}, {"target", {{"kind", "Any"}}}}}},
        {{"command", "plugin:event|emit"}, {"args", {{"event", "greeting"}, {"payload", {{"hello", "world"}}}}}},
    }));
    ASSERT_TRUE(program.wait_for([&] { return !results("callbacks").empty(); }));
    const Json heard = results("callbacks")[0];
    EXPECT_EQ(heard["name"], "greeting");
    EXPECT_EQ(heard["message"]["event"], "greeting");
    EXPECT_EQ(heard["message"]["payload"], Json({{"hello", "world"}}));
    EXPECT_EQ(heard["message"]["id"], results()[2]["value"]);

    page_calls(Json::array({
        {{"command", "plugin:window|close"}},
        {{"command", "plugin:webview|create_webview_window"},
         {"args", {{"options", {{"label", "agent-debug"}, {"url", "/?as=agent-debug"}, {"title", "Agent debug"}}}}}},
    }));
    ASSERT_TRUE(program.wait_for([&] { return results().size() == 6; }));
    EXPECT_EQ(results()[4]["value"], "Command plugin:window|close not allowed by ACL");
    EXPECT_EQ(results()[5]["ok"], true) << base::json::dump(results()[5]);
    std::optional<::Window> debug;
    ASSERT_TRUE(program.wait_for([&] { return (debug = x.find_window(program.pid(), "Agent debug")).has_value(); }));

    // The new window's page: its grants are those of "agent-debug".
    page_calls(Json::array({{{"command", "plugin:window|title"}}, {{"command", "get_host_os"}},
                            {{"command", "plugin:window|close"}}}),
               "agent-debug");
    ASSERT_TRUE(program.wait_for([&] { return results("results-agent-debug").size() >= 2; }));
    const auto debug_results = results("results-agent-debug");
    EXPECT_EQ(debug_results[0]["value"], "Agent debug");
    EXPECT_EQ(debug_results[1]["value"], "Command get_host_os not allowed by ACL");
    EXPECT_TRUE(program.wait_for([&] { return !x.find_window(program.pid(), "Agent debug").has_value(); }));
    EXPECT_TRUE(x.viewable(*window));
    EXPECT_EQ(program.wait_exit(0ms), -1) << "closing the other window must not end the program";
}

// ------------------------------------------------------------ tray hosts and session end

const fs::path kSniWatcher = fs::path(TOVRANE_SOURCE_DIR) / "tests" / "tools" / "sni-watcher";

const std::vector<std::string> kFullExit{
    "📴 Exit requested",
    "📴 Shutting down background services...",
    "📴 Releasing power management resources...",
    "📴 Stopping scheduler...",
    "✅ Local scheduler stopped via API",
    "📴 Cleaning up Node.js process...",
    "📴 Background service shutdown complete.",
};

// The exit sequence's lines: those of exit_lines without the page's flush
// (how soon the page answers varies) and the earlier closes to the tray.
std::vector<std::string> sequence_lines(const std::string& out) {
    std::vector<std::string> kept;
    for (const auto& l : exit_lines(out)) {
        if (l.rfind("[usage_flush]", 0) != 0 && l.find("minimizing to tray") == std::string::npos) kept.push_back(l);
    }
    return kept;
}

// A StatusNotifierWatcher with a host (tests/tools/sni-watcher) on a bus of
// the test's own; each item that registers is a line of `items`.
class SniWatcher {
public:
    SniWatcher(const std::string& bus, const fs::path& items) {
        platform::Command cmd("/usr/bin/python3");
        cmd.arg(kSniWatcher.string()).arg("watch").arg(items.string()).env("DBUS_SESSION_BUS_ADDRESS", bus);
        cmd.standard_input(platform::Stdio::null()).standard_output(platform::Stdio::null());
        if (auto child = platform::spawn(std::move(cmd))) child_.emplace(std::move(*child));
    }
    ~SniWatcher() { stop(); }
    SniWatcher(const SniWatcher&) = delete;
    SniWatcher& operator=(const SniWatcher&) = delete;

    bool started() const { return child_.has_value(); }
    void stop() {
        if (!child_) return;
        (void)child_->kill();
        (void)child_->wait();
        child_.reset();
    }

private:
    std::optional<platform::Child> child_;
};

class TrayHosts : public Desktop {
protected:
    void SetUp() override {
        Desktop::SetUp();
        fs::create_directories(home_ / "bus");
        bus_.emplace(home_ / "bus");
    }
    void TearDown() override {
        bus_.reset();
        Desktop::TearDown();
    }

    ProgramRun::Options bus_options() const {
        auto o = options();
        o.env.push_back("DBUS_SESSION_BUS_ADDRESS=" + bus_->address());
        return o;
    }

    // A host's request through sni-watcher; its output, none when it fails.
    std::optional<std::string> host(const std::vector<std::string>& args) const {
        std::vector<std::string> argv{"/usr/bin/python3", kSniWatcher.string()};
        argv.insert(argv.end(), args.begin(), args.end());
        return output_of(argv);
    }

    // The menu's labels as the host reads them with GetLayout.
    std::vector<std::string> menu_labels(const std::string& service) const {
        std::vector<std::string> labels;
        for (const auto& l : lines_of(host({"layout", service}).value_or(""))) labels.push_back(l.substr(l.find('\t') + 1));
        return labels;
    }

    // What `argv` prints, on the test's bus and display; none when it fails.
    std::optional<std::string> output_of(const std::vector<std::string>& argv) const {
        const fs::path out = home_ / "command.out";
        platform::Command cmd(argv.front());
        cmd.args(std::vector<std::string>(argv.begin() + 1, argv.end())).env("DBUS_SESSION_BUS_ADDRESS", bus_->address());
        cmd.standard_input(platform::Stdio::null())
            .standard_output(platform::Stdio::file(
                platform::UniqueFd(::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600))));
        auto child = platform::spawn(std::move(cmd));
        if (!child) return std::nullopt;
        auto status = child->wait();
        if (!status || !status->success()) return std::nullopt;
        return read_text(out);
    }

    // The bus name of the first item that registered with the watcher.
    std::optional<std::string> registered_item(ProgramRun& program) const {
        std::optional<std::string> service;
        program.wait_for([&] {
            const auto items = lines_of(read_text(home_ / "items"));
            if (!items.empty()) service = items.front();
            return service.has_value();
        });
        return service;
    }

    std::optional<test_support::PrivateBus> bus_;
};

constexpr const char* kTrayShown = "🔔 A tray shows the icon: closing the window hides it to the tray";
constexpr const char* kTrayGone = "🔕 No tray shows the icon: closing the window ends the program";

TEST_F(TrayHosts, AWatcherStartedAfterTheProgramGetsTheItemWhoseMenuRunsTheExit) {
    DesktopSession desktop(false);
    ASSERT_TRUE(desktop.ok() && bus_->ok());
    ProgramRun program(home_, bus_options());
    XDisplay x;
    auto window = ready_window(program, x);
    ASSERT_TRUE(window);
    const auto node = node_pids();
    ASSERT_EQ(node.size(), 1u);
    // A panel that comes up a while after the program.
    std::this_thread::sleep_for(3s);
    SniWatcher watcher(bus_->address(), home_ / "items");
    ASSERT_TRUE(watcher.started());
    const auto service = registered_item(program);
    ASSERT_TRUE(service) << program.out() << program.err();
    ASSERT_TRUE(when_printed(program, kTrayShown));
    EXPECT_THAT(menu_labels(*service), ElementsAre("Show Tovrane", "Prevent sleep: off", "Quit Tovrane"));

    // Closing hides to the tray; the host's activation, then the menu's
    // "Show Tovrane", bring the window back.
    x.request_close(*window);
    ASSERT_TRUE(when_printed(program, "📴 Close requested: minimizing to tray"));
    ASSERT_TRUE(program.wait_for([&] { return !x.viewable(*window); }));
    ASSERT_TRUE(host({"activate", *service}));
    EXPECT_TRUE(program.wait_for([&] { return x.viewable(*window); }));
    x.request_close(*window);
    ASSERT_TRUE(program.wait_for([&] { return !x.viewable(*window); }));
    ASSERT_TRUE(host({"click", *service, "Show Tovrane"}));
    EXPECT_TRUE(program.wait_for([&] { return x.viewable(*window); }));

    ASSERT_TRUE(host({"click", *service, "Quit Tovrane"}));
    EXPECT_EQ(program.wait_exit(), 0);
    EXPECT_EQ(sequence_lines(program.out()), kFullExit);
    EXPECT_TRUE(page_got("app-exit-requested"));
    EXPECT_EQ(scheduler_stops(), 1u);
    EXPECT_FALSE(platform::pid_alive(node[0]));
}

TEST_F(TrayHosts, WhenTheWatcherStopsClosingTheWindowEndsTheProgram) {
    DesktopSession desktop(false);
    ASSERT_TRUE(desktop.ok() && bus_->ok());
    SniWatcher watcher(bus_->address(), home_ / "items");
    ASSERT_TRUE(watcher.started());
    ProgramRun program(home_, bus_options());
    XDisplay x;
    auto window = ready_window(program, x);
    ASSERT_TRUE(window);
    ASSERT_TRUE(registered_item(program));
    ASSERT_TRUE(when_printed(program, kTrayShown));

    // Hosts that read the icon theme find the installed icon by its name;
    // the others pick among the pixmaps, and the window's icon comes at
    // every size a desktop draws.
    EXPECT_EQ(output_of({"/usr/bin/gdbus", "call", "--session", "--dest", *registered_item(program), "--object-path",
                         "/StatusNotifierItem", "--method", "org.freedesktop.DBus.Properties.Get",
                         "org.kde.StatusNotifierItem", "IconName"}),
              "(<'tovrane'>,)\n");
    std::vector<std::string> pixmap_sizes;
    for (const auto& line : lines_of(host({"pixmap", *registered_item(program)}).value_or(""))) {
        pixmap_sizes.push_back(line.substr(0, line.find(' ', line.find(' ') + 1)));
    }
    EXPECT_THAT(pixmap_sizes, ElementsAre("22 22", "32 32", "48 48", "64 64"));
    std::vector<std::string> window_sizes;
    const auto wm_icon = output_of({"/usr/bin/xprop", "-len", "16777216", "-id", std::to_string(*window), "_NET_WM_ICON"});
    for (const auto& line : lines_of(wm_icon.value_or(""))) {
        if (const auto at = line.find("Icon ("); at != std::string::npos) {
            window_sizes.push_back(line.substr(at + 6, line.find(')', at) - at - 6));
        }
    }
    EXPECT_THAT(window_sizes, ElementsAre("16 x 16", "22 x 22", "32 x 32", "48 x 48", "64 x 64", "128 x 128",
                                          "256 x 256"));

    watcher.stop();
    ASSERT_TRUE(when_printed(program, kTrayGone));
    x.request_close(*window);
    EXPECT_EQ(program.wait_exit(), 0);
    EXPECT_THAT(program.out(), testing::Not(HasSubstr("minimizing to tray")));
    EXPECT_EQ(sequence_lines(program.out()), kFullExit);
}

// Logout, shutdown, `kill` and Ctrl+C: each signal runs the whole exit
// sequence once and the program ends with 0, leaving no Node.js server.
TEST_F(Desktop, SessionEndSignalsRunTheExitSequence) {
    DesktopSession desktop(false);
    ASSERT_TRUE(desktop.ok());
    for (const auto& [signo, name] : std::vector<std::pair<int, std::string>>{
             {SIGTERM, "SIGTERM"}, {SIGINT, "SIGINT"}, {SIGHUP, "SIGHUP"}}) {
        fs::remove(reports() / "events.jsonl");
        fs::remove(reports() / "scheduler.log");
        fs::remove(reports() / "node-pids");
        // The page never confirms its flush: its report of the request has
        // the whole flush wait to land before the server stops.
        ProgramRun program(home_, options("never"));
        XDisplay x;
        ASSERT_TRUE(ready_window(program, x)) << name;
        const auto node = node_pids();
        ASSERT_EQ(node.size(), 1u) << name;
        // The page's listeners are in place once a later call of its has
        // been answered.
        fs::remove(reports() / "results.jsonl");
        page_calls(Json::array({{{"command", "get_server_status"}}}));
        ASSERT_TRUE(program.wait_for([&] { return !reported("results").empty(); })) << name;
        ASSERT_EQ(::kill(program.pid(), signo), 0);
        EXPECT_EQ(program.wait_exit(), 0) << name;
        auto expected = kFullExit;
        expected.insert(expected.begin(), "📴 " + name + " received");
        EXPECT_EQ(sequence_lines(program.out()), expected) << name;
        EXPECT_TRUE(page_got("app-exit-requested")) << name;
        EXPECT_EQ(scheduler_stops(), 1u) << name;
        EXPECT_FALSE(platform::pid_alive(node[0])) << name;
    }
}

TEST_F(Desktop, ASecondSignalDuringTheExitEndsTheProgramAtOnce) {
    DesktopSession desktop(false);
    ASSERT_TRUE(desktop.ok());
    // The page never confirms its flush: the exit would wait 2.5 s for it.
    ProgramRun program(home_, options("never"));
    XDisplay x;
    ASSERT_TRUE(ready_window(program, x));
    const auto node = node_pids();
    ASSERT_EQ(node.size(), 1u);
    ASSERT_EQ(::kill(program.pid(), SIGTERM), 0);
    ASSERT_TRUE(when_printed(program, "📴 Exit requested"));
    ASSERT_EQ(::kill(program.pid(), SIGINT), 0);
    EXPECT_EQ(program.wait_exit(), 128 + SIGINT);
    EXPECT_THAT(lines_of(program.out()), Contains("📴 SIGINT during the exit: ending now"));
    EXPECT_THAT(program.err(), testing::Not(HasSubstr(kFlushTimedOut)));
    // The server goes with the program.
    EXPECT_TRUE(wait_until([&] { return !platform::pid_alive(node[0]); }));
}

TEST_F(Desktop, ASignalDuringAQuitLetsTheSequenceFinish) {
    DesktopSession desktop(false);
    ASSERT_TRUE(desktop.ok());
    ProgramRun program(home_, options("never"));
    XDisplay x;
    auto window = ready_window(program, x);
    ASSERT_TRUE(window);
    ASSERT_TRUE(test_support::press_keys_in(*window, "ctrl+q"));
    ASSERT_TRUE(when_printed(program, "📴 Exit requested"));
    ASSERT_EQ(::kill(program.pid(), SIGTERM), 0);
    EXPECT_EQ(program.wait_exit(), 0);
    EXPECT_THAT(lines_of(program.out()), Contains("📴 SIGTERM received during the exit"));
    EXPECT_THAT(lines_of(program.out()), Contains("📴 Background service shutdown complete."));
}

// The windows need an X server; a Wayland display that is there is never
// named as missing, only its lacking Xwayland.
TEST_F(Desktop, WithoutAnXServerTheProgramSaysWhatIsMissing) {
    const fs::path runtime = home_ / "runtime";
    fs::create_directories(runtime);
    const int wayland = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(wayland, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string socket_path = (runtime / "wayland-9").string();
    ASSERT_LT(socket_path.size(), sizeof(addr.sun_path));
    std::copy(socket_path.begin(), socket_path.end(), addr.sun_path);
    ASSERT_EQ(::bind(wayland, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    ASSERT_EQ(::listen(wayland, 1), 0);

    const std::vector<std::pair<std::vector<std::string>, std::string>> cases{
        {{"DISPLAY=", "WAYLAND_DISPLAY="}, "❌ cannot open a display: no X server (DISPLAY is not set)"},
        {{"DISPLAY=:87", "WAYLAND_DISPLAY=wayland-87"}, "❌ cannot open a display: no X server at DISPLAY=:87"},
        {{"DISPLAY=", "WAYLAND_DISPLAY=wayland-9"},
         "❌ cannot open a display: no X server (DISPLAY is not set); the Wayland session at WAYLAND_DISPLAY=wayland-9 "
         "offers no Xwayland"},
    };
    for (const auto& [env, line] : cases) {
        auto o = options();
        o.env.insert(o.env.end(), env.begin(), env.end());
        ProgramRun program(home_, o);
        EXPECT_EQ(program.wait_exit(), 1) << line;
        EXPECT_THAT(lines_of(program.err()), ElementsAre(line));
        EXPECT_THAT(program.out() + program.err(), testing::Not(HasSubstr("PANIC")));
    }
    ::close(wayland);
}

}  // namespace
