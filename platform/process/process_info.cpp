/*
 * Answers questions about the running process from two function-local statics and direct system
 * calls. Filling the argument list also makes the first call that resolves the executable path,
 * which is then fixed for later callers; the folder and helper lookups build on that stored path.
 * Nothing locks the argument list, so it must be filled before other threads read it.
 */
#include "platform/process/process_info.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <filesystem>
#include <mutex>

namespace platform {
namespace {

std::vector<std::string>& args_slot() {
    static std::vector<std::string> args;
    return args;
}

// readlink writes no terminating zero, so the string is built from the returned length; a failure
// gives an empty path.
std::string read_exe() {
    char buf[PATH_MAX];
    const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return {};
    return std::string(buf, static_cast<std::size_t>(n));
}

}  // namespace

void set_process_args(int argc, char** argv) {
    auto& args = args_slot();
    args.clear();
    for (int i = 0; i < argc; ++i) args.emplace_back(argv[i] ? argv[i] : "");
    (void)executable_path();
}

const std::vector<std::string>& process_args() { return args_slot(); }

const std::string& executable_path() {
    static const std::string path = read_exe();
    return path;
}

std::string executable_dir() { return std::filesystem::path(executable_path()).parent_path().string(); }

std::optional<std::string> program_beside(std::string_view name) {
    const std::string dir = executable_dir();
    // An empty folder means the path is unknown; going on would look for "/name" in the root
    // folder.
    if (dir.empty()) return std::nullopt;
    std::string path = dir + "/" + std::string(name);
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || ::access(path.c_str(), X_OK) != 0) return std::nullopt;
    return path;
}

base::Result<std::string> current_dir() {
    // The buffer grows from 4096 to 8192, 16384 and so on while getcwd answers ERANGE; another
    // error ends the search.
    std::vector<char> buf(4096);
    while (::getcwd(buf.data(), buf.size()) == nullptr) {
        if (errno != ERANGE) return base::Error::last_os();
        buf.resize(buf.size() * 2);
    }
    return std::string(buf.data());
}

pid_t current_pid() { return ::getpid(); }

uid_t current_uid() { return ::geteuid(); }

// Another user's process answers EPERM: it exists all the same.
bool process_exists(pid_t pid) { return pid > 0 && (::kill(pid, 0) == 0 || errno == EPERM); }

void prepare_process() {
    ::signal(SIGPIPE, SIG_IGN);
    (void)executable_path();
}

void ignore_sigpipe() { ::signal(SIGPIPE, SIG_IGN); }

// _exit runs no atexit handlers or static destructors and flushes no stdio buffers.
void exit_process(int code) { ::_exit(code); }

}  // namespace platform
