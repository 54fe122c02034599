/*
 * Takes pixels or PNG data from the pages, keeps them as resources, and gives pixels and size back
 * by resource id. The three creating commands differ in where the image comes from and then meet
 * in one function that stores it for the calling window. PNG data, from a file or from memory,
 * goes through a single decoder that yields RGBA. The image reader and the decoder are also open
 * to other modules, which need an icon rather than a stored resource.
 */
#include "webview/core/image_module.h"

#include <png.h>

#include <iterator>
#include <limits>

#include <fmt/format.h>

#include "platform/files/files.h"
#include "webview/core/command_table.h"

namespace fw::core {
namespace {

using base::json::Json;

// Images past this many pixels are refused rather than held.
constexpr std::uint64_t MAX_PIXELS = 64ull * 1024 * 1024;

// Takes the result of a decoder as it is, so callers can pass it on untested. A failed image is
// reported before the resource table is looked up, and nothing is stored for it.
Answer add(const CommandCall& c, base::Result<Icon> icon) {
    if (!icon) return base::err(icon.error());
    auto table = resource_table(c);
    if (!table) return base::err(table.error());
    return Json((*table)->add(c.window(), std::make_shared<ImageResource>(std::move(*icon))));
}

// Both faults name `key`: the argument may be missing, or its value may not be readable as bytes.
base::Result<std::vector<std::uint8_t>> bytes_arg(const CommandArgs& args, std::string_view key) {
    auto value = args.required(key);
    if (!value) return base::err(value.error());
    auto bytes = bytes_of(**value);
    if (!bytes) return base::err(args.error(key, bytes.error()));
    return bytes;
}

Answer new_image(const CommandCall& c) {
    auto rgba = bytes_arg(c.args(), "rgba");
    if (!rgba) return base::err(rgba.error());
    const auto width = c.u32("width");
    const auto height = c.u32("height");
    // The product of two 32-bit numbers fits in 64 bits. The limit is tested first because the
    // product times four might not fit. A 2x2 image needs exactly 16 bytes; 15 or 17 are refused.
    const std::uint64_t pixels = std::uint64_t{width} * height;
    if (pixels > MAX_PIXELS || rgba->size() != pixels * 4) {
        return base::err(fmt::format("invalid image: {} bytes of RGBA data for {}x{} pixels", rgba->size(), width, height));
    }
    return add(c, Icon{std::move(*rgba), width, height});
}

Answer from_bytes(const CommandCall& c) {
    auto bytes = bytes_arg(c.args(), "bytes");
    if (!bytes) return base::err(bytes.error());
    return add(c, decode_png(*bytes));
}

base::Result<Icon> read_png_file(const std::string& path) {
    const auto read = platform::read_file(path);
    if (!read) return read.error();
    return decode_png(std::vector<std::uint8_t>(read->begin(), read->end()));
}

Answer from_path(const CommandCall& c) { return add(c, read_png_file(c.text("path"))); }

// Looks the id up for the calling window and as an image, so the readers below need no checks of
// their own.
base::Result<std::shared_ptr<ImageResource>> image(const CommandCall& c) {
    auto table = resource_table(c);
    if (!table) return base::err(table.error());
    return (*table)->get<ImageResource>(c.window(), c.u32("rid"));
}

Answer rgba(const CommandCall& c) {
    return answer_with(image(c), [](std::shared_ptr<ImageResource> img) { return Json(img->icon.rgba); });
}

Answer size(const CommandCall& c) {
    return answer_with(image(c), [](std::shared_ptr<ImageResource> img) {
        return Json{{"width", img->icon.width}, {"height", img->icon.height}};
    });
}

}  // namespace

// A whole number within the range of resource ids is taken as an id, a string as a file path, and
// anything else as PNG bytes. A negative number is therefore tried as bytes. For a held image the
// caller gets a copy of the pixels, and the resource stays as it was.
base::Result<Icon> read_image(const CommandCall& c, const Json& value) {
    if (value.is_number_integer() && value.get<std::int64_t>() >= 0 &&
        value.get<std::int64_t>() <= std::numeric_limits<ResourceId>::max()) {
        const auto rid = static_cast<ResourceId>(value.get<std::int64_t>());
        auto table = resource_table(c);
        if (!table) return base::err(table.error());
        auto held = (*table)->get<ImageResource>(c.window(), rid);
        if (!held) return base::err(held.error());
        return (*held)->icon;
    }
    if (value.is_string()) return read_png_file(value.get<std::string>());
    auto bytes = bytes_of(value);
    if (!bytes) return base::err(bytes.error());
    return decode_png(*bytes);
}

base::Result<std::vector<std::uint8_t>> bytes_of(const Json& value) {
    auto read = page_bytes(value);
    if (!read) return base::err(read.error());
    return std::vector<std::uint8_t>(read->begin(), read->end());
}

base::Result<Icon> decode_png(std::span<const std::uint8_t> bytes) {
    png_image image{};
    // libpng compares this field with its own version and refuses the image when they differ.
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_memory(&image, bytes.data(), bytes.size())) {
        const std::string why = image.message;
        png_image_free(&image);
        return base::err("invalid image: " + why);
    }
    // Asks libpng to convert whatever the file holds to four bytes per pixel. It must be set
    // before the buffer is sized, since PNG_IMAGE_SIZE works from the format.
    image.format = PNG_FORMAT_RGBA;
    // The header alone has been read so far, so an oversized picture is refused before its pixel
    // buffer is allocated. An early return from here must free what libpng holds for the read.
    if (std::uint64_t{image.width} * image.height > MAX_PIXELS) {
        png_image_free(&image);
        return base::err(fmt::format("invalid image: {}x{} pixels is too large", image.width, image.height));
    }
    Icon icon{std::vector<std::uint8_t>(PNG_IMAGE_SIZE(image)), image.width, image.height};
    // No background is given, and a row stride of 0 means rows packed without gaps, which matches
    // the buffer: a 2x3 image fills 24 bytes.
    if (!png_image_finish_read(&image, nullptr, icon.rgba.data(), 0, nullptr)) {
        const std::string why = image.message;
        png_image_free(&image);
        return base::err("invalid image: " + why);
    }
    return icon;
}

std::unique_ptr<Plugin> make_image_module() {
    using enum ArgKind;
    return make_module("image", {
                     {"new", Runs::Sync, {{"rgba", Value}, {"width", U32}, {"height", U32}}, new_image},
                     {"from_bytes", Runs::Sync, {}, from_bytes},
                     {"from_path", Runs::Sync, {{"path", Text}}, from_path},
                     {"rgba", Runs::Sync, {{"rid", U32}}, rgba},
                     {"size", Runs::Sync, {{"rid", U32}}, size},
                 });
}

}  // namespace fw::core
