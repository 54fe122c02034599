/*
 * Checks a value against one regular expression and hands it to the desktop's default application
 * when the whole of it matches. The plugin settings choose that expression while the application
 * is being set up; until then the default scope holds. scope_ without a value means that opening
 * is turned off, and scope_text_ holds the same expression as text for the refusal message.
 */
#include "webview/plugins/shell.h"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "webview/plugin_args.h"
#include "platform/desktop/opener.h"
#include "platform/net/url.h"

namespace fw {
namespace {

// The byte goes in as unsigned char because std::tolower is undefined for negative values, which a
// plain char can give for bytes of non-ASCII text.
std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// The programs the framework lets a page name: the desktop's own openers
// open as we do; the others are programs of other platforms, or browsers
// this program does not start by name.
constexpr std::array<std::string_view, 2> DEFAULT_OPENERS = {"xdg-open", "gio"};
// Entries stay in lower case: open() lowers the given name before comparing, so a capital letter
// here would never match.
constexpr std::array<std::string_view, 9> OTHER_PROGRAMS = {"open",    "start",         "gnome-open",
                                                            "kde-open", "wslview",      "firefox",
                                                            "google chrome", "chromium", "safari"};

}  // namespace

ShellPlugin::ShellPlugin() : TablePlugin("shell", {NullArgument::Missing}) {
    using enum ArgKind;
    set_table({{"open", Runs::Sync, {{"path", Text}, {"with", OptText}}, member(&ShellPlugin::open_command)}});
}

base::Status ShellPlugin::setup(const AppHandlePtr& app) { return configure(app->config().plugins); }

base::Status ShellPlugin::configure(const base::json::Json& plugins) {
    const base::json::Json* settings = base::json::member(plugins, "shell");
    const base::json::Json* open = settings ? base::json::member(*settings, "open") : nullptr;
    // No setting, null and true leave scope_ as it stands, which on a fresh plugin is the default
    // scope.
    if (open == nullptr || open->is_null() || (open->is_boolean() && open->get<bool>())) return {};
    if (open->is_boolean()) {
        scope_.reset();
        return {};
    }
    if (!open->is_string()) return base::err("shell > open must be a boolean or a text");
    // The text is kept beside the compiled form because std::regex does not give its source back.
    // A setting of tel:\d+ is stored as ^tel:\d+$.
    scope_text_ = "^" + open->get<std::string>() + "$";
    try {
        scope_ = std::regex(scope_text_);
    } catch (const std::regex_error& e) {
        return base::err(fmt::format("shell > open is no valid expression: {}", e.what()));
    }
    return {};
}

base::Status ShellPlugin::open(const std::string& path, const std::optional<std::string>& with) const {
    // `with` is settled before the scope, so "Firefox" gets the unsupported error and an unlisted
    // name the unknown one even while opening is off. "XDG-Open" is lowered, found among the
    // default openers and goes on as if no program had been named.
    if (with) {
        const auto program = lower(*with);
        const bool default_opener = std::find(DEFAULT_OPENERS.begin(), DEFAULT_OPENERS.end(), program) !=
                                    DEFAULT_OPENERS.end();
        if (!default_opener) {
            if (std::find(OTHER_PROGRAMS.begin(), OTHER_PROGRAMS.end(), program) != OTHER_PROGRAMS.end()) {
                return base::err(unsupported_on_this_platform(fmt::format("plugin:shell|open with {}", *with)));
            }
            return base::err(fmt::format("unknown program {}", *with));
        }
    }
    if (!scope_) return base::err("the shell's open function is turned off");
    // regex_match needs the whole value to match. Under the default scope "tel:55" passes, while
    // "tel:5" fails: \w+ takes the 5 and nothing is left for the final .+ to match.
    if (!std::regex_match(path, *scope_)) {
        return base::err(fmt::format("Scope validation failed: `{}` does not match the open scope `{}`", path,
                                     scope_text_));
    }
    // An address goes to its scheme's handler; a local path (a scope of
    // the application's own may admit one) to its file's application.
    if (platform::url::scheme_and_path(path)) return platform::open_url(path);
    return platform::open_path(path);
}

base::Status ShellPlugin::open_command(const CommandCall& c) const { return open(c.text("path"), c.opt_text("with")); }

}  // namespace fw
