/*
 * Passes addresses and files on to the desktop: open_url asks the policy before the platform
 * starts anything, and reveal_items resolves the paths before the file manager sees one. The two
 * page commands only unpack their arguments and call these public methods, so a page and the
 * program's own services meet the same checks.
 */
#include "webview/plugins/opener.h"


#include <fmt/format.h>

#include "webview/plugin_args.h"
#include "platform/desktop/opener.h"
#include "platform/files/files.h"

namespace fw {

OpenerPlugin::OpenerPlugin(UrlPolicy policy) : TablePlugin("opener", {NullArgument::Missing}), policy_(std::move(policy)) {
    using enum ArgKind;
    set_table({
        {"open_url", Runs::Sync, {{"url", Text}, {"with", OptText}}, member(&OpenerPlugin::open_url_command)},
        // One path may come as `path` where `paths` is absent.
        {"reveal_item_in_dir", Runs::Sync, {{"paths", OptTexts}}, member(&OpenerPlugin::reveal_item_in_dir)},
    });
}

base::Status OpenerPlugin::open_path(const std::string& path) { return platform::open_path(path); }

// The policy speaks before `with` is looked at, so a refused address gets the policy's text
// whatever program was named. A `with` of whatever value, even an empty text, ends in the
// unsupported error.
base::Status OpenerPlugin::open_url(const std::string& url, const std::optional<std::string>& with) {
    if (!policy_) return base::err(fmt::format("Not allowed to open url {}", url));
    if (auto allowed = policy_(url); !allowed) return allowed;
    if (with) return base::err(unsupported_on_this_platform(fmt::format("plugin:opener|open_url with {}", *with)));
    return platform::open_url(url);
}

base::Status OpenerPlugin::reveal_items(const std::vector<std::string>& paths) {
    // Every item is checked before any is shown.
    std::vector<std::string> items;
    for (const auto& path : paths) {
        auto real = platform::real_path(path);
        if (!real) return real.error();
        items.push_back(std::move(*real));
    }
    // A failure stops at that item, and those before it stay shown. An empty list passes both
    // loops and succeeds.
    for (const auto& item : items) {
        if (auto st = platform::reveal_in_file_manager(item, true); !st) return st;
    }
    return {};
}

base::Status OpenerPlugin::open_url_command(const CommandCall& c) { return open_url(c.text("url"), c.opt_text("with")); }

base::Status OpenerPlugin::reveal_item_in_dir(const CommandCall& c) {
    const CommandArgs args = c.args();
    // The pages send a list; earlier pages sent one path.
    auto paths = args.opt_texts("paths");
    if (!paths) return base::err(paths.error());
    // Only an absent list falls back to `path`: {"path": "/a"} becomes the list {"/a"}. With
    // `path` absent or null too, the error names `paths`.
    if (!*paths) {
        auto given = args.optional("path");
        if (!given || *given == nullptr) {
            return base::err(args.error("paths", fmt::format("command {} missing required key paths", c.command())));
        }
        auto path = args.text("path");
        if (!path) return base::err(path.error());
        paths->emplace(1, std::move(*path));
    }
    return reveal_items(**paths);
}

}  // namespace fw
