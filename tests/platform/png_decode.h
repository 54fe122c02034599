// Reads a PNG back for the tests: libpng decodes the pixels, and zlib checks
// on its own that the IDAT chunks hold exactly one whole zlib stream (its
// checksum included) of the size the image needs.
#pragma once

#include <png.h>
#include <zlib.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace test_support {

struct DecodedPng {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    bool stored_as_rgba8 = false;      // the file itself is 8-bit RGBA
    std::vector<std::uint8_t> pixels;  // RGBA
};

inline std::uint32_t png_be32(std::string_view bytes, std::size_t at) {
    return (std::uint32_t(std::uint8_t(bytes[at])) << 24) | (std::uint32_t(std::uint8_t(bytes[at + 1])) << 16) |
           (std::uint32_t(std::uint8_t(bytes[at + 2])) << 8) | std::uint32_t(std::uint8_t(bytes[at + 3]));
}

// The IDAT chunks' data, inflated as one zlib stream; an error when the
// stream is broken, ends early or is followed by more data.
inline base::Status check_idat_stream(std::string_view png, std::size_t expected_bytes) {
    std::string stream;
    for (std::size_t at = 8; at + 12 <= png.size();) {
        const std::uint32_t length = png_be32(png, at);
        if (png.substr(at + 4, 4) == "IDAT") stream.append(png.substr(at + 8, length));
        at += 12 + std::size_t{length};
    }
    std::vector<Bytef> raw(expected_bytes + 1);
    uLongf size = raw.size();
    const int rc = uncompress(raw.data(), &size, reinterpret_cast<const Bytef*>(stream.data()), stream.size());
    if (rc != Z_OK) return base::err("the zlib stream does not inflate: " + std::to_string(rc));
    if (size != expected_bytes) return base::err("the zlib stream holds " + std::to_string(size) + " bytes");
    return {};
}

inline base::Result<DecodedPng> decode_png(std::string_view png) {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_memory(&image, png.data(), png.size())) return base::err(image.message);
    DecodedPng out;
    out.width = image.width;
    out.height = image.height;
    out.stored_as_rgba8 = image.format == PNG_FORMAT_RGBA;
    image.format = PNG_FORMAT_RGBA;
    out.pixels.resize(PNG_IMAGE_SIZE(image));
    if (!png_image_finish_read(&image, nullptr, out.pixels.data(), 0, nullptr)) {
        const std::string message = image.message;
        png_image_free(&image);
        return base::err(message);
    }
    if (auto st = check_idat_stream(png, (std::size_t{out.width} * 4 + 1) * out.height); !st) {
        return base::err(st.error());
    }
    return out;
}

}  // namespace test_support
