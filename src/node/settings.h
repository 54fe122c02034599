// Fixed facts and settings of the server supervision that are not secret.
#pragma once

#include <cstdint>
#include <string_view>

namespace tovrane::node {

inline constexpr std::uint16_t SERVER_PORT = 3416;

// Where the missing-server text sends people to reinstall.
inline constexpr std::string_view PRODUCT_WEBSITE = "https://tovrane.app";
// Where the all-candidates-failed text sends people for Node.js.
inline constexpr std::string_view NODE_DOWNLOAD_SITE = "https://nodejs.org/en/download";
// The distribution area the runtime archive is fetched from unless
// NODEJS_DIST_BASE_URL names another.
inline constexpr std::string_view NODE_DIST_BASE = "https://nodejs.org/dist";

// Base URLs of the product's cloud service, one per region.
inline constexpr std::string_view CLOUD_API_URL_CN = "https://api.tovrane.cn";
inline constexpr std::string_view CLOUD_API_URL_INTL = "https://api.tovrane.app";
inline constexpr std::string_view CLOUD_API_URL_DEV = "http://localhost:3516";
// The outside LLM API the web application talks to.
inline constexpr std::string_view LLM_BASE_URL = "https://openrouter.ai/api/v1";

// The start-up secrets' settings file, in the product folder.
inline constexpr std::string_view BOOT_SECRETS_FILE = "boot_secrets.json";

}  // namespace tovrane::node
