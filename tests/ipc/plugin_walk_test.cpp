// Every "plugin:" key the grant table admits reaches a plugin or core module
// that knows the command: none answers "Command … not found".
#include <string>

#include <gtest/gtest.h>

#include "config/app_context.h"
#include "webview/plugins/deep_link.h"
#include "webview/plugins/dialog.h"
#include "webview/plugins/fs.h"
#include "webview/plugins/global_shortcut.h"
#include "webview/headless/headless_app.h"
#include "webview/plugins/notification.h"
#include "webview/plugins/opener.h"
#include "webview/plugins/shell.h"
#include "webview/plugins/window_state.h"
#include "src/ipc/app_context.h"
#include "src/node/status.h"

namespace {

TEST(PluginWalk, NoAdmittedPluginKeyAnswersNotFound) {
    auto context = std::make_shared<const config::ApplicationContext>(config::build_application_context());
    fw::Builder builder;
    // The plugins the program registers, in its order.
    builder.plugin(std::make_unique<fw::DeepLinkPlugin>())
        .plugin(std::make_unique<fw::ShellPlugin>())
        .plugin(std::make_unique<fw::OpenerPlugin>(tovrane::opener_url_policy(context)))
        .plugin(std::make_unique<fw::FsPlugin>(tovrane::fs_path_scope(context)))
        .plugin(std::make_unique<fw::DialogPlugin>())
        .plugin(std::make_unique<fw::WindowStatePlugin>(fw::WindowStatePlugin::Options{}))
        .plugin(std::make_unique<fw::NotificationPlugin>())
        .plugin(std::make_unique<fw::GlobalShortcutPlugin>())
        .invoke_handler(tovrane::make_invoke_handler(context));
    auto built = fw::headless::HeadlessApp::build(std::move(builder), tovrane::to_window_config(*context));
    ASSERT_TRUE(built.ok()) << built.error();
    auto app = *built;
    for (const char* label : {"main", "meeting-recording-overlay", "agent-debug", "connector-events"}) {
        fw::WindowConfig w;
        w.label = label;
        ASSERT_TRUE(app->create_window(w, nullptr).ok());
    }

    // The local server stands ready and confirmed ours, so its pages hold
    // their grants.
    tovrane::node::SERVER_READY = true;
    tovrane::node::note_listener_confirmed(true);
    std::size_t walked = 0;
    for (const auto& [key, grants] : context->acl.allowed) {
        if (!key.starts_with("plugin:")) continue;
        ASSERT_FALSE(grants.empty());
        ASSERT_FALSE(grants[0].windows.empty());
        // Each call is made from a window the key is granted to, by a page of
        // the local server.
        fw::Invocation call{grants[0].windows[0], "http://127.0.0.1:3416/", key, base::json::Json::object(), app};
        const auto answer = app->invoke(call);
        EXPECT_NE(answer.value_text(), base::json::dump(base::json::Json("Command " + key + " not found"))) << key;
        EXPECT_EQ(answer.value_text().find("not allowed by ACL"), std::string::npos) << key;
        ++walked;
    }
    EXPECT_GT(walked, 0u);
}

}  // namespace
