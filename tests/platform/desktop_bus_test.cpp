// The desktop's services on the session bus, on a bus of the test's own with
// small python3-gi stand-ins (tests/tools): the tray item and its menu with
// a StatusNotifierWatcher that comes late, goes and comes back; the Settings
// portal's color scheme; and the session-end signals, delivered to the main
// loop.
#include <fcntl.h>
#include <glib.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/desktop/color_scheme.h"
#include "platform/desktop/status_notifier.h"
#include "platform/files/private_files.h"
#include "platform/process/exit_signals.h"
#include "platform/process/process.h"
#include "platform/process/std_streams.h"
#include "tests/support/private_bus.h"
#include "tests/support/program_run.h"
#include "tests/support/wait.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using platform::DbusMenuNode;
using test_support::lines_of;
using test_support::read_text;
using testing::ElementsAre;

const fs::path kTools = fs::path(TOVRANE_SOURCE_DIR) / "tests" / "tools";

// One bus for the whole program: the library keeps its session connection.
struct Scratch {
    fs::path dir = *platform::make_private_dir(fs::temp_directory_path(), "desktop-bus-");
    ~Scratch() { fs::remove_all(dir); }
};

const fs::path& scratch() {
    static const Scratch s;
    return s.dir;
}

std::string bus_address() {
    static test_support::PrivateBus bus(scratch());
    static const bool set = ::setenv("DBUS_SESSION_BUS_ADDRESS", bus.address().c_str(), 1) == 0;
    EXPECT_TRUE(bus.ok() && set);
    return bus.address();
}

// Runs the default main context until `done` holds.
template <class F>
bool spin_until(F done, std::chrono::seconds limit = 30s) {
    return test_support::wait_until(
        [&] {
            if (done()) return true;
            while (g_main_context_iteration(nullptr, FALSE)) {
            }
            return done();
        },
        limit, 5ms);
}

platform::Command tool(const std::string& name, const std::vector<std::string>& args) {
    platform::Command cmd("/usr/bin/python3");
    cmd.arg((kTools / name).string()).args(args).env("DBUS_SESSION_BUS_ADDRESS", bus_address());
    cmd.standard_input(platform::Stdio::null());
    return cmd;
}

// A host's request through sni-watcher, answered by this process's main
// loop meanwhile; its output, none when it fails.
std::optional<std::string> host(const std::vector<std::string>& args) {
    const fs::path out = scratch() / "host.out";
    auto cmd = tool("sni-watcher", args);
    cmd.standard_output(
        platform::Stdio::file(platform::UniqueFd(::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600))));
    auto child = platform::spawn(std::move(cmd));
    if (!child) return std::nullopt;
    std::optional<bool> success;
    spin_until([&] {
        auto now = child->try_wait();
        if (now && *now) success = now->value().success();
        return success.has_value();
    });
    if (!success || !*success) return std::nullopt;
    return read_text(out);
}

class Process {
public:
    explicit Process(platform::Command cmd) {
        if (auto child = platform::spawn(std::move(cmd))) child_.emplace(std::move(*child));
    }
    ~Process() { stop(); }
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;
    bool started() const { return child_.has_value(); }
    platform::Child& child() { return *child_; }
    void stop() {
        if (!child_) return;
        (void)child_->kill();
        (void)child_->wait();
        child_.reset();
    }

private:
    std::optional<platform::Child> child_;
};

DbusMenuNode entry(std::int32_t id, std::string label, bool enabled = true) {
    DbusMenuNode n;
    n.id = id;
    n.label = std::move(label);
    n.enabled = enabled;
    return n;
}

TEST(StatusNotifier, TheItemWaitsForAWatcherServesItsMenuAndFollowsTheWatcher) {
    bus_address();
    const fs::path items = scratch() / "items";
    int host_changes = 0;
    std::vector<std::int32_t> clicked;
    std::vector<std::pair<std::int32_t, std::int32_t>> activated;
    platform::StatusNotifier::Config config;
    config.id = "test-tray";
    config.title = "Test";
    config.tooltip = "Tip";
    config.icon_name = "test-tray-icon";
    // The icon at two sizes: two RGBA pixels, and one.
    config.icons = {platform::pixmap_from_rgba({0x11, 0x22, 0x33, 0xff, 0x44, 0x55, 0x66, 0x80}, 2, 1),
                    platform::pixmap_from_rgba({0x01, 0x02, 0x03, 0x04}, 1, 1)};
    platform::StatusNotifier::Handlers handlers;
    handlers.activate = [&](std::int32_t x, std::int32_t y) { activated.emplace_back(x, y); };
    handlers.menu_clicked = [&](std::int32_t id) { clicked.push_back(id); };
    handlers.host_changed = [&] { ++host_changes; };
    auto item = platform::StatusNotifier::start(config, handlers);
    ASSERT_TRUE(item) << item.error();
    DbusMenuNode check = entry(2, "Autosave");
    check.checked = true;
    DbusMenuNode separator;
    separator.id = 3;
    separator.separator = true;
    DbusMenuNode more = entry(4, "More");
    more.submenu = true;
    more.children = {entry(5, "Inner")};
    (*item)->set_menu({entry(1, "_Show"), check, separator, more, entry(6, "Off", false)});
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    EXPECT_FALSE((*item)->watcher_present());
    EXPECT_FALSE((*item)->shown());

    // A watcher that starts later takes the item.
    auto watcher = std::make_unique<Process>(tool("sni-watcher", {"watch", items.string()}));
    ASSERT_TRUE(watcher->started());
    ASSERT_TRUE(spin_until([&] { return (*item)->shown(); }));
    EXPECT_GE(host_changes, 1);
    const auto registered = lines_of(read_text(items));
    ASSERT_EQ(registered.size(), 1u);
    const std::string service = registered[0];
    EXPECT_THAT(service, testing::StartsWith("org.kde.StatusNotifierItem-"));

    EXPECT_EQ(host({"layout", service}), "1\t_Show\n2\tAutosave\n3\t-\n4\tMore\n5\tInner\n6\tOff\n");
    // Every size, ARGB in network order, and the themed name beside them.
    EXPECT_EQ(host({"pixmap", service}), "2 1 ff11223380445566\n1 1 04010203\n");
    EXPECT_EQ(host({"icon-name", service}), "test-tray-icon\n");
    // Clicks reach live entries only: not a disabled one, not a submenu.
    for (const char* label : {"Autosave", "Off", "More", "Inner"}) ASSERT_TRUE(host({"click", service, label})) << label;
    EXPECT_THAT(clicked, ElementsAre(2, 5));
    ASSERT_TRUE(host({"activate", service}));
    EXPECT_THAT(activated, ElementsAre(std::make_pair(0, 0)));

    // A changed menu is what the host reads next.
    (*item)->set_menu({entry(7, "Quit")});
    EXPECT_EQ(host({"layout", service}), "7\tQuit\n");
    // New pixels replace every size, and the name that would hide them.
    (*item)->set_icon(platform::pixmap_from_rgba({0x0a, 0x0b, 0x0c, 0x0d}, 1, 1));
    EXPECT_EQ(host({"pixmap", service}), "1 1 0d0a0b0c\n");
    EXPECT_EQ(host({"icon-name", service}), "\n");

    // The watcher goes: the item is shown nowhere; a new one takes it again.
    const int before = host_changes;
    watcher->stop();
    ASSERT_TRUE(spin_until([&] { return !(*item)->watcher_present(); }));
    EXPECT_FALSE((*item)->shown());
    EXPECT_GT(host_changes, before);
    fs::remove(items);
    watcher = std::make_unique<Process>(tool("sni-watcher", {"watch", items.string()}));
    ASSERT_TRUE(spin_until([&] { return (*item)->shown(); }));
    EXPECT_THAT(lines_of(read_text(items)), ElementsAre(service));
}

TEST(ColorScheme, ThePortalsPreferenceAndEachChangeAreReported) {
    bus_address();
    auto cmd = tool("settings-portal", {"1"});
    cmd.standard_input(platform::Stdio::piped()).standard_output(platform::Stdio::piped());
    Process portal(std::move(cmd));
    ASSERT_TRUE(portal.started());
    platform::UniqueFd to_portal = portal.child().take_stdin();
    platform::UniqueFd from_portal = portal.child().take_stdout();
    std::string ready;
    char c = 0;
    while (::read(from_portal.get(), &c, 1) == 1 && c != '\n') ready += c;
    ASSERT_EQ(ready, "ready");

    std::vector<platform::ColorScheme> seen;
    platform::ColorSchemeWatch watch([&](platform::ColorScheme scheme) { seen.push_back(scheme); });
    ASSERT_TRUE(spin_until([&] { return seen.size() == 1; }));
    for (const char* next : {"2\n", "0\n", "1\n"}) {
        const auto count = seen.size();
        ASSERT_TRUE(platform::write_all(to_portal.get(), next));
        ASSERT_TRUE(spin_until([&] { return seen.size() == count + 1; })) << next;
    }
    using S = platform::ColorScheme;
    EXPECT_THAT(seen, ElementsAre(S::Dark, S::Light, S::NoPreference, S::Dark));
}

TEST(ExitSignals, EachSignalReachesTheMainLoopAndNoneEndsTheProcess) {
    std::vector<int> got;
    {
        platform::ExitSignals signals([&](int signo) { got.push_back(signo); });
        for (int signo : {SIGTERM, SIGINT, SIGHUP}) {
            ASSERT_EQ(::raise(signo), 0);
            ASSERT_TRUE(spin_until([&] { return !got.empty() && got.back() == signo; })) << signo;
        }
    }
    EXPECT_THAT(got, ElementsAre(SIGTERM, SIGINT, SIGHUP));
}

}  // namespace
