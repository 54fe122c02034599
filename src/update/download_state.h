// The one in-memory state of the installer download, shared by the download
// commands, the download engine and the install; its page view; the
// cancellation signal of a run; the installer's place on disk and the resume
// record kept beside a partial installer.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/poison_mutex.h"
#include "base/result.h"
#include "platform/net/whatwg_url.h"

namespace tovrane::update {

inline constexpr std::string_view DOWNLOAD_STATE_LABEL = "update download progress";

// A one-value watch channel carrying a flag: set by an abort or a newer
// start, closed when the sending side is dropped.
class CancelChannel {
public:
    void signal();
    void close();
    // True once the flag is set or the channel closed.
    bool cancelled() const;
    // Waits until the run is cancelled, or up to `limit`; true when
    // cancelled (a set flag wins a tie).
    bool wait_for_cancel(std::chrono::milliseconds limit) const;

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable cv_;
    bool flag_ = false;
    bool closed_ = false;
};

// The state keeps the sending side; dropping it closes the channel.
class CancelSender {
public:
    explicit CancelSender(std::shared_ptr<CancelChannel> channel) : channel_(std::move(channel)) {}
    CancelSender(CancelSender&&) noexcept = default;
    CancelSender& operator=(CancelSender&&) noexcept = default;
    ~CancelSender() {
        if (channel_) channel_->close();
    }
    void signal() const { channel_->signal(); }

private:
    std::shared_ptr<CancelChannel> channel_;
};

struct UpdateDownloadState {
    std::optional<std::string> error;
    std::optional<std::string> installer_path;
    std::optional<std::string> last_retry_error;
    std::uint64_t downloaded = 0;
    std::uint64_t total = 0;
    std::uint64_t last_retry_bytes = 0;
    std::uint64_t resume_offset = 0;
    std::uint64_t generation = 0;
    std::optional<CancelSender> cancel_sender;
    std::uint32_t attempt = 0;
    bool done = false;
    bool aborted = false;
    std::uint8_t percent = 0;
    // The installer's file name and the signature the feed gave for it.
    std::string installer_name;
    std::optional<std::string> installer_signature;
};

base::PoisonMutex<UpdateDownloadState>& download_state();
// Takes the state's lock, taking a poisoned one over.
base::PoisonMutex<UpdateDownloadState>::Guard lock_download_state();

base::json::OrderedJson progress_json(const UpdateDownloadState& state);

std::uint8_t percent_of(std::uint64_t downloaded, std::uint64_t total);

void mark_download_aborted(std::uint64_t generation);
void record_retry_error(std::uint64_t generation, const std::string& text);

// The last non-empty path segment of the address, or "Invalid download URL"
// / "Invalid download URL filename".
base::Result<std::string> installer_file_name(std::string_view url);
// The same from the address as already read (`parsed` is its reading).
base::Result<std::string> installer_file_name(std::string_view url, const base::Result<platform::whatwg::Url>& parsed);

std::filesystem::path updates_dir();
// The folder exists as a real directory of mode 0700 (made with its
// parents when missing); a link or anything else there gives "Refusing
// non-directory update path: {}".
base::Status ensure_update_dir(const std::filesystem::path& dir);

struct PartialDownloadMeta {
    std::string url;
    std::optional<std::string> etag;
    std::optional<std::uint64_t> total_size;
    // The feed's signature for the installer, so that a download continued
    // after a restart can still be verified and installed.
    std::optional<std::string> signature = std::nullopt;
};

std::filesystem::path resume_record_path(const std::filesystem::path& installer);
base::json::OrderedJson to_json(const PartialDownloadMeta& meta);
// Object (duplicate keys refused, unknown keys ignored) or three-value array
// (url, etag, total_size).
std::optional<PartialDownloadMeta> parse_resume_meta(std::string_view text);

struct ResumeCandidate {
    std::uint64_t local_size = 0;
    PartialDownloadMeta meta;  // its etag is always a strong one that can travel as a header
};
std::optional<ResumeCandidate> read_resume_meta(const std::filesystem::path& installer, std::string_view url,
                                                const std::optional<std::string>& expected_etag);
// Through a temporary file that is synced and renamed over the record.
base::Status write_resume_meta(const std::filesystem::path& installer, const PartialDownloadMeta& meta);
void discard_partial_download(const std::filesystem::path& installer);

}  // namespace tovrane::update
