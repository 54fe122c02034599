#include "webview/core/window_values.h"

#include <cmath>
#include <limits>

#include <fmt/format.h>

namespace fw::core {
namespace {

using base::json::Json;

struct Unit {
    bool logical = false;
    const Json* data = nullptr;
};

// The unit and the fields of a position or size value.
Unit read_unit(const Args& args, std::string_view key) {
    const Json& v = args.value(key);
    if (!v.is_object()) args.invalid(key, type_mismatch(v, "a Physical or Logical value"));
    Unit unit;
    if (const Json* type = base::json::member(v, "type"); type && type->is_string()) {
        unit.logical = type->get<std::string>() == "Logical";
        if (!unit.logical && type->get<std::string>() != "Physical") {
            args.invalid(key, fmt::format("unknown variant `{}`, expected `Physical` or `Logical`", type->get<std::string>()));
        }
        unit.data = base::json::member(v, "data");
    } else if (const Json* physical = base::json::member(v, "Physical")) {
        unit.data = physical;
    } else if (const Json* logical = base::json::member(v, "Logical")) {
        unit.logical = true;
        unit.data = logical;
    }
    if (unit.data == nullptr || !unit.data->is_object()) args.invalid(key, "expected a Physical or Logical value");
    return unit;
}

double field(const Args& args, std::string_view key, const Json& data, const char* name) {
    const Json* v = base::json::member(data, name);
    if (v == nullptr) args.invalid(key, fmt::format("missing field `{}`", name));
    if (!v->is_number()) args.invalid(key, type_mismatch(*v, "a number"));
    return v->get<double>();
}

double scale(Window& window, bool logical) {
    return logical ? take(window.scale_factor()) : 1.0;
}

}  // namespace

WindowPtr named_window(Call& c) {
    const auto label = c.args.opt_text("label");
    const std::string& wanted = label && !label->empty() ? *label : c.window();
    WindowPtr w = c.app.get_window(wanted);
    if (!w) fail("window not found");
    return w;
}

WindowPtr own_window(AppHandle& app, const std::string& label, const std::string& caller) {
    WindowPtr w = app.get_window(label);
    if (!w) fail("window not found");
    // The grants name what a window's page may do to its own window; acting
    // on another window would lend it the grants of the caller.
    if (label != caller) fail(fmt::format("window `{}` may only be changed by its own page, not by `{}`", label, caller));
    return w;
}

WindowPtr own_window(Call& c) {
    const auto label = c.args.opt_text("label");
    return own_window(c.app, label && !label->empty() ? *label : c.window(), c.window());
}

Json to_json(const PhysicalPosition& p) { return {{"x", p.x}, {"y", p.y}}; }

Json to_json(const PhysicalSize& s) { return {{"width", s.width}, {"height", s.height}}; }

Json to_json(const Monitor& m) {
    return {{"name", m.name ? Json(*m.name) : Json(nullptr)},
            {"position", to_json(m.position)},
            {"size", to_json(m.size)},
            {"workArea", {{"position", to_json(m.work_area_position)}, {"size", to_json(m.work_area_size)}}},
            {"scaleFactor", m.scale_factor}};
}

Json to_json(const std::optional<Monitor>& m) { return m ? to_json(*m) : Json(nullptr); }

PhysicalPosition read_position(Call& c, std::string_view key, Window& window) {
    const auto unit = read_unit(c.args, key);
    const double x = field(c.args, key, *unit.data, "x");
    const double y = field(c.args, key, *unit.data, "y");
    const double s = scale(window, unit.logical);
    const auto fits = [](double v) {
        return std::isfinite(v) && v >= std::numeric_limits<std::int32_t>::min() &&
               v <= std::numeric_limits<std::int32_t>::max();
    };
    if (!fits(x * s) || !fits(y * s)) c.args.invalid(key, "the position lies outside the screen's range");
    return {static_cast<std::int32_t>(std::lround(x * s)), static_cast<std::int32_t>(std::lround(y * s))};
}

PhysicalSize read_size(Call& c, std::string_view key, Window& window) {
    const auto unit = read_unit(c.args, key);
    const double w = field(c.args, key, *unit.data, "width");
    const double h = field(c.args, key, *unit.data, "height");
    const double s = scale(window, unit.logical);
    const auto fits = [](double v) { return std::isfinite(v) && v >= 0 && v <= 1'000'000; };
    if (!fits(w * s) || !fits(h * s)) c.args.invalid(key, "the size must be between 0 and 1000000 pixels");
    return {static_cast<std::uint32_t>(std::lround(w * s)), static_cast<std::uint32_t>(std::lround(h * s))};
}

}  // namespace fw::core
