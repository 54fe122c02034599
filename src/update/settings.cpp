/*
 * Builds the update settings from compiled-in values, optionally overlaid by a JSON file in the
 * program's home directory. The file counts as a whole or not at all: one bad member brings a
 * warning and the built-in settings, never a mixture. The same address rule, https or permitted
 * loopback http, checks the configured bases and is offered to other code for parsed and unparsed
 * addresses.
 */
#include "src/update/settings.h"

#include <fmt/format.h>

#include "base/console.h"
#include "base/json.h"
#include "base/os_error.h"
#include "base/result.h"
#include "base/utf8.h"
#include "platform/files/files.h"
#include "platform/files/private_files.h"
#include "platform/security/signature.h"
#include "platform/net/whatwg_url.h"
#include "src/core/data_dirs.h"

namespace tovrane::update {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kMaxSettingsBytes = 64 * 1024;

struct BaseField {
    std::string_view key;
    std::string UpdateSources::*field;
};
// Each row ties a JSON key to the field it fills; the key also names the member in error messages.
// A base without a row cannot be set from the file.
constexpr BaseField kBases[] = {
    {"cn_download_base", &UpdateSources::cn_download_base},
    {"r2_base", &UpdateSources::r2_base},
    {"github_tags_api", &UpdateSources::github_tags_api},
    {"github_download_base", &UpdateSources::github_download_base},
    {"github_release_page_base", &UpdateSources::github_release_page_base},
};

bool is_loopback_host(std::string_view host) {
    return host == "127.0.0.1" || host == "[::1]" || host == "::1" || host == "localhost";
}

// Gives the raw 32 bytes, not the base64 text, which is the form kept in public_key.
base::Result<std::string> decode_key(std::string_view text) {
    auto raw = platform::decode_base64_strict(text);
    if (!raw || raw->size() != platform::ED25519_PUBLIC_KEY_BYTES) {
        return base::err("public_key is not a base64 Ed25519 key of 32 bytes");
    }
    return raw;
}

// Opens the file only to prove it can be read now; the handle closes on return and the contents
// are not examined.
base::Status check_readable(const std::string& path) {
    const auto file = platform::File::open_read(path);
    if (!file) return base::err(fmt::format("the CA file {} cannot be read: {}", path, file.error().text()));
    return {};
}

// An absent member gives the fallback, but one of another type, null included, is an error.
base::Result<std::string> text_member(const base::json::Json& obj, std::string_view key, std::string fallback) {
    const auto* v = base::json::member(obj, key);
    if (v == nullptr) return fallback;
    if (!v->is_string()) return base::err(fmt::format("{} must be a string", key));
    return v->get<std::string>();
}

base::Result<UpdateSettings> settings_from(const base::json::Json& obj) {
    if (!obj.is_object()) return base::err("it is not a JSON object");
    UpdateSettings s = built_in_update_settings();
    // Read before the bases, because update_url_allowed consults this flag in `s` while they are
    // checked.
    if (const auto* v = base::json::member(obj, "allow_loopback_http")) {
        if (!v->is_boolean()) return base::err("allow_loopback_http must be true or false");
        s.allow_loopback_http = v->get<bool>();
    }
    for (const auto& base : kBases) {
        // The built-in value is the fallback, so it passes through the same address check when the
        // file omits the key.
        auto value = text_member(obj, base.key, s.sources.*base.field);
        if (!value) return base::err(value.error());
        if (!update_url_allowed(s, *value)) return base::err(fmt::format("{} is not an https address", base.key));
        s.sources.*base.field = std::move(*value);
    }
    auto domain = text_member(obj, "github_domain", s.github_domain);
    if (!domain) return base::err(domain.error());
    if (base::utf8::trim(*domain).empty()) return base::err("github_domain is empty");
    // Stored trimmed and in lower case: " GitHub.com " becomes "github.com".
    s.github_domain = base::utf8::ascii_lower(base::utf8::trim(*domain));
    auto ca = text_member(obj, "ca_file", "");
    if (!ca) return base::err(ca.error());
    // An empty ca_file is treated like an absent one.
    if (!ca->empty()) {
        if (auto readable = check_readable(*ca); !readable) return base::err(readable.error());
        s.ca_file = *ca;
    }
    // Presence is tested first so that an absent key keeps the built-in one, while an empty or
    // malformed key rejects the whole file.
    if (base::json::member(obj, "public_key") != nullptr) {
        auto text = text_member(obj, "public_key", "");
        if (!text) return base::err(text.error());
        auto key = decode_key(*text);
        if (!key) return base::err(key.error());
        s.public_key = std::move(*key);
    }
    return s;
}

}  // namespace

UpdateSettings built_in_update_settings() {
    UpdateSettings s;
    s.sources.cn_download_base = TOVRANE_UPDATE_CN_DOWNLOAD_BASE;
    s.sources.r2_base = TOVRANE_UPDATE_R2_BASE;
    s.sources.github_tags_api = TOVRANE_UPDATE_GITHUB_TAGS_API;
    s.sources.github_download_base = TOVRANE_UPDATE_GITHUB_DOWNLOAD_BASE;
    s.sources.github_release_page_base = TOVRANE_UPDATE_GITHUB_RELEASE_PAGE_BASE;
    s.github_domain = TOVRANE_UPDATE_GITHUB_DOMAIN;
    // A key the build got wrong counts as no key: every install is refused.
    if (auto key = decode_key(TOVRANE_UPDATE_PUBLIC_KEY)) s.public_key = std::move(*key);
    return s;
}

// Never fails: each problem is printed with its reason and answered with the built-in settings.
UpdateSettings load_update_settings_from(const fs::path& file) {
    const auto warn = [&](std::string_view reason) {
        base::console::errf("⚠️  Ignoring {}: {}", file.string(), reason);
        return built_in_update_settings();
    };
    auto read = platform::read_owner_only_file(file.string(), kMaxSettingsBytes);
    if (!read) return warn(read.error());
    // The read succeeded but gave no content, which is a normal case and brings no warning.
    if (!*read) return built_in_update_settings();
    // The parser's message may quote the file, so it is not passed on.
    auto parsed = base::json::parse(**read);
    if (!parsed) return warn("it is not valid JSON");
    auto settings = settings_from(*parsed);
    if (!settings) return warn(settings.error());
    return std::move(*settings);
}

UpdateSettings load_update_settings() {
    auto home = tovrane_home_dir();
    // A relative home would make the settings depend on the current working directory.
    if (!home || !home->is_absolute()) return built_in_update_settings();
    return load_update_settings_from(*home / UPDATE_SETTINGS_FILE);
}

// An address that does not parse is refused.
bool update_url_allowed(const UpdateSettings& settings, std::string_view url) {
    const auto parsed = platform::whatwg::parse(url);
    return parsed && update_url_allowed(settings, *parsed);
}

// The loopback exception needs all three: scheme http, the setting switched on and a loopback
// host. Other schemes are refused.
bool update_url_allowed(const UpdateSettings& settings, const platform::whatwg::Url& url) {
    if (url.hostname.empty()) return false;
    const std::string scheme = url.scheme();
    if (scheme == "https") return true;
    return scheme == "http" && settings.allow_loopback_http && is_loopback_host(url.hostname);
}

std::string join_url(std::string_view base, std::string_view segment) {
    while (base.ends_with('/')) base.remove_suffix(1);
    return fmt::format("{}/{}", base, segment);
}

}  // namespace tovrane::update
