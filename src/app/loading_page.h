// Window "main" opens at once on a local loading page; a background thread
// waits for the local server and then shows its pages, or shows why it
// could not. A navigation guard deletes the loading page copy once the
// server's pages are reached and never lets the window go back to it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "webview/app_handle.h"
#include "platform/net/url.h"
#include "src/node/port.h"
#include "src/node/status.h"

namespace tovrane {

// "http://127.0.0.1:3416"
std::string server_address();
// The server address with "/desktop/meeting-recording-overlay".
std::string overlay_address();

inline constexpr std::string_view LOADING_PAGE_NAME = "loading.html";
inline constexpr std::string_view LOADING_PAGE_COPY_NAME = "tovrane_loading.html";

struct NavigationTimings {
    std::uint32_t max_polls = 12000;
    std::chrono::milliseconds poll_interval{25};
};

// Who holds the server port. Empty: the server supervision's judgement
// against its child; tests that serve the pages themselves put their own.
using ServerPortCheck = std::function<node::PortHolder()>;

// The guard of window "main"'s navigations. The server's pages get the
// pages' rights, so the window goes to the server's origin only while the
// port is our own server child's.
class NavigationGuard {
public:
    // `copy`: the loading page copy, when one was made.
    NavigationGuard(std::optional<std::filesystem::path> copy, platform::url::Origin server,
                    ServerPortCheck port_check = {});

    // Allows or refuses a navigation to `target`.
    bool operator()(const std::string& target) const;

private:
    struct State {
        std::optional<std::filesystem::path> copy;
        platform::url::Origin server;
        ServerPortCheck port_check;
        std::atomic<bool> server_reached{false};
    };
    std::shared_ptr<State> state_;
};

// Creates window "main" from its declaration, on the loading page copy when
// its start address is an "about:" address.
base::Status start_main_window_on_loading_page(const fw::AppHandlePtr& app, const ServerPortCheck& port_check = {});

// The navigation thread's body. Nothing is loaded from the server's port
// unless our own server child holds it; when someone else does, that is
// the start-up error shown.
void wait_and_navigate(const fw::AppHandlePtr& app, const NavigationTimings& timings = {},
                       const ServerPortCheck& port_check = {});

// Takes the windows off the server's pages the moment the server is lost,
// before any restart: whoever takes the port meanwhile serves that origin.
// Window "main" shows a fresh loading page with `status`, the overlay a
// blank page; "main" and the overlay go back once a restart is confirmed
// (as at the start, through wait_and_navigate), or "main" shows why not.
void leave_server_origin(const fw::AppHandlePtr& app, const std::string& status,
                         const NavigationTimings& timings = {}, const ServerPortCheck& port_check = {});

// The script that shows "Error: {text}" on the loading page.
std::string set_loading_status_text(std::string_view text);

// Shows the failure script again when window "main" finishes loading the
// loading page: a script run while the page still loads lands on the
// document it replaces and is lost.
void replay_loading_status(fw::WebView& view, const fw::PageLoadEvent& event);

// Deletes this run's loading page copy and its private folder, if still
// there. Called when the program exits.
void remove_loading_page_copy();

// Deletes the loading page folders in `temp` that earlier runs of this user
// left behind: those whose owning process is gone. Folders of other users
// and of running programs stay.
void remove_stale_loading_pages(const std::filesystem::path& temp);

}  // namespace tovrane
