#include "platform/desktop/installation.h"

#include <unistd.h>

#include <filesystem>
#include <system_error>

#include "platform/files/known_folders.h"
#include "platform/process/process_info.h"

namespace platform {

std::optional<std::string> installed_launcher() {
    namespace fs = std::filesystem;
    const auto home = env_var("HOME");
    if (!home || home->empty() || (*home)[0] != '/') return std::nullopt;
    std::error_code ec;
    const fs::path lib = fs::canonical(fs::path(*home) / ".local/lib/tovrane", ec);
    if (ec) return std::nullopt;
    const fs::path program = fs::canonical(executable_path(), ec);
    if (ec || program.parent_path().parent_path() != lib) return std::nullopt;
    const std::string launcher = *home + "/.local/bin/tovrane";
    if (::access(launcher.c_str(), X_OK) != 0) return std::nullopt;
    return launcher;
}

}  // namespace platform
