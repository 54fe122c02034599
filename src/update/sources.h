// Where releases come from: the release feed of each channel, the GitHub
// tag list as the fallback outside the cn edition, the HEAD probe of an
// installer address, and the choice between the two installer sources.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "platform/net/http_request.h"
#include "src/update/settings.h"

namespace tovrane::update {

// Installer file name to its base64 signature, as the feed lists them.
using FeedSignatures = std::map<std::string, std::string>;

// The client of one update operation and what every request of it shares.
struct UpdateHttp {
    const platform::RequestClient& client;
    const UpdateSettings& settings;
    // False ends the request in flight (a deadline that passed, a cancel).
    std::function<bool()> keep_going;
};

// Options for an update client: the user agent, https only (loopback http
// when allowed) for the request and every redirect, at most 10 redirects,
// the settings' CA file.
platform::RequestOptions update_request_options(const UpdateSettings& settings);

// Adds "Authorization: Bearer {GITHUB_TOKEN}" (trimmed, read anew) when the
// request goes over https to the GitHub domain or one of its subdomains.
platform::HttpRequest build_update_request(platform::HttpRequest request, std::string_view github_domain);

struct ReleaseFeed {
    std::string version;
    std::string tag;
    FeedSignatures signatures;
};
base::Result<ReleaseFeed> fetch_release_json(const UpdateHttp& http, std::string_view label, std::string_view base,
                                             std::string_view channel);

struct LatestRelease {
    std::string version;
    std::string tag;
    std::string release_source;  // "cos", "r2" or "github"
    std::optional<std::string> fallback_error;
    FeedSignatures signatures;  // empty for a version from the tag list
};
base::Result<LatestRelease> lookup_latest_version(const UpdateHttp& http, const UpdateSources& sources,
                                                  std::string_view channel, bool is_cn);

struct HeadProbe {
    bool ok = false;
    std::optional<std::uint64_t> content_length;
    std::optional<std::string> etag;
    std::optional<std::string> error;
};
HeadProbe probe_head(const UpdateHttp& http, const std::string& url);

struct DownloadSource {
    std::string url;
    std::optional<std::string> etag;
    std::uint64_t size = 0;
    bool fallback_used = false;
    std::optional<std::string> error;
};
DownloadSource choose_download_source(const UpdateHttp& http, const std::string& r2_url,
                                      const std::string& github_url);

}  // namespace tovrane::update
