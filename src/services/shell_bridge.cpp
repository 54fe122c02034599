/*
 * Hands links, paths and PDF files from the pages to the desktop. Opening and revealing check
 * their argument and pass it on, adding a prefix to any error. Printing downloads the document
 * into memory under a size limit, checks that it looks like a PDF and passes it to the native
 * print step; a failure on the way is logged, sent as an event and returned.
 */
#include "src/services/shell_bridge.h"

#include <fmt/format.h>

#include <optional>

#include "base/log.h"
#include "webview/plugins/opener.h"
#include "platform/net/http_request.h"
#include "platform/net/http_status.h"
#include "platform/desktop/opener.h"
#include "platform/net/whatwg_url.h"
#include "src/core/panic_guard.h"

namespace tovrane {
namespace {

constexpr std::string_view LOG_TARGET = "tovrane::shell_bridge";

// The folder `reveal_item_in_dir_custom` opens for a path with a comma.
std::string parent_or_dot(const std::string& path) {
    // "/docs/a,b.pdf" gives "/docs", "a,b.pdf" gives "." and "/a,b.pdf" gives "/", since cutting
    // at slash 0 would leave an empty path.
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return path.size() > 1 ? "/" : ".";
    return path.substr(0, slash);
}

base::Result<std::string> download_pdf(const std::string& url, const PrintSettings& settings) {
    auto parsed = platform::whatwg::parse(url);
    if (!parsed) return base::err(fmt::format("Invalid print URL: {}", parsed.error()));
    // The scheme is checked before a client is created, so a "file" or "data" address is never
    // requested.
    const std::string scheme = parsed->scheme();
    if (scheme != "https" && scheme != "http") return base::err(fmt::format("Unsupported print URL scheme: {}", scheme));

    platform::RequestOptions options;
    options.total_timeout = settings.total_timeout;
    options.connect_timeout = settings.total_timeout;
    auto client = platform::RequestClient::create(options);
    if (!client) return base::err(fmt::format("Failed to build HTTP client: {}", client.error()));

    std::string body;
    bool too_large = false;
    platform::RequestHandlers handlers;
    // Returning false stops before the body is taken. The flag records whether size was the
    // reason, as a status outside 200 to 299 stops here too.
    handlers.on_head = [&](const platform::ResponseHead& head) {
        if (head.status < 200 || head.status > 299) return false;
        too_large = head.content_length && *head.content_length > MAX_PRINT_FILE_BYTES;
        return !too_large;
    };
    handlers.on_body = [&](std::string_view chunk) {
        // A body without an announced length stops one byte past the limit.
        if (body.size() + chunk.size() > MAX_PRINT_FILE_BYTES) {
            too_large = true;
            return false;
        }
        body.append(chunk);
        return true;
    };
    const auto outcome =
        client->send(platform::HttpRequest{platform::HttpRequest::Method::Get, parsed->href, {}}, handlers);
    if (!outcome.head) {
        return base::err(
            fmt::format("Failed to fetch print file: {}", outcome.error.empty() ? "no response" : outcome.error));
    }
    const long status = outcome.head->status;
    // The handler can only stop the transfer, so the status is tested again here to give the
    // caller its text.
    if (status < 200 || status > 299) {
        return base::err(fmt::format("Print file request failed: {}", platform::http::status_text(status)));
    }
    // This comes before the general failure test because a stop requested by a handler can itself
    // show up as a failed transfer, which would hide the real reason.
    if (too_large) return base::err("Print file is too large");
    if (outcome.failure != platform::FailureKind::None) {
        return base::err(fmt::format("Failed to read print file: {}", outcome.error));
    }
    // A server may answer 200 with an HTML sign-in page; the first five bytes tell that from a
    // PDF. Only this signature is checked, not the rest of the document.
    if (body.size() < 5 || body.compare(0, 5, "%PDF-") != 0) return base::err("Print file is not a PDF");
    return body;
}

}  // namespace

base::Status open_url_custom(const std::string& url) {
    auto parsed = platform::whatwg::parse(url);
    if (!parsed) return base::err(fmt::format("Failed to open URL: {}", parsed.error()));
    if (parsed->scheme() == "file") {
        return base::err("Failed to open URL: local files are opened with open_path_custom");
    }
    if (auto st = platform::open_url(url); !st) return base::err(fmt::format("Failed to open URL: {}", st.error()));
    return {};
}

base::Status open_path_custom(fw::AppHandle& app, const std::string& path) {
    auto* opener = dynamic_cast<fw::OpenerPlugin*>(app.plugin("opener"));
    if (opener == nullptr) return base::err("Failed to open path: the opener plugin is not registered");
    if (auto st = opener->open_path(path); !st) return base::err(fmt::format("Failed to open path: {}", st.error()));
    return {};
}

base::Status reveal_item_in_dir_custom(const std::string& path) {
    // With a comma the item is not selected; its folder is opened instead, and the second argument
    // changes along with the path.
    const bool has_comma = path.find(',') != std::string::npos;
    auto st = has_comma ? platform::reveal_in_file_manager(parent_or_dot(path), false)
                        : platform::reveal_in_file_manager(path, true);
    if (!st) return base::err(fmt::format("Failed to reveal item: {}", st.error()));
    return {};
}

base::Status print_pdf_natively(fw::AppHandle& app, std::string document) {
    (void)app;
    // Printing a PDF here would need a PDF renderer; the bytes are dropped.
    std::string().swap(document);
    return base::err("Native PDF printing is only implemented on macOS");
}

base::Status print_pdf_from_url(fw::AppHandle& app, const std::string& url, const PrintSettings& settings) {
    // Download and printing share one guarded step, so an error from either arrives in the same
    // outcome and is reported once below.
    auto outcome = run_guarded("print_pdf_from_url", [&]() -> base::Status {
        auto document = download_pdf(url, settings);
        if (!document) return base::err(document.error());
        // The document is moved, which avoids a second copy of a possibly large file.
        return print_pdf_natively(app, std::move(*document));
    });
    if (outcome) return outcome;
    // The page may learn of the failure from the event as well as from the returned error; a
    // failed send of the event does not change the result.
    base::log::warn(LOG_TARGET, "[shell_bridge] print failed: {}", outcome.error());
    (void)app.emit("shell-print-failed", base::json::Json(outcome.error()));
    return outcome;
}

}  // namespace tovrane
