// A real HTTP server on loopback for tests: pages, probes and the reports
// pages send back.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>

#include "tests/support/wait.h"

namespace test_support {

class FixtureServer {
public:
    FixtureServer() = default;
    FixtureServer(const FixtureServer&) = delete;
    FixtureServer& operator=(const FixtureServer&) = delete;
    ~FixtureServer() { stop(); }

    httplib::Server& routes() { return server_; }

    // Keeps the body of every POST to `path` as a report.
    void collect_reports(const std::string& path) {
        server_.Post(path, [this](const httplib::Request& req, httplib::Response& res) {
            {
                std::lock_guard lock(mutex_);
                reports_.push_back(req.body);
            }
            cv_.notify_all();
            res.set_content("ok", "text/plain");
        });
    }

    // Listens on 127.0.0.1:`port` (0: any free port); returns the port.
    int start(int port = 0) {
        // Browsers keep connections open; a short keep-alive lets stop()
        // return promptly.
        server_.set_keep_alive_timeout(1);
        port_ = port == 0 ? server_.bind_to_any_port("127.0.0.1") : (server_.bind_to_port("127.0.0.1", port) ? port : -1);
        if (port_ > 0) thread_ = std::thread([this] { server_.listen_after_bind(); });
        return port_;
    }

    void stop() {
        server_.stop();
        if (thread_.joinable()) thread_.join();
    }

    std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }

    std::vector<std::string> reports() const {
        std::lock_guard lock(mutex_);
        return reports_;
    }

    // Waits until some report satisfies `match`; returns it, or "" on time-out.
    std::string wait_report(const std::function<bool(const std::string&)>& match,
                            std::chrono::milliseconds limit = std::chrono::seconds(20)) {
        std::unique_lock lock(mutex_);
        std::string found;
        cv_.wait_for(lock, limit, [&] {
            for (const auto& r : reports_) {
                if (match(r)) {
                    found = r;
                    return true;
                }
            }
            return false;
        });
        return found;
    }

private:
    httplib::Server server_;
    std::thread thread_;
    int port_ = -1;
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<std::string> reports_;
};

}  // namespace test_support
