// platform/process: child processes and kill-on-close jobs, exchanges with
// children over their streams, exit watches, named threads, the async task
// runtime, facts about our own process and its standard streams.
//
// Child processes. Programs are started from an argument vector, never
// through a shell; every descriptor of ours is close-on-exec and the child
// closes whatever else it inherited, so a child holds only its three
// standard streams.
//
// Children are started without copying our address space (clone with
// CLONE_VM | CLONE_VFORK: the child borrows our memory until it execs), so
// starting one costs the same in a large program as in a small one.
//
// Kill-on-close jobs: a `Job` is a small keeper process that outlives us by
// design: the keeper program installed beside ours (`JOB_KEEPER_PROGRAM`), or
// where there is none, this program exec'd again in its keeper mode
// (`JOB_KEEPER_SWITCH`, entered before `main` in every program that links
// this module). Each child
// started into a job leads a process group of its own (so its whole tree can
// be ended at once) and is announced to the keeper. When the job is closed,
// or our process dies in any way (even SIGKILL), the keeper's pipe reaches
// end-of-file and the keeper kills every announced group. Members also carry
// a parent-death signal as a second line of defence; since that signal
// follows the thread that started the child, job members are started by one
// long-lived launcher thread.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "platform/files/fd.h"

namespace platform {

// The single argument that makes a program the keeper of a job.
inline constexpr const char* JOB_KEEPER_SWITCH = "--tovrane-job-keeper";

class Stdio {
public:
    enum class Kind { Inherit, Null, Pipe, File };

    static Stdio inherit() { return Stdio(Kind::Inherit); }
    static Stdio null() { return Stdio(Kind::Null); }
    static Stdio piped() { return Stdio(Kind::Pipe); }
    // The child gets this descriptor (for example a log opened for appending).
    static Stdio file(UniqueFd fd) {
        Stdio s(Kind::File);
        s.fd_ = std::move(fd);
        return s;
    }

    Kind kind() const { return kind_; }
    const UniqueFd& fd() const { return fd_; }

private:
    explicit Stdio(Kind kind) : kind_(kind) {}
    Kind kind_;
    UniqueFd fd_;
};

class Command {
public:
    explicit Command(std::string program);

    Command& arg(std::string value);
    Command& args(const std::vector<std::string>& values);
    // Sets a variable for the child (replacing an inherited one).
    Command& env(std::string name, std::string value);
    Command& env_remove(const std::string& name);
    // The child starts from an empty environment plus what `env` sets.
    Command& env_clear();
    Command& cwd(std::string dir);
    Command& standard_input(Stdio s);
    Command& standard_output(Stdio s);
    Command& standard_error(Stdio s);
    // Makes the child lead a process group of its own, so that
    // `Child::kill_tree` reaches its descendants. Always on inside a job.
    Command& own_process_group(bool on = true);
    // Starts the child in a session of its own (setsid), away from our
    // process group and terminal, for programs meant to outlive us. Not for
    // job members.
    Command& new_session(bool on = true);

    // Runs the program held by this open descriptor (a file checked before
    // the start) instead of looking `program` up, which stays the child's
    // first argument. The descriptor must stay open until `spawn` returns.
    // A "#!" script started so is read by its interpreter through /dev/fd,
    // so the child keeps this one descriptor open.
    Command& program_descriptor(int fd);

    const std::string& program() const { return program_; }
    const std::vector<std::string>& arguments() const { return args_; }
    // The environment the child will see, as "NAME=value" entries.
    std::vector<std::string> environment() const;

private:
    friend class Spawner;
    std::string program_;
    std::vector<std::string> args_;
    std::map<std::string, std::optional<std::string>> env_changes_;
    bool env_clear_ = false;
    std::optional<std::string> cwd_;
    Stdio in_ = Stdio::inherit();
    Stdio out_ = Stdio::inherit();
    Stdio err_ = Stdio::inherit();
    bool own_group_ = false;
    bool new_session_ = false;
    int program_fd_ = -1;
};

struct ExitStatus {
    bool exited = false;  // ended through exit(); else killed by `signal`
    int code = 0;
    int signal = 0;

    bool success() const { return exited && code == 0; }
    // The exit code, or 128 + the signal number, as a shell reports it.
    int code_or_signal() const { return exited ? code : 128 + signal; }
};

class Job;

class Child {
public:
    Child(Child&& other) noexcept;
    Child& operator=(Child&& other) noexcept;
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    // A child that was never waited for is reaped in the background; it is
    // not killed (a job or an explicit kill does that).
    ~Child();

    pid_t id() const { return pid_; }
    bool leads_group() const { return own_group_; }

    // Readable once the child has ended (for poll loops); -1 when the
    // kernel gave none.
    int pidfd() const { return pidfd_.get(); }
    UniqueFd take_stdin() { return std::move(stdin_); }
    UniqueFd take_stdout() { return std::move(stdout_); }
    UniqueFd take_stderr() { return std::move(stderr_); }

    // Without blocking: the status once the child has ended, else nothing.
    base::Result<std::optional<ExitStatus>> try_wait();
    base::Result<ExitStatus> wait();
    base::Result<std::optional<ExitStatus>> wait_timeout(std::chrono::milliseconds timeout);

    // SIGKILL to the child. Succeeds for a child that has already ended.
    base::Status kill();
    base::Status send_signal(int sig);
    // A signal to the child's whole process group (the child and the
    // descendants that stayed in its group); only for group leaders.
    base::Status kill_tree(int sig);

private:
    friend class Spawner;
    Child() = default;
    base::Result<std::optional<ExitStatus>> poll_status(bool block);

    pid_t pid_ = -1;
    UniqueFd pidfd_;
    UniqueFd stdin_, stdout_, stderr_;
    bool own_group_ = false;
    std::optional<ExitStatus> status_;
};

class Job {
public:
    static base::Result<Job> create();

    Job(Job&& other) noexcept;
    Job& operator=(Job&& other) noexcept;
    Job(const Job&) = delete;
    Job& operator=(const Job&) = delete;
    ~Job();

    // Kills every member's process group and waits for the keeper.
    void close();
    bool is_open() const { return control_.valid(); }

private:
    friend class Spawner;
    Job() = default;
    base::Status announce(pid_t group);

    std::optional<Child> keeper_;
    UniqueFd control_;
};

base::Result<Child> spawn(Command command);
// Starts the child as a member of `job`.
base::Result<Child> spawn_in_job(Command command, Job& job);
// The same, but a child that started and could not join the job is handed
// back already sent SIGKILL (to its group), not reaped, with `join_error`
// set to the OS error text; the caller reaps it. `join_error` is cleared on
// a clean start.
base::Result<Child> spawn_in_job(Command command, Job& job, std::string& join_error);

// Sets the scheduling niceness of a running process (negative values raise
// its priority and need the privilege to do so).
base::Status set_process_nice(pid_t pid, int nice);

// Signals to process ids we do not hold a `Child` for (listeners found on a
// port, for example). ESRCH counts as success.
base::Status kill_pid(pid_t pid, int sig);
base::Status kill_process_group(pid_t group, int sig);
bool pid_alive(pid_t pid);

// A text naming the file `path` leads to as it is now (device, inode, size,
// modification and change times): equal for two names of one file, different
// once the file is replaced or rewritten. Nothing when it cannot be read.
std::optional<std::string> executable_identity(const std::string& path);

// The absolute path of a program found on `path_text` (colon separated), or
// nothing.
std::optional<std::string> find_in_path(const std::string& program, const std::string& path_text);

}  // namespace platform
