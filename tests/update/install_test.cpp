// The per-user installer as a user meets it: scripts/package writes it, it
// installs into a home folder of its own, the installed program runs on the
// test display from its launcher (each test in a network namespace of its
// own), and its uninstaller takes everything away again. End to end, the
// installed version A updates itself to B over TLS from a feed signed with
// scripts/sign-release and comes back as B. The packages carry the desktop
// tests' fixture web application, whose page makes the IPC calls the test
// asks for and reports the program's events.
#include <X11/Xatom.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/json.h"
#include "base/version.h"
#include "platform/files/private_files.h"
#include "platform/process/child_output.h"
#include "platform/process/process.h"
#include "tests/support/program_run.h"
#include "tests/support/update_fixture.h"
#include "tests/support/wait.h"

namespace {

namespace fs = std::filesystem;
using base::json::Json;
using namespace std::chrono_literals;
using test_support::lines_of;
using test_support::ProgramRun;
using test_support::read_text;
using test_support::XDisplay;
using testing::HasSubstr;

const fs::path kSource = TOVRANE_SOURCE_DIR;
const fs::path kFixtureWebApp = kSource / "tests" / "app" / "fixtures" / "desktop";
const std::string kNext = "0.6.18";

struct Ran {
    int code = -1;
    std::string out, err;
};

// Runs `argv` to its end with `env` ("NAME=value", or "NAME" to remove one)
// over the test's own environment.
Ran run(const std::vector<std::string>& argv, const std::vector<std::string>& env = {}) {
    platform::Command cmd(argv.front());
    for (std::size_t i = 1; i < argv.size(); ++i) cmd.arg(argv[i]);
    for (const auto& kv : env) {
        const auto eq = kv.find('=');
        if (eq == std::string::npos) {
            cmd.env_remove(kv);
        } else {
            cmd.env(kv.substr(0, eq), kv.substr(eq + 1));
        }
    }
    cmd.standard_input(platform::Stdio::null())
        .standard_output(platform::Stdio::piped())
        .standard_error(platform::Stdio::piped());
    Ran ran;
    auto child = platform::spawn(std::move(cmd));
    if (!child) {
        ran.err = child.error();
        return ran;
    }
    auto output = platform::read_both_outputs(child->take_stdout(), child->take_stderr());
    auto status = child->wait();
    if (output) {
        ran.out = output->out;
        ran.err = output->err;
    }
    if (status) ran.code = status->code_or_signal();
    return ran;
}

// The package's path as scripts/package prints it.
fs::path package(const fs::path& out, const std::string& version = "") {
    std::vector<std::string> argv = {(kSource / "scripts" / "package").string(), "--no-build", "--web-app",
                                     kFixtureWebApp.string(), "--out", out.string()};
    if (!version.empty()) argv.insert(argv.end(), {"--version", version});
    const Ran ran = run(argv);
    EXPECT_EQ(ran.code, 0) << ran.err;
    const auto lines = lines_of(ran.out);
    return lines.empty() ? fs::path() : fs::path(lines.back());
}

std::optional<std::vector<unsigned long>> cardinals(XDisplay& x, ::Window w, const char* property) {
    Atom type;
    int format;
    unsigned long count, after;
    unsigned char* data = nullptr;
    std::optional<std::vector<unsigned long>> out;
    if (XGetWindowProperty(x.get(), w, XInternAtom(x.get(), property, False), 0, 1 << 20, False, XA_CARDINAL, &type,
                           &format, &count, &after, &data) == Success &&
        data && format == 32) {
        const auto* values = reinterpret_cast<unsigned long*>(data);
        out.emplace(values, values + count);
    }
    if (data) XFree(data);
    return out;
}

std::string link_target(const fs::path& link) {
    std::error_code ec;
    const auto target = fs::read_symlink(link, ec);
    return ec ? "" : target.string();
}

// The processes running `executable`.
std::vector<pid_t> processes_of(const fs::path& executable) {
    std::vector<pid_t> pids;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        if (link_target(entry.path() / "exe") == executable.string()) pids.push_back(std::stoi(name));
    }
    return pids;
}

class Installer : public testing::Test {
protected:
    void SetUp() override {
        dir_ = *platform::make_private_dir(fs::temp_directory_path(), "install-test-");
        fs::create_directories(home());
        fs::create_directories(reports());
        fs::create_directories(dir_ / "tmp");
    }
    void TearDown() override { fs::remove_all(dir_); }

    fs::path home() const { return dir_ / "home"; }
    fs::path reports() const { return dir_ / "reports"; }
    fs::path lib() const { return home() / ".local" / "lib" / "tovrane"; }
    // The version folder the launcher starts now.
    fs::path current() const {
        const std::string name = link_target(lib() / "current");
        return name.empty() ? fs::path() : lib() / name;
    }
    fs::path launcher() const { return home() / ".local" / "bin" / "tovrane"; }
    fs::path entry() const { return home() / ".local" / "share" / "applications" / "tovrane.desktop"; }
    fs::path icons() const { return home() / ".local" / "share" / "icons" / "hicolor"; }

    std::vector<std::string> env() const { return {"HOME=" + home().string(), "TMPDIR=" + (dir_ / "tmp").string()}; }
    Ran install(const fs::path& installer, bool silent = true, std::vector<std::string> more_env = {}) {
        std::vector<std::string> argv = {"/bin/sh", installer.string()};
        if (silent) argv.push_back("/S");
        auto all = env();
        all.insert(all.end(), more_env.begin(), more_env.end());
        return run(argv, all);
    }
    Ran uninstall(std::vector<std::string> more_env = {}) {
        auto all = env();
        all.insert(all.end(), more_env.begin(), more_env.end());
        return run({(lib() / "uninstall").string()}, all);
    }
    // The launcher asked for what the installer asks the program for, its
    // menu entry: it reaches a whole program that loads and runs.
    Ran launch_for_entry() const { return run({launcher().string(), "--print-menu-entry", "/x/tovrane"}, env()); }

    ProgramRun::Options options() const {
        ProgramRun::Options o;
        o.env = {"TMPDIR=" + (dir_ / "tmp").string(), "TOVRANE_TEST_REPORT_DIR=" + reports().string(),
                 "TOVRANE_TEST_FLUSH=0"};
        o.program = launcher();
        return o;
    }

    std::vector<Json> reported(const std::string& kind) const {
        std::vector<Json> out;
        for (const auto& line : lines_of(read_text(reports() / (kind + ".jsonl")))) {
            if (auto v = base::json::parse(line)) out.push_back(*v);
        }
        return out;
    }
    std::size_t count_events(const std::string& event, const Json& payload = nullptr) const {
        std::size_t n = 0;
        for (const auto& e : reported("events")) {
            if (e["event"] == event && (payload.is_null() || e["payload"] == payload)) ++n;
        }
        return n;
    }

    // Has the page make one IPC call.
    void page_send(const std::string& command, const Json& args = Json::object()) const {
        const Json calls = Json::array({{{"command", command}, {"args", args}}});
        std::ofstream(reports() / "control.tmp") << base::json::dump(calls);
        fs::rename(reports() / "control.tmp", reports() / "control.json");
    }

    // Has the page make one IPC call and waits for its answer.
    std::optional<Json> page_call(const std::string& command, const Json& args = Json::object(),
                                  std::chrono::milliseconds limit = 60s) {
        const std::size_t before = reported("results").size();
        page_send(command, args);
        std::optional<Json> answer;
        test_support::wait_until(
            [&] {
                const auto results = reported("results");
                if (results.size() > before) answer = results.back();
                return answer.has_value();
            },
            limit);
        return answer;
    }

    fs::path dir_;
};

// A package installs silently, the program runs from its launcher with the
// program's icon, takes links from xdg-open on an unknown desktop, and the
// uninstaller leaves nothing of it behind.
TEST_F(Installer, InstallsRunsTakesLinksAndUninstalls) {
    const fs::path run_file = package(dir_ / "dist");
    EXPECT_EQ(run_file, dir_ / "dist" / ("Tovrane_" + std::string(base::version()) + "_linux_amd64.run"));
    ASSERT_TRUE(fs::is_regular_file(run_file));

    const Ran installed = install(run_file);
    ASSERT_EQ(installed.code, 0) << installed.err;
    EXPECT_EQ(installed.out, "");
    const fs::path version_dir = lib() / std::string(base::version());
    EXPECT_EQ(current(), version_dir);
    EXPECT_EQ(read_text(version_dir / ".tovrane-version"), std::string(base::version()) + "\n");
    EXPECT_EQ(::access(launcher().c_str(), X_OK), 0);
    EXPECT_EQ(::access((lib() / "uninstall").c_str(), X_OK), 0);
    for (const char* size : {"32x32", "48x48", "64x64", "128x128", "256x256", "512x512"}) {
        EXPECT_TRUE(fs::is_regular_file(icons() / size / "apps" / "tovrane.png")) << size;
    }
    const std::string entry_text = read_text(entry());
    EXPECT_THAT(entry_text, HasSubstr("\nExec=" + launcher().string() + " %U\n"));
    EXPECT_THAT(entry_text, HasSubstr("\nIcon=tovrane\n"));
    EXPECT_THAT(entry_text, HasSubstr("\nMimeType=x-scheme-handler/tovrane;\n"));
    const Ran valid = run({"desktop-file-validate", entry().string()});
    EXPECT_EQ(valid.code, 0);
    EXPECT_EQ(valid.out + valid.err, "");
    // spdlog and fmt are inside the programs: no distribution's version of
    // them is needed.
    for (const fs::path& program : {version_dir / "tovrane", version_dir / "resources" / "meeting-media" / "bin" / "tovrane-meeting-media"}) {
        const Ran ldd = run({"ldd", program.string()});
        EXPECT_EQ(ldd.code, 0) << program;
        EXPECT_THAT(ldd.out, HasSubstr("libglib-2.0.so.0")) << program;
        EXPECT_THAT(ldd.out, testing::Not(HasSubstr("libspdlog"))) << program;
        EXPECT_THAT(ldd.out, testing::Not(HasSubstr("libfmt"))) << program;
    }

    {
        ProgramRun program(home(), options());
        XDisplay x;
        auto window = program.main_window(x);
        ASSERT_TRUE(window) << program.err();
        ASSERT_TRUE(program.wait_for([&] { return count_events("ready") == 1; })) << program.err() << program.out();
        // _NET_WM_ICON: for each size, width, height, then that many ARGB
        // pixels; the entries fill the property exactly.
        const auto icon = cardinals(x, *window, "_NET_WM_ICON");
        ASSERT_TRUE(icon && icon->size() > 2);
        std::size_t at = 0;
        while (at + 2 <= icon->size()) at += 2 + (*icon)[at] * (*icon)[at + 1];
        EXPECT_EQ(at, icon->size());
        // The menu entry is the one entry that claims the scheme: the
        // program makes it the default handler and writes no other.
        ASSERT_TRUE(program.wait_for([&] {
            return read_text(home() / ".config" / "mimeapps.list").find("x-scheme-handler/tovrane=tovrane.desktop;") !=
                   std::string::npos;
        }));
        EXPECT_FALSE(fs::exists(home() / ".local" / "share" / "applications" / "tovrane-handler.desktop"));

        // xdg-open on a desktop it does not know splits the Exec line itself.
        const Ran opened = run({"xdg-open", "tovrane://x"},
                               {"HOME=" + home().string(), "XDG_RUNTIME_DIR=" + (home() / "runtime").string(),
                                "XDG_CURRENT_DESKTOP", "DESKTOP_SESSION", "XDG_SESSION_DESKTOP", "GNOME_DESKTOP_SESSION_ID",
                                "KDE_FULL_SESSION", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_DATA_DIRS", "BROWSER",
                                "PATH=/usr/bin:/bin"});
        EXPECT_EQ(opened.code, 0) << opened.err;
        EXPECT_TRUE(program.wait_for([&] { return count_events("deep-link://new-url", Json::array({"tovrane://x"})) == 1; }))
            << program.err();
        EXPECT_EQ(program.close_and_wait(), 0);
    }

    // Without /S the installer says what it did; a reinstall of the same
    // version goes into a folder of its own beside the one the launcher
    // started until now, which may be running. Any other argument is
    // refused.
    const Ran again = install(run_file, false);
    EXPECT_EQ(again.code, 0) << again.err;
    const fs::path second = lib() / (std::string(base::version()) + "-2");
    EXPECT_THAT(again.out, HasSubstr("Installed Tovrane " + std::string(base::version()) + " in " + second.string()));
    EXPECT_THAT(again.out, HasSubstr("Launcher: " + launcher().string()));
    EXPECT_EQ(current(), second);
    EXPECT_TRUE(fs::exists(version_dir / "tovrane"));
    EXPECT_EQ(run({"/bin/sh", run_file.string(), "/X"}, {"HOME=" + home().string()}).code, 2);

    const Ran removed = uninstall();
    EXPECT_EQ(removed.code, 0) << removed.err;
    for (const fs::path& gone : {lib(), launcher(), entry(), icons()}) {
        EXPECT_FALSE(fs::exists(fs::symlink_status(gone))) << gone;
    }
    EXPECT_THAT(read_text(home() / ".config" / "mimeapps.list"), testing::Not(HasSubstr("tovrane")));
}

// Version A, installed and running, finds B on a TLS release server, fetches
// it, checks its signature, installs it silently and comes back as B: from
// the launcher, in a session of its own, with nothing newer to find.
TEST_F(Installer, UpdatesItselfToTheNextVersionAndRelaunches) {
    const fs::path a = package(dir_ / "dist-a");
    const fs::path b = package(dir_ / "dist-b", kNext);
    ASSERT_EQ(b.filename(), "Tovrane_" + kNext + "_linux_amd64.run");

    tovrane::testing::UpdateServer server;
    tovrane::testing::SigningKey key;
    key.write_pem(dir_ / "release.pem");
    const fs::path published = server.root() / b.filename();
    fs::copy_file(b, published);
    const Ran signed_feed = run({(kSource / "scripts" / "sign-release").string(), (dir_ / "release.pem").string(),
                                 published.string()});
    ASSERT_EQ(signed_feed.code, 0) << signed_feed.err;
    const Json feed = *base::json::parse(read_text(server.root() / "release.json"));
    EXPECT_EQ(feed["version"], kNext);
    EXPECT_TRUE(feed["signatures"].contains(b.filename().string()));

    ASSERT_EQ(install(a).code, 0);
    // The release server and its key, as the owner-only settings file names
    // them.
    const fs::path settings = home() / ".tovrane-cn" / "update_settings.json";
    tovrane::testing::spill(settings, tovrane::testing::fixture_settings(server, key.public_key_base64()).dump());

    std::optional<pid_t> b_pid;
    struct KillB {
        std::optional<pid_t>& pid;
        ~KillB() {
            if (pid) ::kill(*pid, SIGKILL);
        }
    } kill_b{b_pid};
    {
        ProgramRun program(home(), options());
        XDisplay x;
        ASSERT_TRUE(program.main_window(x)) << program.err();
        ASSERT_TRUE(program.wait_for([&] { return count_events("ready") == 1; })) << program.err();

        const auto check = page_call("check_for_update", {{"prefix", "Tovrane"}});
        ASSERT_TRUE(check && (*check)["ok"] == true) << (check ? check->dump() : "no answer") << program.out();
        const Json& found = (*check)["value"];
        EXPECT_EQ(found["has_update"], true) << found.dump();
        EXPECT_EQ(found["current_version"], std::string(base::version()));
        EXPECT_EQ(found["latest_version"], kNext);
        const auto started = page_call("start_update_download",
                                       {{"downloadUrl", found["download_url"]}, {"fileSize", found["file_size"]}});
        ASSERT_TRUE(started && (*started)["ok"] == true) << (started ? started->dump() : "no answer");
        std::optional<Json> progress;
        ASSERT_TRUE(test_support::wait_until(
            [&] {
                progress = page_call("poll_update_download_progress");
                return progress && (*progress)["value"]["done"] == true;
            },
            120s));
        EXPECT_EQ((*progress)["value"]["error"], nullptr) << progress->dump();

        const auto finished = page_call("finish_update_download", Json::object(), 120s);
        ASSERT_TRUE(finished && (*finished)["ok"] == true) << (finished ? finished->dump() : "no answer");
        EXPECT_EQ((*finished)["value"]["auto_installed"], true) << finished->dump();
        EXPECT_EQ((*finished)["value"]["message"], "Update installed, restarting...");
        EXPECT_EQ(current(), lib() / kNext);
        // A keeps running from its own folder, which the install left alone.
        EXPECT_TRUE(fs::exists(lib() / std::string(base::version()) / "tovrane"));

        page_send("restart_for_update");
        EXPECT_EQ(program.wait_exit(60s), 0) << program.err();
        ASSERT_TRUE(test_support::wait_until(
            [&] {
                const auto pids = processes_of(lib() / kNext / "tovrane");
                if (!pids.empty()) b_pid = pids.front();
                return b_pid.has_value();
            },
            30s));
    }
    // B came from the launcher (which starts the current version's
    // program) and leads a session of its own. It was started with no
    // terminal, so its output goes to the start-up log.
    const fs::path proc = "/proc/" + std::to_string(*b_pid);
    const std::string cmdline = read_text(proc / "cmdline");
    EXPECT_EQ(cmdline.substr(0, cmdline.find('\0')), (lib() / "current" / "tovrane").string());
    EXPECT_EQ(::getsid(*b_pid), *b_pid);
    EXPECT_EQ(link_target(proc / "fd" / "0"), "/dev/null");
    ASSERT_TRUE(test_support::wait_until([&] { return count_events("ready") == 2; }, 60s));
    const fs::path startup_log = home() / ".tovrane-cn" / "data" / "logs" / "startup.log";
    EXPECT_EQ(link_target(proc / "fd" / "1"), startup_log.string());
    EXPECT_EQ(link_target(proc / "fd" / "2"), startup_log.string());
    const auto again = page_call("check_for_update", {{"prefix", "Tovrane"}});
    ASSERT_TRUE(again && (*again)["ok"] == true) << (again ? again->dump() : "no answer");
    EXPECT_EQ((*again)["value"]["has_update"], false);
    EXPECT_EQ((*again)["value"]["current_version"], kNext);
    // B's first start removed A's folder once A had ended.
    EXPECT_TRUE(test_support::wait_until([&] { return !fs::exists(lib() / std::string(base::version())); }, 90s));
    EXPECT_TRUE(fs::exists(lib() / kNext / "tovrane"));

    XDisplay x;
    if (auto w = x.find_window(*b_pid, "Tovrane", "tovrane")) x.request_close(*w);
    EXPECT_TRUE(test_support::wait_until([&] { return !fs::exists(proc); }, 30s));
}

// Runs `argv` in a mount namespace of its own in which `library` reads as
// an empty file, as on a machine that lacks it.
std::vector<std::string> without_library(const std::string& library, const std::vector<std::string>& argv) {
    std::string command = "mount --bind /dev/null \"$0\" && exec \"$@\"";
    std::vector<std::string> out = {"/usr/bin/unshare", "-m", "/bin/sh", "-c", command, library};
    out.insert(out.end(), argv.begin(), argv.end());
    return out;
}

const std::string kWebKit = "/usr/lib/x86_64-linux-gnu/libwebkit2gtk-4.1.so.0";

// The installer changes nothing where it would act on what is not its own:
// a machine without a library the programs need, a linked install folder, a
// home folder that no menu entry can name. Installed, it honours the data
// home, never writes or deletes through a linked icon folder, keeps a
// linked mimeapps.list a link, and its launcher leaves a loader failure in
// the start-up log; the uninstaller removes nothing else.
TEST_F(Installer, ActsOnlyInItsOwnFoldersAndOnlyWhenTheProgramsCanLoad) {
    const fs::path run_file = package(dir_ / "dist");
    ASSERT_TRUE(fs::is_regular_file(run_file));

    const Ran missing = run(without_library(kWebKit, {"/bin/sh", run_file.string(), "/S"}), env());
    EXPECT_EQ(missing.code, 1) << missing.err;
    EXPECT_EQ(lines_of(missing.err).size(), 1u) << missing.err;
    EXPECT_THAT(missing.err, HasSubstr("libwebkit2gtk-4.1.so.0"));
    EXPECT_THAT(missing.err, HasSubstr("libwebkit2gtk-4.1-0"));
    // Nothing installed, nothing staged.
    EXPECT_FALSE(fs::exists(lib()));
    EXPECT_FALSE(fs::exists(fs::symlink_status(launcher())));
    EXPECT_FALSE(fs::exists(entry()));

    // A linked install folder is refused, and what it leads to stays.
    const fs::path elsewhere = dir_ / "elsewhere";
    fs::create_directories(elsewhere / "other");
    std::ofstream(elsewhere / "other" / "keep.txt") << "mine";
    fs::create_directories(lib().parent_path());
    fs::create_directory_symlink(elsewhere, lib());
    const Ran linked = install(run_file);
    EXPECT_EQ(linked.code, 1);
    EXPECT_THAT(linked.err, HasSubstr("is a symbolic link"));
    EXPECT_EQ(read_text(elsewhere / "other" / "keep.txt"), "mine");
    EXPECT_EQ(std::distance(fs::directory_iterator(elsewhere), fs::directory_iterator()), 1);
    fs::remove(lib());

    // A home folder with a line break cannot be named by an Exec line.
    const fs::path odd_home = dir_ / "odd\nhome";
    fs::create_directories(odd_home);
    const Ran odd = run({"/bin/sh", run_file.string(), "/S"}, {"HOME=" + odd_home.string(), "TMPDIR=" + (dir_ / "tmp").string()});
    EXPECT_EQ(odd.code, 1);
    EXPECT_THAT(odd.err, HasSubstr("HOME holds a control character"));
    EXPECT_FALSE(fs::exists(odd_home / ".local" / "bin"));
    EXPECT_FALSE(fs::exists(odd_home / ".local"));

    // The data home holds the menu entry and the icons; a linked size
    // folder of the theme and a linked mimeapps.list are the user's.
    const fs::path data = dir_ / "data-home";
    const fs::path foreign_icons = dir_ / "foreign-icons";
    fs::create_directories(foreign_icons / "apps");
    std::ofstream(foreign_icons / "apps" / "tovrane.png") << "not ours";
    fs::create_directories(data / "icons" / "hicolor");
    fs::create_directory_symlink(foreign_icons, data / "icons" / "hicolor" / "64x64");
    const fs::path dotfiles = dir_ / "dotfiles";
    fs::create_directories(dotfiles);
    std::ofstream(dotfiles / "mimeapps.list") << "[Default Applications]\nx-scheme-handler/tovrane=tovrane.desktop;\ntext/plain=editor.desktop;\n";
    fs::create_directories(home() / ".config");
    fs::create_symlink(dotfiles / "mimeapps.list", home() / ".config" / "mimeapps.list");
    const Ran installed = install(run_file, true, {"XDG_DATA_HOME=" + data.string()});
    ASSERT_EQ(installed.code, 0) << installed.err;
    EXPECT_TRUE(fs::is_regular_file(data / "applications" / "tovrane.desktop"));
    EXPECT_TRUE(fs::is_regular_file(data / "icons" / "hicolor" / "48x48" / "apps" / "tovrane.png"));
    EXPECT_FALSE(fs::exists(home() / ".local" / "share"));
    EXPECT_EQ(read_text(foreign_icons / "apps" / "tovrane.png"), "not ours");

    // Started from the menu on a machine without the library, the launcher
    // says why in the start-up log.
    const Ran unloadable = run(without_library(kWebKit, {launcher().string()}), env());
    EXPECT_EQ(unloadable.code, 127);
    const std::string log = read_text(home() / ".tovrane-cn" / "data" / "logs" / "startup.log");
    EXPECT_THAT(log, HasSubstr("❌ Tovrane cannot start: these libraries are missing on this machine: libwebkit2gtk-4.1.so.0"));
    EXPECT_THAT(unloadable.err, HasSubstr("libwebkit2gtk-4.1-0"));

    const Ran removed = uninstall({"XDG_DATA_HOME=" + data.string()});
    EXPECT_EQ(removed.code, 0) << removed.err;
    EXPECT_FALSE(fs::exists(lib()));
    EXPECT_FALSE(fs::exists(data / "applications" / "tovrane.desktop"));
    EXPECT_FALSE(fs::exists(data / "icons" / "hicolor" / "48x48"));
    EXPECT_EQ(read_text(foreign_icons / "apps" / "tovrane.png"), "not ours");
    EXPECT_TRUE(fs::is_symlink(home() / ".config" / "mimeapps.list"));
    EXPECT_EQ(read_text(dotfiles / "mimeapps.list"), "[Default Applications]\ntext/plain=editor.desktop;\n");
}

// Installs killed at random instants leave the launcher starting a whole
// program every time, and the next install removes all they left, with the
// unpack folders that older installers left in the temporary folder.
TEST_F(Installer, KilledInstallsLeaveNothingBehind) {
    const fs::path run_file = package(dir_ / "dist");
    ASSERT_TRUE(fs::is_regular_file(run_file));
    const auto began = std::chrono::steady_clock::now();
    ASSERT_EQ(install(run_file).code, 0);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began);
    fs::create_directories(dir_ / "tmp" / "tovrane-install.Ab12Cd" / "app");

    const unsigned seed = std::random_device{}();
    std::mt19937 random(seed);
    std::uniform_int_distribution<long> instant(0, took.count());
    for (int i = 0; i < 10; ++i) {
        // timeout kills the installer's whole process group at that instant.
        const long ms = instant(random);
        const Ran killed = run({"/usr/bin/timeout", "-s", "KILL", std::to_string(ms / 1000.0), "/bin/sh", run_file.string(), "/S"}, env());
        const Ran started = launch_for_entry();
        EXPECT_EQ(started.code, 0) << "seed " << seed << ", killed after " << ms << " ms (" << killed.code << "): " << started.err;
        EXPECT_THAT(started.out, HasSubstr("\nExec=/x/tovrane %U\n")) << "seed " << seed << ", " << ms << " ms";
    }

    const Ran last = install(run_file);
    ASSERT_EQ(last.code, 0) << last.err;
    for (const auto& entry : fs::directory_iterator(dir_ / "tmp")) {
        EXPECT_FALSE(entry.path().filename().string().starts_with("tovrane-install.")) << entry.path();
    }
    for (const auto& entry : fs::directory_iterator(lib())) {
        const std::string name = entry.path().filename().string();
        EXPECT_FALSE(name.starts_with(".staging") || name.starts_with(".replaced")) << name;
    }
    EXPECT_EQ(launch_for_entry().code, 0);
}

}  // namespace
