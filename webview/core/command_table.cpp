#include "webview/core/command_table.h"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

namespace fw::core {

using base::json::Json;

void fail(std::string text) { throw Rejection{std::move(text)}; }

void take(base::Status status) {
    if (!status) fail(status.error());
}

std::string unsupported(std::string_view what) { return fmt::format("{} is not supported on Linux", what); }

void Args::invalid(std::string_view key, const std::string& cause) const {
    fail(invalid_args(command_, key, cause));
}

const Json* Args::find(std::string_view key, bool optional) const {
    if (args_.is_binary()) {
        invalid(key, fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload",
                                 command_, key));
    }
    const Json* v = args_.is_object() ? base::json::member(args_, key) : nullptr;
    if (v == nullptr && !optional) invalid(key, fmt::format("command {} missing required key {}", command_, key));
    if (v != nullptr && v->is_null() && optional) return nullptr;
    return v;
}

std::string Args::text(std::string_view key) const {
    const Json* v = find(key, false);
    if (!v->is_string()) invalid(key, type_mismatch(*v, "a string"));
    return v->get<std::string>();
}

std::optional<std::string> Args::opt_text(std::string_view key) const {
    if (find(key, true) == nullptr) return std::nullopt;
    return text(key);
}

bool Args::flag(std::string_view key) const {
    const Json* v = find(key, false);
    if (!v->is_boolean()) invalid(key, type_mismatch(*v, "a boolean"));
    return v->get<bool>();
}

std::optional<bool> Args::opt_flag(std::string_view key) const {
    if (find(key, true) == nullptr) return std::nullopt;
    return flag(key);
}

std::uint64_t Args::u64(std::string_view key) const {
    const Json* v = find(key, false);
    if (v->is_number_unsigned()) return v->get<std::uint64_t>();
    if (v->is_number_integer()) {
        const auto n = v->get<std::int64_t>();
        if (n >= 0) return static_cast<std::uint64_t>(n);
        invalid(key, fmt::format("invalid value: integer `{}`, expected u64", n));
    }
    invalid(key, type_mismatch(*v, "u64"));
}

std::uint32_t Args::u32(std::string_view key) const {
    const Json* v = find(key, false);
    if (v->is_number_integer()) {
        const bool fits = v->is_number_unsigned() ? v->get<std::uint64_t>() <= std::numeric_limits<std::uint32_t>::max()
                                                  : v->get<std::int64_t>() >= 0 &&
                                                        v->get<std::int64_t>() <= std::numeric_limits<std::uint32_t>::max();
        if (fits) return static_cast<std::uint32_t>(v->get<std::uint64_t>());
        invalid(key, fmt::format("invalid value: integer `{}`, expected u32", base::json::dump(*v)));
    }
    invalid(key, type_mismatch(*v, "u32"));
}

std::optional<std::uint32_t> Args::opt_u32(std::string_view key) const {
    if (find(key, true) == nullptr) return std::nullopt;
    return u32(key);
}

double Args::number(std::string_view key) const {
    const Json* v = find(key, false);
    if (!v->is_number()) invalid(key, type_mismatch(*v, "f64"));
    return v->get<double>();
}

std::optional<double> Args::opt_number(std::string_view key) const {
    if (find(key, true) == nullptr) return std::nullopt;
    return number(key);
}

std::vector<std::string> Args::texts(std::string_view key) const {
    const Json* v = find(key, false);
    if (!v->is_array()) invalid(key, type_mismatch(*v, "a sequence"));
    std::vector<std::string> out;
    for (const auto& item : *v) {
        if (!item.is_string()) invalid(key, type_mismatch(item, "a string"));
        out.push_back(item.get<std::string>());
    }
    return out;
}

const Json& Args::value(std::string_view key) const { return *find(key, false); }

const Json* Args::opt_value(std::string_view key) const { return find(key, true); }

ResourceTable& resource_table(Call& c) {
    ResourceTable* t = c.app.resources();
    if (t == nullptr) fail("this application holds no resources");
    return *t;
}

bool TableModule::handle_command(std::string_view command, const Invocation& call, Responder& respond) {
    const auto it = std::find_if(table_.begin(), table_.end(), [&](const Command& c) { return c.name == command; });
    if (it == table_.end()) return false;
    if (!call.app) {
        respond(InvokeResponse{false, "the application is gone"});
        return true;
    }
    Call c{call, *call.app, Args(it->name, call.args)};
    InvokeResponse out;
    try {
        out = InvokeResponse{true, it->body(c)};
    } catch (const Rejection& r) {
        out = InvokeResponse{false, r.text};
    }
    respond(std::move(out));
    return true;
}

}  // namespace fw::core
