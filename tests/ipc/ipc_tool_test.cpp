// `tovrane-ipc` as a page would use it: one call per run, or many over
// standard input, through the real check and dispatcher.
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <cctype>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include <gtest/gtest.h>

#include "base/json.h"
#include "base/os_error.h"
#include "platform/process/process.h"

namespace {

namespace fs = std::filesystem;

struct ToolRun {
    int code;
    std::string out;
    std::string err;
};

class IpcTool : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/tovrane-ipc-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
        fs::create_directories(dir_ / "tmp");
    }
    void TearDown() override { fs::remove_all(dir_); }

    static std::string slurp(const fs::path& p) {
        std::ifstream in(p);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }

    platform::Stdio file(const fs::path& p, int flags) {
        return platform::Stdio::file(platform::UniqueFd(::open(p.c_str(), flags | O_CLOEXEC, 0600)));
    }

    platform::Command tool(const std::vector<std::string>& args) {
        platform::Command cmd(std::string(TOVRANE_BUILD_DIR) + "/bin/tovrane-ipc");
        cmd.args(args).env("HOME", (dir_ / "home").string()).env_remove("TOVRANE_REGION");
        // A fresh home: every per-user folder comes from it.
        for (const char* name : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "APPDATA", "LOCALAPPDATA",
                                 "USERPROFILE"}) {
            cmd.env_remove(name);
        }
        cmd.env("TMPDIR", (dir_ / "tmp").string());
        return cmd;
    }

    ToolRun run(const std::vector<std::string>& args, const std::string& input = "") {
        std::ofstream(dir_ / "in") << input;
        platform::Command cmd = tool(args);
        cmd.standard_input(file(dir_ / "in", O_RDONLY));
        cmd.standard_output(file(dir_ / "out", O_WRONLY | O_CREAT | O_TRUNC));
        cmd.standard_error(file(dir_ / "err", O_WRONLY | O_CREAT | O_TRUNC));
        auto child = platform::spawn(std::move(cmd));
        EXPECT_TRUE(child) << (child ? "" : child.error().text());
        if (!child) return {-1, "", ""};
        auto status = child->wait_timeout(std::chrono::seconds(30));
        EXPECT_TRUE(status && *status) << "the tool did not end";
        if (!status || !*status) {
            // A call that never answers: the tool must not outlive the test.
            (void)child->kill();
            (void)child->wait();
        }
        const int code = status && *status ? (*status)->code_or_signal() : -1;
        return {code, slurp(dir_ / "out"), slurp(dir_ / "err")};
    }

    fs::path dir_;
};

TEST_F(IpcTool, RefusalsAndArgumentErrorsAreOneJsonLineWithExitCodeOne) {
    struct Case {
        std::vector<std::string> args;
        std::string line;
    };
    const Case cases[] = {
        {{"get_system_locale"}, R"("Command get_system_locale not allowed by ACL")"},
        {{"--window", "meeting-recording-overlay", "get_data_directory"},
         R"("Command get_data_directory not allowed by ACL")"},
        {{"--url", "http://127.0.0.1:4000/", "get_host_os"}, R"("Command get_host_os not allowed by ACL")"},
        {{"--url", "https://127.0.0.1:3416/", "get_host_os"}, R"("Command get_host_os not allowed by ACL")"},
        // Passes the check; the body refuses.
        {{"copy_file_to_clipboard", R"({"path":"/no/such/file"})"}, R"("File not found: /no/such/file")"},
        {{"file_exists_custom", "{}"},
         R"("invalid args `path` for command `file_exists_custom`: command file_exists_custom missing required key path")"},
    };
    for (const auto& c : cases) {
        const auto r = run(c.args);
        EXPECT_EQ(r.code, 1) << c.args.back();
        EXPECT_EQ(r.out, c.line + "\n") << c.args.back();
    }
}

TEST_F(IpcTool, AnswersGoToStdoutAndWhatCommandsPrintToStderr) {
    auto r = run({"get_power_status"});
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out, "{\"preventSleepActive\":false}\n");

    r = run({"restart_app"});
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out, "null\n");
    EXPECT_NE(r.err.find("🔄 Relaunch requested\n"), std::string::npos);
    EXPECT_NE(r.err.find("{\"exit_requested\":0}\n"), std::string::npos);

    EXPECT_EQ(run({"--bogus"}).code, 2);
    EXPECT_EQ(run({}).code, 2);
}

TEST_F(IpcTool, StdinLinesAreAnsweredInOrderInOneProcess) {
    const auto r = run({"--stdin"},
                       "{\"command\":\"restart_app\"}\n"
                       "{\"command\":\"get_power_status\",\"window\":\"meeting-recording-overlay\"}\n"
                       "not json\n"
                       "{\"command\":\"file_exists_custom\",\"args\":{}}\n"
                       "{\"command\":\"read_startup_metrics\",\"url\":\"http://localhost:3515/x\"}\n");
    EXPECT_EQ(r.code, 0);
    std::vector<std::string> lines;
    std::stringstream s(r.out);
    for (std::string line; std::getline(s, line);) lines.push_back(line);
    ASSERT_EQ(lines.size(), 5u) << r.out;
    EXPECT_EQ(lines[0], R"({"ok":true,"value":null})");
    EXPECT_EQ(lines[1], R"({"ok":false,"error":"Command get_power_status not allowed by ACL"})");
    EXPECT_TRUE(lines[2].starts_with(R"({"ok":false,"error":"invalid request line: )")) << lines[2];
    EXPECT_EQ(lines[3], R"({"ok":false,"error":"invalid args `path` for command `file_exists_custom`: command file_exists_custom missing required key path"})");
    EXPECT_EQ(lines[4], R"({"ok":true,"value":null})");
}

// What a page's API sends as the "path" header: every byte but the
// unreserved ones percent-encoded.
std::string percent_encoded(const std::string& text) {
    std::string out;
    for (const unsigned char c : text) {
        if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += fmt::format("%{:02X}", c);
        }
    }
    return out;
}

std::string request(const std::string& command, const base::json::Json& args,
                    const base::json::Json& headers = base::json::Json::object()) {
    return base::json::dump(base::json::Json{{"command", "plugin:fs|" + command}, {"args", args}, {"headers", headers}}) +
           "\n";
}

// With a fresh home, a file under the per-application local data folder
// round-trips; the web view's data (directly or through a link), system
// files and paths outside every scope are refused and left as they were.
TEST_F(IpcTool, FileCommandsReachTheAppFoldersAndNothingElse) {
    using base::json::Json;
    const fs::path local = dir_ / "home/.local/share/com.tovrane.desktop";
    fs::create_directories(local / "EBWebView");
    std::ofstream(local / "EBWebView/Cookies") << "secret";
    fs::create_directory_symlink(local / "EBWebView", local / "view");
    fs::create_directories(dir_ / "outside");
    const std::string passwd = slurp("/etc/passwd");
    const fs::path note = local / "notes/today.txt";
    const auto write = [](const fs::path& p) { return request("write_file", {120}, {{"path", percent_encoded(p)}}); };
    const auto read = [](const fs::path& p) { return request("read_text_file", {{"path", p.string()}}); };

    const auto r = run({"--stdin"},
                       request("mkdir", {{"path", (local / "notes").string()}, {"options", {{"recursive", true}}}}) +
                           request("write_file", {104, 105, 10}, {{"path", percent_encoded(note)}}) + read(note) +
                           write(local / "EBWebView/Default/new") + write(local / "view/Cookies") +
                           read(local / "view/Cookies") + write("/etc/passwd") + read("/etc/passwd") +
                           request("exists", {{"path", (dir_ / "outside").string()}}));
    EXPECT_EQ(r.code, 0) << r.err;
    const auto refused = [](const fs::path& p) { return R"({"ok":false,"error":"forbidden path: )" + p.string() + "\"}"; };
    std::vector<std::string> lines;
    std::stringstream s(r.out);
    for (std::string line; std::getline(s, line);) lines.push_back(line);
    EXPECT_EQ(lines, (std::vector<std::string>{
                         R"({"ok":true,"value":null})", R"({"ok":true,"value":null})",
                         R"({"ok":true,"value":[104,105,10]})", refused(local / "EBWebView/Default/new"),
                         refused(local / "view/Cookies"), refused(local / "view/Cookies"), refused("/etc/passwd"),
                         refused("/etc/passwd"), refused(dir_ / "outside")}));
    EXPECT_EQ(slurp(note), "hi\n");
    EXPECT_FALSE(fs::exists(local / "EBWebView/Default"));
    EXPECT_EQ(slurp(local / "EBWebView/Cookies"), "secret");
    EXPECT_EQ(slurp("/etc/passwd"), passwd);

    // One call per run: the header comes from the command line.
    const auto once = run({"--header", "path=" + percent_encoded(note), "plugin:fs|write_file", "[111,107]"});
    EXPECT_EQ(once.out, "null\n") << once.err;
    EXPECT_EQ(slurp(note), "ok");
}

// Another user's link to the user's file and FIFO in the shared, sticky
// temporary folder: the pages' writes to them are refused, the file stays
// as it was and nothing reaches the FIFO's reader. A FIFO in the home
// folder is refused at once rather than waited on: no writer ever opens
// it, so a read that waited for one would never be answered and the run
// would fail at its ceiling, and one that did not wait but read would
// answer an empty file.
TEST_F(IpcTool, AnotherUsersLinkAndFifoInTheSharedTemporaryFolderAreRefused) {
    const passwd* other = ::getpwnam("nobody");
    if (::geteuid() != 0 || other == nullptr) GTEST_SKIP() << "needs root to hand files to \"nobody\"";
    const fs::path shared = dir_ / "tmp";
    ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
    const fs::path home = dir_ / "home";
    fs::create_directories(home);
    std::ofstream(home / "important.txt") << "important";
    fs::create_symlink(home / "important.txt", shared / "x");
    ASSERT_EQ(::mkfifo((shared / "p").c_str(), 0666), 0);
    for (const char* name : {"x", "p"}) ASSERT_EQ(::lchown((shared / name).c_str(), other->pw_uid, other->pw_gid), 0);
    ASSERT_EQ(::mkfifo((home / "pipe").c_str(), 0600), 0);
    // The other user reads their FIFO all along.
    const int reader = ::open((shared / "p").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);

    const auto write = [](const fs::path& p) { return request("write_file", {120}, {{"path", percent_encoded(p)}}); };
    const auto r = run({"--stdin"}, write(shared / "x") + write(shared / "p") +
                                        request("read_file", {{"path", (home / "pipe").string()}}));
    EXPECT_EQ(r.code, 0) << r.err;
    std::vector<std::string> lines;
    std::stringstream out(r.out);
    for (std::string line; std::getline(out, line);) lines.push_back(line);
    ASSERT_EQ(lines.size(), 3u) << r.out;
    for (const auto& [line, path] : {std::pair{lines[0], shared / "x"}, std::pair{lines[1], shared / "p"}}) {
        EXPECT_EQ(line, R"({"ok":false,"error":"failed to open file at path: )" + path.string() + " with error: " +
                            base::os_error_text(EACCES) + "\"}");
    }
    EXPECT_EQ(lines[2], R"({"ok":false,"error":"failed to read file at path: )" + (home / "pipe").string() +
                            " with error: not a regular file or folder\"}");
    EXPECT_EQ(slurp(home / "important.txt"), "important");
    // No byte waits in the FIFO (and no writer holds it open).
    char byte = 0;
    EXPECT_EQ(::read(reader, &byte, 1), 0);
    ::close(reader);
}

// Another user plants a link to a folder of the user's in the shared,
// sticky temporary folder (`ln -s ~victim /tmp/exports`): a write to a file
// below that link, by a page through the fs plugin or through the program's
// own write command, is refused at the link in the middle of the path, and
// the folder it leads to is left as it was. The folder lies inside the
// plugin's scope, so nothing but that link's owner refuses it.
TEST_F(IpcTool, AnotherUsersLinkInTheMiddleOfAPathIsNotFollowed) {
    const passwd* other = ::getpwnam("nobody");
    if (::geteuid() != 0 || other == nullptr) GTEST_SKIP() << "needs root to hand files to \"nobody\"";
    const fs::path shared = dir_ / "tmp";
    ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
    const fs::path victim = dir_ / "home/.local/share/com.tovrane.desktop/victim";
    fs::create_directories(victim);
    std::ofstream(victim / "important.txt") << "important";
    fs::create_directory_symlink(victim, shared / "exports");
    ASSERT_EQ(::lchown((shared / "exports").c_str(), other->pw_uid, other->pw_gid), 0);
    // Our own link there is ours to follow.
    fs::create_directory_symlink(victim, shared / "ours");

    const auto program_write = [](const fs::path& p) {
        return base::json::dump(base::json::Json{{"command", "write_text_file_custom"},
                                                 {"args", {{"filePath", p.string()}, {"content", "x"}}}}) +
               "\n";
    };
    const auto page_write = [](const fs::path& p) { return request("write_file", {120}, {{"path", percent_encoded(p)}}); };
    const auto r = run({"--stdin"}, page_write(shared / "exports/x.txt") + page_write(shared / "exports/important.txt") +
                                        program_write(shared / "exports/x.txt") +
                                        program_write(shared / "exports/important.txt") +
                                        program_write(shared / "exports/sub/x.txt") +
                                        page_write(shared / "ours/mine.txt"));
    EXPECT_EQ(r.code, 0) << r.err;
    std::vector<std::string> lines;
    std::stringstream out(r.out);
    for (std::string line; std::getline(out, line);) lines.push_back(line);
    const std::string denied = base::os_error_text(EACCES);
    const auto page_refused = [&](const fs::path& p) {
        return R"({"ok":false,"error":"failed to open file at path: )" + p.string() + " with error: " + denied + "\"}";
    };
    EXPECT_EQ(lines, (std::vector<std::string>{
                         page_refused(shared / "exports/x.txt"), page_refused(shared / "exports/important.txt"),
                         R"({"ok":false,"error":"Failed to create directory: )" + denied + "\"}",
                         R"({"ok":false,"error":"Failed to create directory: )" + denied + "\"}",
                         R"({"ok":false,"error":"Failed to create directory: )" + denied + "\"}",
                         R"({"ok":true,"value":null})"}));
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(victim)) names.insert(e.path().filename().string());
    EXPECT_EQ(names, (std::set<std::string>{"important.txt", "mine.txt"}));
    EXPECT_EQ(slurp(victim / "important.txt"), "important");
}

// Points `link` at `target` in one step, as a racing process would.
void repoint(const fs::path& link, const fs::path& target) {
    const std::string fresh = link.string() + ".new";
    ::unlink(fresh.c_str());
    if (::symlink(target.c_str(), fresh.c_str()) == 0) ::rename(fresh.c_str(), link.c_str());
}

// Lines of `text` that contain `part`.
std::size_t count_lines(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    std::stringstream s(text);
    for (std::string line; std::getline(s, line);) n += line.find(part) != std::string::npos;
    return n;
}

// One link flips between a file the pages may use and the web view's
// cookies, another between a new file beside it and a new file in the web
// view's data, while one tool reads through them and another writes: what
// was judged is what is used, so no answer holds the cookies, they stay as
// they were and nothing appears beside them.
TEST_F(IpcTool, LinksSwappedDuringTheCallsNeverReachTheWebViewData) {
    const fs::path local = dir_ / "home/.local/share/com.tovrane.desktop";
    const fs::path web = local / "EBWebView";
    fs::create_directories(web);
    std::ofstream(web / "Cookies") << "COOKIE";
    std::ofstream(local / "open.txt") << "open";
    const fs::path flip = local / "flip", make = local / "make";
    repoint(flip, local / "open.txt");
    repoint(make, local / "made.txt");

    // A tool that ends early must fail the test, not end it.
    ::signal(SIGPIPE, SIG_IGN);
    std::atomic<bool> stop{false};
    std::thread flipper([&] {
        while (!stop) {
            repoint(flip, web / "Cookies");
            repoint(make, web / "made.txt");
            repoint(flip, local / "open.txt");
            repoint(make, local / "made.txt");
        }
    });
    // Each tool is fed its lines until the time is up (a few seconds;
    // TOVRANE_FS_RACE_SECONDS makes it longer).
    const char* seconds = std::getenv("TOVRANE_FS_RACE_SECONDS");
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds ? std::atoi(seconds) : 3);
    const auto feed = [&](const std::string& name, const std::string& lines) {
        platform::Command cmd = tool({"--stdin"});
        cmd.standard_input(platform::Stdio::piped());
        cmd.standard_output(file(dir_ / (name + ".out"), O_WRONLY | O_CREAT | O_TRUNC));
        cmd.standard_error(file(dir_ / (name + ".err"), O_WRONLY | O_CREAT | O_TRUNC));
        auto child = platform::spawn(std::move(cmd));
        EXPECT_TRUE(child) << (child ? "" : child.error().text());
        if (!child) return std::string();
        platform::UniqueFd input = child->take_stdin();
        while (std::chrono::steady_clock::now() < until) {
            if (::write(input.get(), lines.data(), lines.size()) != static_cast<ssize_t>(lines.size())) break;
        }
        input.reset();
        auto status = child->wait_timeout(std::chrono::seconds(60));
        EXPECT_TRUE(status && *status && (*status)->success());
        return slurp(dir_ / (name + ".out"));
    };
    std::string reads, writes;
    std::thread reader([&] { reads = feed("reader", request("read_file", {{"path", flip.string()}})); });
    writes = feed("writer", request("write_file", {87}, {{"path", percent_encoded(make)}}) +
                                request("write_file", {87}, {{"path", percent_encoded(flip)}}));
    reader.join();
    stop = true;
    flipper.join();

    EXPECT_EQ(count_lines(reads, "67,79,79,75,73,69"), 0u);
    EXPECT_EQ(slurp(web / "Cookies"), "COOKIE");
    std::vector<std::string> beside;
    for (const auto& e : fs::directory_iterator(web)) beside.push_back(e.path().filename().string());
    EXPECT_EQ(beside, std::vector<std::string>{"Cookies"});
    // The race was run: each way of the links was met by both tools.
    const std::string refused = R"({"ok":false,"error":"forbidden path: )";
    EXPECT_GT(count_lines(reads, R"({"ok":true,"value":[)"), 0u) << reads.substr(0, 2000);
    EXPECT_GT(count_lines(reads, refused + flip.string()), 0u);
    EXPECT_GT(count_lines(writes, R"({"ok":true,"value":null})"), 0u) << writes.substr(0, 2000);
    EXPECT_GT(count_lines(writes, refused + make.string()), 0u);
    EXPECT_EQ(slurp(local / "made.txt"), "W");
}

// The path and app core commands answer without a window: the folders the
// file scopes' variables name, and the version.
TEST_F(IpcTool, PathAndAppCommandsAnswerTheScopeFoldersAndTheVersion) {
    const fs::path home = dir_ / "home";
    fs::create_directories(home / ".config");
    std::ofstream(home / ".config" / "user-dirs.dirs") << "XDG_DESKTOP_DIR=\"$HOME/Desk\"\n"
                                                          "XDG_DOWNLOAD_DIR=\"$HOME/Dl\"\n"
                                                          "XDG_DOCUMENTS_DIR=\"$HOME/Docs\"\n";
    const std::string id = "com.tovrane.desktop";
    // BaseDirectory number -> the folder.
    const std::vector<std::pair<int, fs::path>> folders = {
        {21, home},                                       // $HOME
        {18, home / "Desk"},                              // $DESKTOP
        {7, home / "Dl"},                                 // $DOWNLOAD
        {6, home / "Docs"},                               // $DOCUMENT
        {14, home / ".config" / id},                      // $APPDATA
        {13, home / ".config" / id},                      // $APPCONFIG
        {15, home / ".local" / "share" / id},             // $APPLOCALDATA
        {16, home / ".cache" / id},                       // $APPCACHE
        {17, home / ".local" / "share" / id / "logs"},    // $APPLOG
        {12, dir_ / "tmp"},                               // $TEMP
        {11, fs::path(TOVRANE_BUILD_DIR) / "bin"},        // $RESOURCE
    };
    std::string input;
    for (const auto& [n, _] : folders) {
        input += "{\"command\":\"plugin:path|resolve_directory\",\"args\":{\"directory\":" + std::to_string(n) + "}}\n";
    }
    input += "{\"command\":\"plugin:app|version\"}\n";
    input += "{\"command\":\"plugin:path|resolve_directory\",\"args\":{\"directory\":14,\"path\":\"a/b.json\"}}\n";
    const auto r = run({"--stdin"}, input);
    EXPECT_EQ(r.code, 0);
    std::vector<std::string> lines;
    std::stringstream s(r.out);
    for (std::string line; std::getline(s, line);) lines.push_back(line);
    ASSERT_EQ(lines.size(), folders.size() + 2) << r.out << r.err;
    for (std::size_t i = 0; i < folders.size(); ++i) {
        EXPECT_EQ(lines[i], "{\"ok\":true,\"value\":\"" + folders[i].second.string() + "\"}") << folders[i].first;
    }
    EXPECT_EQ(lines[folders.size()], R"({"ok":true,"value":"0.6.17"})");
    EXPECT_EQ(lines[folders.size() + 1],
              "{\"ok\":true,\"value\":\"" + (home / ".config" / id / "a/b.json").string() + "\"}");
    // The single-call form answers the same way.
    const auto version = run({"plugin:app|version"});
    EXPECT_EQ(version.code, 0);
    EXPECT_EQ(version.out, "\"0.6.17\"\n");
}

}  // namespace
