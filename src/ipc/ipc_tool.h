// `tovrane-ipc`: runs IPC calls through the real permission check and
// dispatcher the way a page makes them, without a window.
#pragma once

#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "webview/app_handle.h"
#include "webview/core/core_modules.h"
#include "webview/plugins/dialog.h"
#include "webview/plugins/fs.h"
#include "webview/plugins/notification.h"
#include "webview/plugins/opener.h"
#include "webview/plugins/shell.h"

namespace tovrane {

// The tool's application handle: every emitted event becomes a JSON line
// {"event":…,"target":…,"payload":…} on standard error (target null for all
// windows), a call of a page's callback (a channel's message) the line
// {"callback":…,"target":…,"payload":…}, and an exit request the line
// {"exit_requested":code}.
class ConsoleAppHandle : public fw::AppHandle {
public:
    // `config` names the per-application folders and carries the plugin
    // settings, as in the program; `fs_scope` judges the file plugin's paths
    // (none: every path refused); `opener_policy` admits the addresses the
    // opener may open (none without one).
    explicit ConsoleAppHandle(fw::AppConfig config = {}, fw::FsPlugin::PathScope fs_scope = {},
                              fw::UrlPolicy opener_policy = {});
    const fw::AppConfig& config() const override { return config_; }
    base::Status emit(const std::string& event, const base::json::Json& payload) override;
    base::Status emit_to(const std::string& label, const std::string& event,
                         const base::json::Json& payload) override;
    base::Status emit_ordered(const std::string& event, const base::json::OrderedJson& payload) override;
    base::Status call_page(const std::string& label, std::uint32_t callback,
                           const base::json::Json& value) override;
    void request_exit(int code) override;
    // The plugins that need no display, as the program has them (the dialog
    // plugin answers that this application shows no dialogs), and the
    // framework's core modules (those about windows find none).
    fw::Plugin* plugin(std::string_view name) override;
    fw::ResourceTable* resources() override { return &resources_; }

private:
    fw::AppConfig config_;
    fw::FsPlugin fs_;
    fw::NotificationPlugin notification_;
    fw::OpenerPlugin opener_;
    fw::ShellPlugin shell_;
    fw::DialogPlugin dialog_;
    fw::core::CoreModules core_;
    fw::ResourceTable resources_;
};

// Receives each answer line of the tool (without its line feed) as the
// pieces it is made of, so a large answer is never copied to be joined.
using AnswerSink = std::function<void(std::span<const std::string_view> pieces)>;

// The whole tool; returns its exit code (0 answered, 1 rejected, 2 usage).
// Answers go to `answers`; whatever the commands print goes to the console.
int run_ipc_tool(const std::vector<std::string>& args, const AnswerSink& answers);

}  // namespace tovrane
