// An application handle that records what the commands ask of it, and a
// helper that runs one call and waits for its answer.
#pragma once

#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "src/ipc/dispatcher.h"

namespace tovrane::testing {

class RecordingApp : public fw::AppHandle {
public:
    base::Status emit(const std::string& event, const base::json::Json&) override {
        std::lock_guard lock(mutex);
        events.push_back(event);
        return {};
    }
    base::Status emit_to(const std::string& label, const std::string& event, const base::json::Json&) override {
        std::lock_guard lock(mutex);
        events.push_back(label + ":" + event);
        return {};
    }
    void request_exit(int code) override {
        std::lock_guard lock(mutex);
        exit_codes.push_back(code);
    }

    std::mutex mutex;
    std::vector<std::string> events;
    std::vector<int> exit_codes;
};

inline fw::InvokeResponse invoke(std::span<const CommandEntry> table, const std::string& command,
                                 base::json::Json args = base::json::Json::object(),
                                 std::shared_ptr<fw::AppHandle> app = std::make_shared<RecordingApp>()) {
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
                                 std::shared_ptr<fw::AppHandle> app = std::make_shared<RecordingApp>()) {
    return invoke(command_table(), command, std::move(args), std::move(app));
}

}  // namespace tovrane::testing
