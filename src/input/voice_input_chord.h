// src/input: the two global shortcuts (voice-input chord, screen-capture
// key), their listener threads and the commands that arm them.
//
// The voice-input chord: one or more modifiers and one key, as the pages
// write it ("Shift+V", "Ctrl + Alt + Key5").
#pragma once

#include <string_view>

#include "base/result.h"
#include "platform/desktop/keyboard_state.h"

namespace tovrane::input {

// A set flag is satisfied by the modifier key of either side.
struct VoiceInputChord {
    bool ctrl = false;
    bool shift = false;
    bool alt = false;
    bool meta = false;
    platform::ShortcutKey key{};

    bool operator==(const VoiceInputChord&) const = default;
};

// The chord, or the text that says what is wrong with `text`.
base::Result<VoiceInputChord> parse_voice_input_chord(std::string_view text);

// Whether the chord is complete among the held keys.
bool chord_complete(const VoiceInputChord& chord, const std::vector<platform::ShortcutKey>& held);

}  // namespace tovrane::input
