// The PNG encoder against libpng's reader and writer: awkward sizes give
// files that decode to exactly the pixels encoded, about as small as
// libpng's; and the header check that lets a file pass as our own.
#include <png.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/desktop/screen_capture.h"
#include "tests/platform/png_decode.h"

namespace {

using platform::capture::encode_png;
using platform::capture::is_rgba8_png;
using platform::capture::PixelBytes;
using platform::capture::RgbaImage;

// Smooth gradients with noise and runs of flat colour, so that rows pick
// different filters and some repeat the row above.
RgbaImage picture(std::uint32_t width, std::uint32_t height, std::uint32_t seed) {
    RgbaImage image{width, height, PixelBytes(std::size_t{width} * 4 * height)};
    std::mt19937 random(seed);
    for (std::uint32_t y = 0; y < height; ++y) {
        for (std::uint32_t x = 0; x < width; ++x) {
            std::uint8_t* p = &image.pixels[(std::size_t{y} * width + x) * 4];
            const bool flat = (y / 7) % 3 == 0;
            const std::uint8_t noise = flat ? 0 : static_cast<std::uint8_t>(random() % 16);
            p[0] = static_cast<std::uint8_t>(x * 3 + noise);
            p[1] = static_cast<std::uint8_t>(y * 5 + noise);
            p[2] = static_cast<std::uint8_t>((x ^ y) + noise);
            p[3] = flat ? 255 : static_cast<std::uint8_t>(random());
        }
    }
    return image;
}

TEST(PngEncode, DecodesToThePixelsForEverySize) {
    struct Size {
        std::uint32_t width, height;
    };
    const Size sizes[] = {{1, 1}, {3, 1000}, {1000, 3}, {257, 129}, {640, 481}};
    std::uint32_t seed = 1;
    for (const auto [width, height] : sizes) {
        SCOPED_TRACE(testing::Message() << width << "x" << height);
        const RgbaImage image = picture(width, height, seed++);
        auto png = encode_png(image);
        ASSERT_TRUE(png.ok()) << png.error();
        EXPECT_TRUE(is_rgba8_png(*png));
        auto decoded = test_support::decode_png(*png);
        ASSERT_TRUE(decoded.ok()) << decoded.error();
        EXPECT_EQ(decoded->width, width);
        EXPECT_EQ(decoded->height, height);
        EXPECT_TRUE(decoded->stored_as_rgba8);
        EXPECT_TRUE(std::ranges::equal(decoded->pixels, image.pixels));
    }
}

std::string libpng_file(const RgbaImage& image, std::uint32_t format) {
    png_image png{};
    png.version = PNG_IMAGE_VERSION;
    png.width = image.width;
    png.height = image.height;
    png.format = format;
    png_alloc_size_t size = PNG_IMAGE_PNG_SIZE_MAX(png);
    std::string file(size, '\0');
    // The RGBA pixels read as RGB rows of the same stride lose nothing the
    // test needs: only the header matters for the RGB file.
    if (!png_image_write_to_memory(&png, file.data(), &size, 0, image.pixels.data(),
                                   static_cast<png_int_32>(image.width * 4), nullptr)) {
        return {};
    }
    file.resize(size);
    return file;
}

TEST(PngEncode, CompressesAboutAsWellAsLibpngsDefaults) {
    const RgbaImage image = picture(800, 600, 7);
    const std::string libpng = libpng_file(image, PNG_FORMAT_RGBA);
    ASSERT_FALSE(libpng.empty());
    auto ours = encode_png(image);
    ASSERT_TRUE(ours.ok());
    EXPECT_LT(ours->size(), libpng.size() * 102 / 100);
}

TEST(PngEncode, OnlyAnIntactRgba8HeaderPassesAsOurs) {
    const RgbaImage image = picture(40, 30, 3);
    const std::string rgba = libpng_file(image, PNG_FORMAT_RGBA);
    const std::string rgb = libpng_file(image, PNG_FORMAT_RGB);
    ASSERT_FALSE(rgba.empty());
    ASSERT_FALSE(rgb.empty());
    std::string bad_crc = rgba;
    bad_crc[29] ^= 1;
    // Interlaced, with a CRC that matches the header.
    std::string interlaced = rgba;
    interlaced[28] = 1;
    const std::uint32_t crc =
        static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(interlaced.data() + 12), 17));
    for (int i = 0; i < 4; ++i) interlaced[29 + i] = static_cast<char>(crc >> (24 - 8 * i));
    const std::pair<std::string, bool> cases[] = {
        {rgba, true}, {rgb, false}, {bad_crc, false}, {interlaced, false}, {rgba.substr(0, 32), false}, {"", false},
    };
    for (const auto& [file, ours] : cases) EXPECT_EQ(is_rgba8_png(file), ours) << file.size();
}

TEST(PngEncode, RefusesImagesItCannotWrite) {
    const std::pair<RgbaImage, const char*> cases[] = {
        {RgbaImage{0, 5, {}}, "PNG encoding failed: the image is empty"},
        {RgbaImage{5, 0, {}}, "PNG encoding failed: the image is empty"},
        {RgbaImage{2, 2, PixelBytes(15)}, "PNG encoding failed: the pixels do not match the image's size"},
    };
    for (const auto& [image, text] : cases) {
        auto png = encode_png(image);
        ASSERT_FALSE(png.ok());
        EXPECT_EQ(png.error(), text);
    }
}

}  // namespace
