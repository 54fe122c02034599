// The voice-input shortcut: a chord the pages register; while registered, a
// listener thread polls the held keys and sends "voice-input-shortcut" with
// "Pressed" when the chord becomes complete and "Released" when it stops
// being complete.
#pragma once

#include <string>

#include "base/result.h"
#include "webview/app_handle.h"
#include "src/input/shortcut_listener.h"
#include "src/input/voice_input_chord.h"

namespace tovrane::input {

ListenerState& VOICE_INPUT_LISTENER();

// Refused without an X11 session; otherwise parses `text` and starts the
// listener; answers `text` as passed.
base::Result<std::string> register_voice_input_shortcut(const fw::AppHandlePtr& app, const std::string& text);
void unregister_voice_input_shortcut();

// The listener loop (exposed for tests of the thread entry).
void run_voice_input_listener(const fw::AppHandlePtr& app, const std::string& text, VoiceInputChord chord,
                              ReadySender ready);

// The listener thread's main function: the loop under the panic guard.
void voice_input_listener_entry(const fw::AppHandlePtr& app, const std::string& text, VoiceInputChord chord,
                                ReadySender ready);

}  // namespace tovrane::input
