// The call detector against a private PulseAudio daemon with real record
// clients: through `tovrane-ipc --call-detector` as the pages see it, and
// the session filter on real streams.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/json.h"
#include "platform/process/process.h"
#include "platform/process/std_streams.h"
#include "src/recording/microphone_detection.h"
#include "tests/support/emit_recorder.h"
#include "tests/support/pulse_daemon.h"
#include "tests/support/wait.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::PulseDaemon;
using test_support::wait_until;

// Rereads the whole file on each call, so a poll sees whatever the child has written up to then. A
// file that cannot be opened reads as an empty string.
std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The search resumes one character after the last hit, so overlapping hits count too: "aa" is
// found twice in "aaa".
std::size_t count_of(const std::string& text, const std::string& needle) {
    std::size_t n = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
}

// Doubled braces are literal braces to fmt, and {0} places the pid both in the key and in the
// number: 42 gives "zoom:42" and "pid":42. The result is compared as text, so the member order
// here must match the order the detector writes.
std::string zoom_call(pid_t pid) {
    return fmt::format(
        R"({{"callKey":"zoom:{0}","applicationId":"zoom",)"
        R"("displayNameKey":"vodovuzez.meetingRecording.callDetection.applications.zoom",)"
        R"("displayNameEn":"Zoom","displayNameZh":"Zoom","allowlisted":true,"pid":{0},"source":"testmic"}})",
        pid);
}

// `tovrane-ipc --stdin` with its answers and standard error in files.
class Tool {
public:
    // Expects dir/home to exist already. The out and err files are created in dir itself and
    // truncated, so two tools alive at once need different directories.
    Tool(const fs::path& dir, const std::vector<std::string>& args, const std::string& pulse_server) : dir_(dir) {
        platform::Command cmd(TOVRANE_BUILD_DIR "/bin/tovrane-ipc");
        // The log filter lets the detector's info lines through to the err file. The allow-list
        // variable is removed because the child inherits this process's environment, and a test
        // further down sets it there without clearing it again.
        cmd.args(args)
            .env("HOME", (dir / "home").string())
            .env("PULSE_SERVER", pulse_server)
            .env("TOVRANE_LOG", "tovrane::microphone_detection=info")
            .env_remove("TOVRANE_REGION")
            .env_remove("TOVRANE_CALL_DETECTION_ALLOWLIST")
            .standard_input(platform::Stdio::piped())
            .standard_output(file("out"))
            .standard_error(file("err"));
        auto child = platform::spawn(std::move(cmd));
        // Throws because the ASSERT macros cannot return out of a constructor. A Tool that exists
        // therefore has a running child.
        if (!child) throw std::runtime_error(child.error());
        child_.emplace(std::move(*child));
        // The Tool takes the write end of the pipe: snapshot() sends requests through it and
        // finish() closes it.
        input_ = child_->take_stdin();
    }
    // Covers a test that left early on a failed ASSERT. After finish() the optional is empty and
    // there is nothing to kill. As a local of the test body, the Tool goes before TearDown()
    // removes the directory it writes to.
    ~Tool() {
        if (child_) {
            (void)child_->kill();
            (void)child_->wait();
        }
    }

    // Everything since the start of the tool, so counts made on it are cumulative and earlier
    // calls stay visible.
    std::string err() const { return slurp(dir_ / "err"); }

    // Asks for the snapshot and returns the answer's value as text.
    std::string snapshot() {
        // An answer is recognised by the number of lines growing past this count, so it must be
        // taken before the request is written. This works for one request at a time.
        const std::size_t before = answers();
        EXPECT_TRUE(platform::write_all(input_.get(), R"({"command":"get_meeting_call_detection_snapshot"})"
                                                      "\n"));
        EXPECT_TRUE(wait_until([&] { return answers() > before; }, 30s));
        // With a single request outstanding the last line is its answer. On a timeout the failure
        // is already recorded, and an empty string or an older answer then fails the caller's
        // comparison as well.
        const auto lines = answer_lines();
        if (lines.empty()) return "";
        // The callers compare the result with literal JSON text, so the parse has to keep the
        // members in the order of the answer.
        auto parsed = base::json::parse_ordered(lines.back());
        if (!parsed) return "";
        EXPECT_EQ((*parsed)["ok"], true) << lines.back();
        return base::json::dump((*parsed)["value"]);
    }

    // Closes standard input and returns the exit code.
    int finish() {
        // Replacing the descriptor closes the pipe, and the end of input is what makes the tool
        // exit. It must come before the wait, which would otherwise run into its 30 s limit.
        input_ = {};
        auto status = child_->wait_timeout(30s);
        // -1 stands for both a failed wait and a timeout, so neither can pass for the exit code 0
        // the tests expect.
        const int code = status && *status ? (*status)->code_or_signal() : -1;
        child_.reset();
        return code;
    }

private:
    // Uses dir_, which the initializer list has set before the constructor body calls this. The
    // UniqueFd owns the new descriptor, and O_CLOEXEC keeps it from leaking into other programs
    // the test starts.
    platform::Stdio file(const char* name) const {
        return platform::Stdio::file(
            platform::UniqueFd(::open((dir_ / name).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600)));
    }
    std::vector<std::string> answer_lines() const {
        std::vector<std::string> lines;
        std::istringstream in(slurp(dir_ / "out"));
        for (std::string l; std::getline(in, l);) lines.push_back(l);
        return lines;
    }
    std::size_t answers() const { return answer_lines().size(); }

    fs::path dir_;
    // Empty once finish() has collected the exit code; the destructor relies on that.
    std::optional<platform::Child> child_;
    platform::UniqueFd input_;
};

// Gives each test its own directory and its own PulseAudio daemon. The record client is pacat
// copied under the name "zoom": the detector goes by the executable's path, so the file name alone
// makes the stream a Zoom call.
class CallDetection : public ::testing::Test {
protected:
    void SetUp() override {
        // The path must not contain "tovrane" in any folder, because the session filter takes such
        // a process for the program itself and would drop the recorded calls.
        dir_ = test_support::neutral_temp_dir();
        fs::create_directories(dir_ / "home");
        daemon_.emplace(dir_ / "pulse");
        ASSERT_TRUE(daemon_->start());
        PulseDaemon::copy_pacat(dir_ / "apps" / "zoom");
    }
    void TearDown() override {
        // The daemon works in dir_/pulse, so it has to be gone before the tree is removed.
        daemon_.reset();
        fs::remove_all(dir_);
    }

    fs::path dir_;
    // Optional so that a test can replace the daemon with a new one on the same directory.
    std::optional<PulseDaemon> daemon_;
};

// Logged when availability changes and not once a cycle, so the tests count it to tell how often
// the server came back.
constexpr const char* AVAILABLE_LINE = "[MeetingCallDetection] available=true reason=metadata enumeration is available";
// Stops right before the payload, so this prefix, a snapshot's text and a closing brace together
// make up a complete event.
constexpr const char* EVENT_PREFIX = R"({"event":"meeting-call-detection-snapshot","target":null,"payload":)";

TEST_F(CallDetection, TheToolReportsCallsAsTheyComeAndGoAndSurvivesTheServer) {
    Tool tool(dir_, {"--call-detector", "--stdin"}, daemon_->server());
    // Once the first event is out, a cycle has run, and the snapshot below no longer carries the
    // reason "detector has not started".
    ASSERT_TRUE(wait_until([&] { return tool.err().find(EVENT_PREFIX) != std::string::npos; }, 30s)) << tool.err();
    EXPECT_EQ(tool.snapshot(),
              R"({"platform":"linux","available":true,"reason":"metadata enumeration is available","calls":[]})");
    EXPECT_EQ(count_of(tool.err(), AVAILABLE_LINE), 1u);

    // A call comes: event, snapshot and log line carry it.
    std::optional<platform::Child> zoom = daemon_->record(dir_ / "apps" / "zoom", "testmic");
    // The pid differs from run to run, so the expected texts are built from it here.
    const pid_t pid = zoom->id();
    const std::string detected =
        fmt::format("[MeetingCallDetection] call detected application=zoom pid={} source=testmic", pid);
    const std::string with_call = R"({"platform":"linux","available":true,)"
                                  R"("reason":"metadata enumeration is available","calls":[)" +
                                  zoom_call(pid) + "]}";
    EXPECT_TRUE(wait_until([&] { return tool.err().find(detected) != std::string::npos; }, 30s)) << tool.err();
    // There is no wait here: the event must already be in the file by the time the log line above
    // shows up.
    EXPECT_NE(tool.err().find(EVENT_PREFIX + with_call + "}"), std::string::npos) << tool.err();
    EXPECT_EQ(tool.snapshot(), with_call);

    // It ends: released.
    ASSERT_TRUE(zoom->kill());
    ASSERT_TRUE(zoom->wait());
    const std::string released =
        fmt::format("[MeetingCallDetection] call released application=zoom pid={} source=testmic", pid);
    EXPECT_TRUE(wait_until([&] { return tool.err().find(released) != std::string::npos; }, 30s)) << tool.err();
    EXPECT_NE(tool.snapshot().find(R"("calls":[])"), std::string::npos);

    // The server goes away during a call: unavailable, the call kept.
    zoom.emplace(daemon_->record(dir_ / "apps" / "zoom", "testmic"));
    // The first call's lines are still in the err file. Searching with this pid keeps them from
    // satisfying the checks for the second call.
    const pid_t second = zoom->id();
    EXPECT_TRUE(wait_until(
        [&] {
            return tool.err().find(fmt::format("call detected application=zoom pid={}", second)) != std::string::npos;
        },
        30s));
    daemon_->stop();
    // What follows the colon depends on how the connection failed, so the line and the reason are
    // compared up to this point.
    const std::string unavailable = "[MeetingCallDetection] available=false reason=MMDeviceEnumerator unavailable: ";
    EXPECT_TRUE(wait_until([&] { return tool.err().find(unavailable) != std::string::npos; }, 30s)) << tool.err();
    auto snapshot = base::json::parse(tool.snapshot());
    ASSERT_TRUE(snapshot);
    EXPECT_EQ((*snapshot)["available"], false);
    // rfind with position 0 tries the start of the string alone, so 0 means that the reason begins
    // with this text.
    EXPECT_EQ((*snapshot)["reason"].get<std::string>().rfind("MMDeviceEnumerator unavailable: ", 0), 0u);
    ASSERT_EQ((*snapshot)["calls"].size(), 1u);
    EXPECT_EQ((*snapshot)["calls"][0]["pid"], second);
    // Two more cycles, each sending its event, log nothing new.
    const std::size_t events = count_of(tool.err(), EVENT_PREFIX);
    // The count is relative to the events already there: with 5 seen, the wait ends at 7.
    EXPECT_TRUE(wait_until([&] { return count_of(tool.err(), EVENT_PREFIX) >= events + 2; }, 60s)) << tool.err();
    EXPECT_EQ(count_of(tool.err(), "available=false"), 1u);
    EXPECT_EQ(tool.err().find(fmt::format("call released application=zoom pid={}", second)), std::string::npos);

    // A server on the same socket again: available again, the old call
    // released.
    daemon_.emplace(dir_ / "pulse");
    ASSERT_TRUE(daemon_->start());
    // Two in total, one from the tool's start and one from now, since the err file still holds the
    // first.
    EXPECT_TRUE(wait_until([&] { return count_of(tool.err(), AVAILABLE_LINE) == 2; }, 30s)) << tool.err();
    EXPECT_NE(tool.snapshot().find(R"("available":true)"), std::string::npos);
    (void)zoom->kill();
    // Closing the input must end the tool normally even while the detector thread is cycling.
    EXPECT_EQ(tool.finish(), 0);
}

// Nothing changes, and the events keep coming, one a cycle (2 s): a busy
// machine may only space them further apart.
TEST_F(CallDetection, AnEventEveryCycleWhetherOrNotAnythingChanged) {
    Tool tool(dir_, {"--call-detector", "--stdin"}, daemon_->server());
    ASSERT_TRUE(wait_until([&] { return count_of(tool.err(), EVENT_PREFIX) >= 1; }, 30s)) << tool.err();
    const auto first = std::chrono::steady_clock::now();
    // Counted afresh, since more than one event may have arrived by now.
    const std::size_t seen = count_of(tool.err(), EVENT_PREFIX);
    ASSERT_TRUE(wait_until([&] { return count_of(tool.err(), EVENT_PREFIX) >= seen + 3; }, 60s)) << tool.err();
    // Three further events at 2 s a cycle take about 6 s. The bound of 5 s leaves a second for the
    // delay between the first event and the poll that noticed it.
    EXPECT_GE(std::chrono::steady_clock::now() - first, 5s);
    EXPECT_EQ(tool.finish(), 0);
}

// The recorder starts first, so a detector running by mistake would have a call to report and not
// just an empty list.
TEST_F(CallDetection, WithoutTheSwitchNothingStarts) {
    auto zoom = daemon_->record(dir_ / "apps" / "zoom", "testmic");
    Tool tool(dir_, {"--stdin"}, daemon_->server());
    // A tool with the switch, started after it: once that one reported its
    // first cycle, a detector in the first would have reported its own.
    fs::create_directories(dir_ / "control" / "home");
    Tool control(dir_ / "control", {"--call-detector", "--stdin"}, daemon_->server());
    ASSERT_TRUE(wait_until([&] { return count_of(control.err(), EVENT_PREFIX) >= 1; }, 30s)) << control.err();
    EXPECT_EQ(control.finish(), 0);
    // This is the state a slot has before its first cycle, so the answer shows that no cycle ran
    // in this tool.
    EXPECT_EQ(tool.snapshot(),
              R"({"platform":"linux","available":false,"reason":"detector has not started","calls":[]})");
    EXPECT_EQ(tool.finish(), 0);
    EXPECT_EQ(tool.err().find("meeting-call-detection-snapshot"), std::string::npos) << tool.err();
    EXPECT_EQ(tool.err().find("[MeetingCallDetection]"), std::string::npos) << tool.err();
    (void)zoom.kill();
}

// Five clients run and two calls may remain. The corked one is missing from the enumeration, the
// monitor and the "tovrane-x" folder are dropped by the session filter, and "reccli" and the plain
// "zoom" are left.
TEST_F(CallDetection, MonitorsTheProgramsFoldersAndCorkedStreamsAreNeverReported) {
    // Each of these would be a Zoom call but for its source, its folder or
    // its cork; "reccli" is known only from the environment.
    PulseDaemon::copy_pacat(dir_ / "tovrane-x" / "zoom");
    PulseDaemon::copy_pacat(dir_ / "apps" / "reccli");
    fs::create_directories(dir_ / "corked");
    fs::copy_file(TOVRANE_BUILD_DIR "/tests/corked_recorder", dir_ / "corked" / "zoom");
    auto corked = daemon_->record_corked(dir_ / "corked" / "zoom", "testmic");
    auto monitor = daemon_->record(dir_ / "apps" / "zoom", "micsink.monitor");
    auto own_folder = daemon_->record(dir_ / "tovrane-x" / "zoom", "testmic");
    auto reccli = daemon_->record(dir_ / "apps" / "reccli", "testmic");
    auto zoom = daemon_->record(dir_ / "apps" / "zoom", "testmic");

    ::setenv("PULSE_SERVER", daemon_->server().c_str(), 1);
    ::setenv("TOVRANE_CALL_DETECTION_ALLOWLIST", "recorder|Recorder|录音|reccli", 1);
    // All four running streams are listed before the cycle is judged.
    ASSERT_TRUE(wait_until(
        [] {
            // Four of the five: the corked stream is not listed.
            auto sessions = platform::enumerate_capture_sessions();
            return sessions && sessions->size() == 4;
        },
        30s));

    // The cycle runs in the test process with a slot of its own. The enumeration is left at its
    // default, so it reads the real streams of the daemon named in PULSE_SERVER above.
    tovrane::CallDetectorSlot slot;
    tovrane::CallDetectorOptions options;
    options.state = &slot;
    tovrane::testing::EmitRecorder app;
    // The allow-list is read from the environment at this call, so the variable has to be set
    // before it.
    tovrane::run_call_detection_cycle(app, tovrane::load_call_allowlist(), options);
    auto calls = tovrane::get_meeting_call_detection_snapshot(slot).calls;
    // Sorting by key removes any dependence on the order the server lists streams in: "recorder:"
    // comes before "zoom:", which fixes the two indexes below.
    std::sort(calls.begin(), calls.end(), [](const auto& a, const auto& b) { return a.callKey < b.callKey; });
    ASSERT_EQ(calls.size(), 2u);
    // Entries from the environment have no translation key, hence the empty third field.
    EXPECT_EQ(calls[0], (tovrane::DetectedCall{fmt::format("recorder:{}", reccli.id()), "recorder", "", "Recorder",
                                               "录音", true, static_cast<std::uint32_t>(reccli.id()), "testmic"}));
    EXPECT_EQ(base::json::dump(tovrane::to_json(calls[1])), zoom_call(zoom.id()));
    for (auto* child : {&corked, &monitor, &own_folder, &reccli, &zoom}) (void)child->kill();
}

}  // namespace
