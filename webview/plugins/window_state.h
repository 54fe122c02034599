// The window-state plugin: keeps each window's size, position, maximized
// state and visibility in a file of the application's configuration folder
// and restores them when the window is created again.
//
// Its commands ("plugin:window-state|{command}"):
//
// | command           | arguments                 | answer                                     |
// |-------------------|---------------------------|--------------------------------------------|
// | filename          | none                      | the state file's name                      |
// | save_window_state | flags (number)            | null; every window's state under `flags`   |
// |                   |                           | written to the file                        |
// | restore_state     | label, flags (number)     | null; the window's saved state applied     |
// |                   |                           | under `flags` (only the caller's own        |
// |                   |                           | window; "window not found" for none)       |
#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "webview/app.h"
#include "webview/command_table.h"

namespace fw {

namespace state_flags {
inline constexpr std::uint32_t SIZE = 1;
inline constexpr std::uint32_t POSITION = 2;
inline constexpr std::uint32_t MAXIMIZED = 4;
inline constexpr std::uint32_t VISIBLE = 8;
inline constexpr std::uint32_t DECORATIONS = 16;
inline constexpr std::uint32_t FULLSCREEN = 32;
inline constexpr std::uint32_t ALL = 63;
}  // namespace state_flags

class WindowStatePlugin : public TablePlugin {
public:
    struct Options {
        std::uint32_t flags = state_flags::ALL;
        // Windows whose state is neither kept nor restored.
        std::vector<std::string> denylist;
        std::string filename = ".window-state.json";
    };

    explicit WindowStatePlugin(Options options);

    base::Status setup(const AppHandlePtr& app) override;
    void on_window_created(Window& window) override;
    void on_window_event(Window& window, const WindowEvent& event) override;
    void on_run_event(AppHandle& app, const RunEvent& event) override;

    // Records the state of every open window under `flags` and writes the
    // file.
    base::Status save(AppHandle& app, std::uint32_t flags);

private:
    InvokeResponse filename(const CommandCall& call) const;
    base::Status save_window_state(const CommandCall& call);
    base::Status restore_state(const CommandCall& call);

    bool denied(const std::string& label) const;
    // Applies the saved state of `window` under `flags`.
    void restore(Window& window, std::uint32_t flags);
    void remember(Window& window, std::uint32_t flags);
    base::Status write_file();

    Options options_;
    std::optional<std::filesystem::path> file_;
    std::mutex mutex_;
    base::json::Json states_ = base::json::Json::object();
};

// Saves the state of all windows through the registered plugin.
base::Status save_window_state(AppHandle& app, std::uint32_t flags);

}  // namespace fw
