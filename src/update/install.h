// The silent install of a finished download, with the manual fallback. The
// installer runs only after its Ed25519 signature over
// "tovrane-installer:{name}:{sha256 hex}" has been verified, and what runs
// is the sealed copy whose bytes were hashed, never the file at the path
// again.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/result.h"
#include "platform/files/fd.h"
#include "src/update/settings.h"

namespace tovrane::update {

struct InstallStepResult {
    std::string step = "silent_install";
    std::optional<std::int32_t> exit_code;
    std::optional<std::string> command_error;
    bool user_cancelled = false;
};
base::json::OrderedJson to_json(const InstallStepResult& step);

// Runs the installer held by `program` (named `installer`, its path) with
// the one argument "/S"; success or the failed step.
std::optional<InstallStepResult> run_silent_install(const std::string& installer, const platform::UniqueFd& program);

// Hands the installer to the user: shown selected in the file manager.
using InstallerOpener = std::function<base::Status(const std::string& path)>;
base::Status open_installer(const std::string& installer);

// The text the signature covers.
std::string signed_installer_text(std::string_view name, std::string_view sha256_hex);

// Verifies the installer against `settings`' key and gives the sealed copy
// of the verified bytes, the one to run; the file itself is made executable
// for its owner (for the manual fallback). A mismatching file is deleted
// with its resume record. The error is the reason for "Installer signature
// check failed: {}".
base::Result<platform::UniqueFd> verify_installer(const UpdateSettings& settings, const std::string& path,
                                                  const std::string& name, const std::optional<std::string>& signature);

// True while an install runs; starts and installs are refused meanwhile.
bool install_in_progress();

base::Result<base::json::OrderedJson> finish_update_download(const InstallerOpener& opener = open_installer);

}  // namespace tovrane::update
