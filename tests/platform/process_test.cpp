/*
 * Starts real programs through platform::spawn and platform::spawn_in_job and judges them from
 * outside, by their output, exit status and entries under /proc. Most process tests build a
 * Command, move it into a spawn call, drain the piped output and only then wait. The tests of jobs
 * and groups also learn a grandchild's id from the shell's output and poll until that process is
 * gone. Later tests cover path lookup, threads whose join reports how they ended, and the
 * environment variables behind the known folders. Signal settings, the subreaper flag, the panic
 * hook and the environment belong to the whole process, so changes to them reach beyond one test.
 */
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "base/panic.h"
#include "platform/files/known_folders.h"
#include "platform/files/private_files.h"
#include "platform/files/sealed_copy.h"
#include "platform/process/process.h"
#include "platform/process/process_keeper.h"
#include "platform/process/thread.h"
#include "tests/support/wait.h"

namespace {

using namespace std::chrono_literals;

// Owns the descriptor and closes it on return. The loop ends once every write end of the pipe is
// closed, so a descendant still holding one keeps it waiting. A read error ends it too, with the
// bytes so far.
std::string read_all(platform::UniqueFd fd) {
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fd.get(), buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
    return out;
}

// Waits until none of `pids` is alive, reaping any that became our children.
bool all_gone_within(const std::vector<pid_t>& pids, std::chrono::milliseconds limit) {
    return test_support::wait_until(
        [&] {
            // This collects the status of whichever child has ended, so a test must finish waiting
            // on a Child whose process has ended before it comes here.
            while (::waitpid(-1, nullptr, WNOHANG) > 0) {
            }
            bool any = false;
            for (pid_t p : pids) any = any || platform::pid_alive(p);
            return !any;
        },
        limit, 10ms);
}

TEST(Process, PipesArgumentsEnvironmentAndFolder) {
    // With sh -c, the first argument after the script becomes $0, so the line read from input
    // gives "hello|first|set|/tmp".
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
        // The block closes our end of the input pipe once the line is written.
        platform::UniqueFd in = child->take_stdin();
        ASSERT_EQ(::write(in.get(), "hello\n", 6), 6);
    }
    // Draining one pipe after the other works because the script writes only a few bytes; a child
    // that filled the error pipe first would block while we wait here.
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
    // Three standard streams and the one ls opens make four, so a fifth entry means a descriptor
    // of ours came through.
    EXPECT_LE(count, 4) << fds;
}

TEST(Process, StartFailuresAreOsErrorTexts) {
    // One job serves every failing start and the good one at the end, so a failure that damaged it
    // would show.
    auto job = platform::Job::create();
    ASSERT_TRUE(job) << job.error();
    const std::string plain_file =
        (std::filesystem::temp_directory_path() / ("tovrane-plain-" + std::to_string(::getpid()))).string();
    // A file made this way has no execute permission, so starting it fails with error 13 before
    // its content matters.
    std::ofstream(plain_file) << "not a program\n";
    const struct {
        const char* program;
        const char* cwd;
        const char* error;
    } cases[] = {
        {"/nonexistent/program", nullptr, "No such file or directory (os error 2)"},
        {"tovrane-no-such-program", nullptr, "No such file or directory (os error 2)"},
        {"true", "/nonexistent-folder", "No such file or directory (os error 2)"},
        {plain_file.c_str(), nullptr, "Permission denied (os error 13)"},
    };
    for (const auto& c : cases) {
        // A spawn consumes its Command by move, so each of the two starts builds a fresh one.
        auto command = [&] {
            platform::Command cmd(c.program);
            if (c.cwd) cmd.cwd(c.cwd);
            return cmd;
        };
        // The same failure must read the same whether the child is started alone or in a job.
        auto alone = platform::spawn(command());
        ASSERT_FALSE(alone) << c.program;
        EXPECT_EQ(alone.error(), c.error) << c.program;
        auto member = platform::spawn_in_job(command(), *job);
        ASSERT_FALSE(member) << c.program;
        EXPECT_EQ(member.error(), c.error) << c.program;
    }
    std::filesystem::remove(plain_file);
    // The job is still usable after the failures.
    auto ok = platform::spawn_in_job(platform::Command("true"), *job);
    ASSERT_TRUE(ok) << ok.error();
    auto status = ok->wait();
    ASSERT_TRUE(status);
    EXPECT_TRUE(status->success());
}

// A "#!" script run from a sealed copy of its file: what runs is the copy,
// whatever happens to the file afterwards, and the copy cannot be changed.
TEST(Process, SealedCopyRunsThroughItsDescriptor) {
    const std::string path =
        (std::filesystem::temp_directory_path() / ("tovrane-sealed-" + std::to_string(::getpid()))).string();
    std::ofstream(path) << "#!/bin/sh\necho \"original $*\"\n";
    auto source = platform::open_no_follow(path, platform::OpenMode::Read);
    ASSERT_TRUE(source) << source.error();
    auto copy = platform::sealed_copy(source->get(), "script");
    ASSERT_TRUE(copy) << copy.error();
    // Truncating rewrites the same file in place, so a copy that still shared its data would now
    // print "swapped". Removing the name as well leaves the descriptor as the only way to the
    // script.
    std::ofstream(path, std::ios::trunc) << "#!/bin/sh\necho swapped\n";
    std::filesystem::remove(path);
    // The copy may be opened for writing again, but its seals refuse the
    // bytes.
    const int writable = ::open(("/proc/self/fd/" + std::to_string(copy->get())).c_str(), O_WRONLY);
    ASSERT_GE(writable, 0) << std::strerror(errno);
    EXPECT_LT(::write(writable, "x", 1), 0);
    // EPERM is the answer of a write seal; EBADF would only mean that the descriptor was not open
    // for writing.
    EXPECT_EQ(errno, EPERM);
    ::close(writable);
    // Run twice: alone and in a job (where children start on another thread).
    auto job = platform::Job::create();
    ASSERT_TRUE(job) << job.error();
    for (const bool in_job : {false, true}) {
        // Nothing exists at this path any more, so the start depends on the descriptor. The second
        // round also shows that the first left the copy readable from its beginning.
        platform::Command cmd(path);
        cmd.program_descriptor(copy->get()).arg("/S").standard_output(platform::Stdio::piped());
        auto child = in_job ? platform::spawn_in_job(std::move(cmd), *job) : platform::spawn(std::move(cmd));
        ASSERT_TRUE(child) << child.error();
        EXPECT_EQ(read_all(child->take_stdout()), "original /S\n");
        auto status = child->wait();
        ASSERT_TRUE(status);
        EXPECT_TRUE(status->success());
    }
}

// The child starts with default signal dispositions and nothing blocked,
// whatever the starting thread ignores or blocks, alone or in a job.
TEST(Process, ChildStartsWithDefaultSignals) {
    // An ignored signal stays ignored and a blocked one stays blocked across exec, so the child is
    // clean only if the start resets both. SIGPIPE tests the first and SIGUSR1 the second.
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    struct sigaction previous {};
    ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &previous), 0);
    sigset_t blocked, old_mask;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGUSR1);
    // The mask belongs to this thread, while the disposition set above holds for the whole
    // process; both old values are kept for the end of the test.
    ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &blocked, &old_mask), 0);
    auto job = platform::Job::create();
    ASSERT_TRUE(job) << job.error();
    for (bool in_job : {false, true}) {
        platform::Command cmd("cat");
        cmd.arg("/proc/self/status").standard_output(platform::Stdio::piped());
        auto child = in_job ? platform::spawn_in_job(std::move(cmd), *job) : platform::spawn(std::move(cmd));
        ASSERT_TRUE(child) << child.error();
        const std::string status = read_all(child->take_stdout());
        ASSERT_TRUE(child->wait());
        // Each field is a hexadecimal mask in which signal n has bit n - 1. On x86 and ARM a
        // leaked SIGUSR1 (10) would show as 200 in SigBlk, and a leaked SIGPIPE (13) as 1000 in
        // SigIgn.
        EXPECT_NE(status.find("SigBlk:\t0000000000000000\n"), std::string::npos) << status;
        EXPECT_NE(status.find("SigIgn:\t0000000000000000\n"), std::string::npos) << status;
    }
    ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
    ::sigaction(SIGPIPE, &previous, nullptr);
}

// Children start from one launcher thread and from many threads at once,
// each on our memory until it execs: every one must come up intact.
TEST(Process, ManyThreadsStartChildrenAtOnce) {
    auto job = platform::Job::create();
    ASSERT_TRUE(job) << job.error();
    constexpr int kThreads = 8, kEach = 15;
    std::atomic<int> good{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // The thread number is captured by value, as the loop changes t while earlier threads
        // still run.
        threads.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) {
                // Each child echoes a word of its own, such as "3-7", so output that reached the
                // wrong pipe would not match.
                const std::string word = std::to_string(t) + "-" + std::to_string(i);
                platform::Command cmd("echo");
                cmd.arg(word).standard_output(platform::Stdio::piped());
                // Of 15 rounds the 8 even ones start alone and the 7 odd ones in the shared job,
                // so both ways overlap across the threads.
                auto child = (i % 2) ? platform::spawn_in_job(std::move(cmd), *job) : platform::spawn(std::move(cmd));
                // A failed start is only left uncounted; the total after the joins, 8 * 15 = 120,
                // brings it to light.
                if (!child) continue;
                const std::string out = read_all(child->take_stdout());
                auto status = child->wait();
                if (status && status->success() && out == word + "\n") ++good;
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(good.load(), kThreads * kEach);
}

TEST(Process, WaitTimeoutKillAndSignalStatus) {
    platform::Command cmd("sleep");
    cmd.arg("30");
    auto child = platform::spawn(std::move(cmd));
    ASSERT_TRUE(child);
    // The outer result tells whether waiting worked, and the inner optional is empty while the
    // child still runs, as sleep does after 50 ms.
    auto early = child->wait_timeout(50ms);
    ASSERT_TRUE(early);
    EXPECT_FALSE(*early);
    ASSERT_TRUE(child->kill());
    auto late = child->wait_timeout(30s);
    ASSERT_TRUE(late && *late);
    EXPECT_FALSE((*late)->exited);
    EXPECT_EQ((*late)->signal, SIGKILL);
    // The shell convention for death by a signal: 128 + 9 = 137 for SIGKILL.
    EXPECT_EQ((*late)->code_or_signal(), 128 + SIGKILL);
    EXPECT_TRUE(child->kill());  // an ended child counts as killed
}

TEST(Process, ClosingAJobKillsMembersAndTheirDescendants) {
    auto job = platform::Job::create();
    ASSERT_TRUE(job) << job.error();
    platform::Command cmd("/bin/sh");
    // The shell prints the id of its background sleep and then waits for it, so both are alive
    // when the job closes.
    cmd.arg("-c").arg("sleep 300 & echo $!; wait").standard_output(platform::Stdio::piped());
    auto child = platform::spawn_in_job(std::move(cmd), *job);
    ASSERT_TRUE(child) << child.error();
    EXPECT_TRUE(child->leads_group());
    platform::UniqueFd out = child->take_stdout();
    char buf[64] = {};
    // One read is enough for the single short line echo writes. The buffer starts zeroed and its
    // last byte is never filled, so the text stays terminated and stoi stops at the newline.
    ASSERT_GT(::read(out.get(), buf, sizeof buf - 1), 0);
    const pid_t grandchild = std::stoi(buf);
    ASSERT_TRUE(platform::pid_alive(grandchild));
    job->close();
    auto status = child->wait_timeout(30s);
    ASSERT_TRUE(status && *status);
    EXPECT_EQ((*status)->signal, SIGKILL);
    // Our wait covered only the shell. The sleep is no direct child of ours, so its end has to be
    // polled by id.
    EXPECT_TRUE(all_gone_within({grandchild}, 30s));
}

TEST(Process, KillTreeReachesTheWholeGroup) {
    platform::Command cmd("/bin/sh");
    // The background sleep inherits the shell's new group, since sh -c runs without job control,
    // so one signal to the group can end both.
    cmd.arg("-c").arg("sleep 300 & echo $!; wait").standard_output(platform::Stdio::piped()).own_process_group();
    auto child = platform::spawn(std::move(cmd));
    ASSERT_TRUE(child);
    platform::UniqueFd out = child->take_stdout();
    char buf[64] = {};
    ASSERT_GT(::read(out.get(), buf, sizeof buf - 1), 0);
    const pid_t grandchild = std::stoi(buf);
    ASSERT_TRUE(child->kill_tree(SIGKILL));
    ASSERT_TRUE(child->wait());
    EXPECT_TRUE(all_gone_within({grandchild}, 30s));
}

// Starts a job parent (tests/job_parent.cpp) and reads the ids of its
// member shell and that shell's child.
base::Result<platform::Child> start_job_parent(const std::string& program, pid_t& shell, pid_t& grandchild) {
    platform::Command cmd(program);
    cmd.standard_output(platform::Stdio::piped());
    auto parent = platform::spawn(std::move(cmd));
    if (!parent) return parent;
    // The pipe closes when this function returns. That does not disturb the parent, which has
    // already written its only line and just pauses.
    platform::UniqueFd out = parent->take_stdout();
    char buf[128] = {};
    if (::read(out.get(), buf, sizeof buf - 1) <= 0) return base::err("the job parent printed nothing");
    std::istringstream in(buf);
    in >> shell >> grandchild;
    return parent;
}

TEST(Process, KilledParentTakesItsJobWithIt) {
    // Orphans come to us instead of init, so we can reap and observe them.
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    // The ids start at 0 because start_job_parent does not report a line it cannot parse; the
    // checks below catch that.
    pid_t shell = 0, grandchild = 0;
    auto parent = start_job_parent(TOVRANE_BUILD_DIR "/tests/job_parent", shell, grandchild);
    ASSERT_TRUE(parent) << parent.error();
    ASSERT_GT(shell, 0);
    ASSERT_GT(grandchild, 0);
    // Both must be seen alive first, or finding them gone later would prove nothing.
    ASSERT_TRUE(platform::pid_alive(shell));
    ASSERT_TRUE(platform::pid_alive(grandchild));
    // SIGKILL leaves the parent no chance to clean up, so its job has to end by means outside it.
    ASSERT_TRUE(parent->kill());
    // The parent is waited for before the polling below, whose waitpid on any child could
    // otherwise take its status.
    ASSERT_TRUE(parent->wait());
    EXPECT_TRUE(all_gone_within({shell, grandchild}, 30s));
}

// The processes `parent` started, found through /proc.
std::vector<pid_t> children_of(pid_t parent) {
    std::vector<pid_t> out;
    std::error_code ec;
    // The kernel lists children under the thread that started them, and a job starts its members
    // on another thread, so every thread's list is read. A parent that no longer exists gives an
    // empty result.
    for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(parent) + "/task", ec)) {
        std::ifstream in(task.path() / "children");
        for (pid_t p; in >> p;) out.push_back(p);
    }
    return out;
}

// Reads to the end of the stream instead of asking for a size, as files under /proc report a size
// of 0. A missing file gives an empty string.
std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The keeper is the small keeper program when one is installed beside the
// parent, else the parent exec'd again in its keeper mode; either way it
// holds nothing but its control pipe. With the keeper gone, the
// parent-death signal alone still ends a member when the parent is killed.
TEST(Process, TheKeeperIsAnExecdHelperAndTheDeathSignalBacksItUp) {
    namespace fs = std::filesystem;
    // Processes orphaned when the job parent dies must come to us, so that all_gone_within can
    // reap them. The flag is set again here so that this test also works alone.
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    const fs::path built = TOVRANE_BUILD_DIR "/tests/job_parent";
    const fs::path beside = fs::temp_directory_path() / ("tovrane-keeper-" + std::to_string(::getpid()));
    fs::create_directories(beside);
    // Copying a file keeps its permissions, so both programs stay executable in the new folder.
    fs::copy_file(built, beside / "job_parent", fs::copy_options::overwrite_existing);
    fs::copy_file(TOVRANE_BUILD_DIR "/bin/" + std::string(platform::JOB_KEEPER_PROGRAM),
                  beside / platform::JOB_KEEPER_PROGRAM, fs::copy_options::overwrite_existing);
    // In /proc cmdline each argument ends with a zero byte. It is appended as a char, because a
    // zero inside a literal would cut the string short.
    const struct {
        fs::path parent;
        fs::path keeper_exe;
        std::string keeper_args;
    } layouts[] = {
        {built, built, std::string("/proc/self/exe") + '\0' + platform::JOB_KEEPER_SWITCH + '\0'},
        {beside / "job_parent", beside / platform::JOB_KEEPER_PROGRAM,
         (beside / platform::JOB_KEEPER_PROGRAM).string() + '\0' + platform::JOB_KEEPER_SWITCH + '\0'},
    };
    for (const auto& layout : layouts) {
        SCOPED_TRACE(layout.parent.string());
        pid_t shell = 0, grandchild = 0;
        auto parent = start_job_parent(layout.parent.string(), shell, grandchild);
        ASSERT_TRUE(parent) << parent.error();
        ASSERT_GT(shell, 0);

        std::optional<pid_t> keeper;
        // The job parent has two direct children, the shell and the keeper; the sleep belongs to
        // the shell. Whatever is not the shell is therefore the keeper.
        for (pid_t p : children_of(parent->id())) {
            if (p != shell) keeper = p;
        }
        ASSERT_TRUE(keeper);
        const std::string proc = "/proc/" + std::to_string(*keeper);
        EXPECT_EQ(read_file(proc + "/cmdline"), layout.keeper_args);
        // The exe link holds a fully resolved path, so the expected one is resolved too. It also
        // tells which program runs when the command line says only /proc/self/exe.
        EXPECT_EQ(fs::read_symlink(proc + "/exe"), fs::canonical(layout.keeper_exe));
        // The keeper lets go of everything but its control pipe as it
        // starts, which may be a moment after the exec.
        const auto descriptors = [&] {
            // This lists another process's folder, so the descriptor opened for the listing is
            // ours and does not add to the count.
            int count = 0;
            for ([[maybe_unused]] const auto& fd : fs::directory_iterator(proc + "/fd")) ++count;
            return count;
        };
        (void)test_support::wait_until([&] { return descriptors() == 1; }, 30s, 10ms);
        // Checked again outside the wait so that a failure shows the number of descriptors.
        EXPECT_EQ(descriptors(), 1);

        // The keeper goes first, while the parent lives. The shell must survive that, so its end
        // further down can be put down to the parent's death.
        ASSERT_EQ(::kill(*keeper, SIGKILL), 0);
        ASSERT_TRUE(all_gone_within({*keeper}, 30s));
        ASSERT_TRUE(platform::pid_alive(shell));
        ASSERT_TRUE(parent->kill());
        ASSERT_TRUE(parent->wait());
        // The shell ends by its parent-death signal. Fork does not pass that setting on, so the
        // sleep it started has none.
        EXPECT_TRUE(all_gone_within({shell}, 30s));
        // The grandchild only had the keeper: it outlives the shell.
        EXPECT_TRUE(platform::pid_alive(grandchild));
        (void)platform::kill_pid(grandchild, SIGKILL);
        // The sleep is ended by hand, or it would linger for up to 300 seconds.
        EXPECT_TRUE(all_gone_within({grandchild}, 30s));
    }
    fs::remove_all(beside);
}

TEST(Process, FindInPathSkipsRelativeEntries) {
    // The relative folder is passed over and the search goes on to /bin.
    EXPECT_EQ(platform::find_in_path("sh", "relative:/bin"), std::optional<std::string>("/bin/sh"));
    // This list holds a relative entry and an empty one, which by convention means the current
    // folder; neither may give a match.
    EXPECT_FALSE(platform::find_in_path("sh", "bin:"));
}

TEST(Thread, NamedThreadAndExceptionAtTheEntry) {
    std::string seen;
    // The name has 25 characters, while Linux keeps only 15 for a thread, so the full name cannot
    // come from the kernel. The string is read only after the join, so it needs no lock.
    auto ok = platform::spawn_thread({"a-rather-long-thread-name", 0}, [&] { seen = platform::current_thread_name(); });
    ASSERT_TRUE(ok);
    EXPECT_TRUE(ok->join());
    EXPECT_EQ(seen, "a-rather-long-thread-name");

    std::optional<std::string> reported;
    // The hook is shared by the whole process, so the previous one is put back once the thread has
    // been joined.
    auto previous = base::take_and_set_panic_hook([&](const base::PanicInfo& info) { reported = info.message; });
    auto bad = platform::spawn_thread({"thrower", 0}, [] { throw std::runtime_error("boom"); });
    ASSERT_TRUE(bad);
    // A false join tells that the thread ended by an exception, whose text the hook received.
    EXPECT_FALSE(bad->join());
    base::take_and_set_panic_hook(previous);
    EXPECT_EQ(reported, std::optional<std::string>("boom"));
}

TEST(Thread, StackSize) {
    auto big = platform::spawn_thread({"big-stack", 8 * 1024 * 1024}, [] {
        pthread_attr_t attr;
        std::size_t size = 0;
        // This asks for the running thread's actual attributes, not those requested, so the size
        // is measured on the new stack itself.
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
    // With USERPROFILE and APPDATA unset, HOME answers for the profile and HOME plus /.config for
    // roaming data. XDG_DATA_HOME is taken as it stands, with nothing appended.
    EXPECT_EQ(platform::user_profile_dir(), std::optional<std::string>("/home/u"));
    EXPECT_EQ(platform::roaming_app_data_dir(), std::optional<std::string>("/home/u/.config"));
    EXPECT_EQ(platform::local_app_data_dir(), std::optional<std::string>("/data"));
    ::setenv("USERPROFILE", "", 1);
    ::setenv("APPDATA", "/roam", 1);
    // A variable set to an empty string counts as set: the result is the empty string, not HOME.
    EXPECT_EQ(platform::user_profile_dir(), std::optional<std::string>(""));
    EXPECT_EQ(platform::roaming_app_data_dir(), std::optional<std::string>("/roam"));
    ::unsetenv("USERPROFILE");
    ::setenv("HOME", "relative", 1);
    // HOME serves as the fallback only when it is an absolute path.
    EXPECT_FALSE(platform::user_profile_dir());
    ::setenv("USERPROFILE", "\xFF", 1);
    // The byte 0xFF never occurs in UTF-8, so this value yields no folder. HOME is still relative
    // here and cannot stand in.
    EXPECT_FALSE(platform::user_profile_dir());
}

}  // namespace
