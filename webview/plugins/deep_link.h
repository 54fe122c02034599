// The deep-link plugin: URLs of the application's schemes ("tovrane:...")
// open this program. It registers the schemes with the user's desktop,
// takes the URLs found on a command line (its own at start, or a later
// start's handed over by the single-instance plugin), tells the pages of new
// ones with "deep-link://new-url", and answers the pages' "get_current".
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "webview/command_table.h"

namespace fw {

inline constexpr const char* DEEP_LINK_EVENT = "deep-link://new-url";

class DeepLinkPlugin : public TablePlugin {
public:
    DeepLinkPlugin();

    // Reads the schemes from the plugin settings ({"desktop": {"schemes":
    // [...]}}) and the URLs of this start's own command line.
    base::Status setup(const AppHandlePtr& app) override;

    const std::vector<std::string>& schemes() const { return schemes_; }

    // Makes this program the current user's handler of every scheme; the
    // first failure is returned.
    base::Status register_schemes();

    // The URLs of our schemes among `args` (the program path first). When
    // there are any, they become the current ones and the pages get them.
    void handle_cli_arguments(const std::vector<std::string>& args);

    // The URLs that opened the program last; none before any.
    std::optional<std::vector<std::string>> current() const;

private:
    InvokeResponse get_current(const CommandCall& call) const;
    std::vector<std::string> scheme_urls(const std::vector<std::string>& args) const;

    std::weak_ptr<AppHandle> app_;
    std::vector<std::string> schemes_;
    std::string product_name_;
    mutable std::mutex mutex_;
    std::optional<std::vector<std::string>> current_;
};

}  // namespace fw
