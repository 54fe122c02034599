#include "webview/plugins/opener.h"


#include <fmt/format.h>

#include "webview/plugin_args.h"
#include "platform/desktop/opener.h"
#include "platform/files/files.h"

namespace fw {

base::Status OpenerPlugin::open_path(const std::string& path) { return platform::open_path(path); }

base::Status OpenerPlugin::open_url(const std::string& url, const std::optional<std::string>& with) {
    if (!policy_) return base::err(fmt::format("Not allowed to open url {}", url));
    if (auto allowed = policy_(url); !allowed) return allowed;
    if (with) return base::err(unsupported(fmt::format("plugin:opener|open_url with {}", *with)));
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
    for (const auto& item : items) {
        if (auto st = platform::reveal_in_file_manager(item, true); !st) return st;
    }
    return {};
}

bool OpenerPlugin::handle_command(std::string_view command, const Invocation& call, Responder& respond) {
    using enum ArgKind;
    const CommandEntry table[] = {
        {"open_url", Runs::Sync, {{"url", Text}, {"with", OptText}},
         [this](const CommandCall& c) { return open_url(c.text("url"), c.opt_text("with")); }},
        {"reveal_item_in_dir", Runs::Sync, {}, [this](const CommandCall& c) { return reveal_item_in_dir(c); }},
    };
    return serve(table, command, call, respond, NullArgument::Missing);
}

base::Status OpenerPlugin::reveal_item_in_dir(const CommandCall& c) {
    const CommandArgs args = c.args();
    // The pages send a list; earlier pages sent one path.
    auto paths = args.opt_texts("paths");
    if (!paths) return base::err(paths.error());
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
