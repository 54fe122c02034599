// Whether Telegram Desktop is present for this user and signed in, judged by
// its data folder alone: only file-system metadata is read, never a file's
// contents. Progress goes to standard output as console lines.
#pragma once

#include <optional>
#include <string>

#include "base/json.h"

namespace tovrane {

struct TelegramDetectionResult {
    bool installed = false;
    bool has_session = false;
    std::optional<std::string> data_path;
    std::optional<bool> is_app_store_version;
};

// The download site named when a bundle's data folder is missing.
inline constexpr const char* TELEGRAM_DOWNLOAD_HOST = "desktop.telegram.org";

TelegramDetectionResult detect_telegram_desktop();
TelegramDetectionResult check_custom_telegram_path(const std::string& path);

base::json::OrderedJson to_json(const TelegramDetectionResult& result);

// A path in double quotes, with backslashes, quotes and control characters
// escaped and bytes that are not UTF-8 written as \xNN.
std::string quoted_path(const std::string& path);

}  // namespace tovrane
