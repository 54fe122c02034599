// Turns an authorised launch request into a dedicated browser: the request
// rules (an allowed browser, a profile folder named by 32 lower-case hex
// digits directly in the state folder's "profiles" folder), the executable
// lookup, the folders and their canonical check, and the detached start
// with remote debugging on the loopback interface.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "src/services/launch_reader.h"

namespace tovrane::browser {

// Where each browser is looked for: program names on our PATH in order,
// then fixed places.
struct BrowserLauncherSettings {
    std::vector<std::string> chrome_names{"google-chrome-stable", "google-chrome", "chromium", "chromium-browser"};
    std::vector<std::string> chrome_places{"/opt/google/chrome/chrome"};
    std::vector<std::string> edge_names{"microsoft-edge-stable", "microsoft-edge"};
    std::vector<std::string> edge_places{"/opt/microsoft/msedge/msedge"};
};

std::optional<LaunchRequest> validate_launch_request(const std::string& state_dir, std::string_view body);

// The executable for `browser` ("chrome" or "edge"), canonical; none when
// no usable copy is installed. Confined copies (snap, flatpak) are passed
// over: they cannot use a profile folder under a hidden home folder.
std::optional<std::string> find_browser_executable(const std::string& browser,
                                                   const BrowserLauncherSettings& settings);

// Success, or "browser_not_installed", "invalid_browser_profile",
// "browser_profile_unavailable: {}" or "browser_launch_failed: {}".
base::Status launch_dedicated_browser(const std::string& state_dir, const LaunchRequest& request,
                                      const BrowserLauncherSettings& settings = {});

std::string browser_profile_unavailable_error(int errnum);
std::string browser_launch_failed_error(const std::string& os_error_text);

}  // namespace tovrane::browser
