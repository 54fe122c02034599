/*
 * Turns a channel into a version, tag and signatures, and separately turns a pair of installer
 * addresses into one download source. Lookups read a JSON feed and fail as error values, while
 * probes fail inside their result, so the choice of source always yields an address. Answers are
 * judged in a fixed order: whether a response head came, its status, then, where a body is read,
 * whether it arrived whole and parses. Tag list requests and HEAD probes pass through
 * build_update_request, which may add the GitHub token; feed requests do not. No state is kept
 * between calls: client, settings and cancel hook travel in UpdateHttp.
 */
#include "src/update/sources.h"

#include <cstdlib>

#include <fmt/format.h>

#include "base/console.h"
#include "base/json.h"
#include "base/utf8.h"
#include "platform/net/http_status.h"
#include "platform/net/whatwg_url.h"
#include "src/update/http_rules.h"
#include "src/update/semver.h"

namespace tovrane::update {
namespace {

using platform::HttpRequest;

constexpr std::size_t kGithubErrorBodyBytes = 200;

bool is_2xx(long status) { return status >= 200 && status <= 299; }

// Any channel other than "beta" or "nightly", an empty or misspelled one included, reads the
// stable file without an error.
std::string feed_file(std::string_view channel) {
    if (channel == "beta") return "release-beta.json";
    if (channel == "nightly") return "release-nightly.json";
    return "release.json";
}

// A failure of the request itself (not an answer), in the client's words.
std::string client_description(const platform::RequestOutcome& out) {
    // Checked first, so a request ended by the handler is reported as such whatever the client put
    // in its error text.
    if (out.stopped_by_handler) return "the request was abandoned";
    return out.error;
}

// A response head arrived; the body may still have failed to arrive whole.
bool sent_and_answered(const platform::RequestOutcome& out) {
    // A body failure still counts as answered, so callers can report the HTTP status first.
    // Callers that need the body must therefore test body_failed before parsing it.
    return out.head.has_value() && !out.stopped_by_handler && !out.body_stalled &&
           (out.failure == platform::FailureKind::None || out.failure == platform::FailureKind::Body);
}

bool body_failed(const platform::RequestOutcome& out) { return out.failure == platform::FailureKind::Body; }

// Signatures are optional here: a missing or non-object member gives an empty map, and an entry
// whose value is not a string is skipped without failing the feed.
FeedSignatures read_signatures(const base::json::Json& feed) {
    FeedSignatures out;
    const auto* sigs = base::json::member(feed, "signatures");
    if (sigs == nullptr || !sigs->is_object()) return out;
    for (const auto& [name, value] : sigs->items()) {
        if (value.is_string()) out[name] = value.get<std::string>();
    }
    return out;
}

// At most `limit` bytes of valid text, cut on a character boundary.
std::string cut_text(const std::string& body, std::size_t limit) {
    // Decoding comes before measuring because the limit applies to the decoded text, whose length
    // can differ from that of the raw body.
    std::string text = base::utf8::decode_lossy(body);
    if (text.size() <= limit) return text;
    // Steps back while the first byte to be dropped is a UTF-8 continuation byte. With a limit of
    // 200 and a three-byte character at offsets 199 to 201, byte 200 is a continuation and byte
    // 199 is not, so the text is cut to 199 bytes.
    std::size_t end = limit;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    text.resize(end);
    return text;
}

// Takes the first entry of the list in the order GitHub returned it; versions are not compared,
// and no signatures are filled in.
base::Result<LatestRelease> github_latest(const UpdateHttp& http, const UpdateSources& sources) {
    HttpRequest req{HttpRequest::Method::Get, sources.github_tags_api, {{"Accept", "application/vnd.github+json"}}};
    const auto got = http.client.fetch(build_update_request(std::move(req), http.settings.github_domain), http.keep_going);
    if (!sent_and_answered(got.outcome)) {
        return base::err(fmt::format("GitHub API request failed: {}", client_description(got.outcome)));
    }
    const long status = got.outcome.head->status;
    // Tested before the body failure, so an error status is still reported when its body was cut
    // short; the message then quotes whatever text did arrive.
    if (!is_2xx(status)) {
        return base::err(fmt::format("GitHub API error {}: {}", platform::http::status_text(status),
                                     cut_text(got.body, kGithubErrorBodyBytes)));
    }
    if (body_failed(got.outcome)) {
        return base::err(fmt::format("Failed to parse GitHub response: {}", client_description(got.outcome)));
    }
    auto parsed = base::json::parse(got.body);
    if (!parsed) return base::err(fmt::format("Failed to parse GitHub response: {}", parsed.error()));
    if (!parsed->is_array()) return base::err("Failed to parse GitHub response: expected a JSON array");
    if (parsed->empty()) return base::err("No tags found");
    const auto* name = base::json::member((*parsed)[0], "name");
    if (!(*parsed)[0].is_object() || name == nullptr || !name->is_string()) return base::err("No tags found");
    const std::string listed = name->get<std::string>();
    base::console::outf("📦 GitHub latest tag: {}", listed);
    LatestRelease out;
    out.version = std::string(strip_v(listed));
    // Built from the stripped version rather than copied from the listing, so tag and version
    // differ by exactly one leading "v".
    out.tag = "v" + out.version;
    out.release_source = "github";
    return out;
}

}  // namespace

platform::RequestOptions update_request_options(const UpdateSettings& settings) {
    platform::RequestOptions o;
    o.user_agent = "Tovrane-App";
    o.schemes = settings.allow_loopback_http ? "http,https" : "https";
    o.max_redirects = 10;
    o.ca_file = settings.ca_file;
    // Captures the settings by copy, so the callback does not depend on the caller's object
    // staying alive. The scheme list cannot tell hosts apart; this check is what confines plain
    // http redirects to loopback hosts.
    o.allow_redirect = [settings](std::string_view url) { return update_url_allowed(settings, url); };
    return o;
}

HttpRequest build_update_request(HttpRequest request, std::string_view github_domain) {
    // Every path that does not qualify returns the request unchanged: a missing, blank or
    // non-UTF-8 token is not an error, and the request goes out without the header.
    const char* raw = std::getenv("GITHUB_TOKEN");
    if (raw == nullptr || !base::utf8::is_valid(raw)) return request;
    const std::string_view token = base::utf8::trim(raw);
    // An empty domain has to stop here, since every host ends with the empty string and the suffix
    // test below would then accept one ending in a dot.
    if (token.empty() || github_domain.empty()) return request;
    const auto parsed = platform::whatwg::parse(request.url);
    if (!parsed || parsed->scheme() != "https" || parsed->hostname.empty()) return request;
    const std::string& host = parsed->hostname;
    // The character before the suffix must be a dot. For the domain github.com, api.github.com has
    // 14 characters against 10, and index 3 is the dot, so it matches; notgithub.com has "t" at
    // index 2 and does not. The length test keeps that index from wrapping around.
    const bool match = host == github_domain ||
                       (host.size() > github_domain.size() && host.ends_with(github_domain) &&
                        host[host.size() - github_domain.size() - 1] == '.');
    if (match) request.headers.emplace_back("Authorization", fmt::format("Bearer {}", token));
    return request;
}

base::Result<ReleaseFeed> fetch_release_json(const UpdateHttp& http, std::string_view label, std::string_view base,
                                             std::string_view channel) {
    const std::string file = feed_file(channel);
    const auto got = http.client.fetch(HttpRequest{HttpRequest::Method::Get, join_url(base, file), {}}, http.keep_going);
    // Only this failure is marked Unanswered, and its text carries the label.
    // lookup_latest_version relies on the mark to decide whether to add a prefix, so the later
    // errors must keep a different kind.
    if (!sent_and_answered(got.outcome)) {
        return base::err(fmt::format("{} request failed: {}", label, client_description(got.outcome)),
                         base::ErrorKind::Unanswered);
    }
    if (!is_2xx(got.outcome.head->status)) {
        return base::err(fmt::format("HTTP {} ({})", platform::http::status_text(got.outcome.head->status), file));
    }
    if (body_failed(got.outcome)) {
        return base::err(fmt::format("Failed to parse {}: {}", file, client_description(got.outcome)));
    }
    auto parsed = base::json::parse(got.body);
    if (!parsed) return base::err(fmt::format("Failed to parse {}: {}", file, parsed.error()));
    const auto* version = parsed->is_object() ? base::json::member(*parsed, "version") : nullptr;
    if (version == nullptr || !version->is_string()) {
        return base::err(fmt::format("Invalid {}: missing 'version' field", file));
    }
    const std::string published = version->get<std::string>();
    base::console::outf("📦 {} ({}) published version: {}", label, file, published);
    ReleaseFeed feed;
    feed.version = std::string(strip_v(published));
    feed.tag = "v" + feed.version;
    feed.signatures = read_signatures(*parsed);
    return feed;
}

// The cn edition has one source and returns its error directly. Elsewhere any feed failure, be it
// no answer, a bad status or malformed JSON, leads to the tag list.
base::Result<LatestRelease> lookup_latest_version(const UpdateHttp& http, const UpdateSources& sources,
                                                  std::string_view channel, bool is_cn) {
    const auto to_latest = [](ReleaseFeed feed, std::string source) {
        return LatestRelease{std::move(feed.version), std::move(feed.tag), std::move(source), std::nullopt,
                             std::move(feed.signatures)};
    };
    if (is_cn) {
        auto feed = fetch_release_json(http, "CN COS", sources.cn_download_base, channel);
        if (feed) return to_latest(std::move(*feed), "cos");
        // A request that got no answer already names the channel's source.
        if (feed.error().is(base::ErrorKind::Unanswered)) return feed.error();
        return base::err(fmt::format("CN update channel: {}", feed.error()));
    }
    auto feed = fetch_release_json(http, "R2", sources.r2_base, channel);
    if (feed) return to_latest(std::move(*feed), "r2");
    base::console::outf("⚠️  R2 failed ({}), trying GitHub...", feed.error());
    // The tag lookup takes no channel, so after a feed failure each channel gets the same answer.
    auto tag = github_latest(http, sources);
    if (!tag) return base::err(fmt::format("R2: {}; GitHub: {}", feed.error(), tag.error()));
    // A successful fallback still carries the R2 error, letting the caller tell it from a lookup
    // that succeeded at once.
    tag->fallback_error = feed.error();
    return tag;
}

// Never returns an error value: callers test ok, and both failure paths fill error and leave the
// length and ETag empty.
HeadProbe probe_head(const UpdateHttp& http, const std::string& url) {
    HeadProbe probe;
    platform::RequestHandlers handlers;
    handlers.keep_going = http.keep_going;
    const auto out = http.client.send(
        build_update_request(HttpRequest{HttpRequest::Method::Head, url, {}}, http.settings.github_domain), handlers);
    if (!sent_and_answered(out)) {
        probe.error = request_error_text(out);
        base::console::errf("⚠️  HEAD {} failed: {}", url, client_description(out));
        return probe;
    }
    const long status = out.head->status;
    if (!is_2xx(status)) {
        probe.error = fmt::format("HTTP {}", platform::http::status_text(status));
        base::console::errf("⚠️  HEAD {} answered {}", url, platform::http::status_text(status));
        return probe;
    }
    probe.ok = true;
    if (const auto length = header_text(*out.head, "Content-Length")) probe.content_length = parse_header_u64(*length);
    probe.etag = strong_etag(header_text(*out.head, "ETag"));
    // A missing length is only a warning; ok stays true and the source remains usable.
    if (!probe.content_length) {
        base::console::errf(
            "⚠️  {} reported no Content-Length; progress will report 0% until the download finishes", url);
    }
    return probe;
}

// Only the R2 probe decides. The GitHub probe supplies ETag and size, and its failure does not
// change the choice; the error returned is the one from R2, explaining the fallback. In both
// results a size of 0 can mean that the length is unknown.
DownloadSource choose_download_source(const UpdateHttp& http, const std::string& r2_url,
                                      const std::string& github_url) {
    const HeadProbe r2 = probe_head(http, r2_url);
    if (r2.ok) {
        base::console::outf("📦 R2 has file, using: {}", r2_url);
        return DownloadSource{r2_url, r2.etag, r2.content_length.value_or(0), false, std::nullopt};
    }
    base::console::outf("📦 R2 not available, using GitHub: {}", github_url);
    const HeadProbe gh = probe_head(http, github_url);
    return DownloadSource{github_url, gh.etag, gh.content_length.value_or(0), true, r2.error};
}

}  // namespace tovrane::update
