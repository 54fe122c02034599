// The shell plugin: opens a web address, mail or phone link with the
// desktop's default application. The plugin settings ("shell" in the
// application configuration) decide what may be opened: {"open": true} or
// no setting admits what the default scope admits,
// ^((mailto:\w+)|(tel:\w+)|(https?://\w+)).+ ; a text is a scope of the
// application's own (matched against the whole value); {"open": false}
// turns opening off.
//
// Commands ("plugin:shell|{command}"):
//
// | command | arguments | answer |
// |---|---|---|
// | open | `path` text; `with` text? ("xdg-open" or "gio": the desktop's default, as without it) | null once the application has started; the refusal or the desktop's error otherwise |
#pragma once

#include <optional>
#include <regex>
#include <string>

#include "webview/command_table.h"

namespace fw {

inline constexpr const char* SHELL_DEFAULT_OPEN_SCOPE = R"(^((mailto:\w+)|(tel:\w+)|(https?://\w+)).+)";

class ShellPlugin : public TablePlugin {
public:
    ShellPlugin();

    // Reads the open scope from the plugin settings; a scope text that is
    // no valid expression fails the build.
    base::Status setup(const AppHandlePtr& app) override;
    // The same from the plugin settings of a configuration ({"shell": …}).
    base::Status configure(const base::json::Json& plugins);

    // Opens `path` when the open scope admits it; "with" as the command.
    base::Status open(const std::string& path, const std::optional<std::string>& with) const;

private:
    base::Status open_command(const CommandCall& call) const;

    std::string scope_text_ = SHELL_DEFAULT_OPEN_SCOPE;
    std::optional<std::regex> scope_ = std::regex(SHELL_DEFAULT_OPEN_SCOPE);
};

}  // namespace fw
