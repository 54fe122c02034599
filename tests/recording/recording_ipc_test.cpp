// The recording commands as a page uses them, through `tovrane-ipc --stdin`
// with the packaged media runtime of the build and the real media program,
// recording a private PulseAudio daemon whose microphone plays a 440 Hz sine
// in real time.
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/json.h"
#include "platform/process/process.h"
#include "tests/support/recording_pulse_daemon.h"
#include "tests/support/wait.h"

namespace {

namespace fs = std::filesystem;
using base::json::Json;
using namespace std::chrono_literals;

// The chat id names the folder under sessions. The ids are written in lower case and contain
// letters, so a test can upper-case one and get a different string for the same number.
constexpr const char* kChat = "0f8fad5b-d9cb-469f-a165-70867728950e";
constexpr const char* kRecA = "7c9e6679-7425-40de-944b-e07fc1f90ae7";
constexpr const char* kRecB = "16fd2706-8baf-433b-82eb-8c7fada847da";

// One test compares this path with the working directory the kernel reports for the media process.
// That link is already resolved, so the build directory must be given without symlinks in it.
const fs::path kRuntime = fs::path(TOVRANE_BUILD_DIR) / "bin" / "resources" / "meeting-media";

// Reads to the end of the stream instead of asking for a size first, because files under /proc
// report a size of zero. A file that cannot be opened gives an empty string, which alive() takes
// as a process that is gone.
std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The version is a Json and not an int so that a caller can pass 1.0, which has to stay a
// floating-point number on its way to the command.
Json recovery(const std::string& rec, Json version = 1) {
    return Json{{"recordingId", rec}, {"chatId", kChat}, {"userId", "u1"}, {"storageKind", "native"},
                {"version", std::move(version)}};
}

// One `tovrane-ipc --stdin` session: a request line in, its answer line out.
class IpcSession {
public:
    // Throws when the process cannot be started, since a constructor cannot use the ASSERT macros.
    // Home, cache and sound server all point at the test's own, and standard error is discarded so
    // that an unread pipe cannot fill up and block the child.
    IpcSession(const fs::path& home, const fs::path& cache, const std::string& pulse) {
        platform::Command cmd(std::string(TOVRANE_BUILD_DIR) + "/bin/tovrane-ipc");
        cmd.arg("--stdin")
            .env("HOME", home.string())
            .env("XDG_CACHE_HOME", cache.string())
            .env("PULSE_SERVER", pulse)
            // Inherited settings the media process must not see.
            .env("GST_PLUGIN_PATH", "/nowhere")
            .env("LD_LIBRARY_PATH", "/nowhere")
            .env_remove("USERPROFILE")
            .env_remove("TOVRANE_REGION")
            .standard_input(platform::Stdio::piped())
            .standard_output(platform::Stdio::piped())
            .standard_error(platform::Stdio::null());
        auto child = platform::spawn(std::move(cmd));
        if (!child) throw std::runtime_error(child.error());
        // Held in an optional so that kill_hard() can empty it, and the destructor then has no
        // process left to kill or wait for.
        child_.emplace(std::move(*child));
        in_ = child_->take_stdin();
        out_ = child_->take_stdout();
    }
    ~IpcSession() {
        // The input end is given up first, then a child that is still there is killed and waited
        // for, so no zombie stays behind in the test process.
        in_ = platform::UniqueFd();
        if (child_) {
            (void)child_->kill();
            (void)child_->wait();
        }
    }

    pid_t pid() const { return child_->id(); }

    // {"ok":…,"value"|"error":…}
    Json call(const std::string& command, const Json& args, std::chrono::seconds limit = 60s) {
        // The newline ends the request. Requests carry no id, so calls must go one at a time: the
        // next line that arrives is taken as the answer to this one.
        const std::string line = base::json::dump(Json{{"command", command}, {"args", args}}) + "\n";
        if (::write(in_.get(), line.data(), line.size()) != static_cast<ssize_t>(line.size())) return Json();
        // The deadline is fixed once, before the loop, so an answer that trickles in over many
        // reads does not extend the limit.
        const auto end = std::chrono::steady_clock::now() + limit;
        for (;;) {
            // The buffer is searched before polling because an earlier read may already have
            // brought a whole line. If a read returned one full line and the start of another, the
            // first is handed out and the rest stays for the next call.
            const auto lf = buffer_.find('\n');
            if (lf != std::string::npos) {
                std::string answer = buffer_.substr(0, lf);
                buffer_.erase(0, lf + 1);
                last_text_ = answer;
                auto parsed = base::json::parse(answer);
                // A line that is not JSON comes back as a JSON string, so a failed comparison
                // shows what was really received.
                return parsed ? *parsed : Json(answer);
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            if (left.count() <= 0) return Json("timed out");
            pollfd p{out_.get(), POLLIN, 0};
            // A timeout and an interrupted poll both go back to the top, where the deadline check
            // decides whether to wait again.
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
            char buf[65536];
            const ssize_t n = ::read(out_.get(), buf, sizeof buf);
            // End of file or a read error means the process is no longer answering. The caller
            // gets a string and not an object, so comparisons with a good answer fail.
            if (n <= 0) return Json("closed");
            buffer_.append(buf, static_cast<std::size_t>(n));
        }
    }

    // The answer line exactly as it came.
    const std::string& last_text() const { return last_text_; }

    // Ends the session without a stop request, as a crash would. It returns after the wait, so the
    // owner is already gone when the caller looks at what it left behind.
    void kill_hard() {
        (void)child_->kill();
        (void)child_->wait();
        child_.reset();
    }

private:
    std::optional<platform::Child> child_;
    // The test's ends of the two pipes: in_ is written to and feeds the child's standard input,
    // out_ is read from.
    platform::UniqueFd in_, out_;
    std::string buffer_;
    // Kept beside the parsed form so that tests can check exact bytes such as the order of keys.
    // It changes when a full line has arrived, so after a timeout or a closed pipe it still holds
    // the earlier answer.
    std::string last_text_;
};

// An item counts once its NUL is seen. The bytes "a", NUL, "b", NUL give two items, while a tail
// without a NUL is dropped. Two NULs in a row give an empty item, so empty arguments keep their
// place.
std::vector<std::string> nul_split(const std::string& raw) {
    std::vector<std::string> out;
    std::string item;
    for (char c : raw) {
        if (c == '\0') {
            out.push_back(std::move(item));
            // A moved-from string has an unspecified value, so it is cleared before the next item
            // is collected.
            item.clear();
        } else {
            item += c;
        }
    }
    return out;
}

// The list is empty for a process that has gone or is a zombie, so callers must check its size
// before indexing.
std::vector<std::string> proc_args(pid_t pid) {
    return nul_split(slurp(fs::path("/proc") / std::to_string(pid) / "cmdline"));
}

// The kernel shows the environment the program was started with, which is what the test needs:
// what was handed to the process, not what it changed later.
std::vector<std::string> proc_environ(pid_t pid) {
    return nul_split(slurp(fs::path("/proc") / std::to_string(pid) / "environ"));
}

// The media process recording into `archive`.
std::optional<pid_t> media_process_of(const std::string& archive) {
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        // Entries of /proc that are not plain numbers are not processes, and std::stoi would throw
        // on names such as "self".
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        const pid_t pid = std::stoi(name);
        const auto args = proc_args(pid);
        // The archive path is the third argument, after the program and "--record". The size check
        // comes first because a process may vanish during the scan, and kernel threads have no
        // arguments.
        if (args.size() >= 3 && args[1] == "--record" && args[2] == archive) return pid;
    }
    return std::nullopt;
}

// A zombie counts as dead, because a killed process keeps its /proc entry until its parent
// collects it.
bool alive(pid_t pid) {
    const std::string stat = slurp(fs::path("/proc") / std::to_string(pid) / "stat");
    if (stat.empty()) return false;
    // The state letter follows the program name in parentheses, and that name may itself hold
    // spaces or a ')'. Searching from the right finds the real end: in "42 (a) b) Z 1" the last
    // ')' is followed by a space and then Z.
    const auto close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

struct Wav {
    std::uint32_t rate = 0;
    std::uint16_t channels = 0, bits = 0;
    std::vector<std::int16_t> samples;
};

// Walks the chunks of the file instead of assuming fixed offsets for the samples. A file shorter
// than 44 bytes or without the RIFF mark gives a Wav with zero rate and no samples, which the
// callers' checks then reject or count as nothing.
Wav read_wav(const fs::path& path) {
    const std::string bytes = slurp(path);
    Wav wav;
    if (bytes.size() < 44 || bytes.compare(0, 4, "RIFF") != 0) return wav;
    // The first chunk starts after "RIFF", the four-byte size and "WAVE".
    std::size_t at = 12;
    while (at + 8 <= bytes.size()) {
        std::uint32_t size = 0;
        std::memcpy(&size, bytes.data() + at + 4, 4);
        const std::string id = bytes.substr(at, 4);
        if (id == "fmt ") {
            // Offsets count from the chunk's start, whose id and size take 8 bytes. The two-byte
            // format tag follows, so channels sit at 10, the rate at 12 and the bits per sample at
            // 22.
            std::memcpy(&wav.channels, bytes.data() + at + 10, 2);
            std::memcpy(&wav.rate, bytes.data() + at + 12, 4);
            std::memcpy(&wav.bits, bytes.data() + at + 22, 2);
        } else if (id == "data") {
            // The header may claim more than the file holds, so the smaller number wins. A
            // fragment claiming 96000 bytes but holding 61441 gives 30720 samples, and the odd
            // last byte is left out by the division.
            const std::size_t n = std::min<std::size_t>(size, bytes.size() - at - 8) / 2;
            wav.samples.resize(n);
            std::memcpy(wav.samples.data(), bytes.data() + at + 8, n * 2);
        }
        // RIFF pads a chunk of odd length with one byte that its size does not count, so a size of
        // 61441 moves on by 8 + 61441 + 1.
        at += 8 + size + (size & 1);
    }
    return wav;
}

// Sign changes per second of the loud part: about 880 for a 440 Hz sine.
double crossings_per_second(const Wav& wav) {
    std::size_t changes = 0, counted = 0;
    for (std::size_t i = 1; i < wav.samples.size(); ++i) {
        // Pairs in which both samples are quiet are left out of the count as well as of the
        // changes. Silence at the start would otherwise stretch the time and lower the result.
        if (std::abs(wav.samples[i]) < 200 && std::abs(wav.samples[i - 1]) < 200) continue;
        ++counted;
        if ((wav.samples[i] < 0) != (wav.samples[i - 1] < 0)) ++changes;
    }
    // The counted pairs stand for time: 1760 changes over 96000 pairs at 48000 Hz are two seconds,
    // so 880 per second. A silent recording gives 0 instead of a division by zero.
    return counted == 0 ? 0.0 : static_cast<double>(changes) * wav.rate / static_cast<double>(counted);
}

// The hash is part of the registry file's name in the cache. A manifest that does not parse gives
// an empty string.
std::string source_hash() {
    auto manifest = base::json::parse(slurp(kRuntime / "manifest.json"));
    return manifest ? (*manifest)["sourceHash"].get<std::string>() : std::string();
}

class RecordingIpc : public ::testing::Test {
protected:
    // Each test gets its own directory and sound daemon, so no recording or lock is carried over
    // from another test.
    void SetUp() override {
        char pattern[] = "/tmp/tovrane-recording-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        dir_ = pattern;
        pulse_.emplace(std::vector<std::string>{"module-null-sink sink_name=tovrane_system_sink"});
        pulse_->pactl({"set-default-sink", "tovrane_system_sink"});
        // The system sound has a different pitch from the microphone. If it leaked into a
        // microphone-only recording, the crossings would move from about 880 towards 2000 per
        // second.
        pulse_->pactl({"load-module", "module-sine", "sink=tovrane_system_sink", "frequency=1000"});
        pulse_->add_test_microphone(440);
    }
    // Sessions are local to the test bodies, so they have ended before the daemon stops and the
    // directory is removed.
    void TearDown() override {
        pulse_.reset();
        fs::remove_all(dir_);
    }

    // Every call starts a new process on the same home and cache. A second session therefore sees
    // what the first left on disk, but none of its memory.
    IpcSession session() { return IpcSession(home(), dir_ / "cache", pulse_->server()); }
    fs::path home() const { return dir_ / "home"; }
    fs::path chat_dir() const { return home() / ".tovrane-cn" / "sessions" / kChat; }
    std::string export_path(const std::string& rec) const {
        return (chat_dir() / ("record_native_" + rec + ".wav")).string();
    }
    // The fragments live in a hidden folder beside the export, named after the export file with a
    // leading dot and ".native.parts" added.
    std::string archive(const std::string& rec) const {
        return (chat_dir() / (".record_native_" + rec + ".wav.native.parts")).string();
    }

    static Json start(IpcSession& s, const std::string& rec, bool system = false) {
        return s.call("start_native_meeting_recording",
                      Json{{"chatId", kChat}, {"recordingId", rec}, {"system", system}, {"recovery", recovery(rec)}});
    }

    fs::path dir_;
    std::optional<test_support::RecordingPulseDaemon> pulse_;
};

// The steps build on each other in one session: the refused inputs come before the first good
// start, and the listing later depends on both the finished recording and the refused second
// start.
TEST_F(RecordingIpc, RecordStopFinalizeListDiscardAcknowledge) {
    IpcSession s = session();
    // Bad input first: nothing is created for it.
    EXPECT_EQ(s.call("start_native_meeting_recording",
                     Json{{"chatId", ".."}, {"recordingId", kRecA}, {"system", false}, {"recovery", recovery(kRecA)}}),
              Json::parse(R"({"ok":false,"error":{"cause":"internal","message":"Invalid recording identity","name":"NativeRecordingError"}})"));
    EXPECT_FALSE(fs::exists(home() / ".tovrane-cn" / "sessions"));
    // The version 1.0 equals 1 as a number but is refused, so the record wants an integer and not
    // just the right value.
    const Json refused = s.call("start_native_meeting_recording",
                                Json{{"chatId", kChat}, {"recordingId", kRecA}, {"system", false},
                                     {"recovery", recovery(kRecA, 1.0)}});
    EXPECT_EQ(refused["error"]["message"], "Invalid native recording provenance") << refused;
    EXPECT_EQ(refused["error"]["cause"], "archive_io");
    // A missing argument is reported as a plain string, unlike recording failures, which are
    // objects with a cause, a message and a name.
    const Json missing = s.call("poll_native_meeting_recording", Json::object());
    EXPECT_TRUE(missing["error"].get<std::string>().starts_with("invalid args `recordingId`")) << missing;

    ASSERT_EQ(start(s, kRecA), Json::parse(R"({"ok":true,"value":null})")) << s.last_text();
    // Adds up the length of the encoded text, not of the samples, so the sum is fit only for the
    // check against zero.
    std::size_t pcm_bytes = 0;
    bool polled_ok = true;
    (void)test_support::wait_until(
        [&] {
            const Json polled = s.call("poll_native_meeting_recording", Json{{"recordingId", kRecA}});
            polled_ok = polled["ok"].get<bool>();
            EXPECT_TRUE(polled_ok) << polled;
            // A failed poll ends the wait at once instead of repeating the same failure for 30
            // seconds. The flag then tells this end apart from audio having arrived.
            if (!polled_ok) return true;
            for (const auto& packet : polled["value"]["packets"]) pcm_bytes += packet["pcm"].get<std::string>().size();
            return pcm_bytes > 0;
        },
        30s, 600ms);
    ASSERT_TRUE(polled_ok);
    EXPECT_GT(pcm_bytes, 0u);

    // A second recording is refused while the first one runs, yet the attempt leaves a record:
    // kRecB shows up without audio in the listing further down.
    EXPECT_EQ(start(s, kRecB)["error"],
              Json::parse(R"({"cause":"internal","message":"A native recording still owns its process","name":"NativeRecordingError"})"));
    // Ids are matched as text, so the upper-case spelling of a running recording finds nothing.
    std::string upper = kRecA;
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_EQ(s.call("poll_native_meeting_recording", Json{{"recordingId", upper}})["error"]["message"],
              "Recording is not active");

    const auto pid = media_process_of(archive(kRecA));
    ASSERT_TRUE(pid.has_value());
    const auto env = proc_environ(*pid);
    const auto has = [&](const std::string& prefix) {
        return std::any_of(env.begin(), env.end(), [&](const std::string& e) { return e.starts_with(prefix); });
    };
    // The whole entry is compared, because the variable must be present and empty. GStreamer then
    // searches no system plugin folders, whereas an unset variable would bring its defaults back.
    EXPECT_TRUE(std::find(env.begin(), env.end(), "GST_PLUGIN_SYSTEM_PATH_1_0=") != env.end());
    // The '=' belongs to the prefix, otherwise GST_PLUGIN_PATH_1_0 would match too.
    EXPECT_FALSE(has("GST_PLUGIN_PATH="));
    EXPECT_FALSE(has("LD_LIBRARY_PATH="));
    EXPECT_TRUE(has("PATH=" + (kRuntime / "bin").string() + ":"));
    EXPECT_EQ(fs::read_symlink(fs::path("/proc") / std::to_string(*pid) / "cwd"), kRuntime);
    // The archive being the last argument also shows that no "--system" flag was passed.
    EXPECT_EQ(proc_args(*pid).back(), archive(kRecA));

    const Json stopped = s.call("stop_native_meeting_recording", Json{{"recordingId", kRecA}});
    ASSERT_TRUE(stopped["ok"].get<bool>()) << s.last_text();
    // Checked on the raw line because these keys are not in alphabetical order, and their order is
    // part of what is tested.
    EXPECT_NE(s.last_text().find(R"("gaps":{"count":0,"totalLostMs":0,"longestGapMs":0})"), std::string::npos)
        << s.last_text();
    const Json& terminal = stopped["value"]["nativeDiagnostics"]["terminal"];
    EXPECT_EQ(terminal["phase"], "stopped");
    EXPECT_EQ(terminal["reason"], "requested");
    EXPECT_EQ(stopped["value"]["nativeDiagnostics"]["tracks"]["offsets"].size(), 1u);
    // A stopped recording is still known to the session, so the message differs from the one for
    // an id that was never active.
    s.call("poll_native_meeting_recording", Json{{"recordingId", kRecA}});
    EXPECT_EQ(s.last_text(),
              R"({"ok":false,"error":{"cause":"native_ipc","message":"Recording has stopped","name":"NativeRecordingError"}})");

    const Json finalized = s.call("finalize_native_meeting_recording", Json{{"chatId", kChat}, {"recordingId", kRecA}});
    EXPECT_EQ(finalized, (Json{{"ok", true}, {"value", {{"blobPath", export_path(kRecA)}, {"partial", false}}}}))
        << s.last_text();
    const Wav wav = read_wav(export_path(kRecA));
    EXPECT_EQ(wav.rate, 48000u);
    EXPECT_EQ(wav.channels, 1u);
    EXPECT_EQ(wav.bits, 16u);
    // 24000 samples are half a second at 48 kHz, enough for the pitch measurement below.
    EXPECT_GT(wav.samples.size(), 24000u);
    EXPECT_NEAR(crossings_per_second(wav), 880.0, 60.0);
    bool registry = false;
    // The search goes through the whole cache tree, so the test depends on the file's name and not
    // on the folder it is put in.
    for (const auto& e : fs::recursive_directory_iterator(dir_ / "cache")) {
        registry = registry || e.path().filename() == "meeting-gst-" + source_hash() + ".bin";
    }
    EXPECT_TRUE(registry);
    EXPECT_EQ(start(s, kRecA)["error"]["message"], "Recording already has an archive");
    EXPECT_EQ(start(s, kRecA)["error"]["cause"], "archive_io");

    const Json listed = s.call("list_native_meeting_recordings", Json{{"userId", "u1"}});
    ASSERT_TRUE(listed["ok"].get<bool>()) << s.last_text();
    // Finalizing does not take kRecA off the pending list. It stays beside the refused kRecB until
    // it is acknowledged below.
    ASSERT_EQ(listed["value"]["pending"].size(), 2u) << s.last_text();
    for (const auto& record : listed["value"]["pending"]) {
        EXPECT_EQ(record["status"], "failed");
        EXPECT_EQ(record["errorCode"], "app_restarted");
        if (record["recordingId"] == kRecA) {
            EXPECT_EQ(record["hasAudio"], true);
            EXPECT_GT(record["durationSeconds"].get<double>(), 0.0);
        } else {
            EXPECT_EQ(record["hasAudio"], false);
        }
    }
    EXPECT_NE(s.last_text().find(std::string(R"({"chatId":")") + kChat +
                                 R"(","durationSeconds":)"),
              std::string::npos)
        << "keys in byte order: " << s.last_text();

    EXPECT_EQ(s.call("discard_native_meeting_recording", Json{{"chatId", kChat}, {"recordingId", kRecA}}),
              Json::parse(R"({"ok":true,"value":null})"));
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(archive(kRecA))) left.push_back(e.path().filename().string());
    // Directory order is unspecified, so the names are sorted before they are compared.
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"discarded", "owner.lock"}));
    // Discarding clears the fragments but keeps the finished export. What stays in the archive
    // folder is the marker that makes the next finalize fail, and the lock file.
    EXPECT_TRUE(fs::exists(export_path(kRecA)));
    const Json after = s.call("finalize_native_meeting_recording", Json{{"chatId", kChat}, {"recordingId", kRecA}});
    EXPECT_NE(after["error"].get<std::string>().find("Recording was discarded"), std::string::npos) << after;

    EXPECT_EQ(s.call("acknowledge_native_meeting_recording", Json{{"chatId", kChat}, {"recordingId", kRecA}}),
              Json::parse(R"({"ok":true,"value":null})"));
    EXPECT_EQ(slurp(chat_dir() / (".record_native_" + std::string(kRecA) + ".recovery.accepted")), "accepted\n");
    const Json relisted = s.call("list_native_meeting_recordings", Json{{"userId", "u1"}, {"activeRecordingId", nullptr}});
    EXPECT_EQ(relisted["value"]["acceptedIds"], Json::array({kRecA}));
    ASSERT_EQ(relisted["value"]["pending"].size(), 1u);
    EXPECT_EQ(relisted["value"]["pending"][0]["recordingId"], kRecB);
}

TEST_F(RecordingIpc, SystemAudioAddsItsTrack) {
    IpcSession s = session();
    ASSERT_EQ(start(s, kRecA, true), Json::parse(R"({"ok":true,"value":null})")) << s.last_text();
    const auto pid = media_process_of(archive(kRecA));
    ASSERT_TRUE(pid.has_value());
    // The flag comes after the archive path, so media_process_of() still finds the path in its
    // usual place.
    EXPECT_EQ(proc_args(*pid).back(), "--system");
    std::this_thread::sleep_for(1s);
    const Json stopped = s.call("stop_native_meeting_recording", Json{{"recordingId", kRecA}});
    ASSERT_TRUE(stopped["ok"].get<bool>()) << s.last_text();
    EXPECT_EQ(stopped["value"]["nativeDiagnostics"]["tracks"]["offsets"].size(), 2u) << s.last_text();
}

TEST_F(RecordingIpc, KilledOwnerLeavesARecordingToTakeOver) {
    {
        IpcSession s = session();
        ASSERT_EQ(start(s, kRecA), Json::parse(R"({"ok":true,"value":null})")) << s.last_text();
        const auto pid = media_process_of(archive(kRecA));
        ASSERT_TRUE(pid.has_value());
        // Six polls have five pauses of 500 ms between them, which gives the 2.5 seconds. The
        // answers are not checked here, since the polls only stand for a page that is still
        // listening.
        int polls = 0;  // polled as the pages poll, every 500 ms, for 2.5 s
        (void)test_support::wait_until(
            [&] {
                s.call("poll_native_meeting_recording", Json{{"recordingId", kRecA}});
                return ++polls == 6;
            },
            30s, 500ms);
        s.kill_hard();
        // The media process must notice by itself that its owner is gone, as nobody sent it a
        // stop.
        EXPECT_TRUE(test_support::wait_until([&] { return !alive(*pid); }, 3s, 50ms)) << "the media process outlived its owner";
    }
    IpcSession s = session();
    const Json listed = s.call("list_native_meeting_recordings", Json{{"userId", "u1"}});
    ASSERT_EQ(listed["value"]["pending"].size(), 1u) << s.last_text();
    const Json& record = listed["value"]["pending"][0];
    EXPECT_EQ(record["status"], "failed");
    EXPECT_EQ(record["errorCode"], "app_restarted");
    EXPECT_EQ(record["hasAudio"], true);
    // The bound is well below the 2.5 seconds of polling, which leaves room for startup and for
    // audio not yet written at the kill.
    EXPECT_GT(record["durationSeconds"].get<double>(), 1.0);
    const Json finalized = s.call("finalize_native_meeting_recording", Json{{"chatId", kChat}, {"recordingId", kRecA}});
    EXPECT_EQ(finalized["value"]["partial"], true) << s.last_text();
    EXPECT_EQ(s.call("acknowledge_native_meeting_recording", Json{{"chatId", kChat}, {"recordingId", kRecA}})["ok"],
              true);
    const Json relisted = s.call("list_native_meeting_recordings", Json{{"userId", "u1"}});
    // The whole value is compared, so this also shows that the acknowledged recording has moved
    // from one list to the other.
    EXPECT_EQ(relisted["value"], Json::parse(std::string(R"({"pending":[],"acceptedIds":[")") + kRecA + "\"]}"));
}

// The parent folder must exist already, as a stream does not create it. An existing file is
// replaced.
void write_text(const fs::path& p, const std::string& bytes) {
    std::ofstream out(p, std::ios::binary);
    out << bytes;
}

// The 44 header bytes of a 48 kHz mono 16-bit fragment claiming `data` bytes.
std::string wav_header(std::uint32_t data) {
    std::string h;
    // Lowest byte first, as RIFF requires: 96000 is 0x00017700 and is written as 00 77 01 00.
    const auto u32 = [&](std::uint32_t v) {
        for (int i = 0; i < 4; ++i) h += static_cast<char>((v >> (8 * i)) & 0xff);
    };
    const auto u16 = [&](std::uint16_t v) {
        h += static_cast<char>(v & 0xff);
        h += static_cast<char>(v >> 8);
    };
    h += "RIFF";
    // The RIFF size leaves out its own first 8 bytes, so 44 header bytes count as 36.
    u32(data + 36);
    h += "WAVEfmt ";
    u32(16);
    u16(1);
    u16(1);
    u32(48000);
    // Bytes per second: 48000 samples of 2 bytes each.
    u32(96000);
    u16(2);
    u16(16);
    h += "data";
    u32(data);
    return h;
}

// Seconds of audio in the sealed fragments of each track of `archive`.
std::vector<double> sealed_seconds(const std::string& archive) {
    std::vector<double> seconds(2, 0.0);
    for (const auto& e : fs::directory_iterator(archive)) {
        const std::string name = e.path().filename().string();
        // Unfinished fragments end in ".wav.open" and are passed over, so the sums are a lower
        // bound for what finalize can recover.
        if (!name.ends_with(".wav")) continue;
        const std::size_t track = name.starts_with("system-") ? 1 : 0;
        seconds[track] += static_cast<double>(read_wav(e.path()).samples.size()) / 48000.0;
    }
    return seconds;
}

// A disk that fills mid-recording leaves the last fragment of a track
// shorter than its header says. Once there is room again, finalize still
// yields everything that reached the disk.
TEST_F(RecordingIpc, ARecordingStoppedByAFullDiskFinalizesOnceThereIsRoom) {
    // The small disk lives in a mount namespace of this test's own, so it
    // goes with the test whatever happens.
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        GTEST_SKIP() << "no private mount namespace here: " << std::strerror(errno);
    }
    // The folder must exist to be mounted on. The cache lies beside it and not inside, so it does
    // not use up the small disk.
    fs::create_directories(home());
    if (::mount("tmpfs", home().c_str(), "tmpfs", 0, "size=5m,mode=0700") != 0) {
        GTEST_SKIP() << "cannot mount a small tmpfs: " << std::strerror(errno);
    }
    // Declared before the session, so it is destroyed after it, and before TearDown, which could
    // not remove a folder that is still a mount point. The lazy unmount works even if a process
    // still has files open there.
    struct Unmount {
        fs::path at;
        ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
    } unmount{home()};
    IpcSession s = session();
    ASSERT_EQ(start(s, kRecA, true), Json::parse(R"({"ok":true,"value":null})")) << s.last_text();
    // Two tracks fill 5 MiB in about half a minute; the recording fails then.
    Json polled;
    (void)test_support::wait_until(
        [&] {
            polled = s.call("poll_native_meeting_recording", Json{{"recordingId", kRecA}});
            return !polled["ok"].get<bool>();
        },
        180s, 500ms);
    ASSERT_FALSE(polled["ok"].get<bool>()) << "the recording never met the full disk";
    s.call("stop_native_meeting_recording", Json{{"recordingId", kRecA}});

    // A remount changes the size limit and keeps the files, so the archive is the same one that
    // met the full disk.
    ASSERT_EQ(::mount("tmpfs", home().c_str(), "tmpfs", MS_REMOUNT, "size=64m,mode=0700"), 0) << std::strerror(errno);
    const std::vector<double> sealed = sealed_seconds(archive(kRecA));
    EXPECT_GT(sealed[0], 4.0);
    const Json finalized = s.call("finalize_native_meeting_recording", Json{{"chatId", kChat}, {"recordingId", kRecA}});
    ASSERT_EQ(finalized, (Json{{"ok", true}, {"value", {{"blobPath", export_path(kRecA)}, {"partial", true}}}}))
        << s.last_text();
    const Wav wav = read_wav(export_path(kRecA));
    // The export must last at least as long as the longer track. It may be longer, because the
    // unfinished fragments were not counted.
    EXPECT_GE(static_cast<double>(wav.samples.size()) / 48000.0, std::max(sealed[0], sealed[1]));
    EXPECT_EQ(s.call("list_native_meeting_recordings", Json{{"userId", "u1"}})["value"]["pending"][0]["hasAudio"],
              true)
        << s.last_text();
}

// The disk may fill just as a fragment is finished: the muxer's header then
// counts bytes that never reached the disk. Such a fragment is cut back to
// what it holds, and the recording finalizes.
TEST_F(RecordingIpc, AFragmentCutShortByAFullDiskStillFinalizes) {
    // No recording runs here. The archive is laid out by hand, which fixes the exact number of
    // missing bytes.
    const fs::path parts = archive(kRecA);
    fs::create_directories(parts);
    write_text(parts / "tracks.json", R"({"offsets":[0,0],"relative_drift_ppm":null})");
    const auto fragment = [](std::uint32_t claimed, std::size_t held) {
        std::string bytes = wav_header(claimed);
        // The length is given because the literal contains a zero byte, at which a plain C string
        // would end.
        for (std::size_t i = 0; i < held / 2; ++i) bytes += std::string("\x10\x00", 2);
        if (held % 2 != 0) bytes += 'x';
        return bytes;
    };
    write_text(parts / "microphone-part-00000000.wav", fragment(96000, 96000));
    write_text(parts / "microphone-part-00000001.wav.open", fragment(96000, 61441));  // odd: half a sample
    write_text(parts / "system-part-00000000.wav", fragment(96000, 96000));

    IpcSession s = session();
    const Json finalized = s.call("finalize_native_meeting_recording", Json{{"chatId", kChat}, {"recordingId", kRecA}});
    ASSERT_EQ(finalized, (Json{{"ok", true}, {"value", {{"blobPath", export_path(kRecA)}, {"partial", true}}}}))
        << s.last_text();
    // The full fragment gives 96000 / 2 = 48000 samples and the cut one 61441 / 2 = 30720 whole
    // ones. The system track has a single fragment, so the longer microphone track sets the
    // length.
    EXPECT_EQ(read_wav(export_path(kRecA)).samples.size(), 48000u + 30720u);
}

}  // namespace
