// The shortcut vocabulary, the chord parser and both listeners driven by a
// scripted keyboard, an injected wall clock and the real dispatcher.
#include <X11/keysym.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/log.h"
#include "src/input/screen_capture_shortcut.h"
#include "src/input/voice_input_shortcut.h"
#include "tests/support/emit_recorder.h"
#include "tests/support/scripted_keyboard.h"
#include "tests/support/test_app.h"
#include "tests/support/wait.h"

namespace {

using namespace std::chrono_literals;
using base::json::Json;
using tovrane::input::parse_voice_input_chord;
using tovrane::input::shortcut_settings;
using tovrane::input::START_FAILURE_TEXT;
using tovrane::input::VoiceInputChord;
using tovrane::testing::EmitRecorder;
using tovrane::testing::ScriptedKeyboard;
using testing::Contains;
using testing::HasSubstr;

// These tests cover the shortcut code from text to event. The parser tests turn names and chords
// into key codes, which key() looks up for names known to be valid. The Listeners fixture then
// replaces the keyboard and the clock in the shared shortcut settings, registers shortcuts through
// the command dispatcher and reads the events from a recorder. A listener polls on its own thread,
// so a test changes the held keys, waits for some polls and only then compares events. The
// settings and the listeners' running flags are global, so the fixture stops the listeners and
// puts the settings back after each test.
platform::ShortcutKey key(const char* name) { return *platform::parse_shortcut_key(name); }

// One row of the parser table. When the key is null the row expects an error and the four modifier
// flags are not looked at.
struct ParseCase {
    const char* text;
    bool ctrl, shift, alt, meta;
    const char* key;    // expected key, or null for an error
    const char* error;  // expected error text
};

// Given when fewer than two parts remain after empty ones are dropped: "Shift+" and "+V" each
// leave one.
constexpr const char* kStep3 = "Voice input shortcut must include at least one modifier and one key (e.g. Shift+V).";
// Given when there are enough parts but all are modifiers, as in "Shift+Ctrl".
constexpr const char* kStep6 = "Voice input shortcut must include a non-modifier key (e.g. Shift+V).";
// Given when all the parts are keys, as in "A+B".
constexpr const char* kStep7 = "Voice input shortcut must include a modifier (Ctrl/Shift/Alt/Cmd).";

TEST(VoiceInputChordParse, Table) {
    // The rows fix the parser's finer rules. Space around each part is trimmed, including Unicode
    // spaces, and empty parts are skipped, so "Shift++V" is valid. Single letters may be lower
    // case and digits become names such as "Key5", but modifier names must match exactly, so
    // "shift" is refused. Of several keys the last one wins: "Shift+A+B" gives B. An unknown part
    // fails the whole text even when the rest would be a complete chord.
    const ParseCase cases[] = {
        {" Shift + V ", false, true, false, false, "V", nullptr},
        {"Shift++V", false, true, false, false, "V", nullptr},
        {"Shift+v", false, true, false, false, "V", nullptr},
        {"Ctrl+5", true, false, false, false, "Key5", nullptr},
        {"Alt+Enter", false, false, true, false, "Enter", nullptr},
        {"Ctrl+Shift+F9", true, true, false, false, "F9", nullptr},
        {"Shift+A+B", false, true, false, false, "B", nullptr},
        {"Cmd+V", false, false, false, true, "V", nullptr},
        {"\u3000Shift+V\u00a0", false, true, false, false, "V", nullptr},
        {"shift+V", false, false, false, false, nullptr,
         "Unsupported voice input key shift. Use a modifier+key combo (e.g. Shift+V)."},
        {"Foo+Shift+V", false, false, false, false, nullptr,
         "Unsupported voice input key Foo. Use a modifier+key combo (e.g. Shift+V)."},
        {"V", false, false, false, false, nullptr, kStep3},
        {"Shift", false, false, false, false, nullptr, kStep3},
        {"Shift+", false, false, false, false, nullptr, kStep3},
        {"+V", false, false, false, false, nullptr, kStep3},
        {"Shift+Ctrl", false, false, false, false, nullptr, kStep6},
        {"Shift+Command", false, false, false, false, nullptr, kStep6},
        {"A+B", false, false, false, false, nullptr, kStep7},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto chord = parse_voice_input_chord(c.text);
        if (!c.key) {
            // The check is fatal because the next line reads the error, which a successful result
            // does not have.
            ASSERT_FALSE(chord);
            EXPECT_EQ(chord.error(), c.error);
            continue;
        }
        ASSERT_TRUE(chord) << chord.error();
        EXPECT_EQ(*chord, (VoiceInputChord{c.ctrl, c.shift, c.alt, c.meta, key(c.key)}));
    }
}

TEST(ShortcutKeys, NamesAreExactAndCaseSensitive) {
    // "Command" is a key name here, while the chord parser takes it as a modifier.
    for (const char* name : {"Enter", "Key5", "Command", "LOption", "ROption", "NumpadEnter", "NumpadEquals", "F20"}) {
        EXPECT_TRUE(platform::parse_shortcut_key(name)) << name;
    }
    // This lookup does no trimming and has no aliases. "5" and "Shift" are refused although the
    // chord parser accepts both, because that parser translates digits and handles modifiers
    // itself.
    for (const char* name : {"enter", "ENTER", " Enter", "Return", "Esc", "5", "Shift", "Ctrl", "F21", ""}) {
        EXPECT_FALSE(platform::parse_shortcut_key(name)) << name;
    }
    EXPECT_EQ(platform::shortcut_key_name(key("PageUp")), "PageUp");
    // Held keys are listed in the order of these codes.
    EXPECT_LT(key("Enter"), key("A"));
    // Codes are ordered Enter, then letters, then the left Shift key, so renumbering them would
    // change the order in which held keys are listed.
    EXPECT_LT(key("A"), key("LShift"));
}

TEST(ShortcutKeys, KeySymbolsNameThePhysicalKey) {
    // Shift changes the symbol but not the key, so "a" and "Z" both give plain letter names. The
    // keypad's Enter is reported as "Enter", and the level 3 shift, AltGr on many layouts, counts
    // as the right Alt key.
    const std::pair<unsigned long, const char*> cases[] = {
        {XK_Shift_L, "LShift"}, {XK_Shift_R, "RShift"},    {XK_a, "A"},           {XK_Z, "Z"},
        {XK_1, "Key1"},         {XK_Prior, "PageUp"},      {XK_Next, "PageDown"}, {XK_Return, "Enter"},
        {XK_KP_Enter, "Enter"}, {XK_ISO_Level3_Shift, "RAlt"}, {XK_Super_L, "LMeta"}, {XK_Super_R, "RMeta"},
        {XK_KP_7, "Numpad7"},   {XK_KP_Equal, "NumpadEquals"}, {XK_F20, "F20"},    {XK_grave, "Grave"},
    };
    for (const auto& [sym, name] : cases) {
        const auto k = platform::key_for_keysym(sym);
        // The check is fatal because the key is dereferenced on the next line.
        ASSERT_TRUE(k) << name;
        EXPECT_EQ(platform::shortcut_key_name(*k), name);
    }
    // Keypad navigation (Num Lock off), Print Screen, Pause, Scroll Lock,
    // Num Lock and the menu key name no key.
    for (unsigned long sym : {XK_KP_Home, XK_KP_Left, XK_KP_Delete, XK_Print, XK_Pause, XK_Scroll_Lock, XK_Num_Lock,
                              XK_Menu, XK_Meta_L}) {
        EXPECT_FALSE(platform::key_for_keysym(sym)) << sym;
    }
}

// The listeners with a scripted keyboard, fast polls and a wall clock the
// test sets.
class Listeners : public testing::Test {
protected:
    // Settings and environment are prepared before a test registers anything, because registering
    // reads the session and starts a listener with the settings of that moment.
    void SetUp() override {
        // The settings are shared by the whole process, so the originals are kept for TearDown.
        saved_ = shortcut_settings();
        // The capture key needs an X11 session; the keys here are scripted.
        // No desktop portal answers: a Wayland session here has none.
        setenv("DISPLAY", ":0", 0);
        // Both variables would otherwise carry over from the machine running the tests and could
        // make the session count as Wayland.
        unsetenv("WAYLAND_DISPLAY");
        unsetenv("XDG_SESSION_TYPE");
        // The path leads to no bus, so the tests cannot reach a portal on the developer's own
        // desktop and get a different answer.
        setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus", 1);
        auto& s = shortcut_settings();
        // Short polls keep the tests fast, since polls() waits for several of them at a time.
        s.poll_interval = 5ms;
        s.open_keyboard = keyboard_.opener();
        // The clock is read through the fixture, so the five-second rule can be tested without
        // waiting.
        s.now_ms = [this] { return now_.load(); };
    }
    void TearDown() override {
        // The listeners are stopped first, while the keyboard and clock they use still exist; the
        // settings are restored after that.
        tovrane::input::unregister_voice_input_shortcut();
        tovrane::input::stop_screen_capture_listener();
        shortcut_settings() = saved_;
    }

    // Waits until the listener has polled `n` more times.
    void polls(int n = 4) {
        // The count starts from the polls already made. More than one is needed because a poll
        // under way when the keys changed may have read the old ones. If the time runs out the
        // wait returns without a failure, and the event checks that follow show the problem.
        const int target = keyboard_.polls() + n;
        (void)test_support::wait_until([&] { return keyboard_.polls() >= target; }, 30s, 1ms);
    }

    // Gives the events of one name in the order they were emitted, as "shortcut:state", so events
    // of the other listener do not disturb a comparison.
    std::vector<std::string> states(const std::string& event) const {
        std::vector<std::string> out;
        for (const auto& e : app_->emitted()) {
            if (e.event == event) out.push_back(e.payload["shortcut"].get<std::string>() + ":" +
                                                e.payload["state"].get<std::string>());
        }
        return out;
    }

    fw::InvokeResponse call(const std::string& command, Json args = Json::object()) {
        // Going through the dispatcher means that argument checks and the wrapping of errors are
        // tested along with the commands.
        return tovrane::testing::invoke(command, std::move(args), app_);
    }

    ScriptedKeyboard keyboard_;
    std::shared_ptr<EmitRecorder> app_ = std::make_shared<EmitRecorder>();
    // Atomic because the test changes it while a listener thread reads it. The start value is well
    // over 5000, so a first press is far enough from a stored trigger time of 0.
    std::atomic<std::uint64_t> now_{1'000'000};
    tovrane::input::ShortcutSettings saved_;
};

TEST_F(Listeners, VoiceChordSendsBothEdgesWithTheTextAsPassed) {
    // The spaces are ignored for matching, but the answer and the events carry the text exactly as
    // the page passed it.
    const auto r = call("register_voice_input_shortcut", {{"shortcut", " Shift + V "}});
    ASSERT_TRUE(r.ok) << r.value;
    EXPECT_EQ(r.value, " Shift + V ");

    // The chord names no side, so the right Shift key counts, and the extra Ctrl key does not
    // prevent the match.
    keyboard_.hold({"LControl", "RShift", "V"});
    polls();
    keyboard_.hold({"RShift", "V"});  // Ctrl up: still complete
    polls();
    // Without Shift the chord is incomplete, which sends "Released" although V is still down.
    keyboard_.hold({"V"});  // Shift up
    polls();
    // The order of the keys does not matter: V was already held, and adding the other Shift key
    // completes the chord again.
    keyboard_.hold({"V", "LShift"});  // V first, Shift second
    polls();
    EXPECT_EQ(states("voice-input-shortcut"),
              (std::vector<std::string>{" Shift + V :Pressed", " Shift + V :Released", " Shift + V :Pressed"}));

    // Unregistering while held sends no "Released"; twice is fine.
    EXPECT_EQ(call("unregister_voice_input_shortcut").value, nullptr);
    EXPECT_EQ(call("unregister_voice_input_shortcut").value, nullptr);
    // Three events as before: unregistering ended the listener while the chord was held, without a
    // closing event.
    EXPECT_EQ(states("voice-input-shortcut").size(), 3U);
    EXPECT_FALSE(tovrane::input::VOICE_INPUT_LISTENER().running.load());
}

TEST_F(Listeners, ASecondRegistrationKeepsTheRunningChord) {
    // A chord that is already complete at the first poll counts as a press.
    keyboard_.hold({"LShift", "V"});  // already held at the start
    ASSERT_TRUE(call("register_voice_input_shortcut", {{"shortcut", "Shift+V"}}).ok);
    polls();
    // The answer repeats the new text, yet the listener goes on with Shift+V. A page has to
    // unregister first to change the chord.
    EXPECT_EQ(call("register_voice_input_shortcut", {{"shortcut", "Alt+X"}}).value, "Alt+X");
    // Holding a new set replaces the old one, so this releases Shift+V and presses Alt+X. Only the
    // release is reported.
    keyboard_.hold({"LAlt", "X"});
    polls();
    EXPECT_EQ(states("voice-input-shortcut"), (std::vector<std::string>{"Shift+V:Pressed", "Shift+V:Released"}));

    call("unregister_voice_input_shortcut");
    // After an unregister the new chord takes effect, and since Alt and X are still held it is
    // reported without another key press.
    ASSERT_TRUE(call("register_voice_input_shortcut", {{"shortcut", "Alt+X"}}).ok);
    polls();
    EXPECT_THAT(states("voice-input-shortcut"), Contains("Alt+X:Pressed"));
}

TEST_F(Listeners, ParseErrorsAnswerTheirTextAndStartNothing) {
    const auto r = call("register_voice_input_shortcut", {{"shortcut", "shift+V"}});
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.value, "Unsupported voice input key shift. Use a modifier+key combo (e.g. Shift+V).");
    // The chord is parsed before the running flag is taken, so a bad text does not block a later
    // registration.
    EXPECT_FALSE(tovrane::input::VOICE_INPUT_LISTENER().running.load());
}

TEST_F(Listeners, AReaderThatCannotOpenFailsTheStartAndClearsTheFlag) {
    base::log::Capture logs;
    // This stands for a display that cannot be opened, a failure that happens while the listener
    // starts.
    shortcut_settings().open_keyboard = []() -> base::Result<std::unique_ptr<platform::KeyboardState>> {
        return base::err("cannot open the X display \":99\"");
    };
    const auto r = call("register_voice_input_shortcut", {{"shortcut", "Shift+V"}});
    EXPECT_FALSE(r.ok);
    // The page gets a general text, while the cause goes to the log, as the next check shows.
    EXPECT_EQ(r.value, START_FAILURE_TEXT);
    EXPECT_THAT(logs.messages(), Contains("[VoiceInputShortcut] Listener init failed: cannot open the X display \":99\""));
    EXPECT_FALSE(tovrane::input::VOICE_INPUT_LISTENER().running.load());

    // With a working reader the same registration succeeds, which it could only do as a fresh
    // start because the flag was cleared.
    shortcut_settings().open_keyboard = keyboard_.opener();
    EXPECT_EQ(call("register_voice_input_shortcut", {{"shortcut", "Shift+V"}}).value, "Shift+V");
}

TEST_F(Listeners, AListenerThatIsNotReadyInTimeFailsTheStart) {
    base::log::Capture logs;
    // The registration waits 50 ms for the listener while the opener below takes 200 ms, so the
    // wait runs out first.
    shortcut_settings().ready_wait = 50ms;
    // The real opener is captured by value, because this assignment replaces the one in the
    // settings.
    shortcut_settings().open_keyboard = [opener = keyboard_.opener()] {
        std::this_thread::sleep_for(200ms);
        return opener();
    };
    const auto r = call("register_screen_capture_shortcut", {{"shortcut", "F9"}});
    EXPECT_EQ(r.value, START_FAILURE_TEXT);
    EXPECT_THAT(logs.messages(), Contains("[ScreenCaptureShortcut] Listener init timed out"));
    // A timeout clears the flag as a failed start does, so the listener does not appear to be
    // running.
    EXPECT_FALSE(tovrane::input::SCREEN_CAPTURE_LISTENER().running.load());
}

TEST_F(Listeners, AThreadThatCannotStartFailsOneRegistrationOnly) {
    int spawns = 0;
    // The original spawn function is copied out first, since the replacement calls it and would
    // otherwise call itself.
    const auto real = shortcut_settings().spawn;
    shortcut_settings().spawn = [&](std::function<void()> body) -> base::Result<platform::JoinHandle> {
        // The counter makes just the first attempt fail; later ones start real threads.
        if (spawns++ == 0) return base::err("Resource temporarily unavailable (os error 11)");
        return real(std::move(body));
    };
    const auto first = call("register_voice_input_shortcut", {{"shortcut", "Shift+V"}});
    EXPECT_FALSE(first.ok);
    // A thread that cannot be created is reported under the command's name with the cause
    // included, unlike a reader that cannot open, which gives the general start failure text.
    EXPECT_EQ(first.value,
              "register_voice_input_shortcut failed unexpectedly: failed to spawn thread: Resource temporarily "
              "unavailable (os error 11)");
    EXPECT_FALSE(tovrane::input::VOICE_INPUT_LISTENER().running.load());

    EXPECT_EQ(call("register_voice_input_shortcut", {{"shortcut", "Shift+V"}}).value, "Shift+V");
    keyboard_.hold({"LShift", "V"});
    polls();
    // The second registration is a working listener and not just a successful answer: it reports
    // the press.
    EXPECT_EQ(states("voice-input-shortcut"), (std::vector<std::string>{"Shift+V:Pressed"}));
}

TEST_F(Listeners, APollThatPanicsStopsTheListenerForGood) {
    base::log::Capture logs;
    ASSERT_TRUE(call("register_voice_input_shortcut", {{"shortcut", "Shift+V"}}).ok);
    keyboard_.fail_polls(true);
    // The listener clears its flag on its own thread some time after the failing poll, so the test
    // has to wait for it.
    EXPECT_TRUE(test_support::wait_until([] { return !tovrane::input::VOICE_INPUT_LISTENER().running.load(); }, 30s, 1ms));
    EXPECT_THAT(logs.messages(),
                Contains("[VoiceInputShortcut] Stopping listener after poll failure: voice input shortcut poll failed "
                         "unexpectedly: keyboard state unreadable"));
    // A readable keyboard alone does not bring the listener back; it takes a new registration.
    keyboard_.fail_polls(false);
    EXPECT_EQ(call("register_voice_input_shortcut", {{"shortcut", "Shift+V"}}).value, "Shift+V");
}

TEST_F(Listeners, AFailedEmissionIsLoggedAndTheListenerGoesOn) {
    base::log::Capture logs;
    // The recorder still keeps the events whose emission fails, which is how the two attempts can
    // be counted below.
    app_->fail_emits("the window is gone");
    ASSERT_TRUE(call("register_voice_input_shortcut", {{"shortcut", "Shift+V"}}).ok);
    keyboard_.hold({"LShift", "V"});
    polls();
    keyboard_.release_all();
    polls();
    EXPECT_THAT(logs.messages(), Contains("[VoiceInputShortcut] Failed to emit event: the window is gone"));
    // Both edges were tried, so a failed "Pressed" did not stop the listener from following the
    // keys and sending "Released".
    EXPECT_EQ(states("voice-input-shortcut").size(), 2U);
    EXPECT_TRUE(tovrane::input::VOICE_INPUT_LISTENER().running.load());
}

TEST_F(Listeners, CaptureKeyFiresAtMostOnceInFiveSeconds) {
    ASSERT_EQ(call("register_screen_capture_shortcut", {{"shortcut", " F9 "}, {"description", nullptr}}).value,
              " F9 ");
    // One full press. The wait after letting go matters as much as the first: without it the
    // listener might never see the key up and would take the next press for the same one.
    const auto press = [&](std::vector<std::string> keys = {"F9"}) {
        keyboard_.hold(keys);
        polls();
        keyboard_.release_all();
        polls();
    };
    // Fires at 1,000,000 ms, and the times below are measured from here. A press that is refused
    // does not move the stored time: those at 1,003,000 and 1,004,999 are too early, and the one
    // at 1,005,000 is exactly 5000 ms after the event and fires.
    press({"LControl", "F9"});  // modifiers do not matter
    now_ += 3000;
    press();  // too soon
    now_ += 1999;
    press();  // 4999 ms after the event
    // The limit is inclusive, so 5000 ms is enough.
    now_ += 1;
    press();  // 5000 ms
    EXPECT_EQ(states("screen-capture-shortcut"), (std::vector<std::string>{" F9 :Pressed", " F9 :Pressed"}));

    // Held for a long time: one event.
    now_ += 10000;
    keyboard_.hold({"F9"});
    // The clock moves 30 seconds in steps longer than the limit, so an event for each step would
    // appear if the listener looked at the time alone and not at the key going down.
    for (int i = 0; i < 5; ++i) {
        now_ += 6000;
        polls(2);
    }
    keyboard_.release_all();
    polls();
    EXPECT_EQ(states("screen-capture-shortcut").size(), 3U);

    // A clock set back: nothing until it passes the stored time by 5 s.
    const std::uint64_t last = tovrane::input::LAST_SCREEN_CAPTURE_TRIGGER_MS.load();
    // The times are unsigned, so a plain difference with a clock 60 seconds behind would wrap
    // round to a huge value and look like enough time. The press must stay silent instead.
    now_ = last - 60000;
    press();
    // Past the stored time again, but by 4000 ms only, so this press is still refused.
    now_ = last + 4000;
    press();
    EXPECT_EQ(states("screen-capture-shortcut").size(), 3U);
    now_ = last + 5000;
    press();
    EXPECT_EQ(states("screen-capture-shortcut").size(), 4U);
}

TEST_F(Listeners, CaptureKeyKeepsTheRunningKeyAndResetsOnUnregister) {
    ASSERT_EQ(call("register_screen_capture_shortcut", {{"shortcut", "F9"}}).value, "F9");
    // As with the voice chord, the answer names F10 while the listener keeps F9. Holding F10
    // therefore sends nothing, and F9 does.
    EXPECT_EQ(call("register_screen_capture_shortcut", {{"shortcut", "F10"}}).value, "F10");
    keyboard_.hold({"F10"});
    polls();
    keyboard_.hold({"F9"});
    polls();
    keyboard_.release_all();
    // There is no "Released" entry: this listener reports presses only.
    EXPECT_EQ(states("screen-capture-shortcut"), (std::vector<std::string>{"F9:Pressed"}));

    // After an unregister the next press fires at once.
    EXPECT_EQ(call("unregister_screen_capture_shortcut").value, nullptr);
    // The clock has not moved since the F9 event, so without this reset the F10 press below would
    // fall within the five seconds and be dropped.
    EXPECT_EQ(tovrane::input::LAST_SCREEN_CAPTURE_TRIGGER_MS.load(), 0U);
    ASSERT_EQ(call("register_screen_capture_shortcut", {{"shortcut", "F10"}}).value, "F10");
    keyboard_.hold({"F10"});
    polls();
    EXPECT_EQ(states("screen-capture-shortcut"), (std::vector<std::string>{"F9:Pressed", "F10:Pressed"}));
}

TEST_F(Listeners, CaptureKeyErrorsNameTheTrimmedText) {
    // Names are case sensitive, and the capture shortcut is a single key, so a chord is refused as
    // an unknown name.
    for (const auto* text : {" f9 ", "Ctrl+F9"}) {
        const auto r = call("register_screen_capture_shortcut", {{"shortcut", text}});
        EXPECT_FALSE(r.ok);
        // The error shows the text without its outer spaces, although a successful answer returns
        // it with them.
        const std::string trimmed = std::string(text) == " f9 " ? "f9" : text;
        EXPECT_EQ(r.value, "Unsupported vodovuzez capture key " + trimmed +
                               ". Use a single key name such as Enter or F9.");
    }
    // The description may be left out or null, as in the other tests, but a number is an argument
    // error, found before a listener starts.
    const auto bad = call("register_screen_capture_shortcut", {{"shortcut", "F9"}, {"description", 3}});
    EXPECT_FALSE(bad.ok);
    EXPECT_THAT(bad.value.get<std::string>(), HasSubstr("invalid args `description`"));
    EXPECT_FALSE(tovrane::input::SCREEN_CAPTURE_LISTENER().running.load());
    EXPECT_EQ(call("test_global_shortcut").value, "Global shortcut plugin is loaded");
}

// The capability gate reads the session afresh on every call.
TEST_F(Listeners, CapabilitiesFollowTheSession) {
    // The value is copied into a string because the pointer from getenv may not survive the
    // changes to the environment below.
    const std::string display = std::getenv("DISPLAY") ? std::getenv("DISPLAY") : ":0";
    setenv("DISPLAY", display.c_str(), 1);
    unsetenv("WAYLAND_DISPLAY");
    unsetenv("XDG_SESSION_TYPE");
    // The whole text is compared, so the names and order of the fields and the explicit null
    // reason are all fixed.
    EXPECT_EQ(base::json::dump(call("screen_capture_capabilities").value),
              R"({"backend":"x11","supported":true,"globalShortcut":true,"macosPermissions":false,"reason":null})");

    // A Wayland display is enough to make the session Wayland, even with DISPLAY still set.
    setenv("WAYLAND_DISPLAY", "wayland-0", 1);
    EXPECT_EQ(base::json::dump(call("screen_capture_capabilities").value),
              R"({"backend":"wayland","supported":false,"globalShortcut":false,"macosPermissions":false,)"
              R"("reason":"Screen capture and global shortcuts need an X11 session"})");
    // A stated session type outweighs the Wayland display that is still set.
    setenv("XDG_SESSION_TYPE", "x11", 1);
    EXPECT_EQ(call("screen_capture_capabilities").value["backend"], "x11");

    unsetenv("WAYLAND_DISPLAY");
    unsetenv("XDG_SESSION_TYPE");
    unsetenv("DISPLAY");
    // With none of the three variables set there is no display to capture from.
    EXPECT_EQ(call("screen_capture_capabilities").value["supported"], false);
    // DISPLAY is put back because TearDown restores the settings but not the environment.
    setenv("DISPLAY", display.c_str(), 1);
}

// Keys typed into Wayland windows never reach Xwayland's keymap, so without
// a portal that binds shortcuts both are refused there alike, before any
// listener starts.
TEST_F(Listeners, BothShortcutsAreRefusedWithoutAnX11Session) {
    const std::string display = std::getenv("DISPLAY") ? std::getenv("DISPLAY") : ":0";
    // The counter is shared with the opener stored in the settings and is atomic because the
    // opener may run on a listener's thread.
    auto opened = std::make_shared<std::atomic<int>>(0);
    shortcut_settings().open_keyboard = [opened, opener = keyboard_.opener()] {
        ++*opened;
        return opener();
    };
    struct Session {
        const char* type;
        const char* wayland;
        const char* x_display;
        const char* refusal;
    };
    // The second row has an X display as well and is still refused with the Wayland text, so
    // having DISPLAY is not enough. Null means the variable is unset.
    const Session sessions[] = {
        {"wayland", "wayland-0", nullptr, "Screen capture and global shortcuts need an X11 session"},
        {"wayland", "wayland-0", display.c_str(), "Screen capture and global shortcuts need an X11 session"},
        {nullptr, nullptr, nullptr, "No X display is available"},
    };
    // A null value removes the variable, since an empty one would not be the same as an absent
    // one.
    const auto set = [](const char* name, const char* value) {
        if (value != nullptr) setenv(name, value, 1);
        else unsetenv(name);
    };
    for (const auto& session : sessions) {
        set("XDG_SESSION_TYPE", session.type);
        set("WAYLAND_DISPLAY", session.wayland);
        set("DISPLAY", session.x_display);
        const auto capture = call("register_screen_capture_shortcut", {{"shortcut", "F9"}});
        const auto voice = call("register_voice_input_shortcut", {{"shortcut", "Shift+V"}});
        EXPECT_FALSE(capture.ok);
        EXPECT_FALSE(voice.ok);
        // Both commands give the same text for a session, so a page can treat the refusals alike.
        EXPECT_EQ(capture.value, session.refusal);
        EXPECT_EQ(voice.value, session.refusal);
    }
    set("XDG_SESSION_TYPE", nullptr);
    set("WAYLAND_DISPLAY", nullptr);
    set("DISPLAY", display.c_str());
    // No keyboard was opened in the three sessions, which shows that the refusal comes before a
    // listener is started.
    EXPECT_EQ(opened->load(), 0);
    EXPECT_FALSE(tovrane::input::VOICE_INPUT_LISTENER().running.load());
    EXPECT_FALSE(tovrane::input::SCREEN_CAPTURE_LISTENER().running.load());

    EXPECT_EQ(call("register_voice_input_shortcut", {{"shortcut", "Shift+V"}}).value, "Shift+V");
    // Back in an X11 session the same opener runs once, so the zero above was not due to a counter
    // that never counts.
    EXPECT_EQ(opened->load(), 1);
}

}  // namespace
