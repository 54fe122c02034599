/*
 * Installs a downloaded update and reports the outcome as JSON. finish_update_download claims a
 * process-wide flag, copies the installer's path, name and signature out of the shared download
 * state, has the file verified, and runs the sealed copy that verification returned. Errors before
 * the run end the call. A run that fails becomes a normal result with auto_installed false, after
 * the opener has been tried on the original path.
 */
#include "src/update/install.h"

#include <atomic>

#include <fmt/format.h>

#include "base/console.h"
#include "base/log.h"
#include "base/utf8.h"
#include "platform/process/child_output.h"
#include "platform/security/digest.h"
#include "platform/files/fd.h"
#include "platform/files/private_files.h"
#include "platform/files/sealed_copy.h"
#include "platform/desktop/opener.h"
#include "platform/process/process.h"
#include "platform/security/signature.h"
#include "src/update/download_state.h"
#include "src/update/error_text.h"

namespace tovrane::update {
namespace {

using base::json::OrderedJson;

constexpr std::string_view LOG_TARGET = "tovrane::update";

// One flag for the whole process: InstallClaim sets and clears it, install_in_progress reads it.
std::atomic<bool>& INSTALL_RUNNING() {
    static std::atomic<bool> running{false};
    return running;
}

// Holds the install flag for one install.
class InstallClaim {
public:
    // The exchange tests and sets in one step, so of two callers arriving together just one gets
    // held_ true.
    InstallClaim() {
        bool expected = false;
        held_ = INSTALL_RUNNING().compare_exchange_strong(expected, true);
    }
    // A refused claim must leave the flag alone, since it belongs to the install still running.
    ~InstallClaim() {
        if (held_) INSTALL_RUNNING().store(false);
    }
    // A copy would clear the flag on destruction while the first claim still counts on it.
    InstallClaim(const InstallClaim&) = delete;
    InstallClaim& operator=(const InstallClaim&) = delete;
    bool held() const { return held_; }

private:
    bool held_ = false;
};

// The last line of `text` that holds more than white space.
std::string last_line(std::string_view text) {
    // Without this first trim, a text ending in a newline would give an empty last line.
    text = base::utf8::trim(text);
    const auto start = text.find_last_of('\n');
    return std::string(base::utf8::trim(start == std::string_view::npos ? text : text.substr(start + 1)));
}

// Either sign is enough: a phrase in the lowered text, so "User Cancelled" matches, or one of the
// two codes, even with an empty text.
bool reads_as_cancelled(const std::string& text, std::optional<std::int32_t> code) {
    const std::string lowered = base::utf8::ascii_lower(text);
    for (const char* phrase : {"user canceled", "user cancelled", "canceled by the user", "(-128)"}) {
        if (lowered.find(phrase) != std::string::npos) return true;
    }
    return code && (*code == 1223 || *code == 126);
}

// The failure's text for the page is one line: the installer's own last
// line, which says what failed (earlier lines, such as an unpacker's list of
// every file it could not write, go to the log). A cancellation is sought in
// the whole cut text, so a phrase on an earlier line still counts.
InstallStepResult failed_step(std::optional<std::int32_t> code, const std::string& text) {
    InstallStepResult step;
    step.exit_code = code;
    const std::string cut = truncate_error_text(text);
    const std::string line = truncate_error_text(last_line(text));
    // An empty text leaves command_error absent; finish_update_download then gives "step
    // silent_install failed" as the reason.
    if (!line.empty()) step.command_error = line;
    // A one-line text equals its cut and is not logged here; a text with earlier lines is logged
    // whole.
    if (line != cut) base::log::error(LOG_TARGET, "The silent install failed: {}", text);
    step.user_cancelled = reads_as_cancelled(cut, code);
    return step;
}

}  // namespace

// Absent values are written as null, so the page finds all four keys in every result.
OrderedJson to_json(const InstallStepResult& step) {
    OrderedJson out = OrderedJson::object();
    out["step"] = step.step;
    out["exit_code"] = step.exit_code ? OrderedJson(*step.exit_code) : OrderedJson(nullptr);
    out["command_error"] = step.command_error ? OrderedJson(*step.command_error) : OrderedJson(nullptr);
    out["user_cancelled"] = step.user_cancelled;
    return out;
}

std::optional<InstallStepResult> run_silent_install(const std::string& installer, const platform::UniqueFd& program) {
    platform::Command command(installer);
    // The descriptor is only borrowed, so the caller keeps `program` open for the whole run.
    command.program_descriptor(program.get())
        .arg("/S")
        .standard_input(platform::Stdio::null())
        .standard_output(platform::Stdio::piped())
        .standard_error(platform::Stdio::piped());
    auto child = platform::spawn(std::move(command));
    if (!child) return failed_step(std::nullopt, fmt::format("spawn failed: {}", child.error()));
    // Both pipes are read before the wait: a child that fills a pipe nobody reads would block and
    // never exit.
    auto output = platform::read_both_outputs(child->take_stdout(), child->take_stderr());
    auto status = child->wait();
    // A failed wait is reported like a failed spawn, without an exit code, because none is known.
    if (!status) return failed_step(std::nullopt, fmt::format("spawn failed: {}", status.error()));
    if (status->success()) {
        (void)platform::remove_if_present(resume_record_path(installer).string());
        base::console::out("✅ Linux silent install complete");
        return std::nullopt;
    }
    std::string text;
    if (output) {
        // Standard error is preferred; standard output is used only when the former is blank. If
        // reading failed, the text stays empty and the exit code alone describes the failure.
        text = std::string(base::utf8::trim(base::utf8::decode_lossy(output->err)));
        if (text.empty()) text = std::string(base::utf8::trim(base::utf8::decode_lossy(output->out)));
    }
    return failed_step(status->code_or_signal(), text);
}

base::Status open_installer(const std::string& installer) {
    // Opening a .run file with its default application gives a text editor
    // or nothing on Linux desktops; the file manager shows it selected, and
    // the user starts it from there.
    auto opened = platform::reveal_in_file_manager(installer, true);
    if (!opened) return base::err(fmt::format("Failed to open installer: {}", opened.error()));
    return {};
}

// Signer and verifier must build this text byte for byte alike: name "a.run" and digest "ab12"
// give "tovrane-installer:a.run:ab12". With the name included, a signature for one name does not
// pass for the same bytes under another.
std::string signed_installer_text(std::string_view name, std::string_view sha256_hex) {
    return fmt::format("tovrane-installer:{}:{}", name, sha256_hex);
}

base::Result<platform::UniqueFd> verify_installer(const UpdateSettings& settings, const std::string& path,
                                                  const std::string& name,
                                                  const std::optional<std::string>& signature) {
    if (settings.public_key.empty()) return base::err("no update signing key is configured");
    auto fd = platform::open_no_follow(path, platform::OpenMode::Read);
    // The kind is taken from the open descriptor, not the path, so it describes the very file that
    // is copied below. A failed open becomes an error here and shares the "not a regular file"
    // message.
    const auto info = fd ? platform::metadata_of(fd->get()) : base::Result<platform::Metadata>(base::err(""));
    if (!info || info->kind != platform::FileKind::Regular) {
        return base::err(fmt::format("{} is not a regular file", path));
    }
    // A missing signature refuses the install but leaves the download in place; only a failed
    // check discards it.
    if (!signature) return base::err(fmt::format("no signature for {}", name));
    // The copy is what gets hashed and what runs: a file renamed over the
    // path or rewritten in place after this point is never started.
    auto copy = platform::sealed_copy(fd->get(), name);
    if (!copy) return base::err(copy.error());
    auto digest = platform::sha256_hex_of_fd(copy->get());
    if (!digest) return base::err(digest.error());
    // A signature that is not strict base64 counts as a mismatch, so it too discards the download.
    const auto raw = platform::decode_base64_strict(*signature);
    if (!raw || !platform::verify_ed25519(settings.public_key, signed_installer_text(name, *digest), *raw)) {
        // A file that fails its check is never kept for a later try.
        discard_partial_download(path);
        return base::err(fmt::format("signature does not match {}", name));
    }
    // This changes the downloaded file, not the sealed copy, and happens only once the signature
    // has matched.
    if (auto runnable = platform::chmod_fd(fd->get(), 0700); !runnable) return base::err(runnable.error());
    return copy;
}

bool install_in_progress() { return INSTALL_RUNNING().load(); }

base::Result<OrderedJson> finish_update_download(const InstallerOpener& opener) {
    // Held until the function returns, so the flag also covers verification and the manual
    // fallback.
    InstallClaim claim;
    if (!claim.held()) return base::err("Update install already in progress");
    std::optional<std::string> path;
    std::string name;
    std::optional<std::string> signature;
    {
        // The block ends the lock right after the three values are copied, so the download state
        // is not locked while the installer runs.
        auto s = lock_download_state();
        path = s->installer_path;
        name = s->installer_name;
        signature = s->installer_signature;
    }
    if (!path) return base::err("No downloaded file found");
    if (!platform::path_exists(*path)) return base::err(fmt::format("Downloaded file not found: {}", *path));
    base::console::outf("📦 Installing update from: {}", *path);
    // `verified` owns the sealed copy's descriptor and has to outlive the run below.
    const auto verified = verify_installer(load_update_settings(), *path, name, signature);
    if (!verified) return base::err(fmt::format("Installer signature check failed: {}", verified.error()));
    const auto failed = run_silent_install(*path, *verified);
    OrderedJson result = OrderedJson::object();
    if (!failed) {
        result["auto_installed"] = true;
        result["message"] = "Update installed, restarting...";
        return result;
    }
    const std::string reason = failed->command_error ? *failed->command_error : fmt::format("step {} failed", failed->step);
    base::console::outf("⚠️  Auto-install failed ({}): {}, falling back to manual", failed->step, reason);
    const auto opened = opener(*path);
    // A failed opener does not make the call fail: the message then names the path to run by hand,
    // and fallback_open_error carries the cause.
    if (!opened) base::console::errf("⚠️  Fallback open installer failed: {}", opened.error());
    result["auto_installed"] = false;
    result["message"] =
        opened ? fmt::format("Auto-install failed at {} ({}). Installer opened, please install manually.", failed->step,
                             reason)
               : fmt::format("Auto-install failed at {} ({}). The installer could not be opened; please run it "
                             "manually from {}.",
                             failed->step, reason, *path);
    result["failure_detail"] = to_json(*failed);
    result["fallback_opened"] = opened.ok();
    if (!opened) result["fallback_open_error"] = opened.error();
    return result;
}

}  // namespace tovrane::update
