// Where updates come from and what they are checked against. The build
// names the five release bases, the GitHub domain and the Ed25519 key that
// signs installers (empty: every install is refused). The only run-time
// override is "update_settings.json" in the product folder, a file only its
// owner may read; a file that fails any check is ignored as a whole.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "platform/net/whatwg_url.h"

namespace tovrane::update {

inline constexpr std::string_view UPDATE_SETTINGS_FILE = "update_settings.json";

struct UpdateSources {
    std::string cn_download_base;
    std::string r2_base;
    std::string github_tags_api;
    std::string github_download_base;
    std::string github_release_page_base;
};

struct UpdateSettings {
    UpdateSources sources;
    std::string github_domain;
    // Trusted authorities for update requests; empty: the system's.
    std::string ca_file;
    // The raw 32-byte Ed25519 key; empty when none is configured.
    std::string public_key;
    // For tests: plain http to 127.0.0.1, [::1] and localhost.
    bool allow_loopback_http = false;
};

UpdateSettings built_in_update_settings();

// The settings in force: the built-in ones, or the file's when it passes
// every check ("⚠️  Ignoring {path}: {reason}" on standard error otherwise).
UpdateSettings load_update_settings();
UpdateSettings load_update_settings_from(const std::filesystem::path& file);

// An address update requests may use: https with a host, or plain http to a
// loopback host when the settings allow it.
bool update_url_allowed(const UpdateSettings& settings, std::string_view url);
// The same rule on an address already read.
bool update_url_allowed(const UpdateSettings& settings, const platform::whatwg::Url& url);

// The base with every trailing "/" removed, then "/" and `segment`.
std::string join_url(std::string_view base, std::string_view segment);

}  // namespace tovrane::update
