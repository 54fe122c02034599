/*
 * Starts the Node server with one candidate executable and hands it its configuration. The
 * environment and the secrets payload are prepared first, then a file for the child's standard
 * error, and the child is started inside the process-wide job when there is one. The secrets go
 * through standard input, not through the environment. Once they are written, the child's handle
 * is stored in NODE_PROCESS, and the monitor thread and the database preflight follow. A missing
 * job, capture file or browser host is reported but does not stop the launch.
 */
#include "src/node/launch.h"

#include <signal.h>

#include <atomic>
#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "base/version.h"
#include "base/console.h"
#include "base/json.h"
#include "base/os_error.h"
#include "base/panic.h"
#include "base/utf8.h"
#include "platform/files/files.h"
#include "platform/files/private_files.h"
#include "platform/process/process_info.h"
#include "platform/process/std_streams.h"
#include "platform/process/thread.h"
#include "src/core/data_dirs.h"
#include "src/node/boot_secrets.h"
#include "src/services/dedicated_browser.h"
#include "src/node/process_cleanup.h"
#include "src/core/region.h"
#include "src/node/runtime.h"
#include "src/node/settings.h"
#include "src/node/slots.h"
#include "src/core/panic_guard.h"
#include "src/core/startup_log.h"
#include "src/core/startup_metrics.h"

namespace tovrane::node {
namespace fs = std::filesystem;

namespace {

std::atomic<std::uint64_t> STDERR_LOG_SEQUENCE{0};

base::PoisonMutex<std::optional<platform::Job>>& NODE_JOB() {
    // Allocated once and never freed, so no destructor closes the job during exit while another
    // thread may still be using the slot.
    static auto* slot = new base::PoisonMutex<std::optional<platform::Job>>();
    return *slot;
}

std::string strip_trailing_slashes(std::string text) {
    while (!text.empty() && text.back() == '/') text.pop_back();
    return text;
}

std::string loopback_url(std::string_view path = "") { return fmt::format("http://127.0.0.1:{}{}", SERVER_PORT, path); }

BootSecretSettings boot_secret_settings(const std::string& home_text) {
    const fs::path product = region_home_dir_or(fs::path(home_text));
    // A relative folder would be looked up wherever we happen to run, so it gives no settings at
    // all.
    if (!product.is_absolute()) return {};
    return read_boot_secret_settings(product / BOOT_SECRETS_FILE);
}

}  // namespace

std::string cloud_api_url() {
    // A non-blank value in the environment wins over the region. Without one, each region other
    // than "dev" and "cn" gets the last address.
    if (auto value = env_var_non_blank("CLOUD_API_URL")) return *value;
    const std::string region = normalize_region(resolve_region());
    if (region == "dev") return std::string(CLOUD_API_URL_DEV);
    if (region == "cn") return std::string(CLOUD_API_URL_CN);
    return std::string(CLOUD_API_URL_INTL);
}

// PATH is taken from `base` as it stands, so the caller must have put the candidate's folder in
// front already, as spawn_node_candidate does in its own copy.
EnvList build_server_environment(const LaunchBase& base) {
    const std::string region = resolve_region();
    const fs::path region_home = region_home_dir_or(fs::path(base.home_text));
    EnvList env{
        {"PATH", base.path_text},
        {"HOME", base.home_text},
        {"USER", base.user_text},
        {"SHELL", base.shell_text},
        {"NODE_ENV", "production"},
        {"NODE_COMPILE_CACHE", path_text(region_home / "cache" / "node-compile")},
        {"WORKERS", "1"},
        {"PORT", std::to_string(SERVER_PORT)},
        {"DESKTOP_SERVER_PORT", std::to_string(SERVER_PORT)},
        {"HOSTNAME", "127.0.0.1"},
        {"IS_DESKTOP", "true"},
        {"DESKTOP_MODE", "1"},
        {"NEXT_PUBLIC_APP_VERSION", std::string(base::version())},
        {"DEPLOYMENT_MODE", "desktop"},
        {"TOVRANE_REGION", region},
        {"NEXT_PUBLIC_TOVRANE_REGION", resolve_region()},
        {"CLOUD_API_URL", cloud_api_url()},
        {"NEXT_PUBLIC_CLOUD_API_URL", cloud_api_url()},
        {"DESKTOP_DB_PATH", base.db_path_text},
        {"NEXTAUTH_URL", loopback_url()},
        {"APP_URL", loopback_url()},
        {"NEXT_PUBLIC_APP_URL", loopback_url()},
        {"LLM_BASE_URL", std::string(LLM_BASE_URL)},
        {"LLM_MODEL", "google/gemini-3-flash-preview"},
        {"LLM_VISION_LANGUAGE_MODEL", "google/gemini-3-flash-preview"},
        {"LLM_IMAGE_MODEL", "openai/gpt-5-image"},
        {"LLM_EMBEDDING_MODEL",
         normalize_region(resolve_region()) == "cn" ? "text-embedding-v3" : "qwen/qwen3-embedding-4b"},
        {"LLM_EMBEDDING_BASE_URL", std::string(LLM_BASE_URL)},
        {"TELEGRAM_MODE", "pooling"},
        {"ANTHROPIC_BASE_URL", loopback_url("/api/ai")},
        {"API_TIMEOUT_MS", "3000000"},
        {"CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "1"},
        {"CLAUDE_CODE_TMPDIR", base.claude_tmp_text},
        {"CLAUDE_DISABLE_URL_SAFETY_CHECK", "true"},
    };
    // Added only when our own environment has no non-blank value for it.
    if (resolve_region() == "cn" && !env_var_non_blank("RUZOZIZIVUZ_HOME")) {
        env.emplace_back("RUZOZIZIVUZ_HOME", path_text(region_home));
    }
    // The server can start without these variables, so a failure is only printed.
    if (auto browser = browser::browser_launch_env(base.home_text)) {
        for (auto& pair : *browser) env.push_back(std::move(pair));
    } else {
        base::console::errf("Browser launch host unavailable: {}", browser.error());
    }
    env.emplace_back("TOVRANE_STARTUP_ID", startup_id());
    return env;
}

// The order is the order of preference: the bundled node's folder, the product's "node" folder,
// the folders under the home, those of the machine, then the inherited path. Entries are joined as
// they come; nothing here drops duplicates or checks that a folder exists.
std::string compose_search_path(const std::optional<fs::path>& bundled_node, const std::string& home_text,
                                const std::string& inherited) {
    std::vector<std::string> entries;
    if (bundled_node) {
        std::string dir = path_text(bundled_node->parent_path());
        // A bare file name has an empty parent, and an empty entry in a search path would mean the
        // current directory.
        if (!dir.empty()) entries.push_back(std::move(dir));
    }
    const fs::path region_node = region_home_dir_or(fs::path(home_text)) / "node";
    if (region_node.is_absolute()) entries.push_back(path_text(region_node));
    for (auto& dir : home_node_dirs(home_text)) entries.push_back(std::move(dir));
    for (auto& dir : machine_node_dirs()) entries.push_back(std::move(dir));
    std::string joined;
    for (const auto& entry : entries) {
        if (!joined.empty()) joined += ':';
        joined += entry;
    }
    return joined + ":" + inherited;
}

// Puts the candidate's own folder first, so that looking up "node" by name finds the same
// installation. For "/opt/n/bin/node", "/usr/bin" becomes "/opt/n/bin:/usr/bin", while
// "/opt/n/bin/:/usr/bin" stays as it is because the trailing slash is ignored.
std::string search_path_for_candidate(const std::string& node_path, const std::string& stage1) {
    const fs::path parent = fs::path(node_path).parent_path();
    const std::string folder = parent.native();
    // A folder with ":" in its name cannot be written in a search path, where it would be read as
    // two entries; the path is then left unchanged.
    if (parent.empty() || !base::utf8::is_valid(folder) || folder.empty() || folder.find(':') != std::string::npos) {
        return stage1;
    }
    if (stage1.empty()) return folder;
    // With a single entry find() gives npos, and substr() then takes the whole text.
    const std::string first = stage1.substr(0, stage1.find(':'));
    if (strip_trailing_slashes(first) == strip_trailing_slashes(folder)) return stage1;
    return folder + ":" + stage1;
}

// On failure the result has no path, which is how spawn_node_candidate can tell that nothing is
// captured.
StderrCapture prepare_stderr_capture() {
    const std::uint64_t sequence = STDERR_LOG_SEQUENCE.fetch_add(1);
    const fs::path data = data_root_dir();
    if (!data.is_absolute()) {
        base::console::write(base::console::Stream::Err,
                             "⚠️  Data directory is not absolute; stderr will not be captured this run (diagnostics "
                             "only). Set HOME (unix) or USERPROFILE (windows) so the data directory can be resolved.\n");
        return StderrCapture{};
    }
    // Process number and sequence keep the names of one run apart: process 4711 writes
    // node_stderr_4711_0.log, then node_stderr_4711_1.log. The sequence is taken before the
    // checks, so a failed capture leaves a gap.
    const fs::path file = data / "logs" / fmt::format("node_stderr_{}_{}.log", platform::current_pid(), sequence);
    auto fail = [&](const std::string& error) {
        base::console::errf("⚠️  Failed to create stderr capture file ({}); sidecar will start without stderr capture. "
                            "Crash diagnostics may be empty this run.",
                            error);
        return StderrCapture{};
    };
    if (!file.has_parent_path()) return fail(fmt::format("failed to determine parent directory for {}", path_text(file)));
    if (auto st = ensure_real_directory(file.parent_path()); !st) return fail(st.error());
    // Process numbers are reused and the sequence starts at 0 in each run, so an earlier run may
    // have left a file of this name. Finding none is the normal case.
    if (auto removed = platform::remove_file(file.string()); !removed && !removed.error().is(base::ErrorKind::NotFound)) {
        return fail(fmt::format("failed to remove existing stderr file {}: {}", path_text(file),
                                removed.error().text()));
    }
    auto fd = platform::create_private_file(file.string());
    if (!fd) return fail(fmt::format("failed to create stderr file {}: {}", path_text(file), fd.error()));
    return StderrCapture{file, platform::Stdio::file(std::move(*fd))};
}

// The job is made on first use, under the lock. A failed creation leaves the slot empty, so the
// next call tries again, and null tells the caller to start the child without a job.
platform::Job* node_job() {
    auto slot = lock_recovering(NODE_JOB(), "node job");
    if (!*slot) {
        auto job = platform::Job::create();
        if (!job) {
            base::console::errf(
                "⚠️  Could not create a job object for the Node sidecar (error {}); a crash or \"End task\" will leave "
                "it running until the sidecar's own orphan watchdog notices.",
                job.error());
            return nullptr;
        }
        *slot = std::move(*job);
    }
    // The job lives as long as the process: the slot is never emptied.
    return &**slot;
}

// An error from the spawn or from writing the secrets means that no child is left to look after.
// One from the preflight comes later, when the handle is already in NODE_PROCESS.
base::Status spawn_node_candidate(const std::string& node_path, const fs::path& server_js_path,
                                  const fs::path& standalone_dir, const LaunchBase& base,
                                  const PreflightHandles& preflight) {
    const fs::path web_dir = plain_path_text(standalone_dir / "apps" / "web");
    PreflightInputs preflight_inputs{
        node_path,
        path_text(plain_path_text(web_dir / "scripts" / "init-db.cjs")),
        path_text(plain_path_text(web_dir / "lib" / "db" / "migrations-sqlite")),
        path_text(web_dir),
        base.db_path_text,
        base.home_text,
    };
    const std::string boot_script = path_text(plain_path_text(web_dir / "scripts" / "boot-with-secrets.js"));

    // Without a settings file this is an empty JSON object, so the boot script still gets
    // something to parse.
    const std::string payload = build_boot_payload(boot_secret_settings(base.home_text));

    // Changed in a copy, so this candidate's folder does not get into the caller's `base`.
    LaunchBase with_path = base;
    with_path.path_text = search_path_for_candidate(node_path, base.path_text);
    platform::Command cmd(node_path);
    cmd.arg(boot_script).arg(path_text(plain_path_text(server_js_path))).cwd(path_text(plain_path_text(standalone_dir)));
    for (auto& [name, value] : build_server_environment(with_path)) cmd.env(name, value);

    StderrCapture capture = prepare_stderr_capture();
    // Only the stream moves into the command; capture.path stays behind for the clean-up and the
    // monitor thread below.
    cmd.standard_input(platform::Stdio::piped())
        .standard_output(open_startup_log_append())
        .standard_error(std::move(capture.stdio))
        .own_process_group();

    record_startup_phase("sidecar_spawn", "started");
    platform::Job* job = node_job();
    auto child = job ? platform::spawn_in_job(std::move(cmd), *job) : platform::spawn(std::move(cmd));
    if (!child) {
        base::console::errf("❌ Failed to spawn Node.js process: {}", child.error());
        // The capture file was made before the spawn, and with no child nobody will write to it.
        remove_stderr_capture(capture.path);
        return base::err(child.error());
    }
    record_startup_phase("sidecar_spawn", "completed");
    // Taken now because the child object is moved into NODE_PROCESS below, while the monitor
    // thread still needs the number.
    const pid_t pid = child->id();
    if (job) base::console::out("🔗 Node sidecar bound to a kill-on-close job object");

    {
        platform::UniqueFd input = child->take_stdin();
        // The handle is not in NODE_PROCESS yet, so the child has to be ended here: first its
        // tree, then the child itself, and wait() collects its exit status so that no zombie
        // remains.
        if (auto st = platform::write_all(input.get(), payload); !st) {
            base::console::errf("❌ Failed to write secrets to stdin: {}", st.error());
            (void)child->kill_tree(SIGKILL);
            (void)child->kill();
            (void)child->wait();
            return base::err(fmt::format("Failed to write stdin: {}", st.error()));
        }
    }  // closing our end lets the boot script reach the end of its input

    *lock_recovering(NODE_PROCESS(), "store node process handle") = std::move(*child);
    base::console::out("✅ Node.js process spawned with secrets via stdin");
    if (capture.path) {
        // Written as a JSON string, so quotes and control characters in the path show up escaped.
        base::console::outf("📄 Capturing stderr to: {}", base::json::dump(base::json::Json(path_text(*capture.path))));
    }

    // The thread can outlive this call, so it gets its own copies of the path and the process
    // number.
    auto monitor = platform::spawn_thread({"", 0}, [path = capture.path, pid] { run_monitor_thread(path, pid); });
    if (!monitor) base::panic("failed to spawn thread");

    return start_database_preflight(preflight, preflight_inputs);
}

}  // namespace tovrane::node
