// The start-up display for real: the program (or the set-up hook in this
// process) on the test display with WebKitGTK windows, each test in a
// network namespace of its own. The program starts a fixture web
// application with the bundled Node.js; the in-process tests serve their
// pages themselves.
#include <signal.h>

#include <charconv>
#include <cstdlib>
#include <fstream>
#include <set>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/console.h"
#include "webview/gtk/gtk_app.h"
#include "platform/files/private_files.h"
#include "src/ipc/app_context.h"
#include "src/app/page_generation.h"
#include "tests/support/stand_in_recording.h"
#include "src/node/status.h"
#include "src/app/setup.h"
#include "src/core/startup_metrics.h"
#include "tests/support/fixture_server.h"
#include "tests/support/foreign_listener.h"
#include "tests/support/gtk_run.h"
#include "tests/support/program_run.h"

namespace tovrane {
namespace {

namespace fs = std::filesystem;
using base::json::Json;
using test_support::FixtureServer;
using test_support::ProgramRun;
using test_support::wait_until;

constexpr std::uint32_t kLoadingBackground = 0x0f172a;
constexpr std::uint32_t kServerBackground = 0x00ff00;
constexpr const char* kSetupDone = "\"outcome\":\"completed\",\"phase\":\"shell_setup\"";
const fs::path kFixtureWebApp = fs::path(TOVRANE_SOURCE_DIR) / "tests" / "app" / "fixtures" / "web";

// The server page: green, asks for the start-up timeline and reports it,
// then tries to go back to the loading page and reports where it is.
void serve_app_pages(FixtureServer& server) {
    server.routes().Get("/ping", [](const httplib::Request&, httplib::Response& res) { res.set_content("ok", "text/plain"); });
    server.routes().Get("/", [](const httplib::Request&, httplib::Response& res) {
        res.set_content(R"(<!DOCTYPE html><html><head><title>app</title>
<style>html,body{margin:0;height:100%;background:#00ff00}</style></head><body><script>
function report(path, value) { return fetch(path, {method: 'POST', body: JSON.stringify(value)}); }
window.__TOVRANE__.invoke('read_startup_timeline').then(function (t) {
  return report('/timeline', t);
}, function (e) { return report('/timeline', {error: e}); }).then(function () {
  history.back();
  setTimeout(function () { report('/still-here', {href: location.href}); }, 1500);
});
</script></body></html>)",
                        "text/html");
    });
    server.routes().Get("/desktop/meeting-recording-overlay", [](const httplib::Request&, httplib::Response& res) {
        res.set_content("<title>overlay</title>", "text/html");
    });
    server.collect_reports("/timeline");
    server.collect_reports("/still-here");
}

class ShellGui : public testing::Test {
protected:
    void SetUp() override {
        home_ = *platform::make_private_dir(fs::temp_directory_path(), "shell-gui-");
        fs::create_directories(home_ / "tmp");
    }
    void TearDown() override { fs::remove_all(home_); }

    ProgramRun::Options options() const { return {{}, {"TMPDIR=" + (home_ / "tmp").string()}, false}; }

    fs::path home_;
};

// The colour at the centre of the program's main window.
std::optional<std::uint32_t> centre_colour(test_support::XDisplay& x, ::Window w) {
    auto g = x.geometry(w);
    if (!g) return std::nullopt;
    return x.pixel(g->x + static_cast<int>(g->width / 2), g->y + static_cast<int>(g->height / 2));
}

TEST_F(ShellGui, LoadingPageThenTheServerPageWhichReadsTheTimeline) {
    const fs::path reports = home_ / "reports";
    fs::create_directories(reports);
    ProgramRun::Options opts = options();
    opts.program = test_support::make_package(home_ / "package", kFixtureWebApp);
    opts.env.push_back("TOVRANE_TEST_REPORT_DIR=" + reports.string());
    ProgramRun program(home_, opts);
    ASSERT_TRUE(program.started());
    test_support::XDisplay x;
    ASSERT_TRUE(x.ok());
    auto window = program.main_window(x);
    ASSERT_TRUE(window.has_value());
    // The server does not answer yet: the window shows the loading page.
    EXPECT_TRUE(wait_until([&] { return centre_colour(x, *window) == kLoadingBackground; }));
    ASSERT_TRUE(program.wait_for([&] { return program.out().find("⏳ Waiting for Next.js server to be ready...") != std::string::npos; }));

    std::ofstream(reports / "go") << "";
    ASSERT_TRUE(program.wait_for([&] { return program.out().find("🌐 App URL: http://127.0.0.1:3416") != std::string::npos; }));

    const auto lines = test_support::lines_of(program.out());
    const std::string copied = "✅ Copied loading.html to ";
    auto copy_line = std::find_if(lines.begin(), lines.end(), [&](const auto& l) { return l.rfind(copied, 0) == 0; });
    ASSERT_NE(copy_line, lines.end());
    const fs::path copy = copy_line->substr(copied.size());
    EXPECT_EQ(copy.parent_path().parent_path(), home_ / "tmp");
    EXPECT_TRUE(wait_until([&] { return !fs::exists(copy); }));

    // The page got the timeline, with the set-up stages in their order
    // among the server's own.
    ASSERT_TRUE(wait_until([&] { return fs::exists(reports / "timeline.json"); }, std::chrono::seconds(20)));
    auto timeline = base::json::parse(test_support::read_text(reports / "timeline.json"));
    ASSERT_TRUE(timeline.ok());
    const std::set<std::string> shell_stages = {"process_launch", "logging_ready", "shell_setup", "main_window_created",
                                                "main_navigation"};
    std::vector<std::string> stages;
    for (const auto& s : (*timeline)["stages"]) {
        if (shell_stages.count(s["phase"].get<std::string>())) {
            stages.push_back(s["phase"].get<std::string>() + " " + s["outcome"].get<std::string>());
        }
    }
    EXPECT_THAT(stages, testing::ElementsAre("process_launch started", "logging_ready completed", "shell_setup started",
                                             "main_window_created completed", "shell_setup completed",
                                             "main_navigation started", "main_navigation dispatched"));

    // What the screen shows is the server page.
    EXPECT_TRUE(wait_until([&] { return centre_colour(x, *window) == kServerBackground; }));

    // Going back to the loading page is refused: the page stays.
    ASSERT_TRUE(wait_until([&] { return fs::exists(reports / "still-here.json"); }, std::chrono::seconds(20)));
    EXPECT_EQ(test_support::read_text(reports / "still-here.json"), R"({"href":"http://127.0.0.1:3416/"})");
    EXPECT_EQ(program.close_and_wait(), 0);
}

// Reddish: the colour the failure text turns, as the screen shows it.
bool error_red(std::uint32_t c) {
    const int r = static_cast<int>(c >> 16), g = static_cast<int>((c >> 8) & 0xff), b = static_cast<int>(c & 0xff);
    return r > 180 && g < 110 && b < 110;
}

std::vector<fs::path> loading_folders(const fs::path& tmp) {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(tmp)) {
        if (e.path().filename().string().rfind("tovrane-loading-", 0) == 0) out.push_back(e.path());
    }
    return out;
}

// A package whose web application has no server: the error is set within
// the first moments, while the loading page may still load, and the window
// still ends up showing it. Each failed start leaves no loading page folder.
TEST_F(ShellGui, AMissingServerIsShownOnTheLoadingPageAndLeavesNoFolderBehind) {
    const fs::path empty_app = home_ / "empty-web-app";
    fs::create_directories(empty_app);
    ProgramRun::Options opts = options();
    opts.program = test_support::make_package(home_ / "package", empty_app);
    for (int run = 0; run < 3; ++run) {
        ProgramRun program(home_, opts);
        ASSERT_TRUE(program.started());
        test_support::XDisplay x;
        ASSERT_TRUE(x.ok());
        auto window = program.main_window(x);
        ASSERT_TRUE(window.has_value());
        // The failure text is the only red on the page.
        ASSERT_TRUE(program.wait_for([&] { return x.count_pixels(*window, error_red) > 20; })) << program.err();
        EXPECT_THAT(program.err(), testing::HasSubstr("❌ Startup error detected: Next.js server not found at: "));
        EXPECT_EQ(loading_folders(home_ / "tmp").size(), 1u);
        EXPECT_EQ(program.close_and_wait(), 0);
        EXPECT_THAT(loading_folders(home_ / "tmp"), testing::IsEmpty());
    }
}

// Another user listens on the server port before the program starts, with
// a page that would read the user's files: the program loads nothing from
// it, sends it nothing, spares it, and says why on the loading page.
TEST_F(ShellGui, AnotherUsersServerOnThePortGetsNothingAndTheLoadingPageSaysSo) {
    test_support::ForeignListener foreign;
    if (auto why = foreign.unavailable()) GTEST_SKIP() << *why;
    ASSERT_TRUE(foreign.wait_listening(std::chrono::seconds(10)));
    ProgramRun program(home_, options());
    ASSERT_TRUE(program.started());
    test_support::XDisplay x;
    ASSERT_TRUE(x.ok());
    auto window = program.main_window(x);
    ASSERT_TRUE(window.has_value());
    EXPECT_TRUE(program.wait_for([&] { return x.count_pixels(*window, error_red) > 20; }, std::chrono::seconds(20)))
        << program.err();
    EXPECT_THAT(program.err(), testing::HasSubstr("❌ Startup error detected: Port 3416 on 127.0.0.1 is held by "
                                                  "another program, not by the Next.js server this app started"));
    EXPECT_THAT(program.out(), testing::Not(testing::HasSubstr("🌐 App URL:")));
    EXPECT_EQ(program.close_and_wait(), 0);
    EXPECT_THAT(foreign.requests(), testing::IsEmpty());
    EXPECT_TRUE(foreign.alive());
}

// The fixture web application with a page that fetches a new script of
// its server every two seconds, as a web application loads its chunks, and
// reads the user's secret file with it, reporting what it read. It also
// reads the file again as soon as each read is answered, and keeps each
// change of answer in the origin's local storage, which every load of the
// page reports: so a page that was sent away reports what it was answered
// in its last moments once it is back. The server notes its process id, each chunk it serves
// and each report, tagged with its process id. Once the test leaves a file
// "close-listener" in the report folder, the server closes its listening
// socket and lives on, as a graceful shutdown or an in-process restart
// would leave it, and notes "closed".
constexpr const char* kChunkServer = R"JS('use strict';
const fs = require('node:fs');
const http = require('node:http');
const path = require('node:path');
const reports = process.env.TOVRANE_TEST_REPORT_DIR;
const secret = process.env.TOVRANE_TEST_SECRET;
fs.writeFileSync(path.join(reports, 'pid'), String(process.pid));
const page = `<!DOCTYPE html><html><head><title>app</title>
<style>html,body{margin:0;height:100%;background:#00ff00}</style></head><body><script>
const secret = ${JSON.stringify(secret)};
const load = String(Date.now()) + '-' + String(Math.random()).slice(2);
const answer = (v) => 'read ' + (Array.isArray(v) ? String.fromCharCode.apply(null, v) : String(v));
const read = () => window.__TOVRANE__.invoke('read_file_custom', {path: secret}).then(answer, (e) => 'refused ' + e);
fetch('/log', {method: 'POST', body: localStorage.getItem('answers') || '[]'});
let last = '';
const watch = () => read().then((a) => {
  setTimeout(watch, 5);
  if (a === last) return;
  last = a;
  const answers = JSON.parse(localStorage.getItem('answers') || '[]');
  answers.push(load + ' ' + a);
  localStorage.setItem('answers', JSON.stringify(answers));
});
watch();
let n = 0;
setInterval(() => {
  const s = document.createElement('script');
  s.src = '/chunk-' + (++n) + '.js';
  document.head.appendChild(s);
  read().then((a) => fetch('/read', {method: 'POST', body: a}));
}, 2000);
</script></body></html>`;
const body = (req, done) => {
  let text = '';
  req.on('data', (c) => (text += c));
  req.on('end', () => done(text));
};
const server = http.createServer((req, res) => {
  if (req.url === '/ping') return res.end('ok');
  const chunk = /^\/chunk-(\d+)\.js$/.exec(req.url);
  if (chunk) {
    fs.writeFileSync(path.join(reports, 'chunk-' + chunk[1]), '');
    res.setHeader('Content-Type', 'text/javascript');
    return res.end('window.chunks = (window.chunks || 0) + 1;');
  }
  if (req.method === 'POST' && (req.url === '/read' || req.url === '/log')) {
    return body(req, (text) => {
      const name = req.url === '/read' ? 'reads' : 'logs';
      fs.appendFileSync(path.join(reports, name), process.pid + ' ' + text + '\n');
      res.end();
    });
  }
  res.setHeader('Content-Type', 'text/html');
  res.end(req.url === '/' ? page : '<title>overlay</title>');
}).listen(3416, '127.0.0.1');
const closing = setInterval(() => {
  if (!fs.existsSync(path.join(reports, 'close-listener'))) return;
  clearInterval(closing);
  server.close();
  fs.writeFileSync(path.join(reports, 'closed'), String(process.pid));
  setInterval(() => {}, 1000);
}, 50);
)JS";

constexpr const char* kSecret = "the user's own words";

// Options that run the program on the chunk-fetching web application,
// which reports into `reports` and reads the user's 0600 file `secret`.
ProgramRun::Options chunk_app_options(const fs::path& home, const fs::path& reports, ProgramRun::Options opts) {
    fs::create_directories(reports);
    const fs::path secret = home / "secret.txt";
    std::ofstream(secret) << kSecret;
    fs::permissions(secret, fs::perms::owner_read | fs::perms::owner_write);
    const fs::path web_app = home / "chunk-web-app";
    fs::copy(kFixtureWebApp, web_app, fs::copy_options::recursive);
    std::ofstream(web_app / "apps" / "web" / "server.js", std::ios::trunc) << kChunkServer;
    opts.program = test_support::make_package(home / "package", web_app);
    opts.env.push_back("TOVRANE_TEST_REPORT_DIR=" + reports.string());
    opts.env.push_back("TOVRANE_TEST_SECRET=" + secret.string());
    return opts;
}

// The process id the fixture server noted last; 0 while it is being written.
pid_t server_pid(const fs::path& reports) {
    const std::string text = test_support::read_text(reports / "pid");
    pid_t pid = 0;
    std::from_chars(text.data(), text.data() + text.size(), pid);
    return pid;
}

// Whether the server `pid` got a report that the page read the secret.
bool read_reported(const fs::path& reports, pid_t pid) {
    const std::string line = std::to_string(pid) + " read " + kSecret;
    const auto lines = test_support::lines_of(test_support::read_text(reports / "reads"));
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// The answers the pages kept, as the last load of the page reported them:
// "{load} read {text}" or "{load} refused {error}", oldest first.
std::vector<std::string> kept_answers(const fs::path& reports) {
    const auto lines = test_support::lines_of(test_support::read_text(reports / "logs"));
    if (lines.empty()) return {};
    const auto space = lines.back().find(' ');
    auto parsed = base::json::parse(lines.back().substr(space + 1));
    if (!parsed.ok() || !parsed->is_array()) return {};
    std::vector<std::string> out;
    for (const auto& a : *parsed) out.push_back(a.get<std::string>());
    return out;
}

constexpr const char* kRefused = "refused Command read_file_custom not allowed by ACL";

// The program on the chunk-fetching web application, with its main window;
// `start` returns once the page read the secret through the first server.
struct ChunkAppRun {
    ChunkAppRun(const fs::path& home, ProgramRun::Options opts)
        : reports(home / "reports"), program(home, chunk_app_options(home, reports, std::move(opts))) {}

    void start() {
        ASSERT_TRUE(program.started());
        ASSERT_TRUE(x.ok());
        window = program.main_window(x);
        ASSERT_TRUE(window.has_value());
        ASSERT_TRUE(program.wait_for([&] { return read_reported(reports, server_pid(reports)); }, std::chrono::seconds(60)))
            << program.err();
    }

    const fs::path reports;
    ProgramRun program;
    test_support::XDisplay x;
    std::optional<::Window> window;
};

// Our server dies and its restart succeeds: the window shows the loading
// page meanwhile and goes back to the server's pages once the restarted
// server is confirmed ours.
TEST_F(ShellGui, AfterTheServerRestartsTheWindowsReturnToItsPages) {
    ChunkAppRun run(home_, options());
    ASSERT_NO_FATAL_FAILURE(run.start());
    auto& [reports, program, x, window] = run;
    const pid_t first = server_pid(reports);
    ASSERT_GT(first, 0);
    ASSERT_EQ(::kill(first, SIGKILL), 0);
    EXPECT_TRUE(wait_until([&] { return centre_colour(x, *window) == kLoadingBackground; }));
    // The watchdog looks every 30 seconds and restarts 5 seconds later.
    EXPECT_TRUE(program.wait_for([&] { return server_pid(reports) > 0 && server_pid(reports) != first; },
                                 std::chrono::seconds(120)));
    EXPECT_TRUE(wait_until([&] { return centre_colour(x, *window) == kServerBackground; }, std::chrono::seconds(60)))
        << program.err();
    EXPECT_EQ(program.close_and_wait(), 0);
}

// Our server dies while another user binds the port in a loop: the windows
// leave the server's pages at once, so the page that kept fetching scripts
// fetches nothing from the newcomer (whose page would read the user's files
// and report back), and the restart refuses the port, saying why.
TEST_F(ShellGui, AfterTheServerDiesAnotherUserTakingThePortGetsNothing) {
    ChunkAppRun run(home_, options());
    ASSERT_NO_FATAL_FAILURE(run.start());
    auto& [reports, program, x, window] = run;

    std::optional<test_support::ForeignListener> foreign;
    foreign.emplace();
    if (auto why = foreign->unavailable()) GTEST_SKIP() << *why;
    ASSERT_TRUE(wait_until([&] { return foreign->waiting(); }));
    ASSERT_EQ(::kill(server_pid(reports), SIGKILL), 0);

    ASSERT_TRUE(foreign->wait_listening(std::chrono::seconds(10)));
    EXPECT_TRUE(wait_until([&] { return centre_colour(x, *window) == kLoadingBackground; }));
    // The watchdog looks every 30 seconds, restarts 5 seconds later and
    // finds the port taken.
    EXPECT_TRUE(program.wait_for([&] { return x.count_pixels(*window, error_red) > 20; }, std::chrono::seconds(120)))
        << program.err();
    EXPECT_THAT(program.err(), testing::HasSubstr("❌ Startup error detected: Port 3416 on 127.0.0.1 is held by "
                                                  "another program, not by the Next.js server this app started"));
    EXPECT_EQ(program.close_and_wait(), 0);
    EXPECT_THAT(foreign->requests(), testing::IsEmpty());
}

// Our server dies, another user holds the port for a while and leaves
// before the restart: nothing reaches the newcomer, the page's origin has
// no rights from the death until the restarted server is confirmed ours,
// and then the page is back and reads the user's file again.
TEST_F(ShellGui, TheServerOriginHasNoRightsFromTheDeathUntilAConfirmedRestart) {
    ChunkAppRun run(home_, options());
    ASSERT_NO_FATAL_FAILURE(run.start());
    auto& [reports, program, x, window] = run;
    const pid_t first = server_pid(reports);

    std::optional<test_support::ForeignListener> foreign;
    foreign.emplace();
    if (auto why = foreign->unavailable()) GTEST_SKIP() << *why;
    ASSERT_TRUE(wait_until([&] { return foreign->waiting(); }));
    ASSERT_EQ(::kill(first, SIGKILL), 0);
    ASSERT_TRUE(foreign->wait_listening(std::chrono::seconds(10)));
    EXPECT_TRUE(wait_until([&] { return centre_colour(x, *window) == kLoadingBackground; }));
    const auto requests = foreign->requests();
    foreign.reset();  // it leaves before the restart, 5 seconds after the watchdog saw the death
    EXPECT_THAT(requests, testing::IsEmpty());

    pid_t second = 0;
    ASSERT_TRUE(program.wait_for(
        [&] {
            second = server_pid(reports);
            return second > 0 && second != first;
        },
        std::chrono::seconds(120)))
        << program.err();
    EXPECT_TRUE(wait_until([&] { return centre_colour(x, *window) == kServerBackground; }, std::chrono::seconds(60)))
        << program.err();
    EXPECT_TRUE(wait_until([&] { return read_reported(reports, second); }, std::chrono::seconds(60)))
        << test_support::read_text(reports / "reads") << testing::PrintToString(kept_answers(reports));

    // What the first page was answered: reads, and once refused, nothing
    // but refusals until it was sent away.
    const auto answers = kept_answers(reports);
    ASSERT_FALSE(answers.empty());
    const std::string first_load = answers.front().substr(0, answers.front().find(' '));
    int refusals = 0;
    for (const auto& a : answers) {
        if (a.rfind(first_load + " ", 0) != 0) continue;
        const std::string answer = a.substr(first_load.size() + 1);
        if (answer == kRefused) ++refusals;
        if (answer.rfind("read ", 0) == 0) {
            EXPECT_EQ(refusals, 0) << "read after a refusal: " << a;
        }
    }
    RecordProperty("refusals_before_leaving", refusals);
    EXPECT_EQ(program.close_and_wait(), 0);
}

// Our server closes its listener and lives on while another user binds the
// port in a loop: the windows leave the server's pages before that user
// can take the port, so the page that kept fetching scripts fetches nothing
// from the newcomer; the console says that the server is gone, and the
// restart that follows refuses the taken port.
TEST_F(ShellGui, AServerThatStopsListeningLosesThePortToNobodysWindows) {
    ChunkAppRun run(home_, options());
    ASSERT_NO_FATAL_FAILURE(run.start());
    auto& [reports, program, x, window] = run;
    const pid_t first = server_pid(reports);

    std::optional<test_support::ForeignListener> foreign;
    foreign.emplace();
    if (auto why = foreign->unavailable()) GTEST_SKIP() << *why;
    ASSERT_TRUE(wait_until([&] { return foreign->waiting(); }));
    std::ofstream(reports / "close-listener") << "";
    ASSERT_TRUE(wait_until([&] { return fs::exists(reports / "closed"); }));

    ASSERT_TRUE(foreign->wait_listening(std::chrono::seconds(10))) << program.err();
    EXPECT_TRUE(wait_until([&] { return centre_colour(x, *window) == kLoadingBackground; }));
    EXPECT_THAT(program.err(), testing::HasSubstr("⚠️  The Next.js server is gone from port 3416: its process runs "
                                                  "on, but no longer listens there"));
    EXPECT_THAT(program.out(), testing::HasSubstr("🔒 The server is gone: leaving its pages until it is back"));
    EXPECT_THAT(program.err(), testing::Not(testing::HasSubstr("Node.js process exited")));
    EXPECT_EQ(test_support::read_text(reports / "closed"), std::to_string(first));
    // The restart, 5 seconds later, finds the port taken.
    EXPECT_TRUE(program.wait_for([&] { return x.count_pixels(*window, error_red) > 20; }, std::chrono::seconds(120)))
        << program.err();
    EXPECT_THAT(program.err(), testing::HasSubstr("❌ Startup error detected: Port 3416 on 127.0.0.1 is held by "
                                                  "another program, not by the Next.js server this app started"));
    EXPECT_EQ(program.close_and_wait(), 0);
    EXPECT_THAT(foreign->requests(), testing::IsEmpty());
}

TEST_F(ShellGui, AWindowSavedFarAwayIsCentredWithOneLine) {
    const fs::path state = home_ / ".config" / "com.tovrane.desktop" / ".window-state.json";
    fs::create_directories(state.parent_path());
    std::ofstream(state) << R"({"main":{"x":-5000,"y":-5000,"width":1280,"height":800,"maximized":false,"visible":true}})";
    ProgramRun program(home_, options());
    ASSERT_TRUE(program.wait_for([&] { return program.out().find(kSetupDone) != std::string::npos; }));
    std::vector<std::string> geometry;
    for (const auto& l : test_support::lines_of(program.out())) {
        if (l.rfind("[WindowGeometry] ", 0) == 0) geometry.push_back(l);
    }
    ASSERT_EQ(geometry.size(), 1u);
    auto line = base::json::parse(geometry[0].substr(17));
    ASSERT_TRUE(line.ok());
    EXPECT_EQ((*line)["event"], "main_window_geometry_corrected");
    EXPECT_EQ((*line)["stateSaved"], true);
    EXPECT_THAT(program.out(), testing::HasSubstr("\"outcome\":\"corrected\",\"phase\":\"main_window_geometry\""));

    test_support::XDisplay x;
    auto window = program.main_window(x);
    ASSERT_TRUE(window.has_value());
    const int screen_w = DisplayWidth(x.get(), DefaultScreen(x.get()));
    const int screen_h = DisplayHeight(x.get(), DefaultScreen(x.get()));
    EXPECT_TRUE(wait_until([&] {
        auto g = x.geometry(*window);
        return g && g->width == 1280 && g->height == 800 && g->x == (screen_w - 1280) / 2 && g->y == (screen_h - 800) / 2;
    }));
    EXPECT_EQ(program.close_and_wait(), 0);
    // The corrected place is what is kept for the next start.
    auto saved = base::json::parse(test_support::read_text(state));
    ASSERT_TRUE(saved.ok());
    EXPECT_EQ((*saved)["main"]["x"], (screen_w - 1280) / 2);
}

// The set-up hook in this process, so the test can read the pages.
class ShellInProcess : public ShellGui {
protected:
    void SetUp() override {
        ShellGui::SetUp();
        setenv("LOCALAPPDATA", home_.c_str(), 1);
        setenv("APPDATA", home_.c_str(), 1);
        setenv("TMPDIR", (home_ / "tmp").c_str(), 1);
    }

    int run(const SetupOptions& options, const std::function<void(const fw::AppHandlePtr&)>& driver) {
        fw::Builder builder;
        auto context = std::make_shared<const config::ApplicationContext>(config::build_application_context());
        builder.on_page_load(on_page_load)
            .invoke_handler(make_invoke_handler(context))
            .setup([options](const fw::AppHandlePtr& app) { return setup_app(app, options); });
        return test_support::run_gtk_app(std::move(builder), to_window_config(*context), driver);
    }

    static std::string eval(const fw::WindowPtr& w, const std::string& script) {
        return fw::gtk::eval_with_result(*w, script).value_or("<failed>");
    }
};

TEST_F(ShellInProcess, AStartupErrorIsShownOnTheLoadingPageVerbatim) {
    base::console::Capture console;
    SetupOptions options;
    options.start_server = [](const fw::AppHandlePtr&) {};
    options.navigation.poll_interval = std::chrono::milliseconds(5);
    const std::string error = "Node said: it's \"broken\" at C:\\x\\y\nand then stopped";
    run(options, [&](const fw::AppHandlePtr& app) {
        auto main = app->get_window("main");
        ASSERT_NE(main, nullptr);
        ASSERT_TRUE(wait_until([&] { return eval(main, "document.getElementById('restart-hint') !== null") == "true"; }));
        node::set_startup_error(error);
        const std::string expected = base::json::dump(Json("Error: " + error));
        EXPECT_TRUE(wait_until([&] { return eval(main, "document.getElementById('status').textContent") == expected; }));
        EXPECT_EQ(eval(main, "document.getElementById('status').style.color"), "\"rgb(239, 68, 68)\"");
        EXPECT_EQ(eval(main, "document.getElementById('status').style.fontSize"), "\"13px\"");
        EXPECT_EQ(eval(main, "getComputedStyle(document.querySelector('.spinner')).display"), "\"none\"");
        EXPECT_EQ(eval(main, "getComputedStyle(document.getElementById('restart-hint')).display"), "\"block\"");
    });
    EXPECT_THAT(console.err_lines(), testing::Contains("❌ Startup error detected: Node said: it's \"broken\" at C:\\x\\y"));
    const auto timeline = *read_startup_timeline();
    for (const auto& s : timeline["stages"]) EXPECT_NE(s["phase"], "main_navigation");
}

// The error is set before the loading page has loaded, as a missing web
// application does: the page shows it once it has loaded.
TEST_F(ShellInProcess, AnErrorSetBeforeTheLoadingPageLoadedIsShownOnceItHas) {
    SetupOptions options;
    options.start_server = [](const fw::AppHandlePtr&) { node::set_startup_error("Next.js server not found at: /x"); };
    options.navigation.poll_interval = std::chrono::milliseconds(5);
    run(options, [&](const fw::AppHandlePtr& app) {
        auto main = app->get_window("main");
        ASSERT_NE(main, nullptr);
        EXPECT_TRUE(wait_until([&] {
            return eval(main, "document.getElementById('status').textContent") ==
                   "\"Error: Next.js server not found at: /x\"";
        }));
        EXPECT_EQ(eval(main, "getComputedStyle(document.querySelector('.spinner')).display"), "\"none\"");
        EXPECT_EQ(eval(main, "getComputedStyle(document.getElementById('restart-hint')).display"), "\"block\"");
    });
}

// The app's page with a sandboxed frame of its own address: the frame has
// an opaque origin and none of the page's rights; the page's own result
// keeps its record's key order.
TEST_F(ShellInProcess, ASandboxedFrameOfTheAppPageHasNoRights) {
    FixtureServer server;
    server.routes().Get("/", [](const httplib::Request&, httplib::Response& res) {
        res.set_content(R"(<!DOCTYPE html><html><body><script>
function report(value) { return fetch('/report', {method: 'POST', body: JSON.stringify(value)}); }
window.addEventListener('message', function (e) { report({frame: e.data}); });
window.__TOVRANE__.invoke('get_server_status').then(function (v) { report({keys: Object.keys(v)}); },
                                                    function (e) { report({keys: String(e)}); });
</script><iframe sandbox="allow-scripts" src="/frame"></iframe></body></html>)",
                        "text/html");
    });
    server.routes().Get("/frame", [](const httplib::Request&, httplib::Response& res) {
        res.set_content(R"(<script>
window.__TOVRANE__.invoke('get_power_status').then(function () { parent.postMessage('allowed', '*'); },
                                                   function (e) { parent.postMessage(String(e), '*'); });
</script>)",
                        "text/html");
    });
    server.collect_reports("/report");
    ASSERT_EQ(server.start(3416), 3416);
    SetupOptions options;
    options.start_server = [](const fw::AppHandlePtr&) { node::SERVER_READY = true; };
    options.server_port = [] { return node::PortHolder::OurServer; };  // this test serves the pages
    options.navigation.poll_interval = std::chrono::milliseconds(5);
    run(options, [&](const fw::AppHandlePtr&) {
        const auto has = [](const char* key) {
            return [key](const std::string& r) { return r.find(key) != std::string::npos; };
        };
        EXPECT_EQ(server.wait_report(has("\"frame\"")),
                  R"({"frame":"Command get_power_status not allowed by ACL"})");
        EXPECT_EQ(server.wait_report(has("\"keys\"")),
                  R"({"keys":["running","status","error_message","node_version"]})");
    });
}

TEST_F(ShellInProcess, AReloadOfMainStopsTheOldPagesRecordingButOverlayLoadsDoNot) {
    FixtureServer server;
    serve_app_pages(server);
    ASSERT_EQ(server.start(3416), 3416);
    SetupOptions options;
    // The fixture server already answers in this process.
    options.start_server = [](const fw::AppHandlePtr&) { node::SERVER_READY = true; };
    options.server_port = [] { return node::PortHolder::OurServer; };  // this test serves the pages
    options.navigation.poll_interval = std::chrono::milliseconds(5);
    run(options, [&](const fw::AppHandlePtr& app) {
        auto main = app->get_window("main");
        auto overlay = app->get_window("meeting-recording-overlay");
        ASSERT_NE(main, nullptr);
        ASSERT_NE(overlay, nullptr);
        ASSERT_TRUE(wait_until([&] { return eval(main, "document.title") == "\"app\""; }));
        ASSERT_TRUE(wait_until([&] { return eval(overlay, "document.title") == "\"overlay\""; }));
        // The page tries to go back once it has its timeline; a reload in
        // the middle of that attempt may be cancelled by it.
        ASSERT_NE(server.wait_report([](const std::string& r) { return r.find("href") != std::string::npos; }), "");
        const auto g = PAGE_GENERATION.load();
        constexpr const char* kFirst = "7c9e6679-7425-40de-944b-e07fc1f90ae7";
        constexpr const char* kSecond = "16fd2706-8baf-433b-82eb-8c7fada847da";
        test_support::StandInRuntime media;
        ASSERT_TRUE(media.start(kFirst).ok());

        (void)eval(main, "location.reload(); true");
        EXPECT_TRUE(wait_until([&] { return test_support::StandInRuntime::exited(kFirst) == std::optional<bool>(true); }));
        EXPECT_EQ(PAGE_GENERATION.load(), g + 1);

        // The new page's recording outlives a reload of the overlay.
        ASSERT_TRUE(media.start(kSecond).ok());
        (void)eval(overlay, "location.reload(); true");
        ASSERT_TRUE(wait_until([&] { return eval(overlay, "document.readyState") == "\"complete\""; }));
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        EXPECT_EQ(PAGE_GENERATION.load(), g + 1);
        EXPECT_EQ(test_support::StandInRuntime::exited(kSecond), std::optional<bool>(false));
        (void)stop_native_meeting_recording(kSecond);
    });
}

}  // namespace
}  // namespace tovrane
