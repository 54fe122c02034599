// Runs a GTK application in the test process: the event loop on the calling
// thread, the test's driver on a thread of its own once the loop is ready;
// the application exits with 0 when the driver is done.
#pragma once

#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "webview/gtk/gtk_app.h"

namespace test_support {

inline int run_gtk_app(fw::Builder builder, fw::AppConfig config,
                       const std::function<void(const fw::AppHandlePtr&)>& driver,
                       const fw::RunEventHandler& events = nullptr) {
    auto app = fw::gtk::build(std::move(builder), std::move(config));
    EXPECT_TRUE(app.ok()) << (app.ok() ? "" : app.error().text());
    if (!app.ok()) return -1;
    auto handle = (*app)->handle();
    std::thread thread;
    const int code = (*app)->run_return([&](fw::AppHandle& h, const fw::RunEvent& e) {
        if (events) events(h, e);
        if (e.kind == fw::RunEvent::Kind::Ready) {
            thread = std::thread([&driver, handle] {
                driver(handle);
                handle->request_exit(0);
            });
        }
    });
    if (thread.joinable()) thread.join();
    return code;
}

}  // namespace test_support
