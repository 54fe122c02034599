#include "webview/plugins/opener.h"

#include <cerrno>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "base/os_error.h"
#include "webview/plugin_args.h"
#include "platform/desktop/opener.h"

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
        if (path.find('\0') != std::string::npos) return base::err(base::os_error_text(EINVAL));
        std::error_code ec;
        auto real = std::filesystem::canonical(path, ec);
        if (ec) return base::err(base::os_error_text(ec.value()));
        items.push_back(real.string());
    }
    for (const auto& item : items) {
        if (auto st = platform::reveal_in_file_manager(item, true); !st) return st;
    }
    return {};
}

bool OpenerPlugin::handle_command(std::string_view command, const Invocation& call, Responder& respond) {
    const CommandArgs args(command, call.args);
    if (command == "open_url") {
        auto url = args.text("url");
        if (!url) return respond(rejected(url.error())), true;
        auto with = args.opt_text("with");
        if (!with) return respond(rejected(with.error())), true;
        respond(answered(open_url(*url, *with)));
        return true;
    }
    if (command == "reveal_item_in_dir") {
        // The pages send a list; earlier pages sent one path.
        auto paths = args.opt_texts("paths");
        if (!paths) return respond(rejected(paths.error())), true;
        if (!*paths) {
            auto given = args.optional("path");
            if (!given || *given == nullptr) {
                respond(rejected(args.error("paths", fmt::format("command {} missing required key paths", command))));
                return true;
            }
            auto path = args.text("path");
            if (!path) return respond(rejected(path.error())), true;
            paths->emplace(1, std::move(*path));
        }
        respond(answered(reveal_items(**paths)));
        return true;
    }
    return false;
}

}  // namespace fw
