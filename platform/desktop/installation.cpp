#include "platform/desktop/installation.h"

#include <poll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "base/os_error.h"
#include "platform/desktop/install_layout.h"
#include "platform/files/fd.h"
#include "platform/files/known_folders.h"
#include "platform/process/process_info.h"

namespace platform {
namespace {

namespace fs = std::filesystem;

struct Installed {
    fs::path lib;     // the install folder, as its real path
    fs::path folder;  // the running program's version folder in it
};

std::optional<std::string> home() {
    auto value = env_var("HOME");
    if (!value || value->empty() || (*value)[0] != '/') return std::nullopt;
    return value;
}

// The running program's place when it is an installed copy.
std::optional<Installed> installed() {
    const auto h = home();
    if (!h) return std::nullopt;
    std::error_code ec;
    const fs::path lib = fs::canonical(fs::path(*h) / install_layout::LIB_HOME, ec);
    if (ec) return std::nullopt;
    const fs::path program = fs::canonical(executable_path(), ec);
    if (ec || program.parent_path().parent_path() != lib) return std::nullopt;
    return Installed{lib, program.parent_path()};
}

bool is_real_folder(const fs::path& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool is_plain_file(const fs::path& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Descriptors of the processes we can see that run a program from
// `folder`; nothing for one that ended meanwhile.
std::vector<UniqueFd> processes_running_from(const fs::path& folder) {
    const std::string prefix = folder.string() + "/";
    std::vector<UniqueFd> found;
    std::error_code ec;
    for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::error_code link_ec;
        const fs::path exe = fs::read_symlink(it->path() / "exe", link_ec);
        if (link_ec || !exe.string().starts_with(prefix)) continue;
        const int fd = static_cast<int>(::syscall(SYS_pidfd_open, std::stoi(name), 0));
        if (fd >= 0) found.emplace_back(fd);
    }
    return found;
}

// Waits until every process in `processes` has ended, up to `limit`;
// whether they all did. The version just replaced is often still on its
// way out when the new one starts (a relaunch starts it from the old one's
// exit), so its folder is taken once it has gone.
bool all_ended(const std::vector<UniqueFd>& processes, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (const auto& process : processes) {
        pollfd p{process.get(), POLLIN, 0};
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return false;
            const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
            if (ready > 0) break;
            if (ready < 0 && errno != EINTR) return false;
        }
    }
    return true;
}

}  // namespace

std::optional<std::string> installed_launcher() {
    const auto place = installed();
    if (!place) return std::nullopt;
    const std::string launcher = *home() + "/" + std::string(install_layout::LAUNCHER_HOME);
    if (::access(launcher.c_str(), X_OK) != 0) return std::nullopt;
    return launcher;
}

std::string installed_desktop_id() { return fs::path(install_layout::ENTRY_DATA).filename().string(); }

base::Result<std::vector<std::string>> remove_older_versions(std::chrono::milliseconds wait_for_running) {
    std::vector<std::string> removed;
    const auto place = installed();
    if (!place) return removed;
    std::error_code ec;
    const fs::path current = fs::canonical(place->lib / install_layout::CURRENT_LINK, ec);
    // An older version started by hand leaves the others alone: only the
    // version the launcher starts cleans up after the installs.
    if (ec || current != place->folder) return removed;
    for (fs::directory_iterator it(place->lib, ec), end; !ec && it != end; it.increment(ec)) {
        const fs::path folder = it->path();
        const std::string name = folder.filename().string();
        if (name.starts_with(".") || folder == place->folder || !is_real_folder(folder)) continue;
        if (!is_plain_file(folder / install_layout::VERSION_MARKER)) continue;
        if (!all_ended(processes_running_from(folder), wait_for_running)) continue;
        // Renamed first, to a name the installer's clean-up takes away, so
        // that a removal cut short leaves no half folder under a version's
        // name.
        const fs::path doomed = place->lib / (".replaced." + name + "." + std::to_string(::getpid()));
        std::error_code remove_ec;
        fs::rename(folder, doomed, remove_ec);
        if (!remove_ec) fs::remove_all(doomed, remove_ec);
        if (remove_ec) {
            return base::err(fmt::format("Failed to remove {}: {}", folder.string(),
                                         base::os_error_text(remove_ec.value())));
        }
        removed.push_back(folder.string());
    }
    if (ec) return base::err(fmt::format("Failed to list {}: {}", place->lib.string(), base::os_error_text(ec.value())));
    return removed;
}

}  // namespace platform
