// Screen capture on the test display: the worker's choice and its command
// line, the parent's exchange with scripted workers (this test binary is
// its own worker: see main below), the composer screenshot on the headless
// window layer, the permission probes and the folder picker.
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

// Xlib first: the window helpers use its names before they are undefined.
#include "tests/support/desktop_session.h"
#include <X11/Xlib.h>
#undef Status
#undef None

#include "base/json.h"
#include "webview/headless/headless_app.h"
#include "platform/process/process.h"
#include "platform/desktop/screen_capture.h"
#include "src/capture/composer_screenshot.h"
#include "src/capture/permissions.h"
#include "src/capture/screen_capture_cancel.h"
#include "src/capture/system.h"
#include "src/capture/vodovuzez_capture_worker.h"
#include "tests/support/wait.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace tovrane {
namespace {

using fw::headless::HeadlessApp;
using testing::ElementsAre;

// Checks the real worker's output and also starts the bytes that the scripted workers send.
const std::string kPngSignature = "\x89PNG\r\n\x1a\n";

struct PngSize {
    std::uint32_t width = 0, height = 0;
};
// Reads the size from the header: 8 signature bytes, 4 of chunk length and 4 of chunk type put the
// width at offset 16 and the height at 20, both big-endian. Bytes 00 00 07 80 give 1920. Each char
// goes through uint8 first, since a signed char of 0x80 or more would otherwise spread its sign
// bit over the higher bytes.
PngSize png_size(const std::string& png) {
    auto be32 = [&](std::size_t at) {
        return (std::uint32_t(std::uint8_t(png[at])) << 24) | (std::uint32_t(std::uint8_t(png[at + 1])) << 16) |
               (std::uint32_t(std::uint8_t(png[at + 2])) << 8) | std::uint32_t(std::uint8_t(png[at + 3]));
    };
    // The height ends at byte 24; anything shorter gives 0 by 0, which then fails the caller's
    // comparison instead of reading past the end.
    if (png.size() < 24) return {};
    return {be32(16), be32(20)};
}

// A display that cannot be opened is recorded as a failure and yields an empty rectangle, so the
// calling test carries on to its own checks.
platform::capture::Rect screen_rect() {
    auto display = platform::capture::Display::open(platform::capture::Display::Mode::Shared);
    EXPECT_TRUE(display.ok());
    return display ? display->screen() : platform::capture::Rect{};
}

struct RunResult {
    // Stays -1 when the worker could not be started or waited for, so it cannot be taken for an
    // exit code the tests expect.
    int code = -1;
    std::string out;
};

// The desktop program in worker mode, fed `input`.
RunResult run_worker(const std::vector<std::string>& args, const std::string& input) {
    platform::Command command(std::string(TOVRANE_BUILD_DIR) + "/bin/tovrane");
    command.arg(CAPTURE_WORKER_SWITCH).args(args);
    command.standard_input(platform::Stdio::piped())
        .standard_output(platform::Stdio::piped())
        .standard_error(platform::Stdio::null());
    auto child = platform::spawn(std::move(command));
    EXPECT_TRUE(child.ok());
    if (!child) return {};
    {
        // The write end lives only in this block. Once it is gone, a worker given a short request
        // such as "captur" meets end of input instead of waiting for more.
        auto in = child->take_stdin();
        (void)!::write(in.get(), input.data(), input.size());
    }
    // Output is drained before the wait: a screenshot is larger than a pipe holds, so a worker
    // still writing would block and the wait would never return.
    auto out_fd = child->take_stdout();
    RunResult r;
    char buf[65536];
    ssize_t n;
    while ((n = ::read(out_fd.get(), buf, sizeof buf)) > 0) r.out.append(buf, std::size_t(n));
    auto status = child->wait();
    r.code = status ? status->code_or_signal() : -1;
    return r;
}

TEST(CaptureWorker, ParentPidArgumentTable) {
    // Digits with an optional plus sign, within 32 bits: 4294967295 is the last value taken. Zero
    // parses here, but the worker refuses it as a parent, as the bad command lines below show.
    const std::pair<const char*, std::optional<std::uint32_t>> cases[] = {
        {"123", 123u}, {"+123", 123u}, {"4294967295", 4294967295u}, {"0", 0u},
        {"", std::nullopt}, {"+", std::nullopt}, {"-1", std::nullopt}, {"12a", std::nullopt},
        {" 1", std::nullopt}, {"4294967296", std::nullopt}, {"\xff", std::nullopt},
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(parse_parent_pid(text), expected) << text;
}

// A window of this process, put in front by the window manager, as the
// desktop program's own window is when its page asks for a capture.
class FrontWindow {
public:
    FrontWindow() {
        // Without a display `window_` stays 0, the value that `activate` and the destructor test
        // before touching the window.
        if (!x_.ok()) return;
        ::Display* d = x_.get();
        window_ = XCreateSimpleWindow(d, DefaultRootWindow(d), 100, 100, 320, 240, 0, 0, 0xffffff);
        // Xlib takes format 32 data as an array of long, even where long has 64 bits, so a plain
        // pid_t would be read past its end. The pid is the one the test passes to the worker as
        // its parent.
        const unsigned long pid = static_cast<unsigned long>(::getpid());
        XChangeProperty(d, window_, XInternAtom(d, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(&pid), 1);
        XStoreName(d, window_, "capture test");
        XMapWindow(d, window_);
        // Waits until the server has handled the requests, so the window exists there before
        // anyone tries to activate it.
        XSync(d, False);
    }
    ~FrontWindow() {
        if (window_ != 0) XDestroyWindow(x_.get(), window_);
        if (x_.ok()) XSync(x_.get(), False);
    }
    // A copy would destroy the same window twice.
    FrontWindow(const FrontWindow&) = delete;
    FrontWindow& operator=(const FrontWindow&) = delete;

    // Activates the window and waits until the window manager says it is
    // the active one.
    bool activate() {
        if (window_ == 0) return false;
        // The tool's success is not enough: the window must also be read back as active. Both are
        // tried again until the time is up, since a window manager may need a moment to take
        // notice of a new window.
        return test_support::wait_until(
            [this] { return test_support::xdotool({"windowactivate", "--sync", std::to_string(window_)}) && active(); }, 30s,
            100ms);
    }

private:
    bool active() { return x_.active_window() == window_; }

    test_support::XDisplay x_;
    ::Window window_ = 0;
};

TEST(CaptureWorker, CapturesTheScreenAndRefusesBadCommandLines) {
    const auto screen = screen_rect();
    // Whatever else the display shows, this process's window is in front,
    // so the worker takes the whole monitor under it.
    test_support::DesktopSession desktop(false);
    ASSERT_TRUE(desktop.ok());
    FrontWindow front;
    ASSERT_TRUE(front.activate());
    auto good = run_worker({std::to_string(::getpid())}, "capture\n");
    EXPECT_EQ(good.code, 0);
    // Output shorter than eight bytes compares as different, so an empty answer stops the test
    // here rather than in the size checks.
    ASSERT_EQ(good.out.compare(0, 8, kPngSignature), 0);
    EXPECT_EQ(png_size(good.out).width, screen.width);
    EXPECT_EQ(png_size(good.out).height, screen.height);
    // Only the first eight bytes are the request and the rest is ignored. The pid here is not that
    // of the real parent, and the capture still succeeds.
    EXPECT_EQ(run_worker({"+123"}, "capture\nmore bytes that are never read").code, 0);

    // The last two rows have one argument too many and none at all; the worker wants exactly one.
    const std::vector<std::vector<std::string>> bad_args = {{"0"}, {""}, {"-1"}, {"12a"}, {"4294967296"}, {"1", "2"}, {}};
    for (const auto& args : bad_args) {
        auto r = run_worker(args, "capture\n");
        EXPECT_EQ(r.code, 1) << ::testing::PrintToString(args);
        EXPECT_TRUE(r.out.empty());
    }
    // The request is compared byte for byte: a carriage return in eighth place, a cut after six
    // bytes and capitals are each refused with no output.
    for (const char* input : {"capture\r\n", "captur", "CAPTURE\n"}) {
        auto r = run_worker({"1"}, input);
        EXPECT_EQ(r.code, 1) << input;
        EXPECT_TRUE(r.out.empty());
    }
}

// --- the parent against scripted workers (this binary, see main) ---

class CaptureParent : public ::testing::Test {
protected:
    // The choice travels through the environment: the child inherits the variable and `main` reads
    // it there, so it must be set before `capture_screen` starts the worker.
    void script(const char* scenario) { ::setenv("CAPTURE_TEST_WORKER", scenario, 1); }
    // A value left behind would reach workers started by later tests.
    void TearDown() override { ::unsetenv("CAPTURE_TEST_WORKER"); }
};

TEST_F(CaptureParent, OutputAtTheCapIsTakenOneByteMoreOrAFailedExitIsNot) {
    // The cap's worth of output goes through a pipe; on a loaded machine that
    // takes longer than a capture may, and the deadline is not what is tested.
    const CaptureScreenTimings roomy{std::chrono::minutes(2)};
    script("exact-cap");
    auto exact = capture_screen(roomy);
    ASSERT_TRUE(exact.ok()) << exact.error();
    // The scripted output is a signature followed by zeros, so passing shows that the parent
    // checks the signature and the size but does not decode the image.
    EXPECT_EQ(exact->size(), MAX_CAPTURE_PNG_BYTES);
    // Four different faults give one error text. "png-exit-1" sends a proper signature and then
    // exits with 1, so the exit status counts even when the bytes look right.
    for (const char* scenario : {"over-cap", "png-exit-1", "empty", "not-png"}) {
        script(scenario);
        auto r = capture_screen(roomy);
        ASSERT_FALSE(r.ok()) << scenario;
        EXPECT_EQ(r.error(), "screen_memory_capture_failed") << scenario;
    }
}

TEST_F(CaptureParent, CancelBusyAndTimeoutEndTheWorkerAndFreeThePermit) {
    script("hang");
    // A cancel before the capture does not carry over.
    SCREEN_CAPTURE_CANCEL().cancel();
    // Atomic because the main thread reads it while the capture runs; `first` is a plain object
    // and is read only after the join.
    std::atomic<bool> done{false};
    base::Result<std::string> first = base::err(std::string("not run"));
    std::thread t([&] {
        first = capture_screen();
        done = true;
    });
    // The first capture holds the permit once its worker runs: the hanging
    // worker records its pid.
    const auto hanging = [] {
        // The prefix is 18 characters long, so the rest of the name is the pid. Asking whether
        // that pid is alive passes over files left by earlier runs.
        for (const auto& entry : fs::directory_iterator(fs::temp_directory_path())) {
            const auto name = entry.path().filename().string();
            if (name.rfind("capture-test-hang-", 0) == 0 && platform::pid_alive(std::stoi(name.substr(18)))) return true;
        }
        return false;
    };
    // Without this wait the second call could take the permit first, and the busy answer would go
    // to the wrong capture.
    EXPECT_TRUE(test_support::wait_until(hanging)) << "the first capture's worker never started";
    EXPECT_FALSE(done.load());
    auto second = capture_screen();
    ASSERT_FALSE(second.ok());
    EXPECT_EQ(second.error(), "screen_memory_capture_busy");
    SCREEN_CAPTURE_CANCEL().cancel();
    t.join();
    ASSERT_FALSE(first.ok());
    EXPECT_EQ(first.error(), "screen_memory_cancelled");

    const auto started = std::chrono::steady_clock::now();
    // A timeout here, rather than a busy answer, also shows that the cancelled capture gave its
    // permit back. The worker would hang for good, so only the deadline can end the call.
    auto late = capture_screen(CaptureScreenTimings{500ms});
    ASSERT_FALSE(late.ok());
    EXPECT_EQ(late.error(), "screen_memory_capture_timeout");
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);

    // No scripted worker is left behind: the hanging ones record their pid.
    for (const auto& entry : fs::directory_iterator(fs::temp_directory_path())) {
        const auto name = entry.path().filename().string();
        if (name.rfind("capture-test-hang-", 0) != 0) continue;
        const pid_t pid = std::stoi(name.substr(18));
        EXPECT_FALSE(platform::pid_alive(pid)) << pid;
        // Removed so that a later run does not find this worker's file.
        fs::remove(entry.path());
    }
    // The permit is free again; the cap's worth of output gets the same room
    // as above, since the deadline is not what is tested here.
    script("exact-cap");
    EXPECT_TRUE(capture_screen(CaptureScreenTimings{std::chrono::minutes(2)}).ok());
}

// Worker processes started for `parent`, found by their command line.
std::vector<pid_t> workers_of(pid_t parent) {
    std::vector<pid_t> out;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        // Only names made up entirely of digits are processes; /proc holds other entries too.
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        // A process may end while it is read; the stream then just ends
        // (reading it through an iterator would throw).
        std::ifstream in(entry.path() / "cmdline");
        std::ostringstream text;
        text << in.rdbuf();
        const std::string cmdline = text.str();
        // Arguments in cmdline each end with a NUL. Matching the switch, the pid and both NULs
        // keeps parent 12 from matching a worker started for 123.
        if (cmdline.find(std::string(CAPTURE_WORKER_SWITCH) + '\0' + std::to_string(parent) + '\0') != std::string::npos) {
            out.push_back(std::stoi(name));
        }
    }
    return out;
}

// Another X client holds the server: the worker cannot capture, the call
// times out with no worker left; the caller killed mid-capture takes its
// worker with it.
TEST(CaptureThroughTheTool, AGrabbedServerTimesOutAndAKilledCallerLeavesNoWorker) {
    ::Display* grabber = XOpenDisplay(nullptr);
    ASSERT_NE(grabber, nullptr);
    // While the grab lasts, the server handles no requests from other connections, so a worker's
    // capture stalls without any change to the program under test.
    XGrabServer(grabber);
    // The grab has no reply, so it could sit in Xlib's buffer while the tool starts; flushing
    // sends it now.
    XFlush(grabber);

    auto tool = [] {
        platform::Command command(std::string(TOVRANE_BUILD_DIR) + "/bin/tovrane-ipc");
        command.arg("capture_screen").standard_output(platform::Stdio::piped()).standard_error(platform::Stdio::null());
        return platform::spawn(std::move(command));
    };
    const auto started = std::chrono::steady_clock::now();
    auto timed = tool();
    ASSERT_TRUE(timed.ok());
    // Reading to end of file keeps this thread here until the tool has answered and its output is
    // closed, which is what the time below measures.
    auto out = timed->take_stdout();
    std::string answer;
    char buf[256];
    ssize_t n;
    while ((n = ::read(out.get(), buf, sizeof buf)) > 0) answer.append(buf, std::size_t(n));
    const auto pid = timed->id();
    (void)timed->wait();
    const auto took = std::chrono::steady_clock::now() - started;
    // The error is printed as a JSON string, hence the quotes inside the expected text.
    EXPECT_EQ(answer, "\"screen_memory_capture_timeout\"\n");
    // The ten-second capture deadline; a busy machine only adds to it.
    EXPECT_GE(took, 9s);
    EXPECT_LT(took, 30s);
    EXPECT_TRUE(workers_of(pid).empty());

    // The server is still grabbed, so this tool's worker stays stuck long enough to be found and
    // for its caller to be killed mid-capture.
    auto killed = tool();
    ASSERT_TRUE(killed.ok());
    std::vector<pid_t> workers;
    (void)test_support::wait_until(
        [&] {
            workers = workers_of(killed->id());
            return !workers.empty();
        },
        30s, 50ms);
    // The loop may also have ended by running out of time with an empty list, and `workers[0]` is
    // used below.
    ASSERT_EQ(workers.size(), 1u);
    ASSERT_TRUE(killed->kill().ok());
    (void)killed->wait();
    // The worker is not a child of this process and cannot be waited for, so its pid is polled
    // instead.
    EXPECT_TRUE(test_support::wait_until([&] { return !platform::pid_alive(workers[0]); }));

    XUngrabServer(grabber);
    XCloseDisplay(grabber);
}

TEST(CaptureReply, BytesBecomeAJsonArrayText) {
    EXPECT_EQ(byte_array_json(""), "[]");
    // The length is given because the sample holds a NUL, at which a plain literal would be cut: 5
    // bytes in, 5 numbers out.
    EXPECT_EQ(byte_array_json(std::string("\x89PN\0\xff", 5)), "[137,80,78,0,255]");
    // Every byte value, in a long run that crosses the writer's buffer.
    std::string bytes;
    // 151 is odd, so each run of 256 steps goes through every byte value once, and `i / 256`
    // shifts the next run by one: i = 0 gives 0, i = 256 gives 1. The pattern thus differs from
    // block to block, and a block written twice or dropped would show.
    for (int i = 0; i < 100'000; ++i) bytes.push_back(static_cast<char>((i * 151 + i / 256) & 0xff));
    auto parsed = base::json::parse(byte_array_json(bytes));
    ASSERT_TRUE(parsed.ok()) << parsed.error();
    ASSERT_TRUE(parsed->is_array());
    ASSERT_EQ(parsed->size(), bytes.size());
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        // Through unsigned char, because a signed char would turn byte 255 into -1 while the JSON
        // holds 255.
        ASSERT_EQ((*parsed)[i].get<int>(), static_cast<unsigned char>(bytes[i])) << i;
    }
}

// --- composer screenshot on the headless window layer ---

fw::WindowConfig window(const std::string& label, bool visible) {
    fw::WindowConfig w;
    w.label = label;
    w.visible = visible;
    w.width = 800;
    w.height = 600;
    return w;
}

// Builds an app with the given monitors and creates its windows in the order given, so each test
// states the whole desktop it needs.
std::shared_ptr<HeadlessApp> composer_app(std::vector<fw::WindowConfig> windows, std::vector<fw::Monitor> monitors) {
    fw::AppConfig config;
    config.product_name = "Test";
    config.identifier = "org.example.capturetest";
    config.windows = std::move(windows);
    fw::headless::Options options;
    options.monitors = std::move(monitors);
    auto app = HeadlessApp::build(fw::Builder{}, config, options);
    EXPECT_TRUE(app.ok());
    for (const auto& w : config.windows) EXPECT_TRUE((*app)->create_window(w, nullptr).ok());
    return *app;
}

// One headless monitor laid exactly over the real X screen at scale 1, so that the monitor found
// for the main window is one the capture library knows as well.
fw::Monitor the_screen() {
    const auto s = screen_rect();
    return fw::Monitor{"SCREEN", {s.x, s.y}, {s.width, s.height}, {s.x, s.y}, {s.width, s.height}, 1.0};
}

// Keeps just the exclusion and focus calls, in order, so that other recorded window operations do
// not disturb the comparison. The match is on the prefix because the recorded text carries the
// argument, true or false.
std::vector<std::string> affinity_and_focus_ops(HeadlessApp& app, const std::string& label) {
    std::vector<std::string> out;
    for (const auto& op : app.window(label)->operations()) {
        if (op.rfind("set_excluded_from_capture", 0) == 0 || op == "set_focus") out.push_back(op);
    }
    return out;
}

TEST(ComposerScreenshot, ExcludesVisibleWindowsCapturesAndRestoresInOrder) {
    auto app = composer_app({window("main", true), window("overlay", true), window("hidden", false)}, {the_screen()});
    const ComposerTimings fast{0ms};
    auto png = capture_composer_screenshot(*app, true, fast);
    ASSERT_TRUE(png.ok()) << png.error();
    // There are two layers: an error for a failed capture, and an empty value inside a successful
    // result when another capture is already running.
    ASSERT_TRUE(png->has_value());
    EXPECT_EQ(png_size(**png).width, screen_rect().width);
    // The exclusion is lifted before the focus request, which goes to main alone.
    EXPECT_THAT(affinity_and_focus_ops(*app, "main"),
                ElementsAre("set_excluded_from_capture(true)", "set_excluded_from_capture(false)", "set_focus"));
    EXPECT_THAT(affinity_and_focus_ops(*app, "overlay"), ElementsAre("set_excluded_from_capture(true)", "set_excluded_from_capture(false)"));
    EXPECT_TRUE(affinity_and_focus_ops(*app, "hidden").empty());
    // Two windows were excluded, but the display is synced once for the whole capture.
    EXPECT_EQ(app->display_syncs(), 1u);
    EXPECT_FALSE(COMPOSER_SCREENSHOT_BUSY.load());

    // Without hiding: nothing changes, nothing is flushed, main still gets the focus.
    auto plain = composer_app({window("main", true)}, {the_screen()});
    ASSERT_TRUE(capture_composer_screenshot(*plain, false, fast).ok());
    EXPECT_THAT(affinity_and_focus_ops(*plain, "main"), ElementsAre("set_focus"));
    EXPECT_EQ(plain->display_syncs(), 0u);
}

TEST(ComposerScreenshot, FailuresRestoreWhatWasChangedAndClearTheFlag) {
    const ComposerTimings fast{0ms};
    // The second window does not read back as excluded: the first comes back.
    auto app = composer_app({window("main", true), window("overlay", true)}, {the_screen()});
    // The overlay accepts the request yet reads back as not excluded, so the capture gives up
    // after main has already been changed.
    app->window("overlay")->force_exclusion_read_back(false);
    auto r = capture_composer_screenshot(*app, true, fast);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "Screenshot exclusion is unavailable");
    EXPECT_THAT(affinity_and_focus_ops(*app, "main"),
                ElementsAre("set_excluded_from_capture(true)", "set_excluded_from_capture(false)", "set_focus"));
    EXPECT_FALSE(COMPOSER_SCREENSHOT_BUSY.load());

    // Main's monitor lies off the capture library's screen.
    auto far = composer_app({window("main", true)}, {fw::Monitor{"FAR", {0, 0}, {100000, 100000}, {0, 0}, {1, 1}, 1.0}});
    // The headless monitor is 100000 wide and so contains this position, but X11 screen sizes are
    // 16-bit and no real screen reaches 90000. The failure comes after the exclusion, which is why
    // main has to be restored.
    ASSERT_TRUE(far->window("main")->set_position({90000, 90000}).ok());
    r = capture_composer_screenshot(*far, true, fast);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "Main monitor not found");
    EXPECT_THAT(affinity_and_focus_ops(*far, "main"),
                ElementsAre("set_excluded_from_capture(true)", "set_excluded_from_capture(false)", "set_focus"));

    // No main window; and a hidden main gets no focus request.
    auto no_main = composer_app({window("overlay", true)}, {the_screen()});
    r = capture_composer_screenshot(*no_main, true, fast);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "Main window unavailable");
    auto hidden_main = composer_app({window("main", false)}, {the_screen()});
    // A hidden main does not stop the capture: it succeeds, and the window is neither excluded nor
    // focused.
    ASSERT_TRUE(capture_composer_screenshot(*hidden_main, true, fast).ok());
    EXPECT_TRUE(affinity_and_focus_ops(*hidden_main, "main").empty());

    // While one runs, another answers null at once and changes nothing.
    COMPOSER_SCREENSHOT_BUSY.store(true);
    auto busy = composer_app({window("main", true)}, {the_screen()});
    // Creating the window may itself have recorded operations, so the list is compared with this
    // snapshot rather than with an empty one.
    const auto before = busy->window("main")->operations();
    auto none = capture_composer_screenshot(*busy, true, fast);
    ASSERT_TRUE(none.ok());
    EXPECT_FALSE(none->has_value());
    EXPECT_EQ(busy->window("main")->operations(), before);
    // The flag is global and was set by hand; left on, it would make later captures in this
    // process answer null.
    COMPOSER_SCREENSHOT_BUSY.store(false);
}

// --- permission probes ---

struct ShimPath {
    fs::path dir;
    std::string saved_path;
    ShimPath() {
        // A writable array, because mkdtemp replaces the X's in place with the name it chose.
        char tmpl[] = "/tmp/capture-test-shims-XXXXXX";
        dir = ::mkdtemp(tmpl);
        saved_path = ::getenv("PATH");
        ::setenv("PATH", dir.c_str(), 1);
    }
    ~ShimPath() {
        ::setenv("PATH", saved_path.c_str(), 1);
        fs::remove_all(dir);
    }
    void add(const std::string& name, const std::string& script) {
        const auto p = dir / name;
        // The stream is a temporary, closed at the end of this statement. Linux refuses to run a
        // file that is still open for writing. Adding a name again overwrites the earlier script.
        std::ofstream(p) << "#!/bin/sh\n" << script << "\n";
        fs::permissions(p, fs::perms::owner_all);
    }
    // Gives an empty string when no script has written a log yet.
    std::string log() const {
        std::ifstream in(dir / "log");
        return {std::istreambuf_iterator<char>(in), {}};
    }
};

// Points HOME at a fresh directory holding only the named folders, so the folder probes do not
// depend on the account running the tests.
struct HomeWith {
    fs::path dir;
    std::string saved;
    explicit HomeWith(std::vector<std::string> folders) {
        char tmpl[] = "/tmp/capture-test-home-XXXXXX";
        dir = ::mkdtemp(tmpl);
        for (const auto& f : folders) fs::create_directory(dir / f);
        saved = ::getenv("HOME") ? ::getenv("HOME") : "";
        ::setenv("HOME", dir.c_str(), 1);
    }
    ~HomeWith() {
        ::setenv("HOME", saved.c_str(), 1);
        fs::remove_all(dir);
    }
};

std::vector<bool> granted(const std::vector<PermissionStatus>& list) {
    std::vector<bool> out;
    for (const auto& e : list) out.push_back(e.granted);
    return out;
}

TEST(Permissions, NineEntriesInOrderFromRealProbes) {
    const HomeWith home({"Downloads"});
    auto app = composer_app({window("main", true)}, {the_screen()});
    auto list = check_system_permissions(*app, {});
    ASSERT_TRUE(list.ok()) << list.error();
    std::vector<std::string> ids;
    for (const auto& e : *list) ids.push_back(e.id);
    EXPECT_THAT(ids, ElementsAre("macos:full-disk-access", "macos:downloads", "macos:documents", "macos:desktop",
                                 "macos:screen-recording", "macos:accessibility", "macos:microphone",
                                 "macos:system-audio", "macos:notifications"));
    // Only Downloads exists in this home, so of the three folder entries the second in the list
    // alone is granted.
    EXPECT_THAT(granted(*list), ElementsAre(false, true, false, false, true, true, true, true, true));
}

TEST(Permissions, SkipsOnlyTheFolderIdsExactlyAndBoundsAHangingProbe) {
    const HomeWith home({"Downloads", "Documents", "Desktop"});
    ShimPath shims;
    const std::string log = (shims.dir / "log").string();
    shims.add("ls", "echo \"ls $1\" >> '" + log + "'");
    shims.add("cat", "echo \"cat $1\" >> '" + log + "'; exit 0");
    auto app = composer_app({window("main", true)}, {the_screen()});
    // The two skipped folders report false although they exist. "MACOS:documents" differs in case
    // and skips nothing, and full disk access is probed even when listed, so both come back true.
    auto list = check_system_permissions(*app, {"macos:downloads", "macos:desktop", "MACOS:documents",
                                                "macos:full-disk-access"});
    ASSERT_TRUE(list.ok());
    EXPECT_THAT(granted(*list), ElementsAre(true, false, true, false, true, true, true, true, true));
    // The log shows which programs ran: one cat and one ls, nothing for the skipped folders. The
    // order of the two lines is part of the check.
    EXPECT_EQ(shims.log(), "cat /Library/Application Support/com.apple.TCC/TCC.db\nls " + (home.dir / "Documents").string() +
                               "\n");

    // No programs at all: the probes say no, the call still answers.
    ::setenv("PATH", "/nonexistent", 1);
    // This inner call returns eight entries, where `check_system_permissions` returns nine.
    EXPECT_THAT(granted(probe_system_permissions(home.dir.string(), {})),
                ElementsAre(false, false, false, false, true, true, true, true));
    ::setenv("PATH", shims.dir.c_str(), 1);

    shims.add("ls", "exec sleep 30");
    const auto started = std::chrono::steady_clock::now();
    EXPECT_FALSE(probe_directory(home.dir.string(), ProbeTimings{300ms}));
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
}

// --- folder picker ---

TEST(FolderPicker, AnswersPathCancelOrAClearError) {
    auto app = composer_app({window("main", true)}, {the_screen()});
    app->answer_next_folder_choice("/home/u/Dossier é");
    EXPECT_EQ(pick_folder_dialog(*app).value(), std::optional<std::string>("/home/u/Dossier é"));
    app->answer_next_folder_choice(std::nullopt);
    EXPECT_EQ(pick_folder_dialog(*app).value(), std::nullopt);
    // No answer was queued: each one serves a single dialog, and the two above are used up. The
    // picker reports this as an error, unlike a cancel, which is a success without a path.
    auto dropped = pick_folder_dialog(*app);
    ASSERT_FALSE(dropped.ok());
    EXPECT_EQ(dropped.error(), "Failed to receive folder selection");
    app->answer_next_folder_choice(std::string("/home/u/\xff"));
    auto bad = pick_folder_dialog(*app);
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error(), "Selected folder path is not valid UTF-8");
}

// A scripted worker: what `capture_screen` gets from its child.
int scripted_worker(const std::string& scenario) {
    // Eight bytes are exactly "capture\n". A parent that sends less makes the worker exit with 1,
    // so the successful scenarios also check that a request was sent.
    char request[8];
    if (::read(STDIN_FILENO, request, 8) != 8) return 1;
    // Returns an exit code: 0 if the whole block was written. On a blocking pipe the call lasts
    // until the reader has taken enough for everything to fit, so a large block needs no loop.
    auto emit = [](std::size_t size) {
        std::string out(size, '\0');
        out.replace(0, kPngSignature.size(), kPngSignature);
        return ::write(STDOUT_FILENO, out.data(), out.size()) == ssize_t(out.size()) ? 0 : 1;
    };
    if (scenario == "exact-cap") return emit(MAX_CAPTURE_PNG_BYTES);
    if (scenario == "over-cap") return emit(MAX_CAPTURE_PNG_BYTES + 1);
    // The comma discards the result of `emit`, so the exit code is 1 even after a full write.
    if (scenario == "png-exit-1") return emit(64), 1;
    if (scenario == "empty") return 0;
    if (scenario == "not-png") return ::write(STDOUT_FILENO, "hello", 5) == 5 ? 0 : 1;
    if (scenario == "hang") {
        // The file must exist before the pause: its name carries the pid by which the test sees
        // that the worker is running and later that it has ended.
        std::ofstream(fs::temp_directory_path() / ("capture-test-hang-" + std::to_string(::getpid())));
        ::pause();
    }
    // Reached by an unknown or unset scenario, so a worker started without a script counts as
    // failed.
    return 1;
}

}  // namespace
}  // namespace tovrane

int main(int argc, char** argv) {
    // Handled before GoogleTest starts, since its report goes to standard output, where the parent
    // expects nothing but the image bytes.
    if (argc >= 2 && std::strcmp(argv[1], tovrane::CAPTURE_WORKER_SWITCH) == 0) {
        const char* scenario = ::getenv("CAPTURE_TEST_WORKER");
        return tovrane::scripted_worker(scenario ? scenario : "");
    }
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
