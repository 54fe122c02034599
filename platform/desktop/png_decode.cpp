// Reading a PNG file that another program wrote (the desktop portal's
// screenshot) into 8-bit RGBA pixels, through libpng.
#include <png.h>

#include <limits>

#include "platform/desktop/screen_capture.h"

namespace platform::capture {

base::Result<RgbaImage> decode_png(std::string_view png) {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_memory(&image, png.data(), png.size())) {
        return base::err(std::string("The image is not a PNG file: ") + image.message);
    }
    // Set after the begin call, which fills in the file's own format, and before PNG_IMAGE_SIZE,
    // which counts channels from it; libpng converts to this layout while reading.
    image.format = PNG_FORMAT_RGBA;
    const std::size_t size = PNG_IMAGE_SIZE(image);
    // The size is computed in 32 bits and can wrap: 65536 by 16384 pixels gives 0, and 0 / 4 /
    // 65536 is not 16384. The zero tests come first to keep the division defined.
    if (image.width == 0 || image.height == 0 || size / 4 / image.width != image.height) {
        png_image_free(&image);
        return base::err(std::string("The PNG image has no usable size"));
    }
    RgbaImage out;
    out.width = image.width;
    out.height = image.height;
    out.pixels.resize(size);
    if (!png_image_finish_read(&image, nullptr, out.pixels.data(), 0, nullptr)) {
        const std::string message = image.message;
        png_image_free(&image);
        return base::err("The PNG file cannot be read: " + message);
    }
    return out;
}

}  // namespace platform::capture
