/*
 * Turns the page's commands into engine runs and keeps the page's view of them in the shared
 * download state. A start chooses the target, looks for a resumable partial file, replaces the
 * state under its lock with a new generation, and only then hands the job to a blocking worker.
 * The worker writes a failure back only while its generation is still current. A newer start and
 * an abort both reach a running engine through the cancel channel whose sending side the state
 * holds.
 */
#include "src/update/download_commands.h"

#include <mutex>

#include <fmt/format.h>

#include "platform/process/runtime.h"
#include "src/core/panic_guard.h"
#include "src/update/check.h"
#include "src/update/http_rules.h"
#include "src/update/install.h"

namespace tovrane::update {
namespace {

// One engine run at a time touches the installer and its record.
std::mutex& UPDATE_DOWNLOAD_LOCK() {
    // Allocated once and not destroyed, so a detached worker can still lock it while statics are
    // torn down at exit.
    static auto* lock = new std::mutex();
    return *lock;
}

void run_update_download(const DownloadJob& job) {
    std::unique_lock engine_lock(UPDATE_DOWNLOAD_LOCK());
    auto outcome = run_guarded("update download task", [&] { return download_update(job); });
    // Released before the state is locked, so the next run can begin without waiting for this
    // one's error report.
    engine_lock.unlock();
    if (outcome) return;
    auto s = lock_download_state();
    // After a newer start, reporting this error would mark the new run as done and failed.
    if (s->generation != job.generation) return;
    s->error = outcome.error();
    s->done = true;
}

}  // namespace

base::Status start_update_download(const std::string& download_url, std::uint64_t file_size,
                                   const DownloadTimings& timings) {
    if (install_in_progress()) return base::err("Update install already in progress");
    DownloadJob job;
    job.settings = load_update_settings();
    auto target = download_target(job.settings, download_url, last_download_target());
    if (!target) return base::err(target.error());
    if (!target->trusted) return base::err(fmt::format("Untrusted update download URL: {}", download_url));
    const auto installer = updates_dir() / target->name;
    job.url = target->url;
    job.installer_name = target->name;
    job.expected_etag = strong_etag(target->etag);
    job.expected_size = file_size;
    job.timings = timings;
    const auto candidate = read_resume_meta(installer, job.url, job.expected_etag);
    // The last check's feed names the signature; after a restart, the
    // record of the partial download still has it.
    std::optional<std::string> signature = target->signature;
    if (!signature && candidate) signature = candidate->meta.signature;
    job.signature = signature;
    auto channel = std::make_shared<CancelChannel>();
    job.cancel = channel;
    {
        auto s = lock_download_state();
        if (s->cancel_sender) s->cancel_sender->signal();
        s->cancel_sender.reset();  // closes the previous run's channel
        // Read before the reset below sets it back to 0. The number has to keep rising: if run 5
        // also got number 4, a late report from run 4 would pass the generation check.
        const std::uint64_t generation = s->generation + 1;
        *s = UpdateDownloadState{};
        s->generation = generation;
        s->cancel_sender.emplace(channel);
        s->installer_name = target->name;
        s->installer_signature = signature;
        s->total = file_size;
        if (candidate) {
            // With 600 bytes on disk and a recorded total of 1000 the page starts at 60 percent.
            // Taking the larger value keeps the total from falling below what is already on disk.
            s->downloaded = s->resume_offset = candidate->local_size;
            s->total = std::max(candidate->meta.total_size.value_or(file_size), candidate->local_size);
            s->percent = percent_of(candidate->local_size, s->total);
        }
        job.generation = generation;
    }
    platform::Runtime::global().spawn_blocking_detached([job = std::move(job)] { run_update_download(job); });
    return {};
}

base::json::OrderedJson poll_update_download_progress() {
    // The cancel sender makes the state move-only, so the fields the page needs are copied one by
    // one, and the JSON is built after the lock is released.
    UpdateDownloadState copy;
    {
        auto s = lock_download_state();
        copy.downloaded = s->downloaded;
        copy.total = s->total;
        copy.percent = s->percent;
        copy.done = s->done;
        copy.error = s->error;
        copy.attempt = s->attempt;
        copy.last_retry_error = s->last_retry_error;
        copy.last_retry_bytes = s->last_retry_bytes;
        copy.aborted = s->aborted;
        copy.resume_offset = s->resume_offset;
    }
    return progress_json(copy);
}

void abort_update_download() {
    auto s = lock_download_state();
    // A newer start also signals the channel but leaves this flag unset; mark_download_aborted
    // relies on it to tell the two apart.
    s->aborted = true;
    if (s->cancel_sender) s->cancel_sender->signal();
}

}  // namespace tovrane::update
