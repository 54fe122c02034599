// Memory and idle processor time of the desktop program's whole process tree
// (the program, its web processes, the Node.js server), against the minimal
// GTK + WebKitGTK program in build/bench/reference/ beside the bare stand-in
// server (the same Node.js and the same web application, started plainly).
//
// Each pair runs the program, then the reference, each from a fresh home
// folder. A run is measured from the moment its server page is up: the
// reference prints when its load finished; the program says "🚀 Tovrane is
// ready: showing the app" as it sends its window there (the page finishes
// loading a fraction of a second later, small beside the wait). 10 s later
// the proportional set size of every process of the tree is summed (from
// /proc/<pid>/smaps_rollup); then the processor time of every thread of the
// tree is summed over the idle window (from /proc/<pid>/task/*/schedstat).
//
// Runs in a private network namespace (it re-executes itself through
// tests/tools/netns-run, so port 3416 is its own) and on the X display in
// DISPLAY (scripts/bench starts Xvfb), with a private D-Bus session when
// none is given.
//
// Usage: memory_bench [--pairs N] [--idle-seconds S]   (defaults 5 and 60)
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>
#include <netinet/in.h>
#include <arpa/inet.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>

#include "platform/process/process.h"
#include "bench/bench_support.h"

namespace {

namespace fs = std::filesystem;
using clock_type = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr const char* NETNS_MARK = "TOVRANE_MEMORY_BENCH_NETNS";
constexpr const char* READY_LINE = "🚀 Tovrane is ready: showing the app";
constexpr const char* REFERENCE_LINE = "server page finished loading";

struct Options {
    int pairs = 5;
    int idle_seconds = 60;
};

struct Sample {
    double pss_mib = 0;
    double cpu_percent = 0;
};

std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The parent of every process, from /proc/<pid>/stat.
std::map<pid_t, pid_t> parents() {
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
std::set<pid_t> tree_of(const std::vector<pid_t>& roots) {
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

// Sum of "Pss:" in kB over the tree, in MiB.
double pss_mib(const std::set<pid_t>& tree) {
    long long kb = 0;
    for (pid_t pid : tree) {
        std::istringstream in(read_text(fs::path("/proc") / std::to_string(pid) / "smaps_rollup"));
        for (std::string line; std::getline(in, line);) {
            if (line.rfind("Pss:", 0) == 0) kb += std::stoll(line.substr(4));
        }
    }
    return static_cast<double>(kb) / 1024.0;
}

// Nanoseconds on a processor of every thread of the tree, keyed by thread.
std::map<std::string, long long> thread_times(const std::set<pid_t>& tree) {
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
// are lost (an idle tree starts and ends none).
double idle_cpu_percent(const std::vector<pid_t>& roots, std::chrono::seconds window) {
    const auto before = thread_times(tree_of(roots));
    const auto start = clock_type::now();
    std::this_thread::sleep_for(window);
    const auto after = thread_times(tree_of(roots));
    const double elapsed_ns = static_cast<double>(std::chrono::nanoseconds(clock_type::now() - start).count());
    long long used = 0;
    for (const auto& [task, ns] : after) {
        const auto was = before.find(task);
        used += ns - (was == before.end() ? 0 : was->second);
    }
    return 100.0 * static_cast<double>(used) / elapsed_ns;
}

// Whether a process of `tree` has the name `comm`.
bool holds(const std::set<pid_t>& tree, const std::string& comm) {
    return std::any_of(tree.begin(), tree.end(), [&](pid_t pid) {
        return read_text(fs::path("/proc") / std::to_string(pid) / "comm") == comm + "\n";
    });
}

bool port_answers(int port) {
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

bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto end = clock_type::now() + limit;
    while (clock_type::now() < end) {
        if (done()) return true;
        std::this_thread::sleep_for(20ms);
    }
    return done();
}

platform::Stdio output_file(const fs::path& path) {
    return platform::Stdio::file(
        platform::UniqueFd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600)));
}

// A fresh home folder with its runtime folder, and the environment every
// run of the pair shares.
struct Home {
    fs::path dir;

    explicit Home(const std::string& tag) {
        char pattern[] = "/tmp/memory-bench-XXXXXX";
        dir = ::mkdtemp(pattern);
        dir /= tag;
        fs::create_directories(dir / "runtime");
        fs::permissions(dir / "runtime", fs::perms::owner_all);
    }
    ~Home() {
        std::error_code ec;
        fs::remove_all(dir.parent_path(), ec);
    }

    void apply(platform::Command& cmd) const {
        cmd.env_clear()
            .env("PATH", "/usr/bin:/bin")
            .env("HOME", dir.string())
            .env("USERPROFILE", dir.string())
            .env("XDG_RUNTIME_DIR", (dir / "runtime").string())
            .env("NO_AT_BRIDGE", "1");
        for (const char* name : {"DISPLAY", "DBUS_SESSION_BUS_ADDRESS"}) {
            if (const char* v = std::getenv(name)) cmd.env(name, v);
        }
    }
};

// Ends every process of the runs (their trees first, then the roots, which
// may have been reparented children) and waits for the server port to close.
void end_all(std::vector<platform::Child>& children) {
    std::vector<pid_t> roots;
    for (auto& c : children) roots.push_back(c.id());
    for (pid_t pid : tree_of(roots)) ::kill(pid, SIGKILL);
    for (auto& c : children) {
        (void)c.kill_tree(SIGKILL);
        (void)c.wait();
    }
    children.clear();
    wait_until([] { return !port_answers(3416); }, 10s);
}

// Measures the runs once `line` shows in their standard output (10 s
// later); ends them either way.
std::optional<Sample> measure_once_shown(std::vector<platform::Child>& children, const Home& home, const char* line,
                                         const char* who, const Options& options) {
    std::optional<Sample> sample;
    if (wait_until([&] { return read_text(home.dir / "stdout.txt").find(line) != std::string::npos; }, 120s)) {
        std::vector<pid_t> roots;
        for (auto& c : children) roots.push_back(c.id());
        std::this_thread::sleep_for(10s);
        sample.emplace();
        sample->pss_mib = pss_mib(tree_of(roots));
        sample->cpu_percent = idle_cpu_percent(roots, std::chrono::seconds(options.idle_seconds));
        // A tree that lost its page or its server measured something else.
        const auto tree = tree_of(roots);
        if (!holds(tree, "WebKitWebProces") || !holds(tree, "node")) {
            std::fprintf(stderr, "memory_bench: %s lost its web process or its server during the run:\n%s\n", who,
                         read_text(home.dir / "stderr.txt").c_str());
            sample.reset();
        }
    } else {
        std::fprintf(stderr, "memory_bench: %s did not show the server page:\n%s\n", who,
                     read_text(home.dir / "stderr.txt").c_str());
    }
    end_all(children);
    return sample;
}

std::optional<Sample> run_program(const Options& options) {
    Home home("program");
    platform::Command cmd(TOVRANE_BUILD_DIR "/bin/tovrane");
    home.apply(cmd);
    cmd.own_process_group().standard_output(output_file(home.dir / "stdout.txt"))
        .standard_error(output_file(home.dir / "stderr.txt"));
    auto child = platform::spawn(std::move(cmd));
    if (!child) {
        std::fprintf(stderr, "memory_bench: cannot start the program: %s\n", child.error().c_str());
        return std::nullopt;
    }
    std::vector<platform::Child> children;
    children.push_back(std::move(*child));
    return measure_once_shown(children, home, READY_LINE, "the program", options);
}

std::optional<Sample> run_reference(const Options& options) {
    Home home("reference");
    const fs::path standalone = TOVRANE_BUILD_DIR "/bin/_up_/.next/standalone";
    platform::Command server(TOVRANE_BUILD_DIR "/bin/runtime/bin/node");
    home.apply(server);
    server.arg((standalone / "apps" / "web" / "server.js").string())
        .cwd(standalone.string())
        .env("NODE_ENV", "production")
        .env("PORT", "3416")
        .env("HOSTNAME", "127.0.0.1")
        .own_process_group()
        .standard_output(output_file(home.dir / "server.txt"))
        .standard_error(output_file(home.dir / "server-err.txt"));
    platform::Command view(TOVRANE_BUILD_DIR "/bench/reference/reference_webview");
    home.apply(view);
    view.arg(TOVRANE_BUILD_DIR "/bin/resources/loading.html")
        .own_process_group()
        .standard_output(output_file(home.dir / "stdout.txt"))
        .standard_error(output_file(home.dir / "stderr.txt"));
    std::vector<platform::Child> children;
    for (auto* cmd : {&server, &view}) {
        auto child = platform::spawn(std::move(*cmd));
        if (!child) {
            std::fprintf(stderr, "memory_bench: cannot start the reference: %s\n", child.error().c_str());
            end_all(children);
            return std::nullopt;
        }
        children.push_back(std::move(*child));
    }
    return measure_once_shown(children, home, REFERENCE_LINE, "the reference", options);
}

using bench::median;

// Re-executes this program in a private network namespace, on a private
// D-Bus session when none is given; returns only on failure.
void enter_private_namespace(char** argv) {
    std::error_code ec;
    const std::string self = fs::read_symlink("/proc/self/exe", ec).string();
    if (ec) {
        std::fprintf(stderr, "memory_bench: cannot read its own path: %s\n", ec.message().c_str());
        return;
    }
    ::setenv(NETNS_MARK, "1", 1);
    std::vector<const char*> args{TOVRANE_SOURCE_DIR "/tests/tools/netns-run"};
    if (!std::getenv("DBUS_SESSION_BUS_ADDRESS")) {
        args.push_back("dbus-run-session");
        args.push_back("--");
    }
    args.push_back(self.c_str());
    for (char** a = argv + 1; *a; ++a) args.push_back(*a);
    args.push_back(nullptr);
    ::execv(args[0], const_cast<char* const*>(args.data()));
    std::perror("memory_bench: netns-run");
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--pairs") == 0) options.pairs = std::max(1, std::atoi(argv[i + 1]));
        if (std::strcmp(argv[i], "--idle-seconds") == 0) options.idle_seconds = std::max(1, std::atoi(argv[i + 1]));
    }
    if (!std::getenv(NETNS_MARK)) {
        enter_private_namespace(argv);
        return 1;
    }
    if (!std::getenv("DISPLAY")) {
        std::fprintf(stderr, "memory_bench: needs an X display (DISPLAY); scripts/bench starts one\n");
        return 1;
    }
    if (port_answers(3416)) {
        std::fprintf(stderr, "memory_bench: port 3416 is taken in this network namespace\n");
        return 1;
    }
    std::vector<double> pss_program, pss_reference, cpu_program, cpu_reference;
    for (int pair = 0; pair < options.pairs; ++pair) {
        // A run that fails is tried once more before the benchmark gives up.
        auto program = run_program(options);
        if (!program) program = run_program(options);
        auto reference = run_reference(options);
        if (!reference) reference = run_reference(options);
        if (!program || !reference) return 1;
        std::fprintf(stderr, "memory_bench: pair %d: PSS %.1f / %.1f MiB, idle CPU %.3f / %.3f %%\n", pair + 1,
                     program->pss_mib, reference->pss_mib, program->cpu_percent, reference->cpu_percent);
        pss_program.push_back(program->pss_mib);
        pss_reference.push_back(reference->pss_mib);
        cpu_program.push_back(program->cpu_percent);
        cpu_reference.push_back(reference->cpu_percent);
    }
    const double pp = median(pss_program), pr = median(pss_reference);
    const double cp = median(cpu_program), cr = median(cpu_reference);
    std::printf("memory_bench: PSS of the tree 10 s after the server page loaded, median of %d pairs: tovrane %.1f MiB, "
                "reference %.1f MiB, ratio %.3f\n",
                options.pairs, pp, pr, pp / pr);
    std::printf("memory_bench: idle CPU of the tree over %d s, median of %d pairs: tovrane %.3f %% of a core, "
                "reference %.3f %%, ratio %.3f\n",
                options.idle_seconds, options.pairs, cp, cr, cr > 0 ? cp / cr : 0.0);
    return 0;
}
