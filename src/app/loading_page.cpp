#include "src/app/loading_page.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "base/console.h"
#include "base/log.h"
#include "base/panic.h"
#include "platform/files/files.h"
#include "platform/files/known_folders.h"
#include "platform/files/private_files.h"
#include "platform/process/process_info.h"
#include "platform/process/thread.h"
#include "src/node/settings.h"
#include "src/core/panic_guard.h"
#include "src/core/startup_metrics.h"

namespace tovrane {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view COPY_DIR_PREFIX = "tovrane-loading-";

platform::url::Origin server_origin() { return {"http", "127.0.0.1", node::SERVER_PORT}; }

// Who holds the server port now; what is found is kept as the listener's
// last confirmation, which the server origin's rights hang on.
node::PortHolder port_holder(const ServerPortCheck& check) {
    const node::PortHolder holder = check ? check() : node::server_port_holder();
    node::note_listener_confirmed(holder == node::PortHolder::OurServer);
    return holder;
}

// This run's loading page: its copy (while it exists) and the failure
// script last shown on it, for the page-load handler and the exit.
struct LoadingPageSlot {
    std::optional<fs::path> copy;
    std::optional<std::string> status_script;
};

base::PoisonMutex<LoadingPageSlot>& LOADING_PAGE() {
    static base::PoisonMutex<LoadingPageSlot> slot;
    return slot;
}

// Deletes the copy and its folder, which held the copy alone. A failure to
// delete is ignored: nothing depends on the copy being gone.
void delete_copy(const fs::path& copy) { (void)platform::remove_private_dir(copy.parent_path().string()); }

// The owner's process id in a folder name "tovrane-loading-{pid}-XXXXXX".
std::optional<pid_t> owner_of(std::string_view name) {
    if (!name.starts_with(COPY_DIR_PREFIX)) return std::nullopt;
    name.remove_prefix(COPY_DIR_PREFIX.size());
    pid_t pid = 0;
    const auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), pid);
    if (ec != std::errc() || pid <= 0 || end == name.data() + name.size() || *end != '-') return std::nullopt;
    return pid;
}

// The packaged loading page: under "resources" in the resource folder, or
// directly in it.
base::Result<fs::path> find_loading_page(const fw::AppHandlePtr& app) {
    auto root = app->resource_dir();
    if (!root) return base::err(fmt::format("⚠️  Failed to get resource dir: {}", root.error()));
    for (const auto& candidate : {*root / "resources" / LOADING_PAGE_NAME, *root / LOADING_PAGE_NAME}) {
        if (platform::path_exists(candidate.native())) return candidate;
    }
    return base::err(fmt::format("⚠️  Resource not found: {}", LOADING_PAGE_NAME));
}

// Copies the loading page into a fresh private folder in the temporary
// folder, so no other user can replace what the window opens.
base::Result<fs::path> copy_loading_page(const fs::path& source) {
    // The folder's name carries our process id, so a later run can tell
    // a leftover of a killed run from the folder of a running one.
    auto dir = platform::make_private_dir(platform::temp_dir(),
                                          fmt::format("{}{}-", COPY_DIR_PREFIX, platform::current_pid()));
    if (!dir) return base::err(fmt::format("⚠️  Failed to copy loading.html: {}", dir.error()));
    const fs::path copy = fs::path(*dir) / LOADING_PAGE_COPY_NAME;
    if (auto st = platform::copy_to_new_private_file(source, copy); !st) {
        (void)platform::remove_empty_dir(*dir);
        return base::err(fmt::format("⚠️  Failed to copy loading.html: {}", st.error()));
    }
    return copy;
}

// The copy and the start address of the window, or the failure line.
struct LoadingPage {
    fs::path copy;
    std::string url;
};

base::Result<LoadingPage> prepare_loading_page(const fw::AppHandlePtr& app) {
    auto source = find_loading_page(app);
    if (!source) return base::err(source.error());
    remove_stale_loading_pages(platform::temp_dir());
    auto copy = copy_loading_page(*source);
    if (!copy) return base::err(copy.error());
    base::console::outf("✅ Copied loading.html to {}", copy->string());
    auto url = platform::url::file_url_from_path(*copy);
    if (!url) return base::err("⚠️  Could not build the loading page URL");
    return LoadingPage{*copy, *url};
}

void show_on_loading_page(const fw::AppHandlePtr& app, std::string_view text) {
    std::string script = set_loading_status_text(text);
    // Kept first: a page that finishes loading after this shows it again.
    lock_recovering(LOADING_PAGE(), "keep loading page status")->status_script = script;
    if (auto main = app->get_webview("main")) (void)main->eval(script);
}

void start_loading_status_thread(const fw::AppHandlePtr& app) {
    auto thread = platform::spawn_thread({}, [app] {
        if (auto st = node::run_loading_status("loading status thread", app); !st) {
            base::log::error("tovrane", "[startup] Loading status thread stopped: {}", st.error());
        }
    });
    if (!thread) base::panic(fmt::format("failed to spawn the loading status thread: {}", thread.error()));
    thread->detach();
}

void navigate_to_server(const fw::AppHandlePtr& app) {
    if (auto main = app->get_webview("main")) {
        record_startup_phase("main_navigation", "started");
        if (auto st = main->navigate(server_address()); st) {
            record_startup_phase("main_navigation", "dispatched");
        } else {
            base::log::warn("tovrane", "[startup] Failed to open the app page: {}", st.error());
            record_startup_phase("main_navigation", "failed");
        }
    }
    if (auto overlay = app->get_webview("meeting-recording-overlay")) (void)overlay->navigate(overlay_address());
    base::console::out("🚀 Tovrane is ready: showing the app");
    base::console::outf("🌐 App URL: {}", server_address());
}

// The script that shows `text` as the loading page's status line.
std::string set_loading_status_line(std::string_view text) {
    return "(function(){var status=document.getElementById('status');if(status){status.textContent='" +
           node::escape_js_single_quoted(text) + "'}})()";
}

// Window "main" onto a fresh copy of the loading page showing `status`.
void show_loading_page_again(const fw::AppHandlePtr& app, const std::string& status) {
    auto page = prepare_loading_page(app);
    if (!page) {
        base::console::err(page.error());
        return;
    }
    std::optional<fs::path> previous;
    {
        auto slot = lock_recovering(LOADING_PAGE(), "keep loading page copy");
        previous = std::exchange(slot->copy, page->copy);
        slot->status_script = set_loading_status_line(status);
    }
    if (previous) delete_copy(*previous);
    if (auto main = app->get_webview("main")) {
        if (auto st = main->navigate(page->url); !st) {
            base::console::errf("⚠️  Failed to show the loading page again: {}", st.error());
        }
    }
}

// Only one return to the server waits at a time.
std::atomic<bool>& RETURN_WAITING() {
    static std::atomic<bool> waiting{false};
    return waiting;
}

void start_return_thread(const fw::AppHandlePtr& app, const NavigationTimings& timings,
                         const ServerPortCheck& port_check) {
    if (RETURN_WAITING().exchange(true)) return;
    auto thread = platform::spawn_thread({}, [app, timings, port_check] {
        auto st = run_guarded("return to server thread", [&] { wait_and_navigate(app, timings, port_check); });
        if (!st) node::set_startup_error(st.error());
        // Back on the server's pages, the copy has done its work.
        if (node::server_trusted()) remove_loading_page_copy();
        RETURN_WAITING().store(false);
    });
    if (!thread) {
        RETURN_WAITING().store(false);
        base::console::errf("⚠️  Failed to start waiting for the server's return: {}", thread.error());
        return;
    }
    thread->detach();
}

}  // namespace

void leave_server_origin(const fw::AppHandlePtr& app, const std::string& status, const NavigationTimings& timings,
                         const ServerPortCheck& port_check) {
    base::console::out("🔒 The server is gone: leaving its pages until it is back");
    show_loading_page_again(app, status);
    if (auto overlay = app->get_webview("meeting-recording-overlay")) (void)overlay->navigate("about:blank");
    start_return_thread(app, timings, port_check);
}

std::string server_address() { return fmt::format("http://127.0.0.1:{}", node::SERVER_PORT); }

std::string overlay_address() { return server_address() + "/desktop/meeting-recording-overlay"; }

NavigationGuard::NavigationGuard(std::optional<fs::path> copy, platform::url::Origin server,
                                 ServerPortCheck port_check)
    : state_(std::make_shared<State>()) {
    state_->copy = std::move(copy);
    state_->server = std::move(server);
    state_->port_check = std::move(port_check);
}

bool NavigationGuard::operator()(const std::string& target) const {
    const auto origin = platform::url::origin_of(target);
    if (origin && *origin == state_->server) {
        // A reload after the server died must not fetch a page from
        // whoever took the port meanwhile.
        if (port_holder(state_->port_check) != node::PortHolder::OurServer) return false;
        if (!state_->server_reached.exchange(true) && state_->copy) {
            auto slot = lock_recovering(LOADING_PAGE(), "forget loading page copy");
            if (slot->copy == state_->copy) slot->copy.reset();
            delete_copy(*state_->copy);
        }
    }
    if (!state_->server_reached.load()) return true;
    const auto parts = platform::url::scheme_and_path(target);
    if (!parts) return true;
    if (parts->scheme == "about" && parts->path == "blank") return false;
    if (parts->scheme == "file" && state_->copy) {
        const auto local = platform::url::file_url_to_path(target);
        if (local && local->compare(*state_->copy) == 0) return false;
    }
    return true;
}

base::Status start_main_window_on_loading_page(const fw::AppHandlePtr& app, const ServerPortCheck& port_check) {
    auto config = app->config().window("main");
    if (!config) return base::err("window not found");
    std::optional<fs::path> copy;
    const auto start = platform::url::scheme_and_path(config->url);
    if (start && start->scheme == "about") {
        if (auto page = prepare_loading_page(app)) {
            base::console::outf("🖼️  Starting the window on the loading page: {}", page->url);
            config->url = page->url;
            copy = page->copy;
            *lock_recovering(LOADING_PAGE(), "keep loading page copy") = LoadingPageSlot{page->copy, std::nullopt};
        } else {
            base::console::err(page.error());
        }
    }
    auto window = app->create_window(*config, NavigationGuard(copy, server_origin(), port_check));
    if (!window) return base::err(window.error());
    return {};
}

void wait_and_navigate(const fw::AppHandlePtr& app, const NavigationTimings& timings,
                       const ServerPortCheck& port_check) {
    start_loading_status_thread(app);
    base::console::out("⏳ Waiting for Next.js server to be ready...");
    // The port may have changed hands since the start confirmed it. Held
    // by nobody or by a process of our own user, the server may just be
    // going: its restart sets the flag again, or tells who holds the port.
    const auto navigated = [&] {
        if (!node::SERVER_READY.load()) return false;
        const node::PortHolder holder = port_holder(port_check);
        if (holder == node::PortHolder::OurServer) {
            navigate_to_server(app);
            return true;
        }
        if (holder == node::PortHolder::AnotherUser) node::set_startup_error(node::port_held_by_another_program_text());
        return false;
    };
    // Between the checks it waits for the server's state to change. While
    // the flag is up but the port is not the server's, no event tells when
    // that changes, so it looks again after one interval.
    using clock = std::chrono::steady_clock;
    const auto deadline = clock::now() + timings.max_polls * timings.poll_interval;
    for (;;) {
        const auto seen = node::SERVER_STATE_CHANGED().count();
        if (clock::now() >= deadline) break;
        if (navigated()) return;
        if (auto error = node::get_startup_error()) {
            base::console::errf("❌ Startup error detected: {}", *error);
            show_on_loading_page(app, *error);
            return;
        }
        auto pause = deadline - clock::now();
        if (node::SERVER_READY.load()) pause = std::min<clock::duration>(pause, timings.poll_interval);
        node::SERVER_STATE_CHANGED().wait_for(seen, pause);
    }
    if (navigated()) return;
    const auto error = node::get_startup_error();
    const std::string message =
        error ? fmt::format("Failed to start: {}", *error) : std::string("Startup timed out after 300 seconds.");
    base::console::errf("❌ {}", message);
    show_on_loading_page(app, message);
}

// The statements run inside a function: at a page's top level `status` is
// the window's own status text, which would turn the element into a string.
std::string set_loading_status_text(std::string_view text) {
    return "(function(){var status=document.getElementById('status');if(status){status.textContent='" +
           node::escape_js_single_quoted(fmt::format("Error: {}", text)) +
           "';status.style.color='#ef4444';status.style.fontSize='13px'}var spinner=document.querySelector('.spinner');"
           "if(spinner){spinner.style.display='none'}var hint=document.getElementById('restart-hint');"
           "if(hint){hint.style.display='block'}})()";
}

void replay_loading_status(fw::WebView& view, const fw::PageLoadEvent& event) {
    if (view.label() != "main" || event.kind != fw::PageLoadEvent::Kind::Finished) return;
    std::optional<std::string> script;
    {
        auto slot = lock_recovering(LOADING_PAGE(), "read loading page status");
        if (!slot->copy || !slot->status_script) return;
        const auto shown = platform::url::file_url_to_path(event.url);
        if (!shown || shown->compare(*slot->copy) != 0) return;
        script = slot->status_script;
    }
    (void)view.eval(*script);
}

void remove_loading_page_copy() {
    auto copy = std::exchange(lock_recovering(LOADING_PAGE(), "remove loading page copy")->copy, std::nullopt);
    if (copy) delete_copy(*copy);
}

void remove_stale_loading_pages(const fs::path& temp) {
    const auto entries = platform::list_dir(temp.native());
    if (!entries) return;
    for (const auto& entry : *entries) {
        const auto owner = owner_of(entry.name);
        if (!owner || *owner == platform::current_pid() || platform::process_exists(*owner)) continue;
        // Refused unless it is a real folder of ours; another user's stays.
        (void)platform::remove_private_dir((temp / entry.name).string());
    }
}

}  // namespace tovrane
