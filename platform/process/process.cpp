/*
 * Starts child processes and follows them to their end. Spawner turns a Command into a Prepared,
 * start_child clones a child on the parent's memory, and child_main applies the Prepared there and
 * execs; a failing step travels back as an errno in the shared ChildLaunch. The resulting Child
 * caches its exit status, since a process can be reaped just once. A Job pairs a keeper process
 * with the write end of a pipe: members start through the Launcher thread and are then announced
 * on that pipe. The functions at the end work on bare pids and paths.
 */
#include "platform/process/process.h"

#include <fcntl.h>
#include <linux/close_range.h>
#include <poll.h>
#include <signal.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include "base/os_error.h"
#include "platform/process/process_info.h"
#include "platform/process/process_keeper.h"
#include "platform/process/thread.h"

extern char** environ;

namespace platform {
namespace {

constexpr int kExecFailed = 127;

int sys_pidfd_open(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

int sys_close_range(unsigned first, unsigned last, unsigned flags) {
    return static_cast<int>(::syscall(SYS_close_range, first, last, flags));
}

// Everything the child needs, prepared before it starts: the child itself
// may only make async-signal-safe calls.
struct Prepared {
    std::string path;
    int program_fd = -1;  // run instead of `path` when set
    std::vector<std::string> argv_store, env_store;
    // These point into the two stores above, so both must be complete before the first pointer is
    // taken: a vector that grows moves its strings, and short ones carry their bytes with them.
    std::vector<char*> argv, envp;
    std::optional<std::string> cwd;
    int child_fd[3] = {-1, -1, -1};  // -1: inherit
    UniqueFd keep[3];                // descriptors the child side uses, closed in the parent once it started
    UniqueFd parent_end[3];          // our ends of pipes
    bool own_group = false;
    bool new_session = false;
    bool death_signal = false;
    pid_t parent = 0;
};

// Sets the descriptor the child is to see as stream number index. Null and Pipe hand what they
// open to p, so a failure on a later stream closes it with p; File only borrows the number, which
// the Command must keep open until the start is over.
base::Status open_stdio(const Stdio& s, int index, Prepared& p) {
    switch (s.kind()) {
        case Stdio::Kind::Inherit:
            p.child_fd[index] = index;
            return {};
        case Stdio::Kind::Null: {
            const int fd = ::open("/dev/null", (index == 0 ? O_RDONLY : O_WRONLY) | O_CLOEXEC);
            if (fd < 0) return base::err(base::last_os_error());
            p.keep[index].reset(fd);
            p.child_fd[index] = fd;
            return {};
        }
        case Stdio::Kind::Pipe: {
            int fds[2];
            if (::pipe2(fds, O_CLOEXEC) != 0) return base::err(base::last_os_error());
            const int child = index == 0 ? fds[0] : fds[1];
            const int ours = index == 0 ? fds[1] : fds[0];
            p.keep[index].reset(child);
            p.parent_end[index].reset(ours);
            p.child_fd[index] = child;
            return {};
        }
        case Stdio::Kind::File:
            p.child_fd[index] = s.fd().get();
            return {};
    }
    return {};
}

// What the parent and the child share while the child runs on the
// parent's memory (until it execs or exits).
struct ChildLaunch {
    const Prepared* prepared = nullptr;
    std::atomic<int> error{0};  // the errno of the step that failed, 0 while all went well
};

// Leaves with _exit, as exit would run the parent's exit handlers and flush its buffers on the
// shared memory. start_child reports the errno left in launch, not the exit code.
[[noreturn]] void child_fail(ChildLaunch& launch, int err) {
    launch.error.store(err, std::memory_order_relaxed);
    ::_exit(kExecFailed);
}

// Runs in the child, on the parent's memory and a stack of its own, with
// every signal blocked: only async-signal-safe calls, nothing allocated,
// nothing of the parent's changed except `launch.error`.
int child_main(void* arg) {
    // Only memory is shared: the clone flags leave out files, working directory and signal
    // handlers, so what is moved, changed or reset below affects the child alone.
    auto& launch = *static_cast<ChildLaunch*>(arg);
    const Prepared& p = *launch.prepared;
    // A session leader already leads a new group, and setpgid on it would fail, so the two are
    // alternatives.
    if (p.new_session) {
        if (::setsid() < 0) child_fail(launch, errno);
    } else if (p.own_group) {
        if (::setpgid(0, 0) != 0) child_fail(launch, errno);
    }
    if (p.death_signal) {
        if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) child_fail(launch, errno);
        // The parent may have died before the signal was armed.
        if (::getppid() != p.parent) ::_exit(kExecFailed);
    }
    // No handler of the parent's may run here, on shared memory: every
    // disposition goes back to the default before the mask opens. Ignored
    // signals would also survive exec; the child starts with the defaults.
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; ++sig) {
        if (sig != SIGKILL && sig != SIGSTOP) ::sigaction(sig, &dfl, nullptr);
    }
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);

    // The program's descriptor and the streams' sources move out of 0..2
    // first, so no dup2 below can clobber them.
    int program_fd = p.program_fd;
    if (program_fd >= 0 && program_fd < 3) {
        program_fd = ::fcntl(program_fd, F_DUPFD, 3);
        if (program_fd < 0) child_fail(launch, errno);
    }
    int src[3];
    // Example: stdout is to get descriptor 2 and stderr descriptor 1. Without the copies, dup2(2,
    // 1) would destroy descriptor 1 before stderr is served; with them both sources sit at 3 or
    // above.
    for (int i = 0; i < 3; ++i) {
        src[i] = p.child_fd[i];
        if (src[i] >= 0 && src[i] < 3 && src[i] != i) {
            src[i] = ::fcntl(src[i], F_DUPFD, 3);
            if (src[i] < 0) child_fail(launch, errno);
        }
    }
    for (int i = 0; i < 3; ++i) {
        if (src[i] < 0) continue;
        // dup2 onto the same number does nothing and would leave close-on-exec set, so the flag is
        // cleared by hand; a real dup2 yields a copy without it.
        if (src[i] == i) {
            ::fcntl(i, F_SETFD, 0);
        } else if (::dup2(src[i], i) < 0) {
            child_fail(launch, errno);
        }
    }
    // Comes before exec, so a relative program path is resolved in the new folder: ./tool with cwd
    // /work runs /work/tool.
    if (p.cwd && ::chdir(p.cwd->c_str()) != 0) child_fail(launch, errno);
    // Whatever else we inherited (from libraries that do not use
    // close-on-exec) must not leak into the child.
    sys_close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
    // Must follow the close_range call, which has marked this descriptor close-on-exec too.
    // Marking instead of closing at once also keeps it usable for the execveat below.
    if (program_fd >= 0) {
        // Open across exec: a "#!" interpreter reads the script through it.
        if (::fcntl(program_fd, F_SETFD, 0) != 0) child_fail(launch, errno);
        ::syscall(SYS_execveat, program_fd, "", p.argv.data(), p.envp.data(), AT_EMPTY_PATH);
    } else {
        ::execve(p.path.c_str(), p.argv.data(), p.envp.data());
    }
    child_fail(launch, errno);
}

// The child's stack: mapped per start and unmapped once the child has
// exec'd or exited (the calling thread sleeps until then).
class ChildStack {
public:
    static constexpr std::size_t kSize = 256 * 1024;

    ChildStack()
        : base_(::mmap(nullptr, kSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK | MAP_NORESERVE,
                       -1, 0)) {}
    ~ChildStack() {
        if (valid()) ::munmap(base_, kSize);
    }
    ChildStack(const ChildStack&) = delete;
    ChildStack& operator=(const ChildStack&) = delete;

    bool valid() const { return base_ != MAP_FAILED; }
    void* top() const { return static_cast<char*>(base_) + kSize; }

private:
    void* base_;
};

// Blocks every signal of the calling thread for as long as it lives.
class AllSignalsBlocked {
public:
    AllSignalsBlocked() {
        sigset_t all;
        sigfillset(&all);
        ::pthread_sigmask(SIG_SETMASK, &all, &previous_);
    }
    ~AllSignalsBlocked() { ::pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }
    AllSignalsBlocked(const AllSignalsBlocked&) = delete;
    AllSignalsBlocked& operator=(const AllSignalsBlocked&) = delete;

private:
    sigset_t previous_;
};

// Starts the child without copying our address space: it borrows our
// memory (CLONE_VM) and this thread waits until it has exec'd or failed
// (CLONE_VFORK), so the cost does not grow with the size of our process.
// A parent-death signal the child arms follows the calling thread.
base::Result<pid_t> start_child(const Prepared& p) {
    ChildStack stack;
    if (!stack.valid()) return base::err(base::last_os_error());
    ChildLaunch launch;
    launch.prepared = &p;
    pid_t pid;
    int clone_errno;
    {
        // The child inherits this mask, so no handler can run on the shared memory before
        // child_main has reset them. errno is saved inside the block because restoring the mask
        // comes next.
        AllSignalsBlocked blocked;
        pid = ::clone(child_main, stack.top(), CLONE_VM | CLONE_VFORK | SIGCHLD, &launch);
        clone_errno = errno;
    }
    if (pid < 0) return base::err(base::os_error_text(clone_errno));
    // The clone succeeded but a step in the child did not. The caller gets an error and no pid, so
    // the child is reaped here, or it would stay a zombie.
    if (const int child_errno = launch.error.load(std::memory_order_relaxed); child_errno != 0) {
        siginfo_t info{};
        while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED) != 0 && errno == EINTR) {
        }
        return base::err(base::os_error_text(child_errno));
    }
    return pid;
}

// Starts job members. The parent-death signal fires when the starting
// thread ends, so that thread must live as long as the process.
class Launcher {
public:
    static Launcher& instance() {
        // The detached thread uses this object's mutex and queue until the process ends, so
        // destroying it at exit would pull them away from under it.
        static Launcher* launcher = new Launcher;  // never destroyed
        return *launcher;
    }

    // Queues fork_fn and blocks until the launcher thread has run it. The thread is started on
    // first use, under the lock so that two callers cannot start two; if that fails, started_
    // stays false and the next call tries again.
    base::Result<pid_t> run(std::function<base::Result<pid_t>()> fork_fn) {
        std::packaged_task<base::Result<pid_t>()> task(std::move(fork_fn));
        auto future = task.get_future();
        {
            std::lock_guard lock(mutex_);
            if (!started_) {
                auto handle = spawn_thread({"process-launcher", 0}, [this] { loop(); });
                if (!handle) return base::err(handle.error());
                handle->detach();
                started_ = true;
            }
            queue_.push_back(std::move(task));
        }
        cv_.notify_one();
        return future.get();
    }

private:
    void loop() {
        for (;;) {
            std::packaged_task<base::Result<pid_t>()> task;
            {
                std::unique_lock lock(mutex_);
                cv_.wait(lock, [this] { return !queue_.empty(); });
                task = std::move(queue_.front());
                queue_.pop_front();
            }
            task();
        }
    }

    std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<std::packaged_task<base::Result<pid_t>()>> queue_;
    bool started_ = false;
};

std::string path_of_environment(const std::vector<std::string>& env) {
    for (const auto& entry : env) {
        if (entry.rfind("PATH=", 0) == 0) return entry.substr(5);
    }
    return "";
}

// Every program that can create a job can also be its keeper: glibc hands
// the arguments to constructors, so the keeper mode is entered before `main`
// (and before anything a program's own start-up does) in whichever binary
// started the job.
__attribute__((constructor)) void enter_job_keeper_mode(int argc, char** argv, char**) {
    if (argc == 2 && argv[1] != nullptr && std::strcmp(argv[1], JOB_KEEPER_SWITCH) == 0) run_job_keeper();
}

// The keeper's program: the small helper beside ours when it is there (a
// large program exec'd again would carry its libraries' relocated pages for
// the keeper's whole life), else ourselves in the keeper mode.
std::string job_keeper_program() {
    const std::string dir = executable_dir();
    if (!dir.empty()) {
        std::string helper = dir + "/" + JOB_KEEPER_PROGRAM;
        struct stat st {};
        // Folders also carry execute permission, hence the check for a regular file.
        if (::stat(helper.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(helper.c_str(), X_OK) == 0) return helper;
    }
    return "/proc/self/exe";
}

void reap_in_background(pid_t pid, UniqueFd pidfd) {
    auto fd = std::make_shared<UniqueFd>(std::move(pidfd));
    auto handle = spawn_thread({"child-reaper", 0}, [pid, fd] {
        siginfo_t info{};
        while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED) != 0 && errno == EINTR) {
        }
    });
    if (handle) handle->detach();
}

}  // namespace

// ---- Command ----

Command::Command(std::string program) : program_(std::move(program)) {}

Command& Command::arg(std::string value) {
    args_.push_back(std::move(value));
    return *this;
}
Command& Command::args(const std::vector<std::string>& values) {
    args_.insert(args_.end(), values.begin(), values.end());
    return *this;
}
Command& Command::env(std::string name, std::string value) {
    env_changes_[std::move(name)] = std::move(value);
    return *this;
}
Command& Command::env_remove(const std::string& name) {
    env_changes_[name] = std::nullopt;
    return *this;
}
// Also forgets earlier changes, so order counts: env_clear and then env for A leaves A set, the
// reverse leaves nothing.
Command& Command::env_clear() {
    env_clear_ = true;
    env_changes_.clear();
    return *this;
}
Command& Command::cwd(std::string dir) {
    cwd_ = std::move(dir);
    return *this;
}
Command& Command::standard_input(Stdio s) {
    in_ = std::move(s);
    return *this;
}
Command& Command::standard_output(Stdio s) {
    out_ = std::move(s);
    return *this;
}
Command& Command::standard_error(Stdio s) {
    err_ = std::move(s);
    return *this;
}
Command& Command::own_process_group(bool on) {
    own_group_ = on;
    return *this;
}
Command& Command::new_session(bool on) {
    new_session_ = on;
    return *this;
}
Command& Command::program_descriptor(int fd) {
    program_fd_ = fd;
    return *this;
}

// Our environment, unless cleared, with the changes on top. Entries split at the first equals
// sign, so A=b=c is A with value b=c; those without a name or a sign are skipped. The map leaves
// the result sorted by name.
std::vector<std::string> Command::environment() const {
    std::map<std::string, std::string> merged;
    if (!env_clear_) {
        for (char** e = environ; e && *e; ++e) {
            std::string entry(*e);
            const auto eq = entry.find('=');
            if (eq == std::string::npos || eq == 0) continue;
            merged[entry.substr(0, eq)] = entry.substr(eq + 1);
        }
    }
    for (const auto& [name, value] : env_changes_) {
        if (value) {
            merged[name] = *value;
        } else {
            merged.erase(name);
        }
    }
    std::vector<std::string> result;
    result.reserve(merged.size());
    for (const auto& [name, value] : merged) result.push_back(name + "=" + value);
    return result;
}

// ---- spawning ----

class Spawner {
public:
    static base::Result<Child> spawn(Command& command, Job* job, std::string* join_error = nullptr) {
        Prepared p;
        p.env_store = command.environment();
        // Three ways to name the program, in this order: an open descriptor, a path with a slash
        // taken as it is, or a bare name searched on the child's PATH (not ours), with a fixed
        // list when that is empty.
        if (command.program_fd_ >= 0) {
            p.program_fd = command.program_fd_;
        } else if (command.program_.find('/') != std::string::npos) {
            p.path = command.program_;
        } else {
            std::string search = path_of_environment(p.env_store);
            if (search.empty()) search = "/usr/local/bin:/usr/bin:/bin";
            auto found = find_in_path(command.program_, search);
            if (!found) return base::err(base::os_error_text(ENOENT));
            p.path = *found;
        }
        p.argv_store.push_back(command.program_);
        p.argv_store.insert(p.argv_store.end(), command.args_.begin(), command.args_.end());
        for (auto& a : p.argv_store) p.argv.push_back(a.data());
        p.argv.push_back(nullptr);
        for (auto& e : p.env_store) p.envp.push_back(e.data());
        p.envp.push_back(nullptr);
        p.cwd = command.cwd_;
        // In a job the request for a session is dropped and the group forced on, since members are
        // announced by group id. Outside one, a new session leaves own_group false, and kill_tree
        // then signals the child alone.
        p.new_session = command.new_session_ && job == nullptr;
        p.own_group = !p.new_session && (command.own_group_ || job != nullptr);
        p.death_signal = job != nullptr;
        p.parent = ::getpid();
        const Stdio* streams[3] = {&command.in_, &command.out_, &command.err_};
        for (int i = 0; i < 3; ++i) {
            if (auto st = open_stdio(*streams[i], i, p); !st) return base::err(st.error());
        }

        // run returns only once the start is over, so the lambda can refer to p. Without a job no
        // death signal is armed, and the calling thread can start the child itself.
        auto started = job ? Launcher::instance().run([&p] { return start_child(p); }) : start_child(p);
        // Our copies of the child's pipe ends must go: while we held the write end of its output,
        // reading that output would never reach end-of-file.
        for (auto& k : p.keep) k.reset();
        if (!started) return base::err(started.error());
        const pid_t pid = *started;

        Child child;
        child.pid_ = pid;
        child.pidfd_.reset(sys_pidfd_open(pid));
        child.own_group_ = p.own_group;
        child.stdin_ = std::move(p.parent_end[0]);
        child.stdout_ = std::move(p.parent_end[1]);
        child.stderr_ = std::move(p.parent_end[2]);
        // The child already runs before the keeper knows of it; its parent-death signal covers
        // that gap. If the announcement fails, join_error decides whether the caller gets the
        // unreaped Child or it is reaped here.
        if (job) {
            if (auto st = job->announce(pid); !st) {
                (void)child.kill_tree(SIGKILL);
                if (join_error) {
                    *join_error = st.error();
                    return child;
                }
                (void)child.kill();
                (void)child.wait();
                return base::err(st.error());
            }
        }
        return child;
    }

    // The keeper reads the pipe as its standard input and we keep the write end, which is
    // close-on-exec: a child holding it too would delay end-of-file past our death. Started
    // without a job, the keeper has no parent-death signal, and its own group keeps signals sent
    // to ours away from it.
    static base::Result<Job> create_job() {
        int control[2];
        if (::pipe2(control, O_CLOEXEC) != 0) return base::err(base::last_os_error());
        UniqueFd read_end(control[0]), write_end(control[1]);
        // A fresh small process rather than a copy of ours.
        Command keeper(job_keeper_program());
        keeper.arg(JOB_KEEPER_SWITCH)
            .standard_input(Stdio::file(std::move(read_end)))
            .standard_output(Stdio::null())
            .standard_error(Stdio::null())
            .own_process_group();
        auto started = spawn(keeper, nullptr);
        if (!started) return base::err(started.error());
        Job job;
        job.keeper_.emplace(std::move(*started));
        job.control_ = std::move(write_end);
        return job;
    }
};

base::Result<Child> spawn(Command command) { return Spawner::spawn(command, nullptr); }

base::Result<Child> spawn_in_job(Command command, Job& job) {
    if (!job.is_open()) return base::err(base::os_error_text(EBADF));
    return Spawner::spawn(command, &job);
}

base::Result<Child> spawn_in_job(Command command, Job& job, std::string& join_error) {
    join_error.clear();
    if (!job.is_open()) return base::err(base::os_error_text(EBADF));
    return Spawner::spawn(command, &job, &join_error);
}

base::Status set_process_nice(pid_t pid, int nice) {
    if (::setpriority(PRIO_PROCESS, static_cast<id_t>(pid), nice) != 0) return base::err(base::last_os_error());
    return {};
}

// ---- Child ----

Child::Child(Child&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      pidfd_(std::move(other.pidfd_)),
      stdin_(std::move(other.stdin_)),
      stdout_(std::move(other.stdout_)),
      stderr_(std::move(other.stderr_)),
      own_group_(other.own_group_),
      status_(std::move(other.status_)) {}

// Ends this object as its destructor would, so a child still running here is left to background
// reaping, then builds the new one in place.
Child& Child::operator=(Child&& other) noexcept {
    if (this != &other) {
        this->~Child();
        new (this) Child(std::move(other));
    }
    return *this;
}

Child::~Child() {
    // Nothing to reap: the object was moved from (pid -1) or the status is known. Otherwise one
    // look without blocking spares a thread for a child that has already ended.
    if (pid_ <= 0 || status_) return;
    auto now = try_wait();
    if (now && *now) return;
    reap_in_background(pid_, std::move(pidfd_));
}

// Keeps the first status and returns it to later calls, since the kernel forgets a reaped child
// and its pid may go to another process. Waits on the process descriptor when there is one, else
// on the pid.
base::Result<std::optional<ExitStatus>> Child::poll_status(bool block) {
    if (status_) return status_;
    siginfo_t info{};
    const int options = WEXITED | (block ? 0 : WNOHANG);
    for (;;) {
        const int rc = pidfd_.valid() ? ::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd_.get()), &info, options)
                                      : ::waitid(P_PID, static_cast<id_t>(pid_), &info, options);
        if (rc == 0) break;
        if (errno == EINTR) continue;
        return base::err(base::last_os_error());
    }
    // With WNOHANG, waitid also returns 0 while the child still runs; info was zeroed, so si_pid 0
    // tells that case apart.
    if (info.si_pid == 0) return std::optional<ExitStatus>{};
    ExitStatus st;
    if (info.si_code == CLD_EXITED) {
        st.exited = true;
        st.code = info.si_status;
    } else {
        st.signal = info.si_status;
    }
    status_ = st;
    return status_;
}

base::Result<std::optional<ExitStatus>> Child::try_wait() { return poll_status(false); }

base::Result<ExitStatus> Child::wait() {
    auto r = poll_status(true);
    if (!r) return base::err(r.error());
    return **r;
}

base::Result<std::optional<ExitStatus>> Child::wait_timeout(std::chrono::milliseconds timeout) {
    // The deadline is fixed once, so interrupted polls do not lengthen the wait. The status is
    // tried before the clock, so a timeout of 0 still looks once. Without a process descriptor, 25
    // ms is slept as about 10, 10 and the rest.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        auto r = try_wait();
        if (!r || *r) return r;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return std::optional<ExitStatus>{};
        if (pidfd_.valid()) {
            pollfd pfd{pidfd_.get(), POLLIN, 0};
            const int rc = ::poll(&pfd, 1, static_cast<int>(left.count()));
            if (rc < 0 && errno != EINTR) return base::err(base::last_os_error());
        } else {
            std::this_thread::sleep_for(std::min(left, std::chrono::milliseconds(10)));
        }
    }
}

base::Status Child::send_signal(int sig) {
    // Once reaped, the pid may belong to another process, so nothing is sent and the call
    // succeeds.
    if (status_) return {};
    if (::kill(pid_, sig) != 0 && errno != ESRCH) return base::err(base::last_os_error());
    return {};
}

base::Status Child::kill() { return send_signal(SIGKILL); }

base::Status Child::kill_tree(int sig) {
    // A child that leads no group has none under its pid. For a leader status_ is not consulted:
    // descendants can remain in the group after it has ended.
    if (!own_group_) return send_signal(sig);
    return kill_process_group(pid_, sig);
}

// ---- Job ----

base::Result<Job> Job::create() { return Spawner::create_job(); }

Job::Job(Job&& other) noexcept : keeper_(std::move(other.keeper_)), control_(std::move(other.control_)) {
    // Moving from an optional leaves it engaged, so it is emptied here; close() on the source
    // would otherwise wait on a moved-from Child.
    other.keeper_.reset();
}

Job& Job::operator=(Job&& other) noexcept {
    if (this != &other) {
        close();
        keeper_ = std::move(other.keeper_);
        other.keeper_.reset();
        control_ = std::move(other.control_);
    }
    return *this;
}

Job::~Job() { close(); }

void Job::close() {
    // The order matters: dropping the write end gives the keeper its end-of-file, and waiting
    // before that would block for good. A second call finds nothing to do.
    control_.reset();
    if (keeper_) {
        (void)keeper_->wait();
        keeper_.reset();
    }
}

base::Status Job::announce(pid_t group) {
    // A member's pid is also its group id. A write this small enters a pipe whole, so
    // announcements from several threads do not mix.
    const ssize_t n = ::write(control_.get(), &group, sizeof group);
    if (n != static_cast<ssize_t>(sizeof group)) return base::err(base::last_os_error());
    return {};
}

// ---- loose pids ----

base::Status kill_pid(pid_t pid, int sig) {
    if (pid <= 0) return base::err(base::os_error_text(EINVAL));
    if (::kill(pid, sig) != 0 && errno != ESRCH) return base::err(base::last_os_error());
    return {};
}

base::Status kill_process_group(pid_t group, int sig) {
    // Negated, 1 would become -1, which addresses every process we may signal, and 0 means our own
    // group.
    if (group <= 1) return base::err(base::os_error_text(EINVAL));
    if (::kill(-group, sig) != 0 && errno != ESRCH) return base::err(base::last_os_error());
    return {};
}

bool pid_alive(pid_t pid) {
    if (pid <= 0) return false;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return false;
    // The program name stands in parentheses and may itself contain spaces and parentheses, so the
    // state is read after the last closing one: in "42 (a) b) S 1" it is S. A zombie (Z) counts as
    // not alive, though its pid still exists.
    const auto close = line.rfind(')');
    if (close == std::string::npos || close + 2 >= line.size()) return false;
    const char state = line[close + 2];
    return state != 'Z' && state != 'X';
}

std::optional<std::string> executable_identity(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    // The change time is included because a program can set the modification time back but not
    // this one. It also moves when permissions change, so the text can differ while the bytes are
    // the same.
    return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino) + ":" + std::to_string(st.st_size) + ":" +
           std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec) + ":" +
           std::to_string(st.st_ctim.tv_sec) + "." + std::to_string(st.st_ctim.tv_nsec);
}

std::optional<std::string> find_in_path(const std::string& program, const std::string& path_text) {
    std::size_t start = 0;
    // Example: /usr/bin::bin:/bin tries /usr/bin, skips the empty entry and bin, then tries /bin.
    // After the last entry start is size + 1, which ends the loop.
    while (start <= path_text.size()) {
        std::size_t end = path_text.find(':', start);
        if (end == std::string::npos) end = path_text.size();
        const std::string dir = path_text.substr(start, end - start);
        start = end + 1;
        // Relative entries would resolve against whatever folder we run in.
        if (dir.empty() || dir[0] != '/') continue;
        std::string candidate = dir + "/" + program;
        struct stat st {};
        if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0) {
            return candidate;
        }
    }
    return std::nullopt;
}

}  // namespace platform
