/*
 * Puts a Node.js executable into the product folder and returns its path. An entry already there
 * is returned if it passes the version check; otherwise its folder is cleared and the archive is
 * fetched, with retries, into a private temporary file. Only after the digest matches is the
 * archive expanded and the executable moved up to its final name. The temporary file belongs to an
 * object whose destructor deletes it, so the early returns need no clean-up of their own.
 * NODE_DOWNLOADING stays raised for the whole call.
 */
#include "src/node/download.h"


#include <cerrno>
#include <chrono>
#include <filesystem>
#include <thread>

#include <fmt/format.h>

#include "base/console.h"
#include "base/utf8.h"
#include "platform/files/archive.h"
#include "platform/security/digest.h"
#include "platform/files/files.h"
#include "platform/files/folders.h"
#include "platform/net/http_request.h"
#include "platform/files/known_folders.h"
#include "platform/files/private_files.h"
#include "platform/process/std_streams.h"
#include "src/core/data_dirs.h"
#include "src/core/region.h"
#include "src/node/settings.h"
#include "src/node/slots.h"
#include "src/node/status.h"
#include "src/node/timings.h"

namespace tovrane::node {
namespace fs = std::filesystem;
using clock = std::chrono::steady_clock;

namespace {

// Bytes between two progress lines, 8 MiB.
constexpr std::uint64_t kProgressStep = 8 * 1024 * 1024;

// Tied to a scope, so every return of the download lowers the flag again. It is a flag and not a
// count, so it describes one download at a time.
struct DownloadingFlag {
    DownloadingFlag() { NODE_DOWNLOADING.exchange(true); }
    ~DownloadingFlag() { NODE_DOWNLOADING.exchange(false); }
};

// The archive lives in a folder of its own that only we can enter, and is
// downloaded, verified and expanded through one descriptor, so nothing can
// swap it between the check and the expansion.
class PrivateArchive {
public:
    // path_ is built from dir_, not from the moved-from parameter; this relies on dir_ being
    // declared, and so initialised, before path_.
    PrivateArchive(std::string dir, std::string name) : dir_(std::move(dir)), path_(dir_ + "/" + name) {}
    ~PrivateArchive() {
        // The file has to go first, as only an empty folder can be removed after it.
        discard();
        (void)platform::remove_empty_dir(dir_);
    }
    // A copy would delete the file and the folder while the other object still uses them.
    PrivateArchive(const PrivateArchive&) = delete;
    PrivateArchive& operator=(const PrivateArchive&) = delete;

    base::Status create() {
        // Each attempt starts on a new file, so nothing of a broken earlier body can end up in
        // front of the next one.
        discard();
        auto fd = platform::create_private_file(path_);
        if (!fd) return base::err(fd.error());
        fd_ = std::move(*fd);
        return {};
    }
    // May be called at any time, also twice or before create(): an empty descriptor resets to
    // itself and the result of the removal is ignored. Afterwards open() is false.
    void discard() {
        fd_.reset();
        (void)platform::remove_file(path_);
    }
    int fd() const { return fd_.get(); }
    bool open() const { return fd_.valid(); }

private:
    std::string dir_;
    std::string path_;
    platform::UniqueFd fd_;
};

// Whether anything, a dangling link included, has the name.
bool names_anything(const fs::path& path) {
    // A lookup that fails counts as nothing being there, just like a missing entry.
    const auto own = platform::entry_info(path.native());
    return own && own->kind != platform::FileKind::Missing;
}

std::string delay_text(std::chrono::milliseconds delay) {
    // Whole seconds are shown as such: 2000 ms gives "2s", 1500 ms gives "1500ms".
    if (delay.count() % 1000 == 0) return fmt::format("{}s", delay.count() / 1000);
    return fmt::format("{}ms", delay.count());
}

std::string network_failure(const std::string& error) {
    return fmt::format(
        "Failed to download Node.js: {}. Possible causes: network unreachable, proxy blocked, SSL/TLS error, or disk "
        "full. Please check your internet connection and try again.",
        error);
}

// The folder an archive unpacks into: its name without the archive suffix.
std::string expansion_name(const std::string& archive) {
    for (const char* suffix : {".tar.gz", ".tar.xz", ".tgz", ".zip"}) {
        const std::string s(suffix);
        // "node-x.tar.gz" gives "node-x". The size must be greater than the suffix's, so a name
        // that is nothing but a suffix comes back whole, as does one with an unknown suffix.
        if (archive.size() > s.size() && archive.compare(archive.size() - s.size(), s.size(), s) == 0) {
            return archive.substr(0, archive.size() - s.size());
        }
    }
    return archive;
}

// One GET of the archive into `archive`.
struct AttemptResult {
    // The kinds are kept apart because the caller treats them differently: RequestFailed and
    // BodyFailed are tried again, BadStatus and CreateFailed end the download at once.
    enum class Kind { Done, RequestFailed, BadStatus, CreateFailed, BodyFailed } kind = Kind::Done;
    std::string error;
    long status = 0;
};

// The handlers run inside send() and leave what they find in the local variables; the kind of
// result is worked out from these only after send() has returned.
AttemptResult fetch_once(const platform::RequestClient& client, const std::string& url, PrivateArchive& archive) {
    const Timings& t = timings();
    // The clock starts before the connection is made, although the deadline is enforced only once
    // the body has begun. A slow wait for the head therefore shortens the time left for the body.
    const auto deadline = clock::now() + t.download_body_deadline;
    AttemptResult result;
    std::optional<std::string> create_error, body_error;
    std::uint64_t total = 0, next_mark = kProgressStep;
    // More than a question: when the time is up it also fills body_error, so the stop that follows
    // is reported as BodyFailed with this text.
    auto past_deadline = [&] {
        if (clock::now() <= deadline) return false;
        body_error = fmt::format("the download did not finish within {} seconds",
                                 std::chrono::duration_cast<std::chrono::seconds>(t.download_body_deadline).count());
        return true;
    };
    platform::RequestHandlers handlers;
    bool in_body = false;
    handlers.on_head = [&](const platform::ResponseHead& head) {
        const long status = head.status;
        result.status = status;
        // Refusing here, before create(), means that the body of an error answer is never stored
        // as an archive.
        if (status < 200 || status > 299) return false;
        if (auto st = archive.create(); !st) {
            create_error = st.error();
            return false;
        }
        in_body = true;
        return true;
    };
    handlers.on_body = [&](std::string_view chunk) {
        if (past_deadline()) return false;
        if (auto st = platform::write_all(archive.fd(), chunk); !st) {
            body_error = st.error();
            return false;
        }
        total += chunk.size();
        // The mark moves by one step per chunk, however large the chunk. If the first chunk had 20
        // MiB, it would print one line and set the mark to 16 MiB, so the next chunk would print
        // again.
        if (total >= next_mark) {
            base::console::outf("   downloaded {} MB so far", total / (1024 * 1024));
            next_mark += kProgressStep;
        }
        return true;
    };
    // Before the body the request may go on, its limits being the client's connect and head
    // timeouts.
    handlers.keep_going = [&] { return !in_body || !past_deadline(); };

    const auto outcome = client.send(platform::HttpRequest{platform::HttpRequest::Method::Get, url, {}}, handlers);
    // The order of these tests matters. Without a head the status is still 0, which the next test
    // would take for a bad status. A refusal in on_head also stops the request, so its cause must
    // be found before the body is judged.
    if (!outcome.head) {
        result.kind = AttemptResult::Kind::RequestFailed;
        result.error = outcome.error.empty() ? "the server closed the connection" : outcome.error;
    } else if (result.status < 200 || result.status > 299) {
        result.kind = AttemptResult::Kind::BadStatus;
    } else if (create_error) {
        result.kind = AttemptResult::Kind::CreateFailed;
        result.error = *create_error;
    } else if (body_error || (!outcome.ok() && !outcome.stopped_by_handler)) {
        // A stop by a handler is not counted by itself, since each handler that stops the transfer
        // has recorded a status or an error that explains it.
        result.kind = AttemptResult::Kind::BodyFailed;
        result.error = body_error ? *body_error : outcome.error;
    }
    return result;
}

}  // namespace

DownloadSource DownloadSource::built_in() {
    DownloadSource source;
    source.version = std::string(PINNED_NODE_VERSION);
    if (const auto* entry = runtime_platform_entry()) source.platform = *entry;
    source.default_base = std::string(NODE_DIST_BASE);
    return source;
}

std::string download_url(const DownloadSource& source) {
    // A base from the environment must name the folder that holds the archive itself, because no
    // version folder is added to it as it is for the default base.
    if (auto base = env_var_non_blank("NODEJS_DIST_BASE_URL")) {
        std::string trimmed = *base;
        while (!trimmed.empty() && trimmed.back() == '/') trimmed.pop_back();
        return trimmed + "/" + source.platform.archive;
    }
    return fmt::format("{}/v{}/{}", source.default_base, source.version, source.platform.archive);
}

std::optional<std::string> download_node_runtime(const std::string& home_text) {
    return download_node_runtime(home_text, DownloadSource::built_in());
}

std::optional<std::string> download_node_runtime(const std::string& home_text, const DownloadSource& source) {
    DownloadingFlag downloading;
    record_server_status("downloading");
    auto fail = [](const std::string& text) -> std::optional<std::string> {
        base::console::errf("❌ {}", text);
        set_startup_error(text);
        return std::nullopt;
    };

    const fs::path product = region_home_dir_or(fs::path(home_text));
    const fs::path runtime_dir = product / "node";
    const fs::path target = runtime_dir / "node";
    if (!runtime_dir.is_absolute()) {
        // A relative folder would land wherever we happen to run.
        base::console::errf("❌ Failed to create node install directory: {} is not an absolute path",
                            path_text(runtime_dir));
        return std::nullopt;
    }
    // A dangling link counts as present too, so it is cleared away with the folder instead of
    // staying at the target's name.
    if (names_anything(target)) {
        if (check_node_version(path_text(target))) return path_text(target);
        base::console::outf("⚠️  Downloaded Node.js at {} is below v{}; removing it before installing v{}",
                            path_text(target), source.version, source.version);
        // The whole folder goes, not just the executable, because an earlier installation leaves
        // the rest of its distribution there.
        if (auto removed = platform::remove_tree(runtime_dir.native()); !removed) {
            base::console::errf("❌ Failed to remove outdated Node.js at {}: {}", path_text(runtime_dir),
                                removed.error().text());
            return fail(fmt::format("Failed to replace outdated Node.js at {}. Remove that directory and retry.",
                                    path_text(runtime_dir)));
        }
    }
    if (auto made = platform::create_folders(runtime_dir.native()); !made) {
        base::console::errf("❌ Failed to create node install directory: {}", made.error().text());
        return std::nullopt;
    }

    const std::string url = download_url(source);
    const Timings t = timings();
    // Each blocking step (the wait for the head, each read of the body) has
    // its own limit.
    platform::RequestOptions options;
    options.connect_timeout = t.download_connect_timeout;
    options.head_timeout = t.download_step_timeout;
    options.body_stall_timeout = t.download_step_timeout;
    // One client and one private folder serve all attempts; only the archive file is made anew
    // each time.
    auto client = platform::RequestClient::create(options);
    if (!client) return fail(network_failure(client.error()));
    auto private_dir = platform::make_private_dir(platform::temp_dir(), "tovrane-node-");
    if (!private_dir) return fail(fmt::format("Failed to create archive file: {}", private_dir.error()));
    PrivateArchive archive(*private_dir, source.platform.archive);

    // With three attempts, a failed request in the first or second leads to a wait and another
    // try, and in the third to the final error. A bad status in the first ends the loop without
    // any wait.
    for (int attempt = 1; attempt <= t.download_attempts; ++attempt) {
        const bool last = attempt == t.download_attempts;
        if (attempt > 1) {
            base::console::outf("⏳ Retrying Node.js download in {}...", delay_text(t.download_retry_delay));
            std::this_thread::sleep_for(t.download_retry_delay);
        }
        base::console::outf("📥 Downloading Node.js from {}", url);
        archive.discard();
        const AttemptResult result = fetch_once(*client, url, archive);
        using Kind = AttemptResult::Kind;
        // Placed before the switch, where break leaves the loop, and before discard(), so the
        // descriptor of the finished archive stays open for the steps below.
        if (result.kind == Kind::Done) break;
        archive.discard();
        switch (result.kind) {
            case Kind::RequestFailed:
                if (last) return fail(network_failure(result.error));
                base::console::errf("⚠️ Node.js download attempt {}/{} failed; retrying", attempt, t.download_attempts);
                continue;
            case Kind::BadStatus:
                return fail(fmt::format("Failed to download Node.js: HTTP status {} returned by {}.", result.status, url));
            case Kind::CreateFailed:
                return fail(fmt::format("Failed to create archive file: {}", result.error));
            case Kind::BodyFailed:
                if (last) return fail(fmt::format("Failed to write downloaded file: {}", result.error));
                base::console::errf("⚠️ Node.js download attempt {}/{} failed while writing; retrying", attempt,
                                    t.download_attempts);
                continue;
            case Kind::Done:
                break;
        }
    }
    // Each failure of the last attempt has already returned, so the archive can be closed here
    // only if the number of attempts is below one.
    if (!archive.open()) return fail(network_failure("no attempt was made"));

    auto digest = platform::sha256_hex_of_fd(archive.fd());
    // A digest that cannot be computed is treated like a wrong one. Both sides are lowered, so the
    // case of the hex digits does not matter.
    if (!digest || base::utf8::ascii_lower(*digest) != base::utf8::ascii_lower(source.platform.sha256)) {
        archive.discard();
        return fail(fmt::format(
            "The downloaded Node.js archive {} does not match its pinned SHA-256 digest; it was deleted and not "
            "installed.",
            source.platform.archive));
    }

    base::console::out("📦 Extracting Node.js...");
    const auto extracted = platform::extract_archive_fd(archive.fd(), path_text(runtime_dir));
    // The archive is of no more use whether or not the expansion worked, so it is deleted before
    // the result is looked at.
    archive.discard();
    if (!extracted) return fail(fmt::format("Failed to extract the Node.js archive: {}", extracted.error()));

    // The archive is expected to unpack into one folder named after itself: "node-x.tar.gz" into
    // "node-x", with the executable at its relative path below that.
    const fs::path expansion = runtime_dir / expansion_name(source.platform.archive);
    const fs::path expanded = expansion / source.platform.executable;
    if (!names_anything(expanded)) {
        return fail("node not found after extraction. The archive structure may be different from expected.");
    }
    // The copy is only a fallback for a failed rename. It leaves the source behind, which is why
    // the source is then removed separately.
    if (auto moved = platform::rename_replace(expanded.native(), target.native()); !moved) {
        base::console::errf("⚠️  Move failed ({}), trying copy fallback", moved.error().text());
        if (auto copied = platform::copy_file(expanded.native(), target.native()); !copied) {
            return fail(fmt::format("Failed to copy node: {}", copied.error().text()));
        }
        (void)platform::remove_file(expanded.native());
    }
    // Only an empty folder goes; the rest of the distribution stays beside
    // the executable.
    (void)platform::remove_empty_dir(expansion.native());
    base::console::out("✅ Node.js installed successfully");
    return path_text(target);
}

}  // namespace tovrane::node
