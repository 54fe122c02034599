// The desktop's light or dark preference as the Settings portal publishes it
// (org.freedesktop.appearance color-scheme), followed as it changes.
#pragma once

#include <functional>
#include <memory>

namespace platform {

enum class ColorScheme { NoPreference, Dark, Light };

class ColorSchemeWatch {
public:
    // Reads the portal's preference on the session bus and reports it, then
    // each change, on the main context of the calling thread. Where no
    // portal answers, `on_scheme` never runs.
    explicit ColorSchemeWatch(std::function<void(ColorScheme)> on_scheme);
    ~ColorSchemeWatch();
    ColorSchemeWatch(const ColorSchemeWatch&) = delete;
    ColorSchemeWatch& operator=(const ColorSchemeWatch&) = delete;

    struct State;

private:
    std::unique_ptr<State> state_;
};

}  // namespace platform
