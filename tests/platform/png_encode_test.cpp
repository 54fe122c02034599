// The PNG encoder against libpng's reader: every band count and awkward
// size gives a file that decodes to exactly the pixels encoded.
#include <png.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/desktop/screen_capture.h"
#include "tests/platform/png_decode.h"

namespace {

using platform::capture::encode_png;
using platform::capture::RgbaImage;

// Smooth gradients with noise and runs of flat colour, so that rows pick
// different filters and some repeat the row above.
RgbaImage picture(std::uint32_t width, std::uint32_t height, std::uint32_t seed) {
    RgbaImage image{width, height, std::vector<std::uint8_t>(std::size_t{width} * 4 * height)};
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

TEST(PngEncode, DecodesToThePixelsForEveryBandCountAndSize) {
    struct Size {
        std::uint32_t width, height;
    };
    const Size sizes[] = {{1, 1}, {3, 1000}, {1000, 3}, {257, 129}, {640, 481}};
    // 0 is the default (one band per core); 64 exceeds some heights.
    const unsigned band_counts[] = {1, 2, 7, 64, 0};
    std::uint32_t seed = 1;
    for (const auto [width, height] : sizes) {
        const RgbaImage image = picture(width, height, seed++);
        for (const unsigned bands : band_counts) {
            SCOPED_TRACE(testing::Message() << width << "x" << height << ", " << bands << " bands");
            auto png = encode_png(image, bands);
            ASSERT_TRUE(png.ok()) << png.error();
            auto decoded = test_support::decode_png(*png);
            ASSERT_TRUE(decoded.ok()) << decoded.error();
            EXPECT_EQ(decoded->width, width);
            EXPECT_EQ(decoded->height, height);
            EXPECT_TRUE(decoded->stored_as_rgba8);
            EXPECT_TRUE(decoded->pixels == image.pixels);
        }
    }
}

// Compression as strong as libpng's defaults: each band starts without the
// history of the one before, which costs only a little.
TEST(PngEncode, BandsCompressAboutAsWellAsLibpngsDefaults) {
    const RgbaImage image = picture(800, 600, 7);
    png_image png{};
    png.version = PNG_IMAGE_VERSION;
    png.width = image.width;
    png.height = image.height;
    png.format = PNG_FORMAT_RGBA;
    png_alloc_size_t libpng_size = PNG_IMAGE_PNG_SIZE_MAX(png);
    std::vector<std::uint8_t> libpng_file(libpng_size);
    ASSERT_TRUE(png_image_write_to_memory(&png, libpng_file.data(), &libpng_size, 0, image.pixels.data(), 0, nullptr));
    for (const unsigned bands : {1u, 8u}) {
        auto ours = encode_png(image, bands);
        ASSERT_TRUE(ours.ok());
        EXPECT_LT(ours->size(), libpng_size * 102 / 100) << bands << " bands";
    }
}

TEST(PngEncode, RefusesImagesItCannotWrite) {
    const std::pair<RgbaImage, const char*> cases[] = {
        {RgbaImage{0, 5, {}}, "PNG encoding failed: the image is empty"},
        {RgbaImage{5, 0, {}}, "PNG encoding failed: the image is empty"},
        {RgbaImage{2, 2, std::vector<std::uint8_t>(15)}, "PNG encoding failed: the pixels do not match the image's size"},
    };
    for (const auto& [image, text] : cases) {
        auto png = encode_png(image);
        ASSERT_FALSE(png.ok());
        EXPECT_EQ(png.error(), text);
    }
}

}  // namespace
