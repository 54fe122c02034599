// Sleep prevention through the real command table against a fake logind on
// a private bus (tests/tools/fake-logind), which records each Inhibit call
// and each lock descriptor that is closed.
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/console.h"
#include "platform/files/private_files.h"
#include "platform/process/process.h"
#include "src/power/power.h"
#include "src/power/prevent_sleep.h"
#include "tests/support/test_app.h"
// Last: it brings Xlib, whose macros (Bool, Status) clash with our names.
#include "tests/support/program_run.h"
#include "tests/support/wait.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using base::json::Json;
using test_support::lines_of;
using test_support::read_text;
using testing::Contains;
using tovrane::power::prevent_sleep_settings;

// The four arguments of logind's Inhibit call in their order (what, who, why, mode), joined by
// bars as the fake writes them after "inhibit" and the lock's number.
constexpr const char* kInhibit = "sleep|Tovrane|The pages asked to keep the computer awake|block";

// A private bus with the fake logind on it, named by DBUS_SYSTEM_BUS_ADDRESS
// for the time of the test.
class FakeLogind {
public:
    // With with_logind false the bus runs but nobody on it answers for logind, which is a
    // different failure from having no bus at all.
    explicit FakeLogind(const fs::path& dir, bool with_logind = true) : dir_(dir) {
        const std::string address = "unix:path=" + (dir / "system_bus").string();
        bus_ = start("dbus-daemon", {"--session", "--nofork", "--nopidfile", "--address=" + address}, {});
        // The socket must exist before the fake logind is started against it.
        wait([&] { return fs::exists(dir / "system_bus"); });
        if (with_logind) {
            logind_ = start(TOVRANE_SOURCE_DIR "/tests/tools/fake-logind", {log().string()},
                            {{"DBUS_SYSTEM_BUS_ADDRESS", address}});
            // The fake's first log line is "ready", so a log that is no longer empty means it can
            // take calls.
            wait([&] { return !lines().empty(); });
        }
        // The commands under test run in this very process and find the bus through its
        // environment. The fake logind got the address through its own environment above and does
        // not depend on this.
        setenv("DBUS_SYSTEM_BUS_ADDRESS", address.c_str(), 1);
    }
    ~FakeLogind() {
        // Cleared so that a later test in the same process does not try a bus that is gone.
        unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
        for (auto* child : {&logind_, &bus_}) {
            // The fake logind is absent on a bus made without it, and either child is absent if
            // its start failed.
            if (*child) {
                (void)(*child)->kill();
                (void)(*child)->wait();
            }
        }
    }

    fs::path log() const { return dir_ / "logind.log"; }
    std::vector<std::string> lines() const { return lines_of(read_text(log())); }
    // Polls, because the fake notices a closed descriptor and logs it in its own time, after the
    // command has returned.
    bool wait_line(const std::string& line) const {
        return wait([&] {
            const auto l = lines();
            return std::find(l.begin(), l.end(), line) != l.end();
        });
    }

private:
    static std::optional<platform::Child> start(const std::string& program, const std::vector<std::string>& args,
                                                const std::vector<std::pair<std::string, std::string>>& env) {
        platform::Command cmd(program);
        cmd.args(args).standard_output(platform::Stdio::null()).standard_error(platform::Stdio::null());
        for (const auto& [k, v] : env) cmd.env(k, v);
        auto child = platform::spawn(std::move(cmd));
        if (!child) return std::nullopt;
        return std::move(*child);
    }
    static bool wait(const std::function<bool()>& done) { return test_support::wait_until(done, 30s); }

    fs::path dir_;
    std::optional<platform::Child> bus_;
    std::optional<platform::Child> logind_;
};

// Runs the commands inside the test process, where the settings, the tray item and the held lock
// outlive a single test. SetUp and TearDown therefore have to leave them as the next test expects.
class PreventSleep : public testing::Test {
protected:
    void SetUp() override {
        dir_ = *platform::make_private_dir(fs::temp_directory_path(), "prevent-sleep-");
        // prevent_sleep_settings() gives access to the settings in use, which a test may
        // overwrite, so a copy is kept for TearDown to put back.
        saved_ = prevent_sleep_settings();
        // The tray's item, as the tray would have stored it.
        auto slot = tovrane::PREVENT_SLEEP_TRAY_ITEM().lock();
        // The slot keeps its item from one test to the next, so one is made just for the first
        // test that finds it empty. The guard is held until item_ has its copy.
        if (!*slot.guard) *slot.guard = *fw::MenuItem::custom("tray-prevent-sleep", "Prevent sleep: off", false);
        item_ = *slot.guard;
    }
    // Switching off comes first: it releases a lock that a test left held and returns the item's
    // text to "off", which other tests expect at their start. The bus of the test body is already
    // gone by then, which does not matter as letting the computer sleep needs none.
    void TearDown() override {
        (void)call(false);
        prevent_sleep_settings() = saved_;
        fs::remove_all(dir_);
    }

    // A null label is left out of the arguments, so the command falls back on its own text. An
    // empty string is passed on, since it is a label like others.
    fw::InvokeResponse call(bool enabled, Json label = nullptr) {
        Json args = {{"enabled", enabled}};
        if (!label.is_null()) args["statusLabel"] = label;
        return tovrane::testing::invoke("set_prevent_sleep", args);
    }
    Json status() { return tovrane::testing::invoke("get_power_status").value; }

    fs::path dir_;
    fw::MenuItemPtr item_;
    tovrane::power::PreventSleepSettings saved_;
};

TEST_F(PreventSleep, HoldsOneLogindLockWhileEnabled) {
    FakeLogind logind(dir_);
    base::console::Capture console;

    auto r = call(true);
    ASSERT_TRUE(r.ok) << r.value;
    EXPECT_EQ(r.value, nullptr);
    EXPECT_EQ(status(), Json({{"preventSleepActive", true}}));
    EXPECT_EQ(item_->text(), "Prevent sleep: on — click to disable");
    EXPECT_TRUE(item_->is_enabled());
    // Enabling again keeps the one lock.
    ASSERT_TRUE(call(true).ok);
    // The whole log is compared, so a second Inhibit call from enabling twice would show as an
    // extra line.
    EXPECT_EQ(logind.lines(), (std::vector<std::string>{"ready", std::string("inhibit 1 ") + kInhibit}));

    r = call(false);
    ASSERT_TRUE(r.ok) << r.value;
    EXPECT_TRUE(logind.wait_line("closed 1"));
    EXPECT_EQ(status(), Json({{"preventSleepActive", false}}));
    EXPECT_EQ(item_->text(), "Prevent sleep: off");
    EXPECT_FALSE(item_->is_enabled());
    // The message is printed for each request that succeeds, hence "active" twice although one
    // lock was taken.
    EXPECT_EQ(console.out_lines(),
              (std::vector<std::string>{"🔋 Prevent-sleep assertion active", "🔋 Prevent-sleep assertion active",
                                        "🔋 Prevent-sleep assertion released"}));

    // A label is used as it is, an empty one too.
    ASSERT_TRUE(call(true, "").ok);
    EXPECT_EQ(item_->text(), "");
    ASSERT_TRUE(call(false, "Awake no more").ok);
    EXPECT_EQ(item_->text(), "Awake no more");
    // Enabling after a release takes a fresh lock, which the fake counts as number 2.
    EXPECT_TRUE(logind.wait_line("closed 2"));
}

TEST_F(PreventSleep, WithoutABusOrLogindEnablingFailsAndChangesNothing) {
    for (bool bus : {false, true}) {
        SCOPED_TRACE(bus);
        // Optional, so that the bus exists in the second round alone and lives until the end of
        // that round.
        std::optional<FakeLogind> only_bus;
        if (bus) {
            only_bus.emplace(dir_, false);
        } else {
            // Nothing makes a socket at this path, so connecting fails.
            setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + (dir_ / "no-bus").string()).c_str(), 1);
        }
        base::console::Capture console;
        const auto r = call(true);
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.value, "SetThreadExecutionState failed");
        EXPECT_EQ(status(), Json({{"preventSleepActive", false}}));
        EXPECT_EQ(item_->text(), "Prevent sleep: off");
        // A request that failed must not announce itself as active, so the console has to stay
        // empty.
        EXPECT_TRUE(console.out_lines().empty());
        // Letting it sleep needs no bus.
        EXPECT_TRUE(call(false).ok);
        // The first round set the variable itself and has to clear it. In the second round the
        // fake's destructor clears it once more, which does no harm.
        unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
    }
}

TEST_F(PreventSleep, AWorkerThatDoesNotAnswerInTimeFailsTheRequest) {
    prevent_sleep_settings().reply_wait = 50ms;
    prevent_sleep_settings().take_lock = [](std::chrono::milliseconds) -> base::Result<platform::UniqueFd> {
        std::this_thread::sleep_for(300ms);
        return base::err("too late");
    };
    const auto r = call(true);
    EXPECT_EQ(r.value, "execution-state worker did not respond: timed out waiting on channel");
    EXPECT_EQ(status(), Json({{"preventSleepActive", false}}));
    std::this_thread::sleep_for(300ms);  // the worker finishes its call
}

TEST_F(PreventSleep, ReleaseAtExitClosesAHeldLockOnce) {
    FakeLogind logind(dir_);
    ASSERT_TRUE(call(true).ok);
    // Capturing starts after the lock is taken, so its "active" line is not part of the list
    // compared below.
    base::console::Capture console;
    tovrane::power::release_prevent_sleep_on_exit();
    EXPECT_TRUE(logind.wait_line("closed 1"));
    EXPECT_FALSE(tovrane::PREVENT_SLEEP_ACTIVE.load());
    // With no lock held any more, a second release does nothing and prints nothing; the single
    // line expected below shows it.
    tovrane::power::release_prevent_sleep_on_exit();
    EXPECT_EQ(console.out_lines(), (std::vector<std::string>{"🔋 Prevent-sleep assertion released on exit"}));
    // The tray item is left as it was.
    EXPECT_EQ(item_->text(), "Prevent sleep: on — click to disable");
}

}  // namespace
