// The reference the desktop program is measured against: the least a GTK 3 +
// WebKitGTK 4.1 program must do to show the same pages in the same order.
// One window opens on the packaged loading page; then the local server is
// started (when `--server` names it), as the program starts it once its
// window exists; once the server answers GET /ping, the window loads the
// server's address. Each phase is printed as one line, with the moment it
// happened (CLOCK_MONOTONIC in ns):
//
//   window shown: monotonic_ns=<ns>
//   server ready: monotonic_ns=<ns>
//   server page finished loading: monotonic_ns=<ns>
//
// The server's page asks the desktop bridge for the server status and the
// start-up timeline. A minimal bridge answers it: `window.__TOVRANE__.invoke`
// posts the command's name to a script message handler, which replies with
// that command's value from the answers file (a JSON object of command
// names and values) or refuses a command it does not know. Scrollbars are
// permanent, and on an X screen without a compositing manager the view
// draws without hardware acceleration, as the program's views do.
//
// Without `--server` the server is expected to be started beside it. It runs
// until it is killed or its window is closed.
//
// Usage: reference_webview [--bridge ANSWERS.json] [--server-cwd DIR]
//                          [loading page path] [--server PROGRAM ARGS...]
// (default page: the source tree's resources/loading.html). The server gets
// "{}" on its standard input, the start-up values of a run without any.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>
#include <gdk/gdkx.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace {

constexpr int SERVER_PORT = 3416;
constexpr const char* SERVER_ADDRESS = "http://127.0.0.1:3416";
// How often the server is asked whether it answers.
constexpr guint POLL_MS = 25;

constexpr const char* BRIDGE_SCRIPT = R"JS(
window.__TOVRANE__ = {
  invoke: function (command) { return window.webkit.messageHandlers.tovrane.postMessage(String(command)); }
};)JS";

struct State {
    WebKitWebView* view = nullptr;
    nlohmann::json answers = nlohmann::json::object();
    bool navigated = false;
    bool reported = false;
    bool shown = false;
};

// How the server is started, when this program starts it.
struct Server {
    std::vector<std::string> argv;
    std::string cwd;
};

long long monotonic_ns() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1'000'000'000LL + ts.tv_nsec;
}

// True when GET /ping on the loopback server answers with status 200.
bool server_answers() {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(SERVER_PORT);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    timeval timeout{2, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    bool ok = false;
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
        const char request[] = "GET /ping HTTP/1.1\r\nHost: 127.0.0.1:3416\r\nConnection: close\r\n\r\n";
        if (send(fd, request, sizeof request - 1, MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof request - 1)) {
            std::string head;
            char buf[256];
            ssize_t n = 0;
            while (head.find("\r\n") == std::string::npos && (n = recv(fd, buf, sizeof buf, 0)) > 0) head.append(buf, n);
            ok = head.find(" 200 ") != std::string::npos;
        }
    }
    close(fd);
    return ok;
}

void print_phase(const char* phase) {
    std::printf("%s: monotonic_ns=%lld\n", phase, monotonic_ns());
    std::fflush(stdout);
}

gboolean poll_server(gpointer data) {
    auto* state = static_cast<State*>(data);
    if (!server_answers()) return G_SOURCE_CONTINUE;
    print_phase("server ready");
    state->navigated = true;
    webkit_web_view_load_uri(state->view, SERVER_ADDRESS);
    return G_SOURCE_REMOVE;
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
    auto* state = static_cast<State*>(data);
    if (event != WEBKIT_LOAD_FINISHED || state->reported) return;
    const char* uri = webkit_web_view_get_uri(view);
    if (!state->navigated || !uri || std::strncmp(uri, SERVER_ADDRESS, std::strlen(SERVER_ADDRESS)) != 0) return;
    state->reported = true;
    print_phase("server page finished loading");
}

gboolean on_map(GtkWidget*, GdkEvent*, gpointer data) {
    auto* state = static_cast<State*>(data);
    if (!state->shown) print_phase("window shown");
    state->shown = true;
    return FALSE;
}

// Starts the server with its output dropped and hands it "{}" on its input;
// false when it cannot be started.
bool start_server(const Server& server) {
    std::vector<char*> argv;
    for (const auto& a : server.argv) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    int input = -1;
    GError* error = nullptr;
    const auto flags = static_cast<GSpawnFlags>(G_SPAWN_DO_NOT_REAP_CHILD | G_SPAWN_STDOUT_TO_DEV_NULL |
                                                G_SPAWN_STDERR_TO_DEV_NULL);
    if (!g_spawn_async_with_pipes(server.cwd.empty() ? nullptr : server.cwd.c_str(), argv.data(), nullptr, flags,
                                  nullptr, nullptr, nullptr, &input, nullptr, nullptr, &error)) {
        std::fprintf(stderr, "the server did not start: %s\n", error ? error->message : "unknown error");
        if (error) g_error_free(error);
        return false;
    }
    const bool written = write(input, "{}", 2) == 2;
    close(input);
    if (!written) std::fprintf(stderr, "the server did not take its start-up values\n");
    return written;
}

// The program draws without acceleration where no compositing manager
// keeps window contents; the reference draws the same way there.
bool uncomposited_x11() {
    GdkScreen* screen = gdk_screen_get_default();
    return screen != nullptr && GDK_IS_X11_SCREEN(screen) && !gdk_screen_is_composited(screen);
}

// The answer to one bridge call: the command's value from the answers file.
gboolean on_bridge_call(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                        gpointer data) {
    auto* state = static_cast<State*>(data);
    gchar* command = jsc_value_to_string(message);
    const auto answer = command ? state->answers.find(command) : state->answers.end();
    if (answer != state->answers.end()) {
        JSCValue* value = jsc_value_new_from_json(jsc_value_get_context(message), answer->dump().c_str());
        webkit_script_message_reply_return_value(reply, value);
        g_object_unref(value);
    } else {
        webkit_script_message_reply_return_error_message(reply, "unknown command");
    }
    g_free(command);
    return TRUE;
}

WebKitUserContentManager* bridge(State& state) {
    WebKitUserContentManager* content = webkit_user_content_manager_new();
    webkit_user_content_manager_register_script_message_handler_with_reply(content, "tovrane", nullptr);
    g_signal_connect(content, "script-message-with-reply-received::tovrane", G_CALLBACK(on_bridge_call), &state);
    WebKitUserScript* script = webkit_user_script_new(BRIDGE_SCRIPT, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
    return content;
}

}  // namespace

int main(int argc, char** argv) {
    gtk_init(&argc, &argv);
    std::string page = TOVRANE_SOURCE_DIR "/resources/loading.html";
    State state;
    Server server;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--bridge") == 0 && i + 1 < argc) {
            std::ifstream in(argv[++i]);
            state.answers = nlohmann::json::parse(in, nullptr, false);
            if (!state.answers.is_object()) {
                std::fprintf(stderr, "the bridge answers in %s are not a JSON object\n", argv[i]);
                return 2;
            }
        } else if (std::strcmp(argv[i], "--server-cwd") == 0 && i + 1 < argc) {
            server.cwd = argv[++i];
        } else if (std::strcmp(argv[i], "--server") == 0) {
            server.argv.assign(argv + i + 1, argv + argc);
            if (server.argv.empty()) {
                std::fprintf(stderr, "--server names no program\n");
                return 2;
            }
            break;
        } else {
            page = argv[i];
        }
    }
    gchar* page_uri = g_filename_to_uri(page.c_str(), nullptr, nullptr);
    if (!page_uri) {
        std::fprintf(stderr, "not an absolute path: %s\n", page.c_str());
        return 2;
    }
    g_object_set(gtk_settings_get_default(), "gtk-overlay-scrolling", FALSE, nullptr);

    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), 1280, 800);
    // The name the benchmark finds the window by.
    gtk_window_set_title(GTK_WINDOW(window), "Reference");
    WebKitUserContentManager* content = bridge(state);
    WebKitSettings* settings = webkit_settings_new();
    if (uncomposited_x11()) {
        webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    }
    state.view = WEBKIT_WEB_VIEW(
        g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", content, "settings", settings, nullptr));
    g_object_unref(content);
    g_object_unref(settings);
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(state.view));
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
    g_signal_connect(window, "map-event", G_CALLBACK(on_map), &state);
    g_signal_connect(state.view, "load-changed", G_CALLBACK(on_load_changed), &state);
    gtk_widget_show_all(window);
    webkit_web_view_load_uri(state.view, page_uri);
    g_free(page_uri);
    // The window and its loading page come first, then the server, as the
    // program orders them.
    if (!server.argv.empty() && !start_server(server)) return 1;
    // Asked from the start: the server may answer before the loading page
    // is shown.
    g_timeout_add(POLL_MS, poll_server, &state);
    gtk_main();
    return 0;
}
