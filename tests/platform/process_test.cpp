#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "base/panic.h"
#include "platform/known_folders.h"
#include "platform/process.h"
#include "platform/thread.h"

namespace {

using namespace std::chrono_literals;

std::string read_all(platform::UniqueFd fd) {
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fd.get(), buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
    return out;
}

// Waits until none of `pids` is alive, reaping any that became our children.
bool all_gone_within(const std::vector<pid_t>& pids, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        while (::waitpid(-1, nullptr, WNOHANG) > 0) {
        }
        bool any = false;
        for (pid_t p : pids) any = any || platform::pid_alive(p);
        if (!any) return true;
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

TEST(Process, PipesArgumentsEnvironmentAndFolder) {
    platform::Command cmd("sh");
    cmd.arg("-c")
        .arg("read line; echo \"$line|$0|$TOVRANE_X|$(pwd)\"; echo err >&2; exit 3")
        .arg("first")
        .env("TOVRANE_X", "set")
        .cwd("/tmp")
        .standard_input(platform::Stdio::piped())
        .standard_output(platform::Stdio::piped())
        .standard_error(platform::Stdio::piped());
    auto child = platform::spawn(std::move(cmd));
    ASSERT_TRUE(child) << child.error();
    {
        platform::UniqueFd in = child->take_stdin();
        ASSERT_EQ(::write(in.get(), "hello\n", 6), 6);
    }
    EXPECT_EQ(read_all(child->take_stdout()), "hello|first|set|/tmp\n");
    EXPECT_EQ(read_all(child->take_stderr()), "err\n");
    auto status = child->wait();
    ASSERT_TRUE(status);
    EXPECT_TRUE(status->exited);
    EXPECT_EQ(status->code, 3);
}

TEST(Process, ChildInheritsOnlyItsStandardStreams) {
    // A descriptor of ours that is not close-on-exec must still not leak.
    const int leaky = ::dup(0);
    platform::Command cmd("ls");
    cmd.arg("/proc/self/fd").standard_output(platform::Stdio::piped());
    auto child = platform::spawn(std::move(cmd));
    ASSERT_TRUE(child) << child.error();
    const std::string fds = read_all(child->take_stdout());
    ::close(leaky);
    ASSERT_TRUE(child->wait());
    // ls itself opens one descriptor for the folder it lists.
    std::istringstream in(fds);
    int count = 0;
    for (std::string fd; in >> fd;) ++count;
    EXPECT_LE(count, 4) << fds;
}

TEST(Process, StartFailuresAreOsErrorTexts) {
    auto missing = platform::spawn(platform::Command("/nonexistent/program"));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");
    auto not_on_path = platform::spawn(platform::Command("tovrane-no-such-program"));
    ASSERT_FALSE(not_on_path);
    EXPECT_EQ(not_on_path.error(), "No such file or directory (os error 2)");
    platform::Command bad_dir("true");
    bad_dir.cwd("/nonexistent-folder");
    auto in_missing_dir = platform::spawn(std::move(bad_dir));
    ASSERT_FALSE(in_missing_dir);
    EXPECT_EQ(in_missing_dir.error(), "No such file or directory (os error 2)");
}

TEST(Process, WaitTimeoutKillAndSignalStatus) {
    platform::Command cmd("sleep");
    cmd.arg("30");
    auto child = platform::spawn(std::move(cmd));
    ASSERT_TRUE(child);
    auto early = child->wait_timeout(50ms);
    ASSERT_TRUE(early);
    EXPECT_FALSE(*early);
    ASSERT_TRUE(child->kill());
    auto late = child->wait_timeout(5s);
    ASSERT_TRUE(late && *late);
    EXPECT_FALSE((*late)->exited);
    EXPECT_EQ((*late)->signal, SIGKILL);
    EXPECT_EQ((*late)->code_or_signal(), 128 + SIGKILL);
    EXPECT_TRUE(child->kill());  // an ended child counts as killed
}

TEST(Process, ClosingAJobKillsMembersAndTheirDescendants) {
    auto job = platform::Job::create();
    ASSERT_TRUE(job) << job.error();
    platform::Command cmd("/bin/sh");
    cmd.arg("-c").arg("sleep 300 & echo $!; wait").standard_output(platform::Stdio::piped());
    auto child = platform::spawn_in_job(std::move(cmd), *job);
    ASSERT_TRUE(child) << child.error();
    EXPECT_TRUE(child->leads_group());
    platform::UniqueFd out = child->take_stdout();
    char buf[64] = {};
    ASSERT_GT(::read(out.get(), buf, sizeof buf - 1), 0);
    const pid_t grandchild = std::stoi(buf);
    ASSERT_TRUE(platform::pid_alive(grandchild));
    job->close();
    auto status = child->wait_timeout(2s);
    ASSERT_TRUE(status && *status);
    EXPECT_EQ((*status)->signal, SIGKILL);
    EXPECT_TRUE(all_gone_within({grandchild}, 1s));
}

TEST(Process, KillTreeReachesTheWholeGroup) {
    platform::Command cmd("/bin/sh");
    cmd.arg("-c").arg("sleep 300 & echo $!; wait").standard_output(platform::Stdio::piped()).own_process_group();
    auto child = platform::spawn(std::move(cmd));
    ASSERT_TRUE(child);
    platform::UniqueFd out = child->take_stdout();
    char buf[64] = {};
    ASSERT_GT(::read(out.get(), buf, sizeof buf - 1), 0);
    const pid_t grandchild = std::stoi(buf);
    ASSERT_TRUE(child->kill_tree(SIGKILL));
    ASSERT_TRUE(child->wait());
    EXPECT_TRUE(all_gone_within({grandchild}, 1s));
}

TEST(Process, KilledParentTakesItsJobWithIt) {
    // Orphans come to us instead of init, so we can reap and observe them.
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    platform::Command cmd(TOVRANE_BUILD_DIR "/tests/job_parent");
    cmd.standard_output(platform::Stdio::piped());
    auto parent = platform::spawn(std::move(cmd));
    ASSERT_TRUE(parent) << parent.error();
    platform::UniqueFd out = parent->take_stdout();
    char buf[128] = {};
    ASSERT_GT(::read(out.get(), buf, sizeof buf - 1), 0);
    std::istringstream in(buf);
    pid_t shell = 0, grandchild = 0;
    in >> shell >> grandchild;
    ASSERT_GT(shell, 0);
    ASSERT_GT(grandchild, 0);
    ASSERT_TRUE(platform::pid_alive(shell));
    ASSERT_TRUE(platform::pid_alive(grandchild));
    ASSERT_TRUE(parent->kill());
    ASSERT_TRUE(parent->wait());
    EXPECT_TRUE(all_gone_within({shell, grandchild}, 1s));
}

TEST(Process, FindInPathSkipsRelativeEntries) {
    EXPECT_EQ(platform::find_in_path("sh", "relative:/bin"), std::optional<std::string>("/bin/sh"));
    EXPECT_FALSE(platform::find_in_path("sh", "bin:"));
}

TEST(Thread, NamedThreadAndExceptionAtTheEntry) {
    std::string seen;
    auto ok = platform::spawn_thread({"a-rather-long-thread-name", 0}, [&] { seen = platform::current_thread_name(); });
    ASSERT_TRUE(ok);
    EXPECT_TRUE(ok->join());
    EXPECT_EQ(seen, "a-rather-long-thread-name");

    std::optional<std::string> reported;
    auto previous = base::take_and_set_panic_hook([&](const base::PanicInfo& info) { reported = info.message; });
    auto bad = platform::spawn_thread({"thrower", 0}, [] { throw std::runtime_error("boom"); });
    ASSERT_TRUE(bad);
    EXPECT_FALSE(bad->join());
    base::take_and_set_panic_hook(previous);
    EXPECT_EQ(reported, std::optional<std::string>("boom"));
}

TEST(Thread, StackSize) {
    auto big = platform::spawn_thread({"big-stack", 8 * 1024 * 1024}, [] {
        pthread_attr_t attr;
        std::size_t size = 0;
        pthread_getattr_np(pthread_self(), &attr);
        pthread_attr_getstacksize(&attr, &size);
        pthread_attr_destroy(&attr);
        if (size < 8u * 1024 * 1024) base::panic("small stack");
    });
    ASSERT_TRUE(big);
    EXPECT_TRUE(big->join());
}

TEST(KnownFolders, VariablesFirstThenXdgFallbacks) {
    ::setenv("HOME", "/home/u", 1);
    ::unsetenv("USERPROFILE");
    ::unsetenv("APPDATA");
    ::unsetenv("LOCALAPPDATA");
    ::unsetenv("XDG_CONFIG_HOME");
    ::setenv("XDG_DATA_HOME", "/data", 1);
    EXPECT_EQ(platform::user_profile_dir(), std::optional<std::string>("/home/u"));
    EXPECT_EQ(platform::roaming_app_data_dir(), std::optional<std::string>("/home/u/.config"));
    EXPECT_EQ(platform::local_app_data_dir(), std::optional<std::string>("/data"));
    ::setenv("USERPROFILE", "", 1);
    ::setenv("APPDATA", "/roam", 1);
    EXPECT_EQ(platform::user_profile_dir(), std::optional<std::string>(""));
    EXPECT_EQ(platform::roaming_app_data_dir(), std::optional<std::string>("/roam"));
    ::unsetenv("USERPROFILE");
    ::setenv("HOME", "relative", 1);
    EXPECT_FALSE(platform::user_profile_dir());
    ::setenv("USERPROFILE", "\xFF", 1);
    EXPECT_FALSE(platform::user_profile_dir());
}

}  // namespace
