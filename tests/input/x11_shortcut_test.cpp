// The shortcuts on the test X display: the keyboard reader against keys
// pressed through XTest (xdotool), and both listeners through the
// `tovrane-ipc` tool, whose events arrive as JSON lines on its standard
// error. Keys are held for 100 ms: a 25 ms poll can miss a shorter tap.
#include <fcntl.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/json.h"
#include "platform/desktop/keyboard_state.h"
#include "platform/files/private_files.h"
#include "platform/process/process.h"
#include "platform/process/std_streams.h"
#include "tests/support/desktop_session.h"
#include "tests/support/program_run.h"
#include "tests/support/wait.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using base::json::Json;
using test_support::lines_of;
using test_support::read_text;
using test_support::xdotool;

// One call is one sample of the keyboard: the names come out in the order the reader lists the
// keys, and an empty vector means that nothing is held.
std::vector<std::string> held_names(platform::KeyboardState& reader) {
    std::vector<std::string> names;
    for (auto k : reader.read_held_keys()) names.emplace_back(platform::shortcut_key_name(k));
    return names;
}

// The held keys once `done` holds for them (the server may take a moment
// to apply another client's keys), or as they are after ten seconds.
template <class F>
std::vector<std::string> held_when(platform::KeyboardState& reader, F done) {
    // Lives outside the polling lambda so that the last sample survives a timeout. The wait's own
    // result is dropped because callers compare the returned names, and a failed comparison then
    // prints what was really held.
    std::vector<std::string> names;
    (void)test_support::wait_until(
        [&] {
            // Replaces the whole sample on each poll, so keys released in the meantime drop out
            // instead of piling up.
            names = held_names(reader);
            return done(names);
        },
        10s, 10ms);
    return names;
}

// An ASSERT in a void helper leaves this function but not the calling test, which runs on with the
// failure recorded.
void tap(const std::string& key) {
    ASSERT_TRUE(xdotool({"keydown", key}));
    std::this_thread::sleep_for(100ms);
    ASSERT_TRUE(xdotool({"keyup", key}));
}

TEST(X11Keyboard, ReadsTheHeldPhysicalKeys) {
    auto reader = platform::open_keyboard_state();
    ASSERT_TRUE(reader) << reader.error();
    // The later checks wait for an empty keyboard after each release, so a key already down at the
    // start would spoil them all. This check shows that case at once.
    EXPECT_TRUE(held_names(**reader).empty());

    const auto none = [](const std::vector<std::string>& n) { return n.empty(); };
    ASSERT_TRUE(xdotool({"keydown", "shift+v"}));
    // Waits for a count of two, not for the two names, so a wrongly named key shows up in the
    // comparison without first using up the ten seconds.
    EXPECT_EQ(held_when(**reader, [](const auto& n) { return n.size() == 2; }),
              (std::vector<std::string>{"V", "LShift"}));  // ascending codes
    ASSERT_TRUE(xdotool({"keyup", "shift+v"}));
    EXPECT_TRUE(held_when(**reader, none).empty());

    // Pairs of the X key name to press and the name the reader must give it. Two keys may share a
    // name: KP_Enter and Return both read as Enter.
    const std::pair<const char*, const char*> keys[] = {
        {"KP_Enter", "Enter"}, {"Return", "Enter"}, {"F9", "F9"}, {"Prior", "PageUp"}, {"1", "Key1"},
        {"Super_L", "LMeta"},  {"KP_7", "Numpad7"},
    };
    for (const auto& [sym, name] : keys) {
        SCOPED_TRACE(sym);
        const auto has = [name = std::string(name)](const std::vector<std::string>& n) {
            return std::find(n.begin(), n.end(), name) != n.end();
        };
        ASSERT_TRUE(xdotool({"keydown", sym}));
        EXPECT_THAT(held_when(**reader, has), testing::Contains(name));
        ASSERT_TRUE(xdotool({"keyup", sym}));
        // The release must be seen before the next row starts. Otherwise an Enter left over from
        // KP_Enter would satisfy the Return row without that key having been read.
        EXPECT_TRUE(held_when(**reader, none).empty());
    }
}

TEST(X11Keyboard, NoDisplayIsAnOpenError) {
    // Copied into a string because setenv may invalidate the pointer that getenv returned.
    const std::string saved = std::getenv("DISPLAY") ? std::getenv("DISPLAY") : "";
    setenv("DISPLAY", ":4242", 1);
    auto reader = platform::open_keyboard_state();
    // Restored before the assertions: ASSERT_FALSE returns from the test when it fails, and
    // DISPLAY is shared by the whole process, so later tests would inherit the wrong display.
    setenv("DISPLAY", saved.c_str(), 1);
    ASSERT_FALSE(reader);
    EXPECT_EQ(reader.error(), "cannot open the X display \":4242\"");
}

// `tovrane-ipc --stdin` with its answers and events in files.
class IpcTool {
public:
    IpcTool() : dir_(*platform::make_private_dir(fs::temp_directory_path(), "shortcut-ipc-")) {
        platform::Command cmd(TOVRANE_BUILD_DIR "/bin/tovrane-ipc");
        cmd.arg("--stdin").standard_input(platform::Stdio::piped());
        // Files instead of pipes let the tests reread the output from its start as often as they
        // like, and the tool cannot stall on a full pipe that nobody drains.
        cmd.standard_output(file("out")).standard_error(file("err"));
        auto child = platform::spawn(std::move(cmd));
        // A failed spawn leaves child_ empty, which the destructor checks before it kills and
        // waits.
        if (!child) return;
        child_.emplace(std::move(*child));
        stdin_ = child_->take_stdin();
    }
    ~IpcTool() {
        // The order matters: close the input, end and reap the child, then remove the directory,
        // so that the tool is no longer writing there when its files go.
        stdin_.reset();
        if (child_) {
            (void)child_->kill();
            (void)child_->wait();
        }
        fs::remove_all(dir_);
    }

    // Sends one call and waits for its answer line.
    Json call(const std::string& command, const Json& args = Json::object()) {
        // The count taken before sending is the index of the coming answer: with two lines already
        // there, the answer is lines[2]. This holds for one call at a time with one answer line
        // each.
        const std::size_t before = lines_of(read_text(dir_ / "out")).size();
        Json line = {{"command", command}, {"args", args}};
        (void)platform::write_all(stdin_.get(), base::json::dump(line) + "\n");
        // Stays null when no new line appears within 30 seconds.
        Json answer = nullptr;
        (void)test_support::wait_until(
            [&] {
                const auto lines = lines_of(read_text(dir_ / "out"));
                if (lines.size() > before) answer = *base::json::parse(lines[before]);
                return lines.size() > before;
            },
            30s, 25ms);
        return answer;
    }

    // The event lines so far, as written.
    std::vector<std::string> event_lines() const {
        std::vector<std::string> out;
        for (const auto& l : lines_of(read_text(dir_ / "err"))) {
            // Standard error may carry other text too, so lines are picked by their exact
            // beginning. That requires "event" to be the first key, with no space before it.
            if (l.starts_with("{\"event\":")) out.push_back(l);
        }
        return out;
    }
    std::vector<Json> events() const {
        std::vector<Json> out;
        for (const auto& l : event_lines()) out.push_back(*base::json::parse(l));
        return out;
    }

    // Waits until `n` events arrived (or a while longer).
    std::vector<Json> wait_events(std::size_t n, std::chrono::milliseconds limit = 30s) const {
        (void)test_support::wait_until([&] { return events().size() >= n; }, limit);
        // Reads the file afresh, so the result can hold fewer than n events after a timeout or
        // more than n if others came in. Tests therefore check the size themselves.
        return events();
    }

private:
    platform::Stdio file(const char* name) {
        // The descriptor is owned from the moment it is opened. O_CLOEXEC keeps it from leaking
        // into other programs the test starts, such as xdotool.
        return platform::Stdio::file(
            platform::UniqueFd(::open((dir_ / name).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600)));
    }

    fs::path dir_;
    std::optional<platform::Child> child_;
    platform::UniqueFd stdin_;
};

// Builds the parsed form of an event with a null target, for comparison with what events()
// returns.
Json event(const std::string& name, const std::string& shortcut, const std::string& state) {
    Json e = Json::object();
    e["event"] = name;
    e["target"] = nullptr;
    e["payload"] = {{"shortcut", shortcut}, {"state", state}};
    return e;
}

TEST(ShortcutThroughIpcTool, VoiceChordEdges) {
    IpcTool tool;
    // The spaces are deliberate: the chord must still be recognised, while the answer and the
    // later events repeat the text exactly as it was given.
    EXPECT_EQ(tool.call("register_voice_input_shortcut", {{"shortcut", " Shift + V "}}),
              Json({{"ok", true}, {"value", " Shift + V "}}));
    ASSERT_TRUE(xdotool({"keydown", "shift+v"}));
    auto events = tool.wait_events(1);
    ASSERT_EQ(events.size(), 1U);
    // Compared as raw text, which also fixes the order of the keys and the spacing.
    EXPECT_EQ(tool.event_lines()[0],
              R"({"event":"voice-input-shortcut","target":null,"payload":{"shortcut":" Shift + V ","state":"Pressed"}})");
    // Lets go of Shift while V stays down: one missing key is enough to end the chord.
    ASSERT_TRUE(xdotool({"keyup", "shift"}));
    events = tool.wait_events(2);
    ASSERT_EQ(events.size(), 2U);
    EXPECT_EQ(events[1], event("voice-input-shortcut", " Shift + V ", "Released"));
    ASSERT_TRUE(xdotool({"keyup", "v"}));
    // Waits for a third event that must not come. Releasing V after the chord has ended adds
    // nothing, so the count is still 2 when the 300 ms run out.
    EXPECT_EQ(tool.wait_events(3, 300ms).size(), 2U);
    EXPECT_EQ(tool.call("unregister_voice_input_shortcut"), Json({{"ok", true}, {"value", nullptr}}));
}

// Holds `key` until the tool has sent its `n`th event, so a listener that a
// busy machine runs late still sees the press.
void press_until_event(const IpcTool& tool, const std::string& key, std::size_t n) {
    ASSERT_TRUE(xdotool({"keydown", key}));
    // EXPECT rather than ASSERT, so that the key is released even when the event never arrives and
    // does not stay down for later tests.
    EXPECT_EQ(tool.wait_events(n).size(), n);
    ASSERT_TRUE(xdotool({"keyup", key}));
}

TEST(ShortcutThroughIpcTool, CaptureKeyDebounce) {
    IpcTool tool;
    EXPECT_EQ(tool.call("register_screen_capture_shortcut", {{"shortcut", "F9"}})["value"], "F9");
    press_until_event(tool, "F9", 1);
    // The call answers with F10, yet the F9 press further down still yields an event labelled F9:
    // this second registration does not replace the first.
    EXPECT_EQ(tool.call("register_screen_capture_shortcut", {{"shortcut", "F10"}})["value"], "F10");
    std::this_thread::sleep_for(1s);
    tap("F9");  // one second after the event: nothing
    tap("F10");
    // Only the first event is there, so this wait runs its full second and gives a late event time
    // to show up.
    EXPECT_EQ(tool.wait_events(2, 1s).size(), 1U);
    // By the next press at least 7.2 seconds have passed since the first event: 1 s, two taps of
    // 0.1 s, the 1 s wait and these 5 s. F9 must then count again.
    std::this_thread::sleep_for(5s);
    press_until_event(tool, "F9", 2);
    const auto events = tool.events();
    ASSERT_EQ(events.size(), 2U);
    for (const auto& e : events) EXPECT_EQ(e, event("screen-capture-shortcut", "F9", "Pressed"));
    EXPECT_EQ(tool.call("unregister_screen_capture_shortcut")["value"], nullptr);
}

}  // namespace
