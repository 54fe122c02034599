// The server start end to end: the real runtime, the packaged stand-in web
// application on 127.0.0.1:3416 (each test in a network namespace of its
// own), the monitor, the watchdog and the clean-up.
#include <openssl/evp.h>
#include <signal.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>
#include <thread>

#include <atomic>

#include <gtest/gtest.h>

#include "base/console.h"
#include "base/log.h"
#include "node_test_support.h"
#include "src/node/port.h"
#include "src/node/process_cleanup.h"
#include "src/node/settings.h"
#include "src/node/production_start.h"
#include "src/node/slots.h"
#include "src/node/start.h"
#include "src/node/status.h"
#include "src/node/timings.h"
#include "src/node/watchdog.h"
#include "src/core/data_dirs.h"
#include "src/core/startup_metrics.h"
#include "tests/support/foreign_listener.h"
#include "tests/support/wait.h"

namespace tovrane::node {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::RecordingHandle;
using testing::stored_secret;

constexpr auto kStartLimit = 60000ms;
const fs::path kHarness = fs::path(TOVRANE_BUILD_DIR) / "tests" / "node_sidecar_harness";

std::string sha256_hex(const std::string& text) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(text.data(), text.size(), digest, &length, EVP_sha256(), nullptr);
    std::string hex;
    for (unsigned int i = 0; i < length; ++i) hex += fmt::format("{:02x}", digest[i]);
    return hex;
}

std::optional<pid_t> node_pid() {
    auto slot = NODE_PROCESS().lock();
    if (!*slot.guard) return std::nullopt;
    return (*slot.guard)->id();
}

std::size_t stage_count() { return (*read_startup_timeline())["stages"].size(); }

// Stages recorded since the `from`-th: the timeline is the process's own
// and keeps what earlier tests recorded.
int count_stages(std::size_t from, const std::string& phase, const std::string& outcome) {
    int n = 0;
    const auto timeline = read_startup_timeline();
    const auto& stages = (*timeline)["stages"];
    for (std::size_t i = from; i < stages.size(); ++i) {
        n += stages[i]["phase"] == phase && stages[i]["outcome"] == outcome;
    }
    return n;
}

// Every process-wide slot of the server supervision back to how a program
// starts, so each test begins as a fresh start would, in one process too.
void reset_server_slots() {
    SERVER_READY = false;
    NODE_DOWNLOADING = false;
    STARTUP_IN_PROGRESS = false;
    CLEANUP_IN_PROGRESS = false;
    LAST_DB_INIT_MS = 0;
    *STARTUP_ERROR().lock().guard = std::nullopt;
    *LAST_SERVER_STATUS().lock().guard = "starting";
    *APP_HANDLE().lock().guard = nullptr;
    *RESOURCE_DIR().lock().guard = std::nullopt;
    *DISPLACED_STARTUP_STDERR().lock().guard = std::nullopt;
    *NODE_EXIT_CODE().lock().guard = std::nullopt;
    *NODE_STDERR_TAIL().lock().guard = std::nullopt;
}

class NodeServer : public ::testing::Test {
protected:
    void SetUp() override {
        reset_server_slots();
        stages_before_ = stage_count();
        timings().watchdog_interval = 500ms;
        timings().restart_delay = 100ms;
        // Nothing is downloaded here: the "downloaded" candidate meets a
        // closed port.
        ::setenv("NODEJS_DIST_BASE_URL", "http://127.0.0.1:9/dist", 1);
        timings().download_retry_delay = 50ms;
    }
    void TearDown() override {
        cleanup_node_process();
        ::unsetenv("TOVRANE_TEST_REPORT");
        reset_server_slots();
    }

    int count_stages(const std::string& phase, const std::string& outcome) const {
        return node::count_stages(stages_before_, phase, outcome);
    }

    bool wait_ready() {
        return testing::wait_until([] { return SERVER_READY.load() || get_startup_error().has_value(); }, kStartLimit) &&
               SERVER_READY.load();
    }

    testing::TempHome home_;
    std::size_t stages_before_ = 0;
};

TEST_F(NodeServer, StartsWithTheBundledRuntimeWhenTheMachinesNodeIsTooOld) {
    auto handle = std::make_shared<RecordingHandle>();
    base::console::Capture console;
    ASSERT_TRUE(start_production_sidecar("production sidecar start thread", handle));
    ASSERT_TRUE(wait_ready()) << get_startup_error().value_or("");

    EXPECT_TRUE(console.contains("Node.js at /usr/bin/node is v20."));
    EXPECT_TRUE(console.contains("📦 Using the Node.js runtime bundled with the app"));
    EXPECT_TRUE(console.contains("✅ Server started successfully with bundled Node.js! (total startup took "));
    EXPECT_TRUE(console.contains("🔗 Node sidecar bound to a kill-on-close job object"));
    EXPECT_TRUE(probe_ping());
    // The flag is set just before the event goes out.
    EXPECT_TRUE(testing::wait_until(
        [&] { return !handle->statuses().empty() && handle->statuses().back() == "running"; }, 2000ms));
    EXPECT_EQ(get_server_status().status, "running");

    auto metrics = base::json::parse(testing::read_file(home_.data() / "startup_metrics.json"));
    ASSERT_TRUE(metrics);
    EXPECT_TRUE((*metrics)["success"].get<bool>());
    EXPECT_EQ((*metrics)["nodeSource"], "bundled");
    EXPECT_TRUE(fs::exists(home_.data() / "data.db"));

    const pid_t pid = *node_pid();
    cleanup_node_process();
    EXPECT_FALSE(platform::pid_alive(pid));
    EXPECT_FALSE(probe_ping());
}

TEST_F(NodeServer, TheServerGetsItsEnvironmentAndSecretsWithoutAnyValueShowing) {
    const fs::path package = testing::copy_package(home_.dir() / "pkg");
    fs::copy_file(testing::kFixtureDir / "report-boot.js",
                  testing::web_dir(package) / "scripts" / "boot-with-secrets.js", fs::copy_options::overwrite_existing);
    const fs::path report = home_.dir() / "report.json";
    ::setenv("TOVRANE_TEST_REPORT", report.c_str(), 1);

    const std::map<std::string, std::string> secrets{
        {"AUTH_SECRET", "auth-Zq81"},          {"TG_APP_ID", "tg-id-Wk27"},
        {"TG_APP_HASH", "tg-hash-Pm64"},       {"SLACK_SIGNING_SECRET", "slack-sign-Rb55"},
        {"SLACK_CLIENT_ID", "slack-id-Yx09"},  {"SLACK_CLIENT_SECRET", "slack-secret-Hd31"},
        {"DISCORD_BOT_TOKEN", "discord-Tf48"},
    };
    base::json::Json settings = base::json::Json::object();
    for (const auto& [name, value] : secrets) settings[name] = stored_secret(value);
    const fs::path settings_file = home_.product() / "boot_secrets.json";
    testing::write_file(settings_file, settings.dump());
    ::chmod(settings_file.c_str(), 0600);

    base::console::Capture console;
    base::log::Capture log;
    ASSERT_TRUE(start_production_sidecar("production sidecar start thread", std::make_shared<RecordingHandle>(package)));
    ASSERT_TRUE(wait_ready()) << get_startup_error().value_or("");
    cleanup_node_process();

    auto parsed = base::json::parse(testing::read_file(report));
    ASSERT_TRUE(parsed);
    const auto env_names = (*parsed)["env"].get<std::vector<std::string>>();
    const std::set<std::string> env(env_names.begin(), env_names.end());
    for (const auto& name : testing::kServerEnvironmentRows) EXPECT_TRUE(env.count(name)) << name;

    std::map<std::string, std::string> expected;
    for (const auto& [name, value] : secrets) expected[name] = sha256_hex(value);
    expected["ENCRYPTION_KEY"] = sha256_hex(secrets.at("AUTH_SECRET"));
    const auto payload = (*parsed)["payload"].get<std::map<std::string, std::string>>();
    EXPECT_EQ(payload, expected);

    std::vector<std::string> texts;
    for (const auto& line : console.lines()) texts.push_back(line.text);
    for (const auto& message : log.messages()) texts.push_back(message);
    for (const auto& entry : fs::recursive_directory_iterator(home_.data())) {
        if (entry.is_regular_file()) texts.push_back(testing::read_file(entry.path()));
    }
    for (const auto& [name, value] : secrets) {
        for (const auto& text : texts) EXPECT_EQ(text.find(value), std::string::npos) << name;
    }
}

TEST_F(NodeServer, AKilledServerIsReportedAtOnceAndRestartedOnce) {
    auto handle = std::make_shared<RecordingHandle>();
    base::console::Capture console;
    ASSERT_TRUE(start_production_sidecar("production sidecar start thread", handle));
    ASSERT_TRUE(wait_ready()) << get_startup_error().value_or("");
    const pid_t first = *node_pid();

    const auto killed_at = std::chrono::steady_clock::now();
    ASSERT_TRUE(platform::kill_pid(first, SIGKILL));
    std::optional<std::chrono::steady_clock::time_point> crash_at;
    ASSERT_TRUE(testing::wait_until(
        [&] {
            for (const auto& e : handle->events()) {
                if (e.payload["status"] == "crashed") crash_at = e.at;
            }
            return crash_at.has_value();
        },
        5000ms));
    EXPECT_LT(*crash_at - killed_at, 1500ms);

    ASSERT_TRUE(testing::wait_until([&] { return SERVER_READY.load() && node_pid() != first; }, kStartLimit));
    EXPECT_TRUE(server_trusted());
    EXPECT_TRUE(probe_ping());
    // Two rounds of the watchdogs: a second restart would have begun.
    const std::uint64_t rounds = watchdog_rounds();
    ASSERT_TRUE(testing::wait_until([&] { return watchdog_rounds() >= rounds + 2; }, kStartLimit));
    int restarts = 0;
    for (const auto& line : console.err_lines()) restarts += line == "🔄 Auto-restarting in 5 seconds...";
    EXPECT_EQ(restarts, 1);
    EXPECT_TRUE(SERVER_READY.load());
}

// A server child of ours that closes its listener on SIGUSR2 and lives on.
platform::Child start_closing_listener() {
    platform::Command cmd(testing::kBundledNode.string());
    cmd.arg("-e").arg(
        "const s = require('net').createServer().listen(3416, '127.0.0.1');"
        "process.on('SIGUSR2', () => s.close()); setInterval(() => {}, 1000);");
    auto child = platform::spawn(std::move(cmd));
    EXPECT_TRUE(child) << child.error();
    const pid_t pid = child->id();
    EXPECT_TRUE(testing::wait_until([&] { return server_port_holder(pid) == PortHolder::OurServer; }, kStartLimit));
    return std::move(*child);
}

// While we hold the trusted server's listening socket, the port stays bound
// to it when the child closes its own descriptor: nobody else can take it
// before we let go, and the child no longer counts as its holder.
TEST_F(NodeServer, AHeldListenerKeepsThePortUntilItIsLetGo) {
    auto child = start_closing_listener();
    const pid_t pid = child.id();
    ASSERT_TRUE(hold_server_listener(pid));
    ASSERT_EQ(::kill(pid, SIGUSR2), 0);
    EXPECT_TRUE(testing::wait_until([&] { return server_port_holder(pid) == PortHolder::OurUser; }, kStartLimit));
    EXPECT_FALSE(platform::loopback_port_bindable(SERVER_PORT));
    // Never one of ours to end: the port's freeing leaves us alone.
    EXPECT_TRUE(find_port_listeners(SERVER_PORT).pids.empty());
    release_server_listener();
    EXPECT_TRUE(testing::wait_until([&] { return server_port_holder(pid) == PortHolder::Nobody; }, kStartLimit));
    EXPECT_TRUE(platform::loopback_port_bindable(SERVER_PORT));
    (void)child.kill();
    (void)child.wait();
}

// The trusted server closes its listener and lives on: the watch drops the
// trust as a death does, while the port is still held for us (so the
// windows leave before anyone else can take it), says that the server is
// gone, and restarts it; without an application handle that restart fails
// with its error, and the lame child is ended.
TEST_F(NodeServer, AServerThatStopsListeningLosesTheTrustAsADeathDoes) {
    timings().listener_watch_interval = 20ms;
    auto child = start_closing_listener();
    const pid_t pid = child.id();
    *NODE_PROCESS().lock().guard = std::move(child);
    ASSERT_TRUE(hold_server_listener(pid));
    note_listener_confirmed(true);
    SERVER_READY = true;
    const auto held_when_lost = std::make_shared<std::atomic<int>>(-1);
    set_server_lost_handler([held_when_lost](const std::string&) {
        *held_when_lost = platform::loopback_port_bindable(SERVER_PORT) ? 0 : 1;
    });
    base::console::Capture console;
    start_listener_watch(pid);
    ASSERT_EQ(::kill(pid, SIGUSR2), 0);
    ASSERT_TRUE(testing::wait_until([&] { return held_when_lost->load() >= 0; }, kStartLimit));
    EXPECT_EQ(held_when_lost->load(), 1);
    EXPECT_FALSE(server_trusted());
    EXPECT_TRUE(console.contains("⚠️  The Next.js server is gone from port 3416: its process runs on, but no longer "
                                 "listens there"));
    ASSERT_TRUE(testing::wait_until([] { return get_startup_error().has_value(); }, kStartLimit));
    EXPECT_TRUE(get_startup_error()->starts_with("Watchdog cannot restart the sidecar")) << *get_startup_error();
    EXPECT_FALSE(node_pid().has_value());
    set_server_lost_handler(nullptr);
    timings().listener_watch_interval = Timings{}.listener_watch_interval;
}

// Our server dies and another user's program, waiting for the port, takes
// it before the watchdog's restart: the restart counts nothing it answers
// and sends it nothing.
TEST_F(NodeServer, ARestartFindingAnotherUsersServerOnThePortFailsWithoutTouchingIt) {
    auto handle = std::make_shared<RecordingHandle>();
    base::console::Capture console;
    ASSERT_TRUE(start_production_sidecar("production sidecar start thread", handle));
    ASSERT_TRUE(wait_ready()) << get_startup_error().value_or("");
    test_support::ForeignListener foreign;
    if (auto why = foreign.unavailable()) GTEST_SKIP() << *why;
    ASSERT_TRUE(testing::wait_until([&] { return foreign.waiting(); }, 10000ms));
    const std::size_t stages = stage_count();

    EXPECT_TRUE(server_trusted());
    const auto lost_count = std::make_shared<std::atomic<int>>(0);
    std::atomic<int>& lost = *lost_count;
    set_server_lost_handler([lost_count](const std::string&) { ++*lost_count; });

    ASSERT_TRUE(platform::kill_pid(*node_pid(), SIGKILL));
    // The server origin's rights go with the server, before any restart.
    ASSERT_TRUE(testing::wait_until([&] { return lost.load() == 1; }, 5000ms));
    EXPECT_FALSE(server_trusted());
    ASSERT_TRUE(testing::wait_until([] { return get_startup_error().has_value(); }, kStartLimit));
    set_server_lost_handler(nullptr);
    EXPECT_EQ(lost.load(), 1);
    EXPECT_FALSE(server_trusted());
    const std::string text = port_held_by_another_program_text();
    EXPECT_EQ(get_startup_error()->rfind(text.substr(0, text.size() - 1), 0), 0u) << *get_startup_error();
    EXPECT_TRUE(foreign.listening());
    EXPECT_TRUE(console.contains("⚠️  " + text));
    EXPECT_FALSE(SERVER_READY.load());
    EXPECT_EQ(get_server_status().status, "error");
    EXPECT_EQ(node::count_stages(stages, "http_ready", "timeout"), 1);
    EXPECT_EQ(node::count_stages(stages, "runtime_resolve", "started"), 2);  // nothing is downloaded for it
    EXPECT_TRUE(foreign.requests().empty());
    EXPECT_TRUE(foreign.alive());
}

// The database upgrade waits for the test's word, so the server can be
// killed after it answered and before the upgrade ended.
class KilledDuringUpgrade : public NodeServer {
protected:
    // Kills the server `kills` times, each once it has answered, then lets
    // the upgrade end and waits for the attempt to end.
    void run(int kills) {
        const fs::path package = testing::copy_package(home_.dir() / "pkg");
        const fs::path scripts = testing::web_dir(package) / "scripts";
        fs::rename(scripts / "init-db.cjs", scripts / "init-db.real.cjs");
        fs::copy_file(testing::kFixtureDir / "gated-init-db.cjs", scripts / "init-db.cjs");
        ::setenv("TOVRANE_TEST_GATE", gate().c_str(), 1);
        ASSERT_TRUE(start_production_sidecar("production sidecar start thread",
                                             std::make_shared<RecordingHandle>(package)));
        for (int k = 0; k < kills; ++k) {
            ASSERT_TRUE(testing::wait_until([&] { return told("✅ Server is ready on port 3416!") > k; }, kStartLimit))
                << get_startup_error().value_or("");
            ASSERT_TRUE(platform::kill_pid(*node_pid(), SIGKILL));
            ASSERT_TRUE(testing::wait_until([&] { return told("⚠️  Node.js process crashed during startup!") > k; },
                                          kStartLimit));
        }
        open_gate();
        ASSERT_TRUE(testing::wait_until([] { return !STARTUP_IN_PROGRESS.load(); }, kStartLimit));
        // The upgrade runs on after a failed attempt; it ends before the test does.
        ASSERT_TRUE(testing::wait_until([&] { return count_stages("database_preflight", "completed") == 1; }, kStartLimit));
    }
    void TearDown() override {
        open_gate();  // the upgrade must not wait for ever
        ::unsetenv("TOVRANE_TEST_GATE");
        NodeServer::TearDown();
    }

    fs::path gate() const { return home_.dir() / "gate"; }
    void open_gate() const { testing::write_file(gate(), ""); }
    // How many lines began with `start`.
    int told(const std::string& start) const {
        int n = 0;
        for (const auto& line : console_.lines()) n += line.text.rfind(start, 0) == 0;
        return n;
    }

    base::console::Capture console_;
};

TEST_F(KilledDuringUpgrade, TheSameRuntimeGetsOneMoreRun) {
    run(1);
    ASSERT_TRUE(SERVER_READY.load()) << get_startup_error().value_or("");
    EXPECT_TRUE(console_.contains("🔄 bundled Node.js was ended by a signal during startup; trying it once more"));
    EXPECT_EQ(count_stages("http_ready", "crashed"), 1);
    EXPECT_EQ(count_stages("sidecar_spawn", "started"), 2);
    EXPECT_EQ(count_stages("database_preflight", "started"), 1);
    EXPECT_EQ(count_stages("runtime_resolve", "started"), 2);  // "downloaded" is never tried
    auto metrics = base::json::parse(testing::read_file(home_.data() / "startup_metrics.json"));
    ASSERT_TRUE(metrics);
    EXPECT_TRUE((*metrics)["success"].get<bool>());
    EXPECT_EQ((*metrics)["nodeSource"], "bundled");
    EXPECT_TRUE(probe_ping());
}

TEST_F(KilledDuringUpgrade, OnlyOnceBeforeTheNextCandidate) {
    run(2);
    EXPECT_FALSE(SERVER_READY.load());
    EXPECT_EQ(count_stages("http_ready", "crashed"), 2);
    EXPECT_EQ(count_stages("runtime_resolve", "started"), 3);
    const std::string error = get_startup_error().value_or("");
    EXPECT_NE(error.find("bundled (failed: bundled Node.js crashed during startup (exit code: 137)"), std::string::npos)
        << error;
}

TEST_F(NodeServer, AFailedMigrationStopsTheAttemptAfterOneRun) {
    const fs::path package = testing::copy_package(home_.dir() / "pkg");
    testing::write_file(testing::web_dir(package) / "lib" / "db" / "migrations-sqlite" / "0003_broken.sql",
                        "CREATE TABLE chats (id TEXT);\n");
    base::console::Capture console;
    ASSERT_TRUE(start_production_sidecar("production sidecar start thread", std::make_shared<RecordingHandle>(package)));
    ASSERT_TRUE(testing::wait_until([] { return get_startup_error().has_value(); }, kStartLimit));
    ASSERT_TRUE(testing::wait_until([] { return !STARTUP_IN_PROGRESS.load(); }, 30000ms));

    EXPECT_EQ(get_startup_error()->rfind("[sqlite-migration] Database upgrade failed; startup stopped.", 0), 0u)
        << *get_startup_error();
    EXPECT_TRUE(console.contains("❌ All Node.js candidates failed. [sqlite-migration] Database upgrade failed"));
    EXPECT_EQ(count_stages("database_preflight", "started"), 1);
    EXPECT_EQ(count_stages("http_ready", "upgrade_failed"), 1);
    EXPECT_EQ(count_stages("runtime_resolve", "started"), 2);  // "downloaded" is never tried
    EXPECT_FALSE(SERVER_READY.load());
    EXPECT_EQ(get_server_status().status, "error");
}

TEST_F(NodeServer, ACrashDuringStartIsToldWithThatChildsCodeAndStderr) {
    const fs::path package = testing::copy_package(home_.dir() / "pkg");
    fs::copy_file(testing::kFixtureDir / "crashing-server.js", testing::web_dir(package) / "server.js",
                  fs::copy_options::overwrite_existing);
    // What an earlier child left must not be told as this one's.
    *NODE_EXIT_CODE().lock().guard = ChildExitCode{1, 42};
    *NODE_STDERR_TAIL().lock().guard = ChildStderrTail{1, std::string("stale")};
    ASSERT_TRUE(start_production_sidecar("production sidecar start thread", std::make_shared<RecordingHandle>(package)));
    ASSERT_TRUE(testing::wait_until([] { return !STARTUP_IN_PROGRESS.load() && get_startup_error(); }, kStartLimit));

    const std::string error = *get_startup_error();
    EXPECT_NE(error.find("Tried: system (unavailable); bundled (failed: bundled Node.js crashed during startup (exit "
                         "code: 3): boom [see logs]); downloaded (unavailable)."),
              std::string::npos)
        << error;
    EXPECT_NE(error.find("then retry | Node.js error: boom | second line (exit code: 3)"), std::string::npos) << error;
    EXPECT_EQ(error.find("stale"), std::string::npos);
    EXPECT_EQ(error.find("42"), std::string::npos);
    // A server that failed to load is not run again.
    EXPECT_EQ(count_stages("http_ready", "crashed"), 1);
}

TEST_F(NodeServer, ARestartDuringAStartLeavesThatStartAlone) {
    const fs::path package = testing::copy_package(home_.dir() / "pkg");
    const fs::path web = testing::web_dir(package);
    fs::rename(web / "server.js", web / "server.real.js");
    fs::copy_file(testing::kFixtureDir / "slow-server.js", web / "server.js");
    ASSERT_TRUE(start_production_sidecar("production sidecar start thread", std::make_shared<RecordingHandle>(package)));
    ASSERT_TRUE(testing::wait_until([] { return node_pid().has_value(); }, kStartLimit));
    const pid_t starting = *node_pid();

    base::console::Capture console;
    auto restarted = restart_server();
    ASSERT_TRUE(restarted);
    EXPECT_TRUE(restarted->is_null());
    EXPECT_TRUE(console.contains("⚠️  Startup already in progress, skipping"));
    EXPECT_FALSE(console.contains("🧹 Cleaning up Node.js process..."));
    ASSERT_TRUE(wait_ready()) << get_startup_error().value_or("");
    EXPECT_EQ(node_pid(), starting);
}

TEST_F(NodeServer, AMissingServerScriptIsAStartupErrorWithoutAThread) {
    base::console::Capture console;
    start_server(std::make_shared<RecordingHandle>(home_.dir()));  // resource folder not stored: exe folder
    *RESOURCE_DIR().lock().guard = home_.dir();
    start_server(std::make_shared<RecordingHandle>(home_.dir()));
    const std::string expected = "Next.js server not found at: " +
                                 (home_.dir() / "_up_/.next/standalone/apps/web/server.js").string() +
                                 ". This may happen if the app was moved after installation. Please reinstall "
                                 "Tovrane from https://tovrane.app";
    EXPECT_EQ(get_startup_error(), expected);
    EXPECT_FALSE(STARTUP_IN_PROGRESS.load());
    EXPECT_FALSE(SERVER_READY.load());
    EXPECT_FALSE(console.contains("⏳ Spawning Node.js process..."));
}

// Without a home folder the data folder is relative; the server runs in the
// package, so it must get the database path this program means: beside the
// data folder's other files, under the folder the program was started in.
TEST_F(NodeServer, WithoutAHomeTheDatabaseStaysWithTheDataFolder) {
    const fs::path package = testing::copy_package(home_.dir() / "pkg");
    const fs::path scratch = home_.dir() / "scratch";
    fs::create_directories(scratch);
    ::setenv("HOME", "", 1);
    ::unsetenv("USERPROFILE");
    ::unsetenv("XDG_CONFIG_HOME");
    ::unsetenv("XDG_DATA_HOME");
    const fs::path started_in = fs::current_path();
    fs::current_path(scratch);
    *RESOURCE_DIR().lock().guard = package;
    start_server(std::make_shared<RecordingHandle>(package));
    const bool ready = wait_ready();
    cleanup_node_process();
    fs::current_path(started_in);
    ASSERT_TRUE(ready) << get_startup_error().value_or("");
    std::vector<fs::path> databases;
    for (const auto& entry : fs::recursive_directory_iterator(home_.dir())) {
        if (entry.path().filename() == "data.db") databases.push_back(entry.path());
    }
    ASSERT_EQ(databases.size(), 1u);
    EXPECT_EQ(databases[0].parent_path(), scratch / data_root_dir());
}

// On a full disk (no console) every write to the output fails; the stand-in
// application keeps serving all the same.
TEST_F(NodeServer, TheStandInServerOutlivesFailedConsoleWrites) {
    const fs::path web = testing::web_dir(testing::kPackageDir);
    platform::Command cmd(testing::kBundledNode.string());
    cmd.arg((web / "scripts" / "boot-with-secrets.js").string())
        .arg((web / "server.js").string())
        .env("PORT", "3416")
        .env("HOSTNAME", "127.0.0.1")
        .standard_input(platform::Stdio::piped())
        .standard_output(platform::Stdio::file(platform::UniqueFd(::open("/dev/full", O_WRONLY | O_CLOEXEC))))
        .standard_error(platform::Stdio::file(platform::UniqueFd(::open("/dev/full", O_WRONLY | O_CLOEXEC))))
        .own_process_group();
    auto server = platform::spawn(std::move(cmd));
    ASSERT_TRUE(server) << server.error();
    {
        platform::UniqueFd input = server->take_stdin();
        ASSERT_EQ(::write(input.get(), "{}", 2), 2);
    }
    EXPECT_TRUE(testing::wait_until([] { return probe_ping(); }, 30000ms));
    // A failed console write ends a process on a later turn of its event
    // loop; each answered request is such a turn after the failed write of
    // the listening line.
    for (int i = 0; i < 5; ++i) EXPECT_TRUE(probe_ping()) << "request " << i;
    EXPECT_TRUE(platform::pid_alive(server->id()));
    (void)server->kill_tree(SIGKILL);
    (void)server->wait();
}

TEST_F(NodeServer, NothingOfTheServerOutlivesTheProgram) {
    const fs::path package = testing::copy_package(home_.dir() / "pkg");
    fs::copy_file(testing::kFixtureDir / "grandchild-boot.js",
                  testing::web_dir(package) / "scripts" / "boot-with-secrets.js", fs::copy_options::overwrite_existing);
    const fs::path report = home_.dir() / "grandchild.pid";
    ::setenv("TOVRANE_TEST_REPORT", report.c_str(), 1);

    platform::Command cmd(kHarness.string());
    cmd.arg(package.string()).standard_input(platform::Stdio::piped()).standard_output(platform::Stdio::piped());
    auto harness = platform::spawn(std::move(cmd));
    ASSERT_TRUE(harness) << harness.error();
    platform::UniqueFd input = harness->take_stdin();
    platform::UniqueFd output = harness->take_stdout();
    std::string text;
    pid_t server = 0;
    char buf[4096];
    while (server == 0) {
        const ssize_t n = ::read(output.get(), buf, sizeof buf);
        ASSERT_GT(n, 0) << text;
        text.append(buf, static_cast<std::size_t>(n));
        if (auto at = text.find("READY "); at != std::string::npos && text.find('\n', at) != std::string::npos) {
            server = static_cast<pid_t>(std::stol(text.substr(at + 6)));
        }
        ASSERT_EQ(text.find("ERROR "), std::string::npos) << text;
    }
    const pid_t grandchild = static_cast<pid_t>(std::stol(testing::read_file(report)));
    ASSERT_TRUE(platform::pid_alive(server));
    ASSERT_TRUE(platform::pid_alive(grandchild));

    input.reset();  // the harness ends at once, cleaning nothing up
    ASSERT_TRUE(harness->wait());
    EXPECT_TRUE(testing::wait_until([&] { return !platform::pid_alive(server) && !platform::pid_alive(grandchild); },
                                  3000ms));
}

}  // namespace
}  // namespace tovrane::node
