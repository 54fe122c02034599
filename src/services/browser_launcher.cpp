/*
 * Checks a launch request, finds an installed browser and starts it detached on the requested
 * profile folder. Validation compares paths purely as text and touches no files. The launch then
 * creates the folders and compares their canonical forms, so a link leading elsewhere is refused
 * before a process is spawned. Validation has to come first, because the launch itself does not
 * check the form of the profile name or the browser value.
 */
#include "src/services/browser_launcher.h"

#include <cstdlib>
#include <filesystem>

#include <fmt/format.h>

#include "base/os_error.h"
#include "platform/files/files.h"
#include "platform/files/folders.h"
#include "platform/process/process.h"
#include "platform/process/thread.h"

namespace tovrane::browser {
namespace {

namespace fs = std::filesystem;

// The components of a path: "/" separates, repeated separators and "."
// components do not count.
std::vector<std::string> components(std::string_view path) {
    // "/a//b/./" gives {"a", "b"}. The leading slash leaves no trace, so callers must test for an
    // absolute path themselves, and ".." is kept as an ordinary component.
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string_view::npos) end = path.size();
        const std::string_view part = path.substr(start, end - start);
        if (!part.empty() && part != ".") out.emplace_back(part);
        start = end + 1;
    }
    return out;
}

bool is_profile_name(std::string_view name) {
    if (name.size() != 32) return false;
    for (char c : name) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

// Expects a canonical path, so that a link pointing into one of these trees is recognised by its
// target. Flatpak is matched anywhere in the path because its installations can be system-wide or
// per user.
bool is_confined_copy(const std::string& canonical) {
    return canonical.starts_with("/snap/") || canonical.starts_with("/var/lib/snapd/") ||
           canonical.find("/flatpak/") != std::string::npos;
}

// An existing regular file, links followed, in its canonical form.
std::optional<std::string> usable_file(const std::string& candidate) {
    const auto info = platform::metadata(candidate, true);
    if (!info || info->kind != platform::FileKind::Regular) return std::nullopt;
    auto canonical = platform::real_path(candidate);
    if (!canonical || is_confined_copy(*canonical)) return std::nullopt;
    return std::move(*canonical);
}

}  // namespace

std::string browser_profile_unavailable_error(int errnum) {
    return fmt::format("browser_profile_unavailable: {}", base::os_error_text(errnum));
}

std::string browser_launch_failed_error(const std::string& os_error_text) {
    return fmt::format("browser_launch_failed: {}", os_error_text);
}

std::optional<LaunchRequest> validate_launch_request(const std::string& state_dir, std::string_view body) {
    auto request = decode_launch_request(body);
    if (!request) return std::nullopt;
    auto parts = components(request->profile_directory);
    // An empty list means the path named only the root; it must be ruled out before `back()` is
    // read here and below.
    if (parts.empty() || parts.back() == "..") return std::nullopt;
    if (request->browser != "edge" && request->browser != "chrome") return std::nullopt;
    // Needed because the component lists compared below are equal for "/a/b" and "a/b".
    if (!request->profile_directory.starts_with('/')) return std::nullopt;
    const std::string name = parts.back();
    parts.pop_back();
    // With the state folder "/s/browser", the request must reduce to {"s", "browser", "profiles"}
    // once its last component is removed. A deeper, shallower or sibling folder therefore fails,
    // while doubled slashes do not matter.
    auto profiles = components(state_dir);
    profiles.emplace_back("profiles");
    if (parts != profiles) return std::nullopt;
    if (!is_profile_name(name)) return std::nullopt;
    return request;
}

// Names on PATH win over fixed places, in list order. A hit that turns out to be confined or not a
// regular file does not end the search; the next name is tried. Any value other than "chrome"
// selects the Edge lists.
std::optional<std::string> find_browser_executable(const std::string& browser,
                                                   const BrowserLauncherSettings& settings) {
    const bool chrome = browser == "chrome";
    const char* path_env = std::getenv("PATH");
    const std::string search = path_env != nullptr ? path_env : "";
    for (const auto& name : chrome ? settings.chrome_names : settings.edge_names) {
        if (auto found = platform::find_in_path(name, search)) {
            if (auto usable = usable_file(*found)) return usable;
        }
    }
    for (const auto& place : chrome ? settings.chrome_places : settings.edge_places) {
        if (auto usable = usable_file(place)) return usable;
    }
    return std::nullopt;
}

base::Status launch_dedicated_browser(const std::string& state_dir, const LaunchRequest& request,
                                      const BrowserLauncherSettings& settings) {
    // Looked up before any folder is made, so a missing browser leaves nothing behind on disk.
    const auto executable = find_browser_executable(request.browser, settings);
    if (!executable) return base::err("browser_not_installed");

    // Folder failures share one error code, completed with the system's text for the call that
    // failed.
    const auto unavailable = [](const base::Error& e) {
        return e.retold(browser_profile_unavailable_error(e.os_code));
    };
    const fs::path state(state_dir);
    const fs::path profiles = state / "profiles";
    if (auto made = platform::create_folders(profiles.native()); !made) return unavailable(made.error());
    // Canonical paths are taken only after creation, since resolving needs existing folders. The
    // state folder may itself be a link because both sides are resolved; but if "profiles" links
    // to "/tmp/p", its parent is "/tmp" and the launch is refused.
    const auto state_real = platform::real_path(state.native());
    if (!state_real) return unavailable(state_real.error());
    const auto profiles_real = platform::real_path(profiles.native());
    if (!profiles_real) return unavailable(profiles_real.error());
    if (fs::path(*profiles_real).parent_path() != fs::path(*state_real)) return base::err("invalid_browser_profile");

    // The profile folder is created only after its parent has passed the check, so nothing is made
    // through a redirected "profiles". The same comparison then catches a profile that is itself a
    // link to another place.
    const fs::path profile(request.profile_directory);
    if (auto made = platform::create_folders(profile.native()); !made) return unavailable(made.error());
    const auto profile_real = platform::real_path(profile.native());
    if (!profile_real) return unavailable(profile_real.error());
    if (fs::path(*profile_real).parent_path() != fs::path(*profiles_real)) return base::err("invalid_browser_profile");

    platform::Command cmd(*executable);
    // Without a requested port this passes 0, which lets the browser choose a free one.
    cmd.arg(fmt::format("--user-data-dir={}", request.profile_directory))
        .arg(fmt::format("--remote-debugging-port={}", request.debugging_port.value_or(0)))
        .arg("--remote-debugging-address=127.0.0.1")
        .arg("--no-first-run")
        .arg("--no-default-browser-check")
        .arg("--new-window")
        .arg("about:blank")
        .standard_input(platform::Stdio::null())
        .standard_output(platform::Stdio::null())
        .standard_error(platform::Stdio::null())
        .new_session();
    auto child = platform::spawn(std::move(cmd));
    // Success from here on means only that the process started, not that its window or debugging
    // port is ready.
    if (!child) return base::err(browser_launch_failed_error(child.error()));

    // The browser outlives us; this thread only collects it when it ends so
    // no zombie stays. Without the thread the child's own clean-up reaps it.
    auto process = std::make_shared<platform::Child>(std::move(*child));
    // The captured pointer keeps the child object alive after this function returns. A thread that
    // cannot be started does not turn the launch into a failure.
    auto reaper = platform::spawn_thread({"task-browser-reaper", 0}, [process] { (void)process->wait(); });
    if (reaper) reaper->detach();
    return {};
}

}  // namespace tovrane::browser
