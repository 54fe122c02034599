// The "image" core module: images the pages hold by resource id, for
// window and tray icons ("plugin:image|{command}"). Images are RGBA, eight
// bits per channel, row by row; files and byte buffers are read as PNG.
//
// | command    | arguments                           | answer                          |
// |------------|-------------------------------------|---------------------------------|
// | new        | rgba (bytes), width, height         | the image's resource id         |
// | from_bytes | bytes (a PNG file's bytes)          | the image's resource id         |
// | from_path  | path (a PNG file)                   | the image's resource id         |
// | rgba       | rid                                 | the pixels, as a list of bytes  |
// | size       | rid                                 | {width, height}                 |
//
// An image belongs to the window whose page made it; "resource id {rid} is
// invalid" for any other number.
#pragma once

#include <memory>
#include <span>
#include <string>

#include "base/json.h"
#include "base/result.h"
#include "webview/command_table.h"
#include "webview/menu.h"
#include "webview/plugin.h"
#include "webview/resources.h"

namespace fw::core {


std::unique_ptr<Plugin> make_image_module();

// An image the pages hold.
class ImageResource : public Resource {
public:
    explicit ImageResource(Icon pixels) : icon(std::move(pixels)) {}
    const Icon icon;
};

// Decodes a PNG file's bytes.
base::Result<Icon> decode_png(std::span<const std::uint8_t> bytes);

// An image as the pages pass one for an icon: an image's resource id, a PNG
// file's path, or a PNG file's bytes. Errors are the call's.
base::Result<Icon> read_image(const CommandCall& c, const base::json::Json& value);

// Reads a list of bytes (numbers 0 to 255) or a byte payload.
base::Result<std::vector<std::uint8_t>> bytes_of(const base::json::Json& value);

}  // namespace fw::core
