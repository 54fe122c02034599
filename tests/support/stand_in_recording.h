// A media runtime whose media program is the scripted stand-in
// (tests/recording/stand-in-media, which runs the protocol-speaking
// fake_media_worker unless STAND_IN_SCENARIO names a fault), in a private
// folder that is also the user profile and the cache folder for as long as
// the object lives. Recordings started through it are real entries of the
// process-wide slot with real (stand-in) media processes.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "base/json.h"
#include "webview/app_handle.h"
#include "webview/headless/headless_app.h"
#include "src/recording/active_recording.h"
#include "src/recording/meeting_audio_commands.h"

namespace test_support {

inline constexpr const char* kStandInChat = "0f8fad5b-d9cb-469f-a165-70867728950e";

class StandInRuntime {
public:
    StandInRuntime() {
        namespace fs = std::filesystem;
        char tmpl[] = "/tmp/tovrane-stand-in-XXXXXX";
        dir_ = ::mkdtemp(tmpl);
        const fs::path runtime = dir_ / "res" / "resources" / "meeting-media";
        fs::create_directories(runtime / "bin");
        std::ofstream(runtime / "manifest.json") << R"({"sourceHash":")" << std::string(64, 'c') << "\"}";
        fs::copy_file(fs::path(TOVRANE_SOURCE_DIR) / "tests/recording/stand-in-media",
                      runtime / "bin" / "tovrane-meeting-media");
        set("USERPROFILE", dir_.string());
        set("XDG_CACHE_HOME", (dir_ / "cache").string());
        set("STAND_IN_WORKER", std::string(TOVRANE_BUILD_DIR) + "/tests/fake_media_worker");
        set("STAND_IN_SCENARIO", "normal");
        set("FAKE_MEDIA_SCENARIO", "normal");
        fw::headless::Options options;
        options.resource_dir = dir_ / "res";
        app_ = *fw::headless::HeadlessApp::build(fw::Builder{}, fw::AppConfig{}, options);
    }
    ~StandInRuntime() {
        for (auto& [name, value] : saved_) {
            if (value) {
                ::setenv(name.c_str(), value->c_str(), 1);
            } else {
                ::unsetenv(name.c_str());
            }
        }
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    StandInRuntime(const StandInRuntime&) = delete;
    StandInRuntime& operator=(const StandInRuntime&) = delete;

    const std::filesystem::path& dir() const { return dir_; }
    const std::shared_ptr<fw::headless::HeadlessApp>& app() const { return app_; }

    // Sets a variable for the stand-in (and this process) until the end.
    void set(const std::string& name, const std::string& value) {
        if (saved_.find(name) == saved_.end()) {
            const char* old = std::getenv(name.c_str());
            saved_.emplace(name, old ? std::optional<std::string>(old) : std::nullopt);
        }
        ::setenv(name.c_str(), value.c_str(), 1);
    }

    static base::json::Json recovery(const std::string& rec) {
        return base::json::Json{{"recordingId", rec}, {"chatId", kStandInChat}, {"userId", "u1"},
                                {"storageKind", "native"}, {"version", 1}};
    }

    tovrane::RecordingAnswer start(const std::string& rec, bool system = false) {
        return tovrane::start_native_meeting_recording(app_, kStandInChat, rec, system, recovery(rec));
    }

    // Whether the slot's media process of `rec` has ended (none: the slot
    // does not name it).
    static std::optional<bool> exited(const std::string& rec) {
        auto locked = tovrane::ACTIVE_NATIVE_RECORDING().lock();
        const auto& entry = *locked.guard;
        if (!entry || entry->recording_id != rec) return std::nullopt;
        return media_host::snapshot_media_process(*entry->handle).exited;
    }

private:
    std::filesystem::path dir_;
    std::shared_ptr<fw::headless::HeadlessApp> app_;
    std::map<std::string, std::optional<std::string>> saved_;
};

}  // namespace test_support
