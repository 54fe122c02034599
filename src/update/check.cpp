/*
 * Finds a channel's latest version, compares it with the running one, probes the installer's
 * address for its size and ETag, and returns the findings as a JSON object. The lookup and the
 * probe run one after the other, each against its own deadline: a late lookup fails the check,
 * while a late probe leaves the size at 0 and the check goes on. `read_target` then judges the
 * chosen address, and the result is kept in one process-wide slot behind a lock.
 * `last_download_target` hands out a copy of that slot, in the form `download_target` accepts as
 * `chosen`.
 */
#include "src/update/check.h"

#include <fmt/format.h>

#include "base/console.h"
#include "base/poison_mutex.h"
#include "base/utf8.h"
#include "platform/net/http_request.h"
#include "platform/net/whatwg_url.h"
#include "src/update/download_state.h"
#include "src/core/panic_guard.h"
#include "src/core/region.h"
#include "src/update/semver.h"
#include "src/update/sources.h"

namespace tovrane::update {
namespace {

using Clock = std::chrono::steady_clock;
using base::json::OrderedJson;

// Created on the first call and not deleted, so no destructor runs at exit while another thread
// may still hold the lock.
base::PoisonMutex<std::optional<DownloadTarget>>& LAST_DOWNLOAD_TARGET() {
    static auto* slot = new base::PoisonMutex<std::optional<DownloadTarget>>();
    return *slot;
}

// The steady clock does not run backwards, so for a `since` read earlier the cast to unsigned
// keeps the value. Fractions are dropped: 1.9 ms gives 1.
std::uint64_t elapsed_ms(Clock::time_point since) {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count());
}

// The order of the tests is the order of precedence: an unreadable latest version hides every
// later reason, and `has_update` counts only when both versions parse and there is an asset.
// "not_newer" covers an equal version as well as an older one.
std::string comparison_reason(const std::string& latest, bool has_asset, bool has_update) {
    if (!parse_semver(strip_v(latest))) return "invalid_latest_version";
    if (!parse_semver(strip_v(CURRENT_VERSION))) return "invalid_current_version";
    if (!has_asset) return "unsupported_platform";
    return has_update ? "newer_version" : "not_newer";
}

// Scheme, host and port: two addresses read by the same parser share an
// origin when these match (the port is empty for the scheme's default).
bool same_origin(const platform::whatwg::Url& a, const platform::whatwg::Url& b) {
    return a.scheme() == b.scheme() && a.hostname == b.hostname && a.port == b.port;
}

// A base that does not parse is skipped and matches nothing, so one bad setting does not stop the
// others from being tried.
bool on_a_download_base(const UpdateSettings& settings, const platform::whatwg::Url& url) {
    for (const auto* base : {&settings.sources.cn_download_base, &settings.sources.r2_base,
                             &settings.sources.github_download_base}) {
        const auto parsed = platform::whatwg::parse(*base);
        if (parsed && same_origin(*parsed, url)) return true;
    }
    return false;
}

// The address read once: its file name, and whether it may be downloaded
// from (the check's own choice needs only the settings' leave).
base::Result<DownloadTarget> read_target(const UpdateSettings& settings, std::string_view url, bool chosen_by_check) {
    // A failed parse is not an error by itself: `installer_file_name` gets the result and decides.
    const auto parsed = platform::whatwg::parse(url);
    auto name = installer_file_name(url, parsed);
    if (!name) return base::err(name.error());
    DownloadTarget target;
    target.url = std::string(url);
    target.name = std::move(*name);
    // `parsed` is tested first because the later terms dereference it. An address that fails the
    // test is still returned as a success with `trusted` false, so callers must look at the flag
    // and not just at the result.
    target.trusted = parsed && update_url_allowed(settings, *parsed) &&
                     (chosen_by_check || on_a_download_base(settings, *parsed));
    return target;
}

// The deadline is captured by value, so the function may outlive its caller's variables. The
// deadline itself counts as past, in step with the `>=` tests made after the lookup and the
// probes.
std::function<bool()> until(Clock::time_point deadline) {
    return [deadline] { return Clock::now() < deadline; };
}

// A probe's trouble is carried as data: `error` may be set while `target.url` is still usable, and
// a `file_size` of 0 means unknown.
struct ProbeOutcome {
    DownloadTarget target;
    std::uint64_t file_size = 0;
    bool timed_out = false;
    bool fallback_used = false;
    std::optional<std::string> error;
};

std::optional<std::string> signature_for(const LatestRelease& latest, const std::string& asset) {
    const auto it = latest.signatures.find(asset);
    if (it == latest.signatures.end()) return std::nullopt;
    return it->second;
}

// There is a single candidate address here, so it is stored before the probe and stands whatever
// the probe finds.
ProbeOutcome probe_cn(const UpdateHttp& http, const CheckRequest& req, const std::string& asset,
                      Clock::time_point deadline) {
    ProbeOutcome out;
    out.target.url = join_url(req.settings.sources.cn_download_base, asset);
    const HeadProbe probe = probe_head(http, out.target.url);
    // The clock is tested before the probe's answer is used: one that comes in at or after the
    // deadline is dropped, leaving no ETag and size 0.
    if (Clock::now() >= deadline) {
        const auto secs = std::chrono::duration_cast<std::chrono::seconds>(req.timings.probe_deadline).count();
        out.timed_out = true;
        base::console::errf(
            "⚠️  CN download probe timed out after {}s; using {} with no size, so progress will report 0% until the "
            "download finishes",
            secs, out.target.url);
        out.error = fmt::format("Download probe timed out after {}s", secs);
        return out;
    }
    out.target.etag = probe.etag;
    out.file_size = probe.content_length.value_or(0);
    out.error = probe.error;
    return out;
}

ProbeOutcome probe_other(const UpdateHttp& http, const CheckRequest& req, const LatestRelease& latest,
                         const std::string& asset, Clock::time_point deadline) {
    ProbeOutcome out;
    // The release tag is a path segment here (base, tag, asset), while the other address has the
    // asset directly under its base.
    const std::string github_url =
        join_url(join_url(req.settings.sources.github_download_base, latest.tag), asset);
    const std::string r2_url = join_url(req.settings.sources.r2_base, asset);
    const DownloadSource source = choose_download_source(http, r2_url, github_url);
    // Past the deadline the choice made by `choose_download_source` is ignored and the tagged
    // address is used, reported as a fallback.
    if (Clock::now() >= deadline) {
        const auto secs = std::chrono::duration_cast<std::chrono::seconds>(req.timings.probe_deadline).count();
        out.timed_out = true;
        base::console::errf(
            "⚠️  Download probes timed out after {}s; using {} with no size, so progress will report 0% until the "
            "download finishes",
            secs, github_url);
        out.target.url = github_url;
        out.fallback_used = true;
        out.error = fmt::format("Download probe timed out after {}s", secs);
        return out;
    }
    out.target.url = source.url;
    out.target.etag = source.etag;
    out.file_size = source.size;
    out.fallback_used = source.fallback_used;
    out.error = source.error;
    return out;
}

}  // namespace

// "v1.4.0" and "1.4.0" give the same name. The result is both the last segment of the download
// address and the key into the feed's signatures.
std::string asset_name(std::string_view prefix, std::string_view latest_version) {
    return fmt::format("{}_{}_linux_amd64.run", prefix, strip_v(latest_version));
}

base::Result<OrderedJson> run_update_check(const CheckRequest& req) {
    const bool is_cn = req.region == "cn";
    auto options = update_request_options(req.settings);
    options.total_timeout = req.timings.request_timeout;
    options.connect_timeout = req.timings.request_timeout;
    auto client = platform::RequestClient::create(options);
    if (!client) return base::err(fmt::format("Failed to create HTTP client: {}", client.error()));

    const auto lookup_start = Clock::now();
    const auto lookup_deadline = lookup_start + req.timings.lookup_deadline;
    UpdateHttp lookup_http{*client, req.settings, until(lookup_deadline)};
    auto latest = lookup_latest_version(lookup_http, req.settings.sources, req.channel, is_cn);
    // Tested before the lookup's own result, so a late lookup is reported as a timeout even if it
    // produced a version or another error.
    if (Clock::now() >= lookup_deadline) {
        return base::err(fmt::format(
            "Update check timed out after {}s resolving the latest version. The network accepted the connection but "
            "never answered; check connectivity and retry.",
            std::chrono::duration_cast<std::chrono::seconds>(req.timings.lookup_deadline).count()));
    }
    if (!latest) return base::err(latest.error());
    const std::uint64_t version_lookup_ms = elapsed_ms(lookup_start);

    const std::string asset = asset_name(req.prefix, latest->version);
    const bool has_update = is_newer_version(latest->version, CURRENT_VERSION) && !asset.empty();
    const std::string reason = comparison_reason(latest->version, !asset.empty(), has_update);

    // The probe does not depend on `has_update`, so the address and size are filled in for an
    // up-to-date program too.
    const auto probe_start = Clock::now();
    const auto probe_deadline = probe_start + req.timings.probe_deadline;
    UpdateHttp probe_http{*client, req.settings, until(probe_deadline)};
    ProbeOutcome probe = is_cn ? probe_cn(probe_http, req, asset, probe_deadline)
                               : probe_other(probe_http, req, *latest, asset, probe_deadline);
    // Looked up by asset name, not by address, so the same signature applies whichever source was
    // chosen.
    probe.target.signature = signature_for(*latest, asset);
    // What the download will be handed: the chosen address, judged now.
    auto chosen = read_target(req.settings, probe.target.url, true);
    // `read_target` fills in only the address, name and verdict; without these copies the download
    // would lose the probe's ETag and the feed's signature.
    if (chosen) {
        chosen->etag = probe.target.etag;
        chosen->signature = probe.target.signature;
    }
    {
        // An address `read_target` rejects empties the slot, so a target from an earlier check
        // does not linger.
        auto locked = LAST_DOWNLOAD_TARGET().lock();
        // A poisoned slot is left alone; the check goes on.
        if (!locked.poisoned) *locked.guard = chosen ? std::optional<DownloadTarget>(std::move(*chosen)) : std::nullopt;
    }
    const std::string release_url = is_cn ? "" : join_url(req.settings.sources.github_release_page_base, latest->tag);
    const std::uint64_t download_probe_ms = elapsed_ms(probe_start);

    OrderedJson diagnostics = OrderedJson::object();
    diagnostics["release_source"] = latest->release_source;
    diagnostics["release_fallback_used"] = latest->fallback_error.has_value();
    diagnostics["release_fallback_error"] =
        latest->fallback_error ? OrderedJson(*latest->fallback_error) : OrderedJson(nullptr);
    diagnostics["version_lookup_ms"] = version_lookup_ms;
    diagnostics["download_probe_ms"] = download_probe_ms;
    diagnostics["download_probe_timed_out"] = probe.timed_out;
    diagnostics["download_fallback_used"] = probe.fallback_used;
    diagnostics["download_probe_error"] = probe.error ? OrderedJson(*probe.error) : OrderedJson(nullptr);
    // A timed-out probe and a reported length of 0 both end up here as unknown.
    diagnostics["download_size_known"] = probe.file_size != 0;
    diagnostics["comparison_reason"] = reason;
    diagnostics["arch"] = "x86_64";

    OrderedJson result = OrderedJson::object();
    result["has_update"] = has_update;
    result["latest_version"] = latest->version;
    result["current_version"] = CURRENT_VERSION;
    result["download_url"] = probe.target.url;
    result["release_url"] = release_url;
    result["file_size"] = probe.file_size;
    result["diagnostics"] = std::move(diagnostics);
    return result;
}

base::Result<OrderedJson> check_for_update(const std::string& prefix, const std::optional<std::string>& channel) {
    CheckRequest req;
    req.prefix = prefix;
    req.channel = channel.value_or("stable");
    // A region that is blank after trimming becomes "intl". `run_update_check` singles out "cn"
    // and treats other values alike.
    const std::string_view built_in = base::utf8::trim(node::BUILT_IN_REGION);
    req.region = built_in.empty() ? "intl" : node::normalize_region(built_in);
    req.settings = load_update_settings();
    return run_update_check(req);
}

// `chosen` must match character for character. Another spelling of the same address is judged
// afresh, has to lie on a download base's origin, and comes back without ETag or signature.
base::Result<DownloadTarget> download_target(const UpdateSettings& settings, std::string_view url,
                                             const std::optional<DownloadTarget>& chosen) {
    // The check judged its own choice already.
    if (chosen && chosen->url == url) return *chosen;
    return read_target(settings, url, false);
}

// Returns a copy made under the lock; a poisoned slot reads as if nothing had been chosen.
std::optional<DownloadTarget> last_download_target() {
    auto locked = LAST_DOWNLOAD_TARGET().lock();
    if (locked.poisoned) return std::nullopt;
    return *locked.guard;
}

}  // namespace tovrane::update
