#include "meeting-media-host/lib/supervisor.h"

#include <signal.h>

#include <algorithm>

#include <fmt/format.h>

#include "base/os_error.h"
#include "base/utf8.h"
#include "meeting-media-host/lib/diagnostics.h"
#include "meeting-media-host/lib/replies.h"
#include "meeting-media-host/lib/status_files.h"
#include "platform/files/metadata.h"
#include "platform/process/process_info.h"

namespace media_host {
namespace {

using StatePtr = std::shared_ptr<MediaSupervisorState>;

constexpr int kRaisedNice = -5;

// Descriptors travel into thread bodies through a shared slot, because a
// thread body must be copyable; when the thread never starts, the slot's
// descriptor closes with it.
template <class T>
std::shared_ptr<T> shared(T value) {
    return std::make_shared<T>(std::move(value));
}

struct Supervision {
    StatePtr state;
    std::string recording_dir;
    std::optional<platform::Child> child;
    std::optional<platform::Job> job;
    bool terminated = false;
    std::optional<Clock::time_point> terminated_at;
    std::optional<Clock::time_point> wait_failing_since;

    const MediaHostTimings& timings() const { return state->config.timings; }
    const MediaHostSeams& seams() const { return state->config.seams; }

    bool terminate() {
        terminated = child->kill_tree(SIGKILL).ok();
        if (terminated && !terminated_at) terminated_at = Clock::now();
        return terminated;
    }

    // Starts one pipe thread; on failure the process is killed and the
    // failure recorded, so supervision runs on to its end without it.
    bool start_worker(std::function<void()> body) {
        auto started = seams().start_thread(platform::ThreadOptions{}, std::move(body));
        if (started) {
            started->detach();
            return true;
        }
        record_media_failure(*state, FailureKind::SpawnFailed, started.error());
        terminate();
        return false;
    }

    void start_workers(ControlReceiver receiver) {
        auto out = shared(child->take_stdout());
        auto err = shared(child->take_stderr());
        auto in = shared(child->take_stdin());
        auto rx = shared(std::move(receiver));
        const StatePtr s = state;
        if (!start_worker([out, s] { read_media_replies(std::move(*out), s); })) {
            reader_finished(*state, kReplyReaderBit | kStderrReaderBit);
            return;
        }
        if (!start_worker([err, s] { run_stderr_reader(std::move(*err), s); })) {
            reader_finished(*state, kStderrReaderBit);
            return;
        }
        (void)start_worker([in, rx, s] { run_media_control_writer(std::move(*in), std::move(*rx), s); });
    }

    // The exit code once the process ended; nothing when its status could
    // never be read and the process was given up on. Between the checks it
    // waits on the process's exit (or, while its status cannot be read, on
    // the state) until the next moment a deadline can fall due.
    std::optional<std::uint32_t> watch() {
        for (;;) {
            const auto status = seams().wait_exit(*child, until_next_check());
            if (status && *status) return static_cast<std::uint32_t>((*status)->code_or_signal());
            const auto now = Clock::now();
            if (status) {
                wait_failing_since.reset();
            } else {
                record_media_failure(*state, FailureKind::WaitFailed, status.error());
                if (!wait_failing_since) wait_failing_since = now;
                // A status that stays unreadable after the kill would keep
                // us asking forever.
                if (const auto since = give_up_from(); since && now - *since >= timings().wait_failed_grace) {
                    return std::nullopt;
                }
            }
            check_startup_deadline();
            check_stop_deadline();
            if (!status) {
                const auto pause = until_next_check();
                std::unique_lock lock(state->mutex);
                state->changed.wait_for(lock, pause);
            }
        }
    }

    std::optional<Clock::time_point> give_up_from() const {
        if (!terminated_at || !wait_failing_since) return std::nullopt;
        return std::max(*wait_failing_since, *terminated_at);
    }

    // How long until a deadline may fall due. A stop request is stamped when
    // it is made, so a wait of one stop grace never passes its deadline.
    std::chrono::milliseconds until_next_check() {
        const auto now = Clock::now();
        Clock::time_point next = now + timings().stop_grace;
        {
            std::lock_guard lock(state->mutex);
            const MediaStateFields& f = state->fields;
            // A deadline already passed has had its turn; it must not make
            // the wait a spin.
            const auto due = [&](Clock::time_point at) {
                if (at > now) next = std::min(next, at);
            };
            if (!f.snapshot.ready) due(f.spawned_at + timings().startup_deadline);
            if (f.stop_requested_at && !terminated) due(*f.stop_requested_at + timings().stop_grace);
        }
        if (const auto since = give_up_from()) next = std::min(next, std::max(now, *since + timings().wait_failed_grace));
        if (next <= now) return std::chrono::milliseconds(0);
        return std::chrono::ceil<std::chrono::milliseconds>(next - now);
    }

    void check_startup_deadline() {
        bool late;
        {
            std::lock_guard lock(state->mutex);
            late = !state->fields.snapshot.ready && Clock::now() - state->fields.spawned_at >= timings().startup_deadline;
        }
        if (late) record_media_failure(*state, FailureKind::StartupTimeout, "Media process startup exceeded its deadline");
    }

    void check_stop_deadline() {
        if (!state->stop_requested.load()) return;
        {
            std::lock_guard lock(state->mutex);
            auto& at = state->fields.stop_requested_at;
            if (!at) at = Clock::now();
            if (Clock::now() - *at < timings().stop_grace || terminated) return;
        }
        record_media_failure(*state, FailureKind::ShutdownTimeout, "Media process required forced termination");
        terminate();
    }

    void drain_wait() {
        std::unique_lock lock(state->mutex);
        state->changed.wait_for(lock, timings().drain_wait, [&] { return state->readers_running.load() == 0; });
    }

    // Closes the gate, settles the final failure and reads the status files;
    // the failure to publish, if any.
    std::optional<MediaFailure> settle(std::optional<std::uint32_t> exit_code) {
        const std::uint8_t running = state->readers_running.load();
        std::lock_guard lock(state->mutex);
        MediaStateFields& f = state->fields;
        f.replies_open = false;
        if (running & kReplyReaderBit) {
            if (!f.snapshot.live_failure) f.snapshot.live_failure = "output_drain_timeout";
            clear_live_queue(f);
        }
        if (running & kStderrReaderBit) {
            add_warning(f, "stderr_drain_timeout");
            handle_stderr_line(f, kStderrDrainTimeoutLine);
        }
        if (f.snapshot.failure) {
            if (f.snapshot.failure->startup) {
                const StartupReport fresh = build_startup_report(f);
                f.snapshot.failure->startup->stage = fresh.stage;
                f.snapshot.failure->startup->stages = fresh.stages;
                f.snapshot.failure->startup->warnings = fresh.warnings;
            }
            if (media_record::is_deadline_failure(f.snapshot.failure->kind)) {
                attach_stderr_tail(f, *f.snapshot.failure);
            }
        } else if (const auto stop = recorded_failed_stop(f, exit_code)) {
            // The worker ended on a failure of its sources and said so in
            // its status record, but its final reply never arrived (a slow
            // reader, a full or closed channel): its end is that stop.
            f.snapshot.stop_reason = *stop;
            f.snapshot.failure = build_media_failure(f, stop_failure(*stop, "Media process ended abnormally"));
        } else if (exit_code && (*exit_code != 0 || !f.stopped_seen)) {
            const std::uint32_t code = *exit_code;
            const FailureKind kind = code == 70   ? FailureKind::WorkerTimeout
                                     : code == 71 ? FailureKind::EngineStall
                                                  : FailureKind::WorkerExit;
            const std::string tail = base::utf8::decode_lossy(f.stderr_tail);
            f.snapshot.failure = build_media_failure(f, kind, fmt::format("Media process exited {}: {}", exit_status_text(code), tail));
        }
        f.snapshot.status_files = read_status_files(recording_dir);
        return f.snapshot.failure;
    }

    // The failed stop (a source stall, say) that the worker's status record
    // gives for an exit with code 1 whose final reply was not read.
    std::optional<std::string> recorded_failed_stop(const MediaStateFields& f,
                                                    std::optional<std::uint32_t> exit_code) const {
        if (f.stopped_seen || exit_code != std::optional<std::uint32_t>(1)) return std::nullopt;
        const StatusFiles files = read_status_files(recording_dir);
        if (!files.terminal || files.terminal->phase != Phase::Stopped) return std::nullopt;
        if (!media_record::is_failed_stop(files.terminal->reason)) return std::nullopt;
        return std::string(media_record::reason_text(*files.terminal));
    }

    void publish_exited() {
        {
            std::lock_guard lock(state->mutex);
            state->fields.snapshot.exited = true;
            request_stop_locked(*state);
        }
        state->changed.notify_all();
    }

    void write_failure_file(MediaFailure failure) {
        const std::uint32_t pid = static_cast<std::uint32_t>(child->id());
        auto copy = shared(std::move(failure));
        auto dir = recording_dir;
        auto started = seams().start_thread(platform::ThreadOptions{},
                                            [dir, pid, copy] { write_host_failure_file(dir, pid, *copy); });
        if (started) started->detach();
    }
};

void supervise_media_process(platform::Command command, std::string recording_dir, StatePtr state,
                             ControlReceiver receiver) {
    Supervision sv{state, std::move(recording_dir), {}, {}, false, {}, {}};
    {
        std::lock_guard lock(state->mutex);
        state->fields.spawned_at = Clock::now();
    }
    KillOnCloseStart start = create_kill_on_close_job(std::move(command), state->config.seams);
    if (!start.child) {
        record_media_failure(*state, FailureKind::SpawnFailed, start.start_error);
        sv.publish_exited();
        return;
    }
    sv.child = std::move(start.child);
    sv.job = std::move(start.job);
    {
        std::lock_guard lock(state->mutex);
        state->fields.snapshot.pid = static_cast<std::uint32_t>(sv.child->id());
    }
    if (start.ownership_error) {
        record_media_failure(*state, FailureKind::ProcessOwnershipFailed, *start.ownership_error);
        sv.terminated = true;  // create_kill_on_close_job has killed it
        sv.terminated_at = Clock::now();
    }
    const auto warnings = raise_media_process_priority(sv.child->id(), state->config.seams);
    {
        std::lock_guard lock(state->mutex);
        for (const auto& w : warnings) add_warning(state->fields, w);
    }
    sv.start_workers(std::move(receiver));
    const std::optional<std::uint32_t> exit_code = sv.watch();
    sv.drain_wait();
    std::optional<MediaFailure> failure = sv.settle(exit_code);
    sv.publish_exited();
    if (failure) sv.write_failure_file(std::move(*failure));
    // Closing the job ends whatever the process left behind in it.
    if (sv.job) sv.job->close();
}

// Whether anything, a dangling link included, has the name.
base::Result<bool> exists_no_follow(const std::string& path) {
    const auto own = platform::entry_info(path);
    if (!own) return own.error();
    return own->kind != platform::FileKind::Missing;
}

}  // namespace

std::string exit_status_text(std::uint32_t code) {
    if (code & 0x8000'0000u) return fmt::format("exit code: 0x{:x}", code);
    return fmt::format("exit code: {}", code);
}

KillOnCloseStart create_kill_on_close_job(platform::Command command, const MediaHostSeams& seams) {
    KillOnCloseStart start;
    auto job = seams.create_job();
    if (!job) {
        // Without a job the child is still started, so that its supervision
        // (pipes, exit, status files) runs as usual, but it dies at once.
        start.ownership_error = job.error();
        command.own_process_group();
        auto child = platform::spawn(std::move(command));
        if (!child) {
            start.start_error = child.error();
            return start;
        }
        (void)child->kill_tree(SIGKILL);
        start.child = std::move(*child);
        return start;
    }
    std::string join_error;
    auto child = platform::spawn_in_job(std::move(command), *job, join_error);
    if (!child) {
        start.start_error = child.error();
        return start;
    }
    start.child = std::move(*child);
    if (!join_error.empty()) {
        start.ownership_error = join_error;  // the child is already killed
        return start;
    }
    start.job = std::move(*job);
    return start;
}

std::vector<std::string> raise_media_process_priority(pid_t pid, const MediaHostSeams& seams) {
    std::vector<std::string> warnings;
    if (auto st = seams.set_nice(pid, kRaisedNice); !st) {
        warnings.push_back(cut_chars("priority_raise_failed: " + st.error(), kWarningChars));
    }
    return warnings;
}

base::Result<MediaProcessHandle> spawn_media_process(platform::Command command, const std::string& recording_dir,
                                                      MediaHostConfig config) {
    // A write to a media process that died must be an error, not our end.
    platform::ignore_sigpipe();
    if (recording_dir.empty() || recording_dir[0] != '/') {
        return base::err("Recording directory must be absolute and new");
    }
    const auto exists = exists_no_follow(recording_dir);
    if (!exists) return exists.error();
    if (*exists) return base::err("Recording directory must be absolute and new");

    command.standard_input(platform::Stdio::piped())
        .standard_output(platform::Stdio::piped())
        .standard_error(platform::Stdio::piped());
    auto state = std::make_shared<MediaSupervisorState>(std::move(config));
    auto [sender, receiver] = make_control_queue();
    auto cmd = shared(std::move(command));
    auto rx = shared(std::move(receiver));
    const std::string dir = recording_dir;
    auto started = state->config.seams.start_thread(
        platform::ThreadOptions{"meeting-media-owner", 0},
        [cmd, rx, dir, state] { supervise_media_process(std::move(*cmd), dir, state, std::move(*rx)); });
    if (!started) return base::err(started.error());
    started->detach();
    return MediaProcessHandle(std::move(sender), std::move(state));
}

}  // namespace media_host
