/*
 * Turns shortcut text into modifier flags plus one key, and tests such a chord against the keys
 * held at a given moment. Parsing cuts the text at plus signs and offers each piece first to the
 * modifier words, then to the key names; a chord comes out only with at least one flag and a key.
 * Matching then accepts the left or the right key for each set flag.
 */
#include "src/input/voice_input_chord.h"

#include <algorithm>
#include <array>
#include <string>

#include <fmt/format.h>

#include "base/utf8.h"

namespace tovrane::input {
namespace {

using platform::ShortcutKey;

// Blank pieces are dropped, so "Ctrl + + V" gives "Ctrl" and "V", and an empty text gives an empty
// list.
std::vector<std::string_view> pieces_of(std::string_view text) {
    std::vector<std::string_view> pieces;
    std::size_t start = 0;
    while (start <= text.size()) {
        const auto plus = text.find('+', start);
        const auto end = plus == std::string_view::npos ? text.size() : plus;
        const auto piece = base::utf8::trim(text.substr(start, end - start));
        if (!piece.empty()) pieces.push_back(piece);
        if (plus == std::string_view::npos) break;
        start = plus + 1;
    }
    return pieces;
}

// Sets the flag a modifier word names; false for any other piece.
bool apply_modifier(std::string_view piece, VoiceInputChord& chord) {
    struct Word {
        std::string_view word;
        bool VoiceInputChord::*flag;
    };
    static constexpr std::array<Word, 15> words{{
        {"Ctrl", &VoiceInputChord::ctrl},    {"Control", &VoiceInputChord::ctrl},
        {"LControl", &VoiceInputChord::ctrl}, {"RControl", &VoiceInputChord::ctrl},
        {"Shift", &VoiceInputChord::shift},  {"LShift", &VoiceInputChord::shift},
        {"RShift", &VoiceInputChord::shift}, {"Alt", &VoiceInputChord::alt},
        {"LAlt", &VoiceInputChord::alt},     {"RAlt", &VoiceInputChord::alt},
        {"Meta", &VoiceInputChord::meta},    {"Cmd", &VoiceInputChord::meta},
        {"Command", &VoiceInputChord::meta}, {"LMeta", &VoiceInputChord::meta},
        {"RMeta", &VoiceInputChord::meta},
    }};
    // The comparison is exact, so "shift" in lower case is no modifier here and goes on to key_of.
    for (const auto& w : words) {
        if (w.word == piece) {
            chord.*(w.flag) = true;
            return true;
        }
    }
    return false;
}

// A key name, or one character: a digit d stands for "Key{d}", a letter for
// its upper-case name.
std::optional<ShortcutKey> key_of(std::string_view piece) {
    if (auto key = platform::parse_shortcut_key(piece)) return key;
    if (piece.size() != 1) return std::nullopt;
    const char c = piece[0];
    if (c >= '0' && c <= '9') return platform::parse_shortcut_key(std::string("Key") + c);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) {
        // Clearing bit 0x20 makes an ASCII letter upper-case: 'v' is 0x76 and becomes 0x56, which
        // is 'V'; a capital stays as it is.
        return platform::parse_shortcut_key(std::string(1, static_cast<char>(c & ~0x20)));
    }
    return std::nullopt;
}

bool held_any(const std::vector<ShortcutKey>& held, std::string_view left, std::string_view right) {
    return std::any_of(held.begin(), held.end(), [&](ShortcutKey k) {
        // A name that does not parse gives an empty optional, which equals no held key.
        return k == platform::parse_shortcut_key(left) || k == platform::parse_shortcut_key(right);
    });
}

}  // namespace

base::Result<VoiceInputChord> parse_voice_input_chord(std::string_view text) {
    const auto pieces = pieces_of(base::utf8::trim(text));
    // Counts the pieces before their kind is known: "Ctrl+Shift" passes here and is refused below
    // for want of a key, "V+V" for want of a modifier.
    if (pieces.size() < 2) {
        return base::err("Voice input shortcut must include at least one modifier and one key (e.g. Shift+V).");
    }
    VoiceInputChord chord;
    bool have_key = false;
    for (const auto piece : pieces) {
        // Modifiers are tried first because names such as "LControl" are key names as well and
        // would otherwise become the chord's key.
        if (apply_modifier(piece, chord)) continue;
        const auto key = key_of(piece);
        if (!key) {
            return base::err(
                fmt::format("Unsupported voice input key {}. Use a modifier+key combo (e.g. Shift+V).", piece));
        }
        chord.key = *key;
        have_key = true;
    }
    if (!have_key) return base::err("Voice input shortcut must include a non-modifier key (e.g. Shift+V).");
    if (!chord.ctrl && !chord.shift && !chord.alt && !chord.meta) {
        return base::err("Voice input shortcut must include a modifier (Ctrl/Shift/Alt/Cmd).");
    }
    return chord;
}

bool chord_complete(const VoiceInputChord& chord, const std::vector<platform::ShortcutKey>& held) {
    // Further held keys do not count against the chord: Ctrl, Shift and V held together complete
    // "Shift+V".
    if (std::find(held.begin(), held.end(), chord.key) == held.end()) return false;
    if (chord.ctrl && !held_any(held, "LControl", "RControl")) return false;
    if (chord.shift && !held_any(held, "LShift", "RShift")) return false;
    if (chord.alt && !held_any(held, "LAlt", "RAlt")) return false;
    if (chord.meta && !held_any(held, "LMeta", "RMeta")) return false;
    return true;
}

}  // namespace tovrane::input
