/*
 * Downloads one installer into the update directory, resuming a partial file when its record and
 * ETag still fit, and retrying within a fixed number of attempts. `download_update` prepares the
 * directory and the client, then `Engine::run` loops over `attempt`, which may confirm a full-size
 * file with a HEAD request and otherwise sends a GET. During the GET, `on_head` decides whether to
 * append, start over or give up, and `on_body` writes the pieces; both report an early outcome
 * through `decided_`. Progress goes to the shared download state, written here only while its
 * generation equals the job's, and a changed generation makes the run stop.
 */
#include "src/update/download.h"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "base/console.h"
#include "base/numbers.h"
#include "platform/files/fd.h"
#include "platform/files/private_files.h"
#include "platform/process/std_streams.h"
#include "platform/net/http_request.h"
#include "platform/net/http_status.h"
#include "src/update/http_rules.h"
#include "src/update/sources.h"

namespace tovrane::update {
namespace {

namespace fs = std::filesystem;
using platform::HttpRequest;

// Whole seconds for messages, rounded down: 1500 ms gives 1.
std::uint64_t seconds_of(std::chrono::milliseconds d) {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(d).count());
}

// Statuses after which another attempt may succeed. Other error statuses end the loop, and 404 is
// handled apart from both.
bool retryable_status(long status) {
    return status == 408 || status == 429 || status == 500 || status == 502 || status == 503 || status == 504;
}

// Lets a console line tell a missing header (`None`) from an empty one (`Some("")`).
std::string debug_text(const std::optional<std::string>& value) {
    if (!value) return "None";
    std::string out = "Some(\"";
    for (char c : *value) {
        if (c == '"' || c == '\\') out.push_back('\\');
        out.push_back(c);
    }
    return out + "\")";
}

// How one attempt ended.
enum class Step { Retry, Complete, Aborted, FailNow, EndLoop };

// Runs one job once: the attempt count, `fatal_` and the expected ETag carry over from attempt to
// attempt and are not reset for a second `run`. The job is held by reference and must outlive the
// engine.
class Engine {
public:
    Engine(const DownloadJob& job, fs::path target, platform::RequestClient client)
        : job_(job), target_(std::move(target)), client_(std::move(client)), expected_etag_(strong_etag(job.expected_etag)) {}

    base::Status run();

private:
    // Takes the state lock itself, so it is called with the lock free; `on_body` asks before it
    // locks the state for its own update.
    bool current() const {
        auto s = lock_download_state();
        return s->generation == job_.generation;
    }
    // A run stops for either of two reasons: its own cancel flag, or another generation having
    // taken over the shared state.
    bool stop_requested() const { return job_.cancel->cancelled() || !current(); }
    void abort_run() const { mark_download_aborted(job_.generation); }
    void retry_error() const { record_retry_error(job_.generation, last_error_); }

    Step attempt();
    // When `go_on` comes back true the returned step means nothing and the attempt continues with
    // a GET.
    Step verify_complete(const ResumeCandidate& record, bool& go_on);
    Step get_request();
    bool on_head(const platform::ResponseHead& head);
    bool accept(std::uint64_t progress_total);
    // The size the file should reach; the most it may hold.
    std::optional<std::uint64_t> expected_total() const;
    bool on_body(std::string_view piece);
    Step completion();
    Step refused_redirect(const platform::RequestOutcome& out, std::string_view console_text);
    void complete(std::uint64_t size) const;
    void restart_after(const std::optional<std::string>& response_etag);
    base::Status open_target(bool append);
    HttpRequest request(HttpRequest::Method method, platform::HeaderList headers) const {
        return build_update_request(HttpRequest{method, job_.url, std::move(headers)}, job_.settings.github_domain);
    }

    const DownloadJob& job_;
    fs::path target_;
    platform::RequestClient client_;
    // The ETag the bytes on disk must belong to. It starts as the check's, is filled from the
    // resume record if the check had none, and is replaced by the response's whenever the file is
    // started over.
    std::optional<std::string> expected_etag_;
    std::string last_error_;
    // The complete error text for `Step::FailNow`, returned without the "failed after" wording.
    std::string fail_now_;
    // Set when the local file or its record cannot be written; `run` then deletes the partial file
    // instead of leaving it for a later resume.
    bool fatal_ = false;
    std::uint32_t attempt_number_ = 0;
    // Per attempt.
    std::uint64_t offset_ = 0;
    std::optional<ResumeCandidate> record_;
    // Size of the whole file as the response states it, not the length of its body: for a 206 the
    // two differ by `offset_`.
    std::optional<std::uint64_t> response_total_;
    // Bytes of this response alone; the size of the file so far is `offset_ + received_`.
    std::uint64_t received_ = 0;
    // Set by the callbacks before they return false, so `get_request` can tell a decision from a
    // cancelled transfer.
    std::optional<Step> decided_;
    // True once the file is open and its record written; separates failures before the body from
    // failures within it.
    bool accepted_ = false;
    platform::UniqueFd file_;
};

// The generation test and the writes share one lock, so another run cannot take over the state
// between them. `total` is set as well because it may have been 0, for unknown, until now.
void Engine::complete(std::uint64_t size) const {
    auto s = lock_download_state();
    if (s->generation != job_.generation) return;
    s->downloaded = size;
    s->total = size;
    s->percent = 100;
    s->done = true;
    s->installer_path = target_.string();
}

// Callers set `last_error_` first, since `retry_error` passes it on. The response's ETag, even if
// absent, replaces the expected one, so the next attempt is not measured against the file just
// given up.
void Engine::restart_after(const std::optional<std::string>& response_etag) {
    discard_partial_download(target_);
    expected_etag_ = response_etag;
    retry_error();
    decided_ = Step::Retry;
}

base::Status Engine::open_target(bool append) {
    if (auto dir = ensure_update_dir(target_.parent_path()); !dir) return dir;
    const auto info = platform::entry_info(target_.string());
    if (!info) return base::err(info.error());
    using Kind = platform::FileKind;
    // Refused before anything is removed or opened, so a directory or link at the target path is
    // left as it is.
    if (info->kind == Kind::Directory || info->kind == Kind::Symlink) {
        return base::err(fmt::format("Refusing non-regular download target: {}", target_.string()));
    }
    // A fresh download removes the old file first because the open below asks for a new one; an
    // append needs the old bytes and leaves them.
    if (!append) {
        if (auto removed = platform::remove_if_present(target_.string()); !removed) return base::err(removed.error());
    }
    auto fd = platform::open_no_follow(target_.string(), append ? platform::OpenMode::Append
                                                                : platform::OpenMode::CreateNew);
    if (!fd) return base::err(fd.error());
    file_ = std::move(*fd);
    return {};
}

// Last step before the body may flow: publish the starting progress, open the file, write the
// record. A false return stops the transfer, with `decided_` already set.
bool Engine::accept(std::uint64_t progress_total) {
    {
        auto s = lock_download_state();
        if (s->generation == job_.generation) {
            // `on_body` adds to this figure, so it must start at the bytes already held: a resume
            // at 400 of 1000 begins with 400, not 0.
            s->downloaded = offset_;
            s->total = progress_total;
            s->percent = percent_of(offset_, progress_total);
            s->attempt = attempt_number_;
            s->resume_offset = offset_;
        }
    }
    // `offset_` picks the mode: nonzero appends, zero creates the file anew. Callers must have
    // settled it by now.
    if (auto opened = open_target(offset_ != 0); !opened) {
        last_error_ = fmt::format("Failed to create file: {}", opened.error());
        base::console::errf("⚠️  {}", last_error_);
        fatal_ = true;
        decided_ = Step::EndLoop;
        return false;
    }
    // Written before the first body byte, so a transfer broken off later leaves a record
    // describing the partial file. `response_total_` must be set by now, or the record would carry
    // the job's size instead.
    const PartialDownloadMeta record{job_.url, expected_etag_, expected_total(), job_.signature};
    if (auto written = write_resume_meta(target_, record); !written) {
        last_error_ = fmt::format("Failed to write download metadata: {}", written.error());
        base::console::errf("⚠️  {}", last_error_);
        fatal_ = true;
        file_.reset();
        decided_ = Step::EndLoop;
        return false;
    }
    accepted_ = true;
    return true;
}

// Returns true only through `accept`. Each other path sets `decided_` first; without that,
// `get_request` would take the stop for a cancellation.
bool Engine::on_head(const platform::ResponseHead& head) {
    const long status = head.status;
    const auto response_etag = strong_etag(header_text(head, "ETag"));
    const auto content_range = header_text(head, "Content-Range");
    const auto fail_status = [&] {
        last_error_ = fmt::format("HTTP {} - {}", platform::http::status_text(status), job_.url);
        base::console::errf("⚠️  Download attempt {} failed: {}", attempt_number_, last_error_);
    };
    if (status == 206) {
        const auto range = content_range ? parse_content_range(*content_range) : std::nullopt;
        // With `offset_` 0 no range was asked for, so a 206 is out of place. Otherwise the part
        // must begin where the file ends: for 400 bytes held, "bytes 400-999/1000" fits and "bytes
        // 0-999/1000" would repeat what is there.
        if (offset_ == 0 || !range || range->start != offset_) {
            base::console::errf("⚠️  206 Content-Range mismatch ({} for offset {}); restarting",
                                debug_text(content_range), offset_);
            last_error_ = "The server returned an unexpected Content-Range for resume";
        } else if (expected_etag_ && response_etag && *response_etag == *expected_etag_) {
            // If the range gives no total, it is worked out from the part's length: 400 held plus
            // a Content-Length of 600 makes 1000. With neither, `expected_total` falls back to the
            // job's size.
            if (range->total) {
                response_total_ = range->total;
            } else if (head.content_length) {
                response_total_ = base::saturating_add(offset_, *head.content_length);
            }
            return accept(std::max(response_total_.value_or(0), offset_));
        } else if (response_etag) {
            base::console::err(
                "⚠️  The file on the server changed since the update check; restarting the download instead of "
                "splicing two versions together");
            last_error_ = "The file on the server changed since the update check";
        } else {
            base::console::err("⚠️  206 response omitted a strong ETag; restarting instead of splicing");
            last_error_ = "The partial response could not be verified against the original file";
        }
        restart_after(response_etag);
        return false;
    }
    if (status == 416) {
        const auto total = content_range ? parse_unsatisfied_range(*content_range) : std::nullopt;
        if (total && offset_ != 0 && *total == offset_ && record_ && expected_etag_ && response_etag &&
            *response_etag == *expected_etag_) {
            base::console::outf("✅ Verified complete download via 416 Content-Range ({} bytes)", offset_);
            complete(offset_);
            decided_ = Step::Complete;
            return false;
        }
        last_error_ = "The saved partial download no longer matches the server's file";
        base::console::errf("⚠️  {}", last_error_);
        restart_after(response_etag);
        return false;
    }
    if (status >= 200 && status <= 299) {
        if (offset_ != 0) base::console::err("⚠️  Server ignored the resume range; restarting the download");
        // The body now starts at byte 0, so the offset has to be cleared before `accept`, which
        // would otherwise append a whole file to the partial one.
        offset_ = 0;
        discard_partial_download(target_);
        // The record must describe the bytes about to arrive, so this response's ETag is taken
        // even when it differs from the check's.
        expected_etag_ = response_etag;
        // A Content-Length of 0 is treated as not stated, leaving the job's size as the total.
        if (head.content_length && *head.content_length != 0) response_total_ = head.content_length;
        const std::uint64_t total = response_total_ ? *response_total_ : job_.expected_size;
        return accept(total);
    }
    fail_status();
    // 404 ends the download with its own message, a retryable status leads to another attempt, and
    // the rest leave the loop with the general "failed after" error built from `last_error_`.
    if (status == 404) {
        fail_now_ = fmt::format("HTTP 404 Not Found: {}", job_.url);
        decided_ = Step::FailNow;
    } else if (retryable_status(status)) {
        retry_error();
        decided_ = Step::Retry;
    } else {
        decided_ = Step::EndLoop;
    }
    return false;
}

// The response's own total wins over the job's size. No value means unknown, which switches off
// both the upper limit in `on_body` and the short-file test in `completion`.
std::optional<std::uint64_t> Engine::expected_total() const {
    if (response_total_) return response_total_;
    if (job_.expected_size != 0) return job_.expected_size;
    return std::nullopt;
}


bool Engine::on_body(std::string_view piece) {
    // Returns without setting `decided_`, which `get_request` then reads as an abort.
    if (stop_requested()) return false;
    // A server that sends more than a known size of the file (without a
    // length of its own it could send forever) ends the attempt there. The
    // response's own total is that size when it states one: the page's size
    // is a hint from the release listing and may be stale, so a file larger
    // than it is still the file. Only a body of unknown length is held to
    // the page's size.
    const std::uint64_t size = base::saturating_add(base::saturating_add(offset_, received_), piece.size());
    // Tested before the write, so the excess does not reach the disk. With a limit of 1000 and 990
    // bytes held, a piece of 10 passes and a piece of 20 makes 1010 and ends the attempt.
    if (const auto limit = expected_total(); limit && size > *limit) {
        file_.reset();
        discard_partial_download(target_);
        last_error_ = fmt::format("Downloaded file size {} exceeded expected {} bytes", size, *limit);
        base::console::errf("⚠️  {}", last_error_);
        retry_error();
        decided_ = Step::Retry;
        return false;
    }
    received_ += piece.size();
    if (auto written = platform::write_all(file_.get(), piece); !written) {
        last_error_ = fmt::format("Failed to write chunk: {}", written.error());
        base::console::errf("⚠️  {}", last_error_);
        // A failed write is a local problem that another request would not cure, so the loop ends
        // and the partial file is dropped.
        fatal_ = true;
        decided_ = Step::EndLoop;
        return false;
    }
    // Copied out under the lock so that the console line can be printed after it is released.
    std::uint64_t downloaded = 0, total = 0;
    std::uint8_t percent = 0;
    {
        auto s = lock_download_state();
        // Another run owns the state now; its progress is left alone and this transfer stops.
        if (s->generation != job_.generation) return false;
        s->downloaded += piece.size();
        s->percent = percent_of(s->downloaded, s->total);
        downloaded = s->downloaded;
        total = s->total;
        percent = s->percent;
    }
    if (percent % 5 == 0) base::console::outf("📥 Download: {} / {} ({}%)", downloaded, total, percent);
    return true;
}

Step Engine::completion() {
    // The size is read from the file itself, not from the counters, and needs the descriptor, so
    // it comes before the close. A failed read counts as 0 bytes.
    const auto info = platform::metadata_of(file_.get());
    const std::uint64_t size = info ? info->size : 0;
    file_.reset();
    // A body past the expected size already ended in `on_body`.
    if (const auto expected = expected_total(); expected && size < *expected) {
        last_error_ = fmt::format("The connection ended early: got {} of {} bytes", size, *expected);
        base::console::errf("⚠️  {}", last_error_);
        // The partial file and its record stay in place: after 600 of 1000 bytes, the next attempt
        // can ask for the rest.
        retry_error();
        return Step::Retry;
    }
    base::console::outf("✅ Download complete: {} ({}MB)", target_.string(), size / 1048576);
    complete(size);
    return Step::Complete;
}

// A redirect the policy refuses will be refused again: like a 404, the
// download ends at once with the refusal.
Step Engine::refused_redirect(const platform::RequestOutcome& out, std::string_view console_text) {
    last_error_ = request_error_text(out);
    base::console::errf("{}: {}", console_text, last_error_);
    fail_now_ = last_error_;
    return Step::FailNow;
}

Step Engine::get_request() {
    platform::HeaderList headers{{"Accept", "application/octet-stream"}};
    if (offset_ != 0) {
        headers.emplace_back("Range", fmt::format("bytes={}-", offset_));
        // Makes the server send the part only if its file still has this ETag and the whole file
        // otherwise, which `on_head` handles as a fresh start.
        if (expected_etag_) headers.emplace_back("If-Range", *expected_etag_);
        const std::uint64_t of =
            record_ && record_->meta.total_size ? *record_->meta.total_size : job_.expected_size;
        base::console::errf("↩️  Resuming at byte {} of {} ({}%)", offset_, of, percent_of(offset_, of));
    }
    // The callbacks read and set these during `send`, so they are cleared first; a total left from
    // an earlier attempt would otherwise limit this one.
    response_total_.reset();
    received_ = 0;
    decided_.reset();
    accepted_ = false;
    platform::RequestHandlers handlers;
    handlers.on_head = [this](const platform::ResponseHead& head) { return on_head(head); };
    handlers.on_body = [this](std::string_view piece) { return on_body(piece); };
    handlers.keep_going = [this] { return !stop_requested(); };
    const auto out = client_.send(request(HttpRequest::Method::Get, std::move(headers)), handlers);
    // Must come before the stop test: a callback that decided also ended the transfer by returning
    // false, and a retry or a verified file would be reported as an abort.
    if (decided_) {
        file_.reset();
        return *decided_;
    }
    // Covers a cancel and a changed generation; only the cancel gets a console line.
    if (stop_requested() || out.stopped_by_handler) {
        file_.reset();
        if (job_.cancel->cancelled()) {
            base::console::err(accepted_ ? "⚠️  Download cancelled while reading stream"
                                         : "⚠️  Download cancelled while waiting for server response");
        }
        abort_run();
        return Step::Aborted;
    }
    // No body was accepted, so there is no file to close. A refused redirect is singled out first
    // because the other failures here lead to a retry.
    if (!accepted_) {
        if (out.failure == platform::FailureKind::RedirectRefused) {
            return refused_redirect(out, fmt::format("⚠️  Download attempt {} failed", attempt_number_));
        }
        if (out.head_timed_out) {
            last_error_ = fmt::format("Response timeout: server did not respond within {} seconds",
                                      seconds_of(job_.timings.head_timeout));
            base::console::errf("⚠️  Download attempt {} timed out waiting for headers", attempt_number_);
        } else {
            last_error_ = request_error_text(out);
            base::console::errf("⚠️  Download attempt {} failed: {}", attempt_number_, last_error_);
        }
        retry_error();
        return Step::Retry;
    }
    // The file is closed but not discarded, so the next attempt can resume from the bytes received
    // before the silence.
    if (out.body_stalled) {
        file_.reset();
        last_error_ = fmt::format(
            "Download stalled: no data for {} seconds. The connection went quiet without finishing; it will resume "
            "from where it stopped.",
            seconds_of(job_.timings.stall_timeout));
        base::console::err("⚠️  Chunk read timeout");
        retry_error();
        return Step::Retry;
    }
    if (!out.ok()) {
        file_.reset();
        last_error_ = stream_error_text(out);
        base::console::errf("⚠️  Stream error: {}", last_error_);
        retry_error();
        return Step::Retry;
    }
    return completion();
}

// Asks with a HEAD whether a file that already has its full size is still the server's file, which
// saves fetching it again. A match completes the run; a mismatch, or a status that settles
// nothing, sets `go_on`.
Step Engine::verify_complete(const ResumeCandidate& record, bool& go_on) {
    go_on = false;
    platform::RequestHandlers handlers;
    handlers.keep_going = [this] { return !job_.cancel->cancelled(); };
    const auto out = client_.send(request(HttpRequest::Method::Head, {}), handlers);
    if (job_.cancel->cancelled()) {
        base::console::err("⚠️  Download cancelled during completion check");
        abort_run();
        return Step::Aborted;
    }
    if (out.head_timed_out) {
        last_error_ = fmt::format("Response timeout: server did not answer HEAD within {} seconds",
                                  seconds_of(job_.timings.head_timeout));
        base::console::err("⚠️  HEAD verification timed out");
        retry_error();
        return Step::Retry;
    }
    if (out.failure == platform::FailureKind::RedirectRefused) {
        return refused_redirect(out, "⚠️  HEAD verification failed");
    }
    if (!out.head || out.failure != platform::FailureKind::None) {
        last_error_ = request_error_text(out);
        base::console::errf("⚠️  HEAD verification failed: {}", last_error_);
        retry_error();
        return Step::Retry;
    }
    const long status = out.head->status;
    if (status >= 200 && status <= 299) {
        const auto etag = strong_etag(header_text(*out.head, "ETag"));
        const auto length_text = header_text(*out.head, "Content-Length");
        const auto length = length_text ? parse_header_u64(*length_text) : std::nullopt;
        // The ETag has to be there and match. A missing length is accepted since the ETag already
        // identifies the content, but a stated length must equal the local size.
        if (etag && record.meta.etag && *etag == *record.meta.etag && (!length || *length == record.local_size)) {
            base::console::errf("✅ Verified existing complete download on disk ({} bytes)", record.local_size);
            complete(record.local_size);
            return Step::Complete;
        }
        base::console::err("⚠️  Existing file failed HEAD verification; re-downloading");
        discard_partial_download(target_);
        expected_etag_ = etag;
        offset_ = 0;
        // `record` refers to `*record_`, so it must not be used after this reset. With the offset
        // also cleared, the GET that follows asks for the whole file.
        record_.reset();
        go_on = true;
        return Step::Retry;
    }
    if (status == 404) {
        discard_partial_download(target_);
        fail_now_ = fmt::format("HTTP 404 Not Found: {}", job_.url);
        return Step::FailNow;
    }
    if (retryable_status(status)) {
        last_error_ = fmt::format("HTTP {} - {}", platform::http::status_text(status), job_.url);
        retry_error();
        return Step::Retry;
    }
    // Another status, such as a 405 from a server that does not take HEAD, says nothing about the
    // file. The GET goes out with the offset kept, and a 416 can still confirm the file there.
    go_on = true;
    return Step::Retry;
}

Step Engine::attempt() {
    offset_ = 0;
    // Without a usable record the bytes on disk cannot be tied to this address and ETag, so they
    // are discarded and the GET starts at 0.
    record_ = read_resume_meta(target_, job_.url, expected_etag_);
    if (!record_) {
        discard_partial_download(target_);
        return get_request();
    }
    // The check's ETag takes precedence; the record's only fills a gap, giving the resume
    // something to compare with.
    if (!expected_etag_) expected_etag_ = record_->meta.etag;
    offset_ = record_->local_size;
    const bool known = record_->meta.total_size.has_value() || job_.expected_size != 0;
    const std::uint64_t expected_total = record_->meta.total_size.value_or(job_.expected_size);
    // The file counts as possibly complete when it has the expected length and the job's size, if
    // known, agrees. With 1000 bytes held and recorded, a job size of 0 or 1000 leads to the HEAD,
    // while 1200 goes straight to a ranged GET.
    if (known && expected_total == offset_ && (job_.expected_size == 0 || job_.expected_size == offset_)) {
        bool go_on = false;
        const Step step = verify_complete(*record_, go_on);
        if (!go_on) return step;
    }
    return get_request();
}

base::Status Engine::run() {
    for (std::uint32_t i = 0; i < MAX_DOWNLOAD_ATTEMPTS; ++i) {
        if (stop_requested()) {
            abort_run();
            return {};
        }
        if (i > 0) {
            // The wait doubles from two units: 2, 4, 8, 16, then 32 from the fifth retry on, with
            // `max_pause` as the ceiling. Capping the shift at 5 keeps the factor bounded however
            // many attempts are allowed.
            const auto pause = std::min(job_.timings.pause_unit * (1 << std::min(i, 5u)), job_.timings.max_pause);
            base::console::out("");
            base::console::outf("⏳ Retry {} after {}...", i, fmt::format("{}s", seconds_of(pause)));
            if (job_.cancel->wait_for_cancel(pause)) {
                base::console::err("⚠️  Download cancelled during retry backoff");
                abort_run();
                return {};
            }
            // The generation may have changed during the pause, so it is looked at again before
            // another request is sent.
            if (stop_requested()) {
                abort_run();
                return {};
            }
        }
        attempt_number_ = i + 1;
        const Step step = attempt();
        // An abort also returns success; callers learn of it from the shared state, not from this
        // status.
        if (step == Step::Complete || step == Step::Aborted) return {};
        if (step == Step::FailNow) return base::err(fail_now_);
        if (step == Step::EndLoop) break;
    }
    if (fatal_) discard_partial_download(target_);
    // Gives the attempts actually begun, so a loop ended early in the second one reports 2 of the
    // maximum.
    return base::err(fmt::format("Download failed after {} of {} attempts: {}", attempt_number_,
                                 MAX_DOWNLOAD_ATTEMPTS, last_error_));
}

}  // namespace

// Keeps the current installer and its resume record, without which a partial download could not
// continue, and removes other files such as installers of earlier versions. Directories are left,
// and failures are ignored because the download does not depend on this tidying.
void clean_update_dir(const fs::path& dir, const std::string& installer_name) {
    const auto entries = platform::list_dir(dir.string());
    if (!entries) return;
    const std::string record = installer_name + ".resume.json";
    for (const auto& entry : *entries) {
        const std::string& name = entry.name;
        if (name == installer_name || name == record) continue;
        const auto path = (dir / name).string();
        const auto info = platform::entry_info(path);
        if (!info || info->kind == platform::FileKind::Directory) continue;
        (void)platform::remove_if_present(path);
    }
}

base::Status download_update(const DownloadJob& job) {
    const auto aborted = [&] {
        mark_download_aborted(job.generation);
        return base::Status{};
    };
    // Cancel flag and generation are checked before the disk is touched, so a run already replaced
    // does not clear away files belonging to its successor.
    if (job.cancel->cancelled()) return aborted();
    {
        auto s = lock_download_state();
        if (s->generation != job.generation) {
            // The lock is given up first because `mark_download_aborted` works on the same shared
            // state; `abort_run` likewise calls it with the lock free.
            s.unlock();
            return aborted();
        }
    }
    const fs::path dir = updates_dir();
    if (auto ready = ensure_update_dir(dir); !ready) {
        return base::err(fmt::format("Failed to prepare update directory: {}", ready.error()));
    }
    clean_update_dir(dir, job.installer_name);
    auto options = update_request_options(job.settings);
    options.connect_timeout = job.timings.connect_timeout;
    options.total_timeout = job.timings.total_timeout;
    options.head_timeout = job.timings.head_timeout;
    options.body_stall_timeout = job.timings.stall_timeout;
    auto client = platform::RequestClient::create(options);
    if (!client) return base::err(fmt::format("Failed to create HTTP client: {}", client.error()));
    Engine engine(job, dir / job.installer_name, std::move(*client));
    return engine.run();
}

}  // namespace tovrane::update
