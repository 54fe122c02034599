// Shared pieces of the server supervision tests: a recording application
// handle, a private home folder, a copy of the packaged web application
// that a test may alter, and small waits.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/json.h"
#include "webview/app_handle.h"
#include "tests/support/wait.h"

namespace tovrane::node::testing {

namespace fs = std::filesystem;

inline const fs::path kPackageDir = fs::path(TOVRANE_BUILD_DIR) / "bin";
inline const fs::path kFixtureDir = fs::path(TOVRANE_SOURCE_DIR) / "tests" / "node" / "fixtures";
inline const fs::path kBundledNode = kPackageDir / "runtime" / "bin" / "node";

// The variables the server is started with, in the order they are set.
inline const std::vector<std::string> kServerEnvironmentRows{
    "PATH", "HOME", "USER", "SHELL", "NODE_ENV", "NODE_COMPILE_CACHE", "WORKERS", "PORT", "DESKTOP_SERVER_PORT",
    "HOSTNAME", "IS_DESKTOP", "DESKTOP_MODE", "NEXT_PUBLIC_APP_VERSION", "DEPLOYMENT_MODE", "TOVRANE_REGION",
    "NEXT_PUBLIC_TOVRANE_REGION", "CLOUD_API_URL", "NEXT_PUBLIC_CLOUD_API_URL", "DESKTOP_DB_PATH", "NEXTAUTH_URL",
    "APP_URL", "NEXT_PUBLIC_APP_URL", "LLM_BASE_URL", "LLM_MODEL", "LLM_VISION_LANGUAGE_MODEL", "LLM_IMAGE_MODEL",
    "LLM_EMBEDDING_MODEL", "LLM_EMBEDDING_BASE_URL", "TELEGRAM_MODE", "ANTHROPIC_BASE_URL", "API_TIMEOUT_MS",
    "CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "CLAUDE_CODE_TMPDIR", "CLAUDE_DISABLE_URL_SAFETY_CHECK",
    "RUZOZIZIVUZ_HOME", "TOVRANE_BROWSER_LAUNCH_URL", "TOVRANE_BROWSER_LAUNCH_TOKEN", "TOVRANE_BROWSER_STATE_DIR",
    "TOVRANE_STARTUP_ID"};

// Records what the supervision sends to the pages.
class RecordingHandle : public fw::AppHandle {
public:
    struct Event {
        std::string name;
        base::json::Json payload;
        std::chrono::steady_clock::time_point at;
    };

    explicit RecordingHandle(fs::path resource_dir = kPackageDir, bool has_main_window = true)
        : resource_dir_(std::move(resource_dir)), has_main_(has_main_window) {}

    base::Status emit(const std::string& event, const base::json::Json& payload) override {
        std::lock_guard lock(mutex_);
        events_.push_back({event, payload, std::chrono::steady_clock::now()});
        return {};
    }
    base::Status emit_to(const std::string&, const std::string& event, const base::json::Json& payload) override {
        return emit(event, payload);
    }
    base::Status eval_in_window(const std::string& label, const std::string& script) override {
        if (label != "main" || !has_main_) return base::err("window not found: " + label);
        std::lock_guard lock(mutex_);
        scripts_.push_back(script);
        return {};
    }
    base::Result<std::filesystem::path> resource_dir() override { return resource_dir_; }
    void request_exit(int) override {}

    std::vector<Event> events() const {
        std::lock_guard lock(mutex_);
        return events_;
    }
    std::vector<std::string> scripts() const {
        std::lock_guard lock(mutex_);
        return scripts_;
    }
    std::vector<std::string> statuses() const {
        std::vector<std::string> out;
        for (const auto& e : events()) {
            if (e.name == "server-status") out.push_back(e.payload["status"].get<std::string>());
        }
        return out;
    }

private:
    fs::path resource_dir_;
    bool has_main_;
    mutable std::mutex mutex_;
    std::vector<Event> events_;
    std::vector<std::string> scripts_;
};

// The stored form of a start-up secret setting: base64 of base64 of the value.
inline std::string stored_secret(const std::string& value) {
    const auto encode = [](const std::string& in) {
        static const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
        std::string out;
        unsigned bits = 0;
        int n = 0;
        for (unsigned char c : in) {
            bits = (bits << 8) | c;
            n += 8;
            while (n >= 6) {
                n -= 6;
                out += alphabet[(bits >> n) & 63];
            }
        }
        if (n > 0) out += alphabet[(bits << (6 - n)) & 63];
        while (out.size() % 4) out += '=';
        return out;
    };
    return encode(encode(value));
}

inline fs::path make_temp_dir(const std::string& tag) {
    std::string pattern = "/tmp/tovrane-" + tag + "-XXXXXX";
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    return fs::path(::mkdtemp(buf.data()));
}

inline std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

inline void write_file(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// A user of our own: the product folder, the data folder and the
// temporary folder all live under one private folder.
class TempHome {
public:
    TempHome() : dir_(make_temp_dir("node-home")) {
        ::setenv("USERPROFILE", dir_.c_str(), 1);
        ::setenv("HOME", dir_.c_str(), 1);
        ::unsetenv("APPDATA");
        ::unsetenv("LOCALAPPDATA");
        ::unsetenv("TOVRANE_REGION");
        ::unsetenv("CLOUD_API_URL");
        ::unsetenv("RUZOZIZIVUZ_HOME");
        ::unsetenv("NODEJS_DIST_BASE_URL");
        fs::create_directories(dir_ / "tmp");
        ::setenv("TMPDIR", (dir_ / "tmp").c_str(), 1);
        // Only the machine's own Node.js (too old) is on the search path.
        ::setenv("PATH", "/usr/bin:/bin", 1);
    }
    ~TempHome() {
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    const fs::path& dir() const { return dir_; }
    fs::path product() const { return dir_ / ".tovrane-cn"; }
    fs::path data() const { return product() / "data"; }

private:
    fs::path dir_;
};

// A copy of the packaged web application beside a link to the bundled
// runtime, for tests that change a script or add a migration.
inline fs::path copy_package(const fs::path& into) {
    const fs::path standalone = into / "_up_" / ".next" / "standalone";
    fs::create_directories(standalone.parent_path());
    fs::copy(kPackageDir / "_up_" / ".next" / "standalone", standalone, fs::copy_options::recursive);
    fs::create_directory_symlink(kPackageDir / "runtime", into / "runtime");
    return into;
}

inline fs::path web_dir(const fs::path& package) { return package / "_up_" / ".next" / "standalone" / "apps" / "web"; }

using test_support::wait_until;

}  // namespace tovrane::node::testing
