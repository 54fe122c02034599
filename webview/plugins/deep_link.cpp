/*
 * Collects the URLs of the configured schemes from command lines and keeps the latest batch for
 * the pages. `setup` must run first: it loads the schemes that both the URL search and the
 * registration go through, and stores this start's links without an event. Links from a later
 * command line replace the stored ones and are also emitted.
 */
#include "webview/plugins/deep_link.h"

#include "base/log.h"
#include "platform/desktop/installation.h"
#include "webview/command_table.h"
#include "platform/process/process_info.h"
#include "platform/desktop/url_scheme.h"

namespace fw {
namespace {

constexpr std::string_view LOG_TARGET = "tovrane::deep_link";

}  // namespace

DeepLinkPlugin::DeepLinkPlugin() : TablePlugin("deep-link", {NullArgument::Missing}) {
    set_table({{"get_current", Runs::Sync, {}, member(&DeepLinkPlugin::get_current)}});
}

base::Status DeepLinkPlugin::setup(const AppHandlePtr& app) {
    // Held weakly, so the plugin does not keep the application alive; `handle_cli_arguments` has
    // to lock it before each use.
    app_ = app;
    product_name_ = app->config().product_name;
    const base::json::Json* desktop = base::json::member(app->config().plugins, "deep-link");
    if (desktop) desktop = base::json::member(*desktop, "desktop");
    const base::json::Json* schemes = desktop ? base::json::member(*desktop, "schemes") : nullptr;
    if (schemes && schemes->is_string()) {
        schemes_.push_back(schemes->get<std::string>());
    } else if (schemes && schemes->is_array()) {
        for (const auto& s : *schemes) {
            if (s.is_string()) schemes_.push_back(s.get<std::string>());
        }
    }
    // This search depends on `schemes_` being filled above. With no match `current_` stays unset,
    // so pages get null and not an empty list.
    auto urls = scheme_urls(platform::process_args());
    if (!urls.empty()) current_ = std::move(urls);
    return {};
}

std::vector<std::string> DeepLinkPlugin::scheme_urls(const std::vector<std::string>& args) const {
    std::vector<std::string> urls;
    // Starts at 1 because the first argument is the program path.
    for (std::size_t i = 1; i < args.size(); ++i) {
        for (const auto& scheme : schemes_) {
            if (platform::is_scheme_url(args[i], scheme)) {
                urls.push_back(args[i]);
                // One match is enough: without the break, a scheme listed twice in the settings
                // would add the same URL twice.
                break;
            }
        }
    }
    return urls;
}

base::Status DeepLinkPlugin::register_schemes() {
    // An installed copy's menu entry, written by the installer, is the one
    // entry that claims the scheme: it only becomes the default handler.
    if (platform::installed_launcher()) {
        for (const auto& scheme : schemes_) {
            // Stops at the first failure; schemes claimed before it are not rolled back.
            if (auto st = platform::claim_url_scheme(scheme, platform::installed_desktop_id()); !st) return st;
        }
        return {};
    }
    const std::string program = platform::executable_path();
    for (const auto& scheme : schemes_) {
        // Each scheme gets an entry of its own, named after it: "tovrane" gives
        // "tovrane-handler.desktop".
        platform::UrlSchemeHandler handler{scheme, scheme + "-handler.desktop", product_name_, program};
        if (auto st = platform::register_url_scheme(handler); !st) return st;
    }
    return {};
}

void DeepLinkPlugin::handle_cli_arguments(const std::vector<std::string>& args) {
    auto urls = scheme_urls(args);
    if (urls.empty()) return;
    {
        // The lock covers the assignment alone and is released before `emit`, so a listener that
        // asks for `current()` during the event cannot deadlock. Storing first also means such a
        // listener finds the new links.
        std::lock_guard lock(mutex_);
        current_ = urls;
    }
    auto app = app_.lock();
    if (!app) return;
    if (auto st = app->emit(DEEP_LINK_EVENT, urls); !st) {
        base::log::warn(LOG_TARGET, "[deep-link] Failed to hand a link to the pages: {}", st.error());
    }
}

std::optional<std::vector<std::string>> DeepLinkPlugin::current() const {
    std::lock_guard lock(mutex_);
    return current_;
}

InvokeResponse DeepLinkPlugin::get_current(const CommandCall&) const {
    auto urls = current();
    return resolved(urls ? base::json::OrderedJson(*urls) : base::json::OrderedJson(nullptr));
}

}  // namespace fw
