// The update check: the latest version of a channel from the release
// sources of the built-in region, compared with the running version, with
// the installer's address, size and ETag from a short probe. The chosen
// address is remembered for the download command.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/result.h"
#include "base/version.h"
#include "src/update/settings.h"

namespace tovrane::update {

inline const std::string_view CURRENT_VERSION = base::version();

struct CheckTimings {
    std::chrono::milliseconds request_timeout{10000};
    std::chrono::milliseconds lookup_deadline{20000};
    std::chrono::milliseconds probe_deadline{10000};
};

// One installer download, judged once: the address, the installer's file
// name from its path, the ETag the check's probe saw and the feed's
// signature (both only for the address the last check chose), and whether
// the address may be downloaded from.
struct DownloadTarget {
    std::string url;
    std::string name;
    std::optional<std::string> etag;
    std::optional<std::string> signature;
    // An address the settings allow, and either the one `chosen` names or
    // on the origin of a configured download base.
    bool trusted = false;
};

// Reads `url` once and judges it against the settings and the target the
// last check chose. The error is the file name's ("Invalid download URL",
// "Invalid download URL filename").
base::Result<DownloadTarget> download_target(const UpdateSettings& settings, std::string_view url,
                                             const std::optional<DownloadTarget>& chosen);

// "{prefix}_{version}_linux_amd64.run"; the version without one leading "v".
std::string asset_name(std::string_view prefix, std::string_view latest_version);

struct CheckRequest {
    std::string prefix;
    std::string channel = "stable";
    std::string region;  // already normalised
    UpdateSettings settings;
    CheckTimings timings;
};

// The command body for any region; the command itself uses the built-in one.
base::Result<base::json::OrderedJson> run_update_check(const CheckRequest& request);

// `check_for_update`: built-in region, settings as loaded now.
base::Result<base::json::OrderedJson> check_for_update(const std::string& prefix,
                                                       const std::optional<std::string>& channel);

// The target the last check chose, if any.
std::optional<DownloadTarget> last_download_target();

}  // namespace tovrane::update
