#include "webview/core/image_module.h"

#include <png.h>

#include <cerrno>
#include <fstream>
#include <iterator>
#include <limits>

#include <fmt/format.h>

#include "base/os_error.h"
#include "webview/core/command_table.h"

namespace fw::core {
namespace {

using base::json::Json;

// Images past this many pixels are refused rather than held.
constexpr std::uint64_t MAX_PIXELS = 64ull * 1024 * 1024;

Json add(Call& c, Icon icon) { return resource_table(c).add(c.window(), std::make_shared<ImageResource>(std::move(icon))); }

std::vector<std::uint8_t> bytes_arg(const Args& args, std::string_view key) {
    auto bytes = bytes_of(args.value(key));
    if (!bytes) args.invalid(key, bytes.error());
    return std::move(*bytes);
}

Json new_image(Call& c) {
    auto rgba = bytes_arg(c.args, "rgba");
    const auto width = c.args.u32("width");
    const auto height = c.args.u32("height");
    const std::uint64_t pixels = std::uint64_t{width} * height;
    if (pixels > MAX_PIXELS || rgba.size() != pixels * 4) {
        fail(fmt::format("invalid image: {} bytes of RGBA data for {}x{} pixels", rgba.size(), width, height));
    }
    return add(c, Icon{std::move(rgba), width, height});
}

Json from_bytes(Call& c) { return add(c, take(decode_png(bytes_arg(c.args, "bytes")))); }

Icon read_png_file(const std::string& path) {
    if (path.find('\0') != std::string::npos) fail(base::os_error_text(EINVAL));
    std::ifstream in(path, std::ios::binary);
    if (!in) fail(base::os_error_text(errno));
    const std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return take(decode_png(bytes));
}

Json from_path(Call& c) { return add(c, read_png_file(c.args.text("path"))); }

std::shared_ptr<ImageResource> image(Call& c) {
    return take(resource_table(c).get<ImageResource>(c.window(), c.args.u32("rid")));
}

Json rgba(Call& c) {
    const auto img = image(c);
    return Json(img->icon.rgba);
}

Json size(Call& c) {
    const auto img = image(c);
    return {{"width", img->icon.width}, {"height", img->icon.height}};
}

}  // namespace

Icon read_image(Call& c, const Json& value) {
    if (value.is_number_integer() && value.get<std::int64_t>() >= 0 &&
        value.get<std::int64_t>() <= std::numeric_limits<ResourceId>::max()) {
        const auto rid = static_cast<ResourceId>(value.get<std::int64_t>());
        return take(resource_table(c).get<ImageResource>(c.window(), rid))->icon;
    }
    if (value.is_string()) return read_png_file(value.get<std::string>());
    return take(decode_png(take(bytes_of(value))));
}

base::Result<std::vector<std::uint8_t>> bytes_of(const Json& value) {
    auto read = page_bytes(value);
    if (!read) return base::err(read.error());
    return std::vector<std::uint8_t>(read->begin(), read->end());
}

base::Result<Icon> decode_png(std::span<const std::uint8_t> bytes) {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_memory(&image, bytes.data(), bytes.size())) {
        const std::string why = image.message;
        png_image_free(&image);
        return base::err("invalid image: " + why);
    }
    image.format = PNG_FORMAT_RGBA;
    if (std::uint64_t{image.width} * image.height > MAX_PIXELS) {
        png_image_free(&image);
        return base::err(fmt::format("invalid image: {}x{} pixels is too large", image.width, image.height));
    }
    Icon icon{std::vector<std::uint8_t>(PNG_IMAGE_SIZE(image)), image.width, image.height};
    if (!png_image_finish_read(&image, nullptr, icon.rgba.data(), 0, nullptr)) {
        const std::string why = image.message;
        png_image_free(&image);
        return base::err("invalid image: " + why);
    }
    return icon;
}

std::unique_ptr<Plugin> make_image_module() {
    return std::make_unique<TableModule>("image", std::vector<Command>{
                                                      {"new", new_image},
                                                      {"from_bytes", from_bytes},
                                                      {"from_path", from_path},
                                                      {"rgba", rgba},
                                                      {"size", size},
                                                  });
}

}  // namespace fw::core
