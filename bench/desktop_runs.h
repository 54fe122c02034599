// Runs of the desktop program and of the reference program (the minimal
// GTK + WebKitGTK program in build/bench/reference/, which starts the bare
// stand-in server) for the benchmarks that measure a whole process tree, and what
// they measure on it: the proportional set size of every process and the
// processor time of every thread.
//
// Both sides do the same in the same order, on the same display and in the
// same compositing mode: the loading page, then the server's start, then the
// server's page, which asks its bridge for the server status and the
// start-up timeline.
// The reference answers those from a file the benchmark writes from the
// program's own run (`write_bridge_answers`), so its page holds the same
// rows. A run counts from the moment its server page finished loading: the
// program's "[startup] main window finished loading the server page" record,
// the reference's "server page finished loading" line.
//
// Every run starts from a fresh home folder. The caller runs in a network
// namespace of its own (port 3416 is its own) and gives what a desktop
// gives its programs: the display, the session bus and a sound server (the
// program asks it every few seconds whether a call is recording).
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "bench/bench_support.h"
#include "bench/private_display.h"
#include "platform/process/process.h"
#include "tests/support/pulse_daemon.h"
#include "tests/support/wait.h"

namespace bench::desktop {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

inline constexpr int SERVER_PORT = 3416;
// What each side prints once the server page has finished loading.
inline constexpr const char* PROGRAM_PAGE_LINE = "[startup] main window finished loading the server page";
inline constexpr const char* REFERENCE_PAGE_LINE = "server page finished loading";
inline const fs::path NODE_PROGRAM = TOVRANE_BUILD_DIR "/bin/runtime/bin/node";

// The bare server as the program starts it: the boot script and the
// server, its compile cache where the program keeps it under `home`; the
// start-up values go on its input.
struct BareServer {
    std::vector<std::string> args;  // after NODE_PROGRAM
    fs::path cwd;
    std::vector<std::pair<std::string, std::string>> env;
};

inline BareServer bare_server(const fs::path& home) {
    const fs::path standalone = TOVRANE_BUILD_DIR "/bin/_up_/.next/standalone";
    return {{(standalone / "apps" / "web" / "scripts" / "boot-with-secrets.js").string(),
             (standalone / "apps" / "web" / "server.js").string()},
            standalone,
            {{"NODE_ENV", "production"},
             {"NODE_COMPILE_CACHE", (home / ".tovrane-cn" / "cache" / "node-compile").string()},
             {"PORT", std::to_string(SERVER_PORT)},
             {"HOSTNAME", "127.0.0.1"}}};
}

// Makes `view` the reference program that shows the loading page, then
// starts the bare server itself, then loads the server's page: the order in
// which the program does the same. Its bridge answers from `bridge_answers`.
inline void as_reference(platform::Command& view, const fs::path& home, const fs::path& bridge_answers) {
    const BareServer server = bare_server(home);
    for (const auto& [name, value] : server.env) view.env(name, value);
    view.args({"--bridge", bridge_answers.string(), "--server-cwd", server.cwd.string(),
               TOVRANE_BUILD_DIR "/bin/resources/loading.html", "--server", NODE_PROGRAM.string()})
        .args(server.args);
}

inline std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The parent of every process, from /proc/<pid>/stat.
inline std::map<pid_t, pid_t> parents() {
    std::map<pid_t, pid_t> out;
    std::error_code ec;
    for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename();
        if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) continue;
        const std::string stat = read_text(it->path() / "stat");
        // "pid (comm) state ppid ...": the name may hold anything, so read
        // after its last ')'.
        const auto close = stat.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(stat.substr(close + 1));
        std::string state;
        pid_t ppid = 0;
        if (rest >> state >> ppid) out[std::stoi(name)] = ppid;
    }
    return out;
}

// `roots` and every process descending from them.
inline std::set<pid_t> tree_of(const std::vector<pid_t>& roots) {
    const auto parent = parents();
    std::set<pid_t> tree(roots.begin(), roots.end());
    for (bool grew = true; grew;) {
        grew = false;
        for (const auto& [pid, ppid] : parent) {
            if (tree.count(ppid) && tree.insert(pid).second) grew = true;
        }
    }
    return tree;
}

// Sum of "Pss:" over the tree, in MiB.
inline double pss_mib(const std::set<pid_t>& tree) {
    long long kb = 0;
    for (pid_t pid : tree) {
        std::istringstream in(read_text(fs::path("/proc") / std::to_string(pid) / "smaps_rollup"));
        for (std::string line; std::getline(in, line);) {
            if (line.rfind("Pss:", 0) == 0) kb += std::stoll(line.substr(4));
        }
    }
    return static_cast<double>(kb) / 1024.0;
}

// Nanoseconds on a processor of every thread of the tree, keyed by
// "pid/tid" (from /proc/<pid>/task/<tid>/schedstat).
inline std::map<std::string, long long> thread_times(const std::set<pid_t>& tree) {
    std::map<std::string, long long> out;
    for (pid_t pid : tree) {
        const fs::path tasks = fs::path("/proc") / std::to_string(pid) / "task";
        std::error_code ec;
        for (fs::directory_iterator it(tasks, ec), end; !ec && it != end; it.increment(ec)) {
            std::istringstream in(read_text(it->path() / "schedstat"));
            long long ns = 0;
            if (in >> ns) out[std::to_string(pid) + "/" + it->path().filename().string()] = ns;
        }
    }
    return out;
}

// Processor time of the tree over `window`, as a percentage of one core.
// Threads that start in the window count from zero; threads that end in it
// are lost (an idle tree starts and ends next to none).
inline double cpu_percent(const std::vector<pid_t>& roots, std::chrono::seconds window) {
    const auto before = thread_times(tree_of(roots));
    const auto start = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(window);
    const auto after = thread_times(tree_of(roots));
    const double elapsed_ns =
        static_cast<double>(std::chrono::nanoseconds(std::chrono::steady_clock::now() - start).count());
    long long used = 0;
    for (const auto& [task, ns] : after) {
        const auto was = before.find(task);
        used += ns - (was == before.end() ? 0 : was->second);
    }
    return 100.0 * static_cast<double>(used) / elapsed_ns;
}

// Whether a process of `tree` has the name `comm`.
inline bool holds(const std::set<pid_t>& tree, const std::string& comm) {
    return std::any_of(tree.begin(), tree.end(), [&](pid_t pid) {
        return read_text(fs::path("/proc") / std::to_string(pid) / "comm") == comm + "\n";
    });
}

inline bool port_answers(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return ok;
}

using test_support::wait_until;

// Runs this benchmark again in a network namespace of its own (through
// tests/tools/netns-run), so port 3416 is its own, unless `mark` says it
// already runs there. Returns only when it is there; ends the process when
// it cannot get there.
inline void enter_private_network(char** argv, const char* mark) {
    if (std::getenv(mark)) return;
    ::setenv(mark, "1", 1);
    std::error_code ec;
    // Our own path, not /proc/self/exe: the runner's shell resolves that to
    // itself.
    const std::string self = fs::read_symlink("/proc/self/exe", ec).string();
    std::vector<const char*> args{TOVRANE_SOURCE_DIR "/tests/tools/netns-run", self.c_str()};
    for (char** a = argv + 1; *a; ++a) args.push_back(*a);
    args.push_back(nullptr);
    if (!ec) ::execv(args[0], const_cast<char* const*>(args.data()));
    std::perror("cannot enter a network namespace of its own (tests/tools/netns-run)");
    std::exit(1);
}

// Where the runs show their windows and find their session bus and sound
// server.
struct Environment {
    std::string display;
    std::string bus;
    std::string sound;
};

enum class Side { Program, Reference };

inline const char* side_name(Side side) { return side == Side::Program ? "the program" : "the reference"; }

// One run of either side, from start until the object goes: then every
// process of its tree is ended and the server port is free again.
class Run {
public:
    // Starts `side`; the reference answers its page's bridge calls from
    // `bridge_answers`. Nothing when a process did not start.
    static std::unique_ptr<Run> start(Side side, const Environment& env, const fs::path& bridge_answers) {
        std::unique_ptr<Run> run(new Run(side));
        const bool started = side == Side::Program ? run->start_program(env) : run->start_reference(env, bridge_answers);
        if (!started) return nullptr;
        return run;
    }

    ~Run() {
        std::vector<pid_t> all = roots();
        for (pid_t pid : tree_of(all)) ::kill(pid, SIGKILL);
        for (auto& c : children_) {
            (void)c.kill_tree(SIGKILL);
            (void)c.wait();
        }
        wait_until([] { return !port_answers(SERVER_PORT); }, 10s);
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }

    Run(const Run&) = delete;
    Run& operator=(const Run&) = delete;

    // Waits until the server page finished loading; false when it did not
    // within `limit` (the run's error output then goes to stderr).
    bool wait_page_loaded(std::chrono::seconds limit) {
        const fs::path file = dir_ / (side_ == Side::Program ? "stderr.txt" : "stdout.txt");
        const char* line = side_ == Side::Program ? PROGRAM_PAGE_LINE : REFERENCE_PAGE_LINE;
        if (wait_until([&] { return read_text(file).find(line) != std::string::npos; }, limit)) return true;
        std::fprintf(stderr, "%s did not show the server page:\n%s\n", side_name(side_), errors().c_str());
        return false;
    }

    std::vector<pid_t> roots() const {
        std::vector<pid_t> out;
        for (const auto& c : children_) out.push_back(c.id());
        return out;
    }

    // Whether the tree still has its web process and its server: one that
    // lost either measured something else.
    bool intact() const {
        const auto tree = tree_of(roots());
        if (holds(tree, "WebKitWebProces") && holds(tree, "node")) return true;
        std::fprintf(stderr, "%s lost its web process or its server during the run:\n%s\n", side_name(side_),
                     errors().c_str());
        return false;
    }

    std::string errors() const { return read_text(dir_ / "stderr.txt"); }
    std::string output() const { return read_text(dir_ / "stdout.txt"); }
    Side side() const { return side_; }

private:
    explicit Run(Side side) : side_(side) {
        char pattern[] = "/tmp/tovrane-desktop-bench-XXXXXX";
        dir_ = ::mkdtemp(pattern);
        fs::create_directories(dir_ / "home" / "runtime");
        fs::permissions(dir_ / "home" / "runtime", fs::perms::owner_all);
    }

    void apply(platform::Command& cmd, const Environment& env) const {
        const fs::path home = dir_ / "home";
        cmd.env_clear()
            .env("PATH", "/usr/bin:/bin")
            .env("HOME", home.string())
            .env("USERPROFILE", home.string())
            .env("XDG_RUNTIME_DIR", (home / "runtime").string())
            .env("NO_AT_BRIDGE", "1")
            .env("DISPLAY", env.display)
            .env("DBUS_SESSION_BUS_ADDRESS", env.bus)
            .env("PULSE_SERVER", env.sound)
            .standard_input(platform::Stdio::null())
            .own_process_group();
    }

    platform::Stdio file(const std::string& name) const {
        return platform::Stdio::file(platform::UniqueFd(
            ::open((dir_ / name).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600)));
    }

    bool launch(platform::Command cmd) {
        auto child = platform::spawn(std::move(cmd));
        if (!child) {
            std::fprintf(stderr, "%s did not start: %s\n", side_name(side_), child.error().c_str());
            return false;
        }
        children_.push_back(std::move(*child));
        return true;
    }

    bool start_program(const Environment& env) {
        platform::Command cmd(TOVRANE_BUILD_DIR "/bin/tovrane");
        apply(cmd, env);
        // Info records carry the moment the server page finished loading.
        cmd.env("TOVRANE_LOG", "tovrane=info").standard_output(file("stdout.txt")).standard_error(file("stderr.txt"));
        return launch(std::move(cmd));
    }

    // The reference program, which starts the bare server once its window
    // is there.
    bool start_reference(const Environment& env, const fs::path& bridge_answers) {
        platform::Command view(TOVRANE_BUILD_DIR "/bench/reference/reference_webview");
        apply(view, env);
        as_reference(view, dir_ / "home", bridge_answers);
        view.standard_output(file("stdout.txt")).standard_error(file("stderr.txt"));
        return launch(std::move(view));
    }

    Side side_;
    fs::path dir_;
    std::vector<platform::Child> children_;
};

// Writes what the reference's bridge answers, from the standard output of a
// program run whose page has loaded: the start-up stages it recorded by then
// and a running server.
inline bool write_bridge_answers(const std::string& program_output, const fs::path& to) {
    constexpr std::string_view prefix = "[StartupNative] ";
    base::json::Json stages = base::json::Json::array();
    base::json::Json launch_at = nullptr, startup_id = nullptr;
    std::istringstream lines(program_output);
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind(prefix, 0) != 0) continue;
        auto record = base::json::parse(std::string_view(line).substr(prefix.size()));
        if (!record || !record->contains("stage")) continue;
        stages.push_back((*record)["stage"]);
        launch_at = record->value("launch_at_ms", base::json::Json(nullptr));
        startup_id = record->value("startup_id", base::json::Json(nullptr));
    }
    if (stages.empty()) return false;
    const base::json::Json answers = {
        {"read_startup_timeline", {{"launchAtMs", launch_at}, {"stages", stages}, {"startupId", startup_id}}},
        {"get_server_status",
         {{"running", true}, {"status", "running"}, {"error_message", nullptr}, {"node_version", nullptr}}},
    };
    std::ofstream out(to, std::ios::binary | std::ios::trunc);
    out << base::json::dump(answers);
    return static_cast<bool>(out);
}

// The runs of one benchmark: first one unmeasured run of each side (it
// warms the caches, and the program's run gives the answers the
// reference's bridge returns), then the measured ones.
class Runs {
public:
    explicit Runs(Environment env) : env_(std::move(env)) {
        char pattern[] = "/tmp/tovrane-bridge-answers-XXXXXX";
        dir_ = ::mkdtemp(pattern);
    }
    ~Runs() {
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    Runs(const Runs&) = delete;
    Runs& operator=(const Runs&) = delete;

    // False when either side cannot show its page.
    bool warm_up() {
        auto program = Run::start(Side::Program, env_, answers());
        if (!program || !program->wait_page_loaded(120s)) return false;
        if (!write_bridge_answers(program->output(), answers())) {
            std::fprintf(stderr, "the program recorded no start-up stages\n");
            return false;
        }
        program.reset();
        auto reference = Run::start(Side::Reference, env_, answers());
        return reference && reference->wait_page_loaded(120s);
    }

    // Starts `side`, waits for its server page and hands the run to
    // `measure`, which gives nothing when the run went wrong; a run that
    // fails is tried once more.
    template <class Measure>
    auto measure(Side side, Measure&& measure) -> decltype(measure(std::declval<Run&>())) {
        for (int attempt = 0; attempt < 2; ++attempt) {
            auto run = Run::start(side, env_, answers());
            if (!run || !run->wait_page_loaded(120s)) continue;
            if (auto result = measure(*run)) return result;
        }
        return std::nullopt;
    }

private:
    fs::path answers() const { return dir_ / "answers.json"; }

    Environment env_;
    fs::path dir_;
};

// What a whole-tree benchmark runs in: a private display, session bus and
// sound server, the server port free, and the warm-up runs done (see
// `Runs`).
class TreeBench {
public:
    // `name` starts the benchmark's error texts.
    explicit TreeBench(std::string name)
        : name_(std::move(name)), sound_dir_(test_support::neutral_temp_dir()), sound_(sound_dir_) {
        if (port_answers(SERVER_PORT)) {
            std::fprintf(stderr, "%s: port 3416 is taken in this network namespace\n", name_.c_str());
        } else if (display_.name().empty() || bus_.address().empty() || !sound_.start()) {
            std::fprintf(stderr, "%s: cannot start %s\n", name_.c_str(),
                         display_.name().empty() ? "Xvfb" : bus_.address().empty() ? "a D-Bus session" : "PulseAudio");
        } else {
            runs_.emplace(Environment{display_.name(), bus_.address(), sound_.server()});
            ready_ = runs_->warm_up();
        }
    }
    ~TreeBench() {
        runs_.reset();
        sound_.stop();
        std::error_code ec;
        fs::remove_all(sound_dir_, ec);
    }
    TreeBench(const TreeBench&) = delete;
    TreeBench& operator=(const TreeBench&) = delete;
    bool ready() const { return ready_; }
    const std::string& display() const { return display_.name(); }

    // `count` pairs of one measured run of each side, the program first in
    // even pairs; `measure` gives a run's figures (nothing when it went
    // wrong). Nothing when a side failed twice in a row.
    template <class Measure>
    auto pairs(int count, Measure&& measure) {
        using Figures = typename decltype(measure(std::declval<Run&>()))::value_type;
        std::optional<std::vector<std::pair<Figures, Figures>>> out;
        out.emplace();
        for (int pair = 0; pair < count; ++pair) {
            std::optional<Figures> program, reference;
            in_pair_order(
                pair, [&] { program = runs_->measure(Side::Program, measure); },
                [&] { reference = runs_->measure(Side::Reference, measure); });
            if (!program || !reference) {
                std::fprintf(stderr, "%s: %s failed twice in pair %d\n", name_.c_str(),
                             side_name(program ? Side::Reference : Side::Program), pair + 1);
                out.reset();
                return out;
            }
            out->emplace_back(*program, *reference);
        }
        return out;
    }

private:
    std::string name_;
    PrivateDisplay display_;
    SessionBus bus_;
    fs::path sound_dir_;
    test_support::PulseDaemon sound_;
    std::optional<Runs> runs_;
    bool ready_ = false;
};

}  // namespace bench::desktop
