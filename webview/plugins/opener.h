// The opener plugin: web addresses and links to the default application of
// their scheme, items shown in the file manager, and (for the program's own
// services) files and folders to their default application. Every address
// a page asks to open passes the URL policy first (the opener's URL scope
// of the permission tables); a refused one starts nothing.
//
// Commands ("plugin:opener|{command}"):
//
// | command | arguments | answer |
// |---|---|---|
// | open_url | `url` text; `with` text? (a named program: not offered here) | null once the application has started; the policy's refusal ("Not allowed to open url …") or the desktop's error |
// | reveal_item_in_dir | `paths` [text] (or a single `path` text) | null once the file manager shows each item, selected in its folder; a path that does not exist fails with the system's error and nothing is shown |
//
// "open_path" is not offered to pages: no window is granted it.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "webview/command_table.h"

namespace fw {

// Admits an address or refuses it with the text the page receives.
using UrlPolicy = std::function<base::Status(std::string_view url)>;

class OpenerPlugin : public TablePlugin {
public:
    // Without a policy every address is refused.
    explicit OpenerPlugin(UrlPolicy policy = {});

    // The error is the desktop's text.
    base::Status open_path(const std::string& path);
    // The policy's refusal, or the desktop's text.
    base::Status open_url(const std::string& url, const std::optional<std::string>& with = std::nullopt);
    base::Status reveal_items(const std::vector<std::string>& paths);

private:
    base::Status open_url_command(const CommandCall& call);
    base::Status reveal_item_in_dir(const CommandCall& call);

    UrlPolicy policy_;
};

}  // namespace fw
