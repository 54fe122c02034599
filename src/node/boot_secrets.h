// The start-up secrets handed to the server's boot script on its standard
// input. They are configuration, kept in a settings file of the product
// folder that only the user may read; no value is ever printed or logged.
#pragma once

#include <array>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>

#include "base/result.h"

namespace tovrane::node {

struct BootSecretRow {
    std::string_view variable;
    std::string_view setting;
};

// The eight variables and the setting each takes its value from.
inline constexpr std::array<BootSecretRow, 8> BOOT_SECRET_TABLE{{
    {"AUTH_SECRET", "AUTH_SECRET"},
    {"ENCRYPTION_KEY", "AUTH_SECRET"},
    {"TG_APP_ID", "TG_APP_ID"},
    {"TG_APP_HASH", "TG_APP_HASH"},
    {"SLACK_SIGNING_SECRET", "SLACK_SIGNING_SECRET"},
    {"SLACK_CLIENT_ID", "SLACK_CLIENT_ID"},
    {"SLACK_CLIENT_SECRET", "SLACK_CLIENT_SECRET"},
    {"DISCORD_BOT_TOKEN", "DISCORD_BOT_TOKEN"},
}};

// Setting name to stored form (base64 of the base64 of the value).
using BootSecretSettings = std::map<std::string, std::string>;

// Standard alphabet; trailing "=" ignored, left-over bits dropped.
base::Result<std::string> decode_base64(std::string_view text);

// The settings of `file`. An absent file gives none, silently; a file that
// is not a regular file of ours readable by us alone, or not a JSON object,
// gives none with a warning that names the file.
BootSecretSettings read_boot_secret_settings(const std::filesystem::path& file);

// Fills `map` from the table; a row whose setting is missing or does not
// decode to UTF-8 text (twice) is left out.
void insert_boot_secrets(std::map<std::string, std::string>& map, const BootSecretSettings& settings);

// The compact JSON object of variable names and values; "" when it cannot
// be made.
std::string build_boot_payload(const BootSecretSettings& settings);

}  // namespace tovrane::node
