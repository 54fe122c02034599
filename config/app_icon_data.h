// The program's icon PNGs compiled into the binary (from
// resources/icons/hicolor), one per size, smallest first.
#pragma once

#include <cstddef>
#include <cstdint>

namespace config {

struct AppIconPng {
    std::uint32_t size;
    const unsigned char* data;
    std::size_t length;
};

extern const AppIconPng APP_ICON_PNGS[];
extern const std::size_t APP_ICON_PNG_COUNT;

}  // namespace config
