// An application that records what the commands ask of it, and a helper
// that runs one call and waits for its answer.
#pragma once

#include <chrono>
#include <future>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "src/ipc/dispatcher.h"
#include "webview/headless/headless_app.h"

namespace tovrane::testing {

// An application without a display that records what the commands ask of
// it (events, exit requests).
inline std::shared_ptr<fw::headless::HeadlessApp> recording_app() {
    return *fw::headless::HeadlessApp::build(fw::Builder{}, fw::AppConfig{}, {});
}

inline fw::InvokeResponse invoke(std::span<const CommandEntry> table, const std::string& command,
                                 base::json::Json args = base::json::Json::object(),
                                 std::shared_ptr<fw::AppHandle> app = recording_app()) {
    auto promise = std::make_shared<std::promise<fw::InvokeResponse>>();
    auto future = promise->get_future();
    const fw::Invocation call{"main", "http://127.0.0.1:3416/", command, std::move(args)};
    const bool known = dispatch_with(table, call, std::move(app),
                                     [promise](fw::InvokeResponse r) { promise->set_value(std::move(r)); });
    EXPECT_TRUE(known) << command;
    if (!known || future.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
        return fw::InvokeResponse{false, "no answer"};
    }
    return future.get();
}

inline fw::InvokeResponse invoke(const std::string& command, base::json::Json args = base::json::Json::object(),
                                 std::shared_ptr<fw::AppHandle> app = recording_app()) {
    return invoke(command_table(), command, std::move(args), std::move(app));
}

}  // namespace tovrane::testing
