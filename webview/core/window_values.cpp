/*
 * Turns the JSON arguments of a command call into windows, positions and sizes, and writes
 * positions, sizes and monitors back as JSON. A position or size goes through read_unit for its
 * unit and fields, field for the two numbers, and read_pair for the scale; the public readers then
 * multiply, check the range and round. Both window lookups settle the label through wanted_label,
 * so a call without one means the calling window. The first error ends a read and goes back to the
 * caller.
 */
#include "webview/core/window_values.h"

#include <cmath>
#include <limits>

#include <fmt/format.h>

namespace fw::core {
namespace {

using base::json::Json;

// The data pointer is borrowed from the argument's JSON and must not outlive it; null means no
// fields were found yet.
struct Unit {
    bool logical = false;
    const Json* data = nullptr;
};

// The unit and the fields of a position or size value.
base::Result<Unit> read_unit(const CommandArgs& args, std::string_view key) {
    auto given = args.required(key);
    if (!given) return base::err(given.error());
    const Json& v = **given;
    if (!v.is_object()) return base::err(args.error(key, type_mismatch(v, "a Physical or Logical value")));
    Unit unit;
    // The tagged form is tried first: {"type":"Logical","data":{"x":10,"y":20}} sets logical and
    // points data at the inner object. Without a string `type` the key itself names the unit, and
    // Physical wins if both keys are there.
    if (const Json* type = base::json::member(v, "type"); type && type->is_string()) {
        unit.logical = type->get<std::string>() == "Logical";
        if (!unit.logical && type->get<std::string>() != "Physical") {
            return base::err(args.error(
                key, fmt::format("unknown variant `{}`, expected `Physical` or `Logical`", type->get<std::string>())));
        }
        unit.data = base::json::member(v, "data");
    } else if (const Json* physical = base::json::member(v, "Physical")) {
        unit.data = physical;
    } else if (const Json* logical = base::json::member(v, "Logical")) {
        unit.logical = true;
        unit.data = logical;
    }
    // One check covers an object with no known key, a tagged value without `data`, and fields that
    // are not an object, so read_pair can dereference data freely.
    if (unit.data == nullptr || !unit.data->is_object()) {
        return base::err(args.error(key, "expected a Physical or Logical value"));
    }
    return unit;
}

// Whole numbers are accepted as well as fractions and become doubles, since scaling may produce
// fractions either way.
base::Result<double> field(const CommandArgs& args, std::string_view key, const Json& data, const char* name) {
    const Json* v = base::json::member(data, name);
    if (v == nullptr) return base::err(args.error(key, fmt::format("missing field `{}`", name)));
    if (!v->is_number()) return base::err(args.error(key, type_mismatch(*v, "a number")));
    return v->get<double>();
}

// Two fields of a value and the factor that makes them physical pixels.
struct Pair {
    double a = 0;
    double b = 0;
    double scale = 1.0;
};

// Leaves the multiplication to the callers, which have different limits. Logical 10.5 and 20 in a
// window of scale 2 return {10.5, 20, 2}, which become 21 and 40.
base::Result<Pair> read_pair(const CommandCall& c, std::string_view key, Window& window, const char* first,
                             const char* second) {
    const CommandArgs args = c.args();
    auto unit = read_unit(args, key);
    if (!unit) return base::err(unit.error());
    auto a = field(args, key, *unit->data, first);
    if (!a) return base::err(a.error());
    auto b = field(args, key, *unit->data, second);
    if (!b) return base::err(b.error());
    // A physical value returns before the window is asked for its scale, so a failing scale_factor
    // cannot spoil it.
    if (!unit->logical) return Pair{*a, *b, 1.0};
    auto scale = window.scale_factor();
    if (!scale) return base::err(scale.error());
    return Pair{*a, *b, *scale};
}

// An empty label counts as none: "" sent from window `main` gives `main`.
std::string wanted_label(const CommandCall& c, const std::optional<std::string>& label) {
    return label && !label->empty() ? *label : c.window();
}

}  // namespace

// Does not compare the window with the caller; operations that change a window go through
// own_window for that.
base::Result<WindowPtr> named_window(const CommandCall& c) {
    const auto label = c.args().opt_text("label");
    if (!label) return base::err(label.error());
    WindowPtr w = c.app()->get_window(wanted_label(c, *label));
    if (!w) return base::err("window not found");
    return w;
}

// The lookup comes first, so an unknown label reports "window not found" and not a refusal.
base::Result<WindowPtr> own_window(AppHandle& app, const std::string& label, const std::string& caller) {
    WindowPtr w = app.get_window(label);
    if (!w) return base::err("window not found");
    // The grants name what a window's page may do to its own window; acting
    // on another window would lend it the grants of the caller.
    if (label != caller) {
        return base::err(fmt::format("window `{}` may only be changed by its own page, not by `{}`", label, caller));
    }
    return w;
}

base::Result<WindowPtr> own_window(const CommandCall& c) {
    const auto label = c.args().opt_text("label");
    if (!label) return base::err(label.error());
    return own_window(*c.app(), wanted_label(c, *label), c.window());
}

Json to_json(const PhysicalPosition& p) { return {{"x", p.x}, {"y", p.y}}; }

Json to_json(const PhysicalSize& s) { return {{"width", s.width}, {"height", s.height}}; }

Json to_json(const Monitor& m) {
    // A monitor without a name keeps the `name` key with null, so the object has the same keys
    // either way.
    return {{"name", m.name ? Json(*m.name) : Json(nullptr)},
            {"position", to_json(m.position)},
            {"size", to_json(m.size)},
            {"workArea", {{"position", to_json(m.work_area_position)}, {"size", to_json(m.work_area_size)}}},
            {"scaleFactor", m.scale_factor}};
}

Json to_json(const std::optional<Monitor>& m) { return m ? to_json(*m) : Json(nullptr); }

base::Result<PhysicalPosition> read_position(const CommandCall& c, std::string_view key, Window& window) {
    auto pair = read_pair(c, key, window, "x", "y");
    if (!pair) return base::err(pair.error());
    const double x = pair->a * pair->scale, y = pair->b * pair->scale;
    // Tests the scaled value before it is rounded, so that the casts below cannot overflow; NaN
    // and infinity fail too. Halves round away from zero: -10 at scale 1.25 is -12.5 and becomes
    // -13.
    const auto fits = [](double v) {
        return std::isfinite(v) && v >= std::numeric_limits<std::int32_t>::min() &&
               v <= std::numeric_limits<std::int32_t>::max();
    };
    if (!fits(x) || !fits(y)) return base::err(c.args().error(key, "the position lies outside the screen's range"));
    return PhysicalPosition{static_cast<std::int32_t>(std::lround(x)), static_cast<std::int32_t>(std::lround(y))};
}

base::Result<PhysicalSize> read_size(const CommandCall& c, std::string_view key, Window& window) {
    auto pair = read_pair(c, key, window, "width", "height");
    if (!pair) return base::err(pair.error());
    const double w = pair->a * pair->scale, h = pair->b * pair->scale;
    // The limit holds for physical pixels: 600000 logical at scale 2 is 1200000 and is refused.
    // Zero passes; refusing negatives keeps the unsigned cast valid.
    const auto fits = [](double v) { return std::isfinite(v) && v >= 0 && v <= 1'000'000; };
    if (!fits(w) || !fits(h)) return base::err(c.args().error(key, "the size must be between 0 and 1000000 pixels"));
    return PhysicalSize{static_cast<std::uint32_t>(std::lround(w)), static_cast<std::uint32_t>(std::lround(h))};
}

}  // namespace fw::core
