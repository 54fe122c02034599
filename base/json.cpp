/*
 * Parses JSON strictly into either nlohmann type and writes it back as text. parse and
 * parse_ordered share parse_impl, which feeds the library's SAX events to StrictSax; that handler
 * adds its checks and passes accepted events on to the library's DOM builder, which fills the
 * result. A refused event stops the parse, and its text becomes the error. The remaining functions
 * look up members and word type mismatches for code that reads parsed values.
 */
#include "base/json.h"

#include <set>
#include <vector>

#include <fmt/format.h>

namespace base::json {
namespace {

// Hides the base class's handlers rather than overriding virtual ones; sax_parse is a template on
// the handler type, so it calls these. Events not redeclared here, such as strings and integers,
// go straight to the base.
template <class BasicJson>
class StrictSax : public nlohmann::detail::json_sax_dom_parser<BasicJson> {
    using Base = nlohmann::detail::json_sax_dom_parser<BasicJson>;

public:
    // The false turns off the base class's exceptions, so errors come back as return values.
    StrictSax(BasicJson& target, std::size_t max_depth) : Base(target, false), max_depth_(max_depth) {}

    bool start_object(std::size_t n) {
        if (!enter()) return false;
        keys_.emplace_back();
        return Base::start_object(n);
    }
    bool end_object() {
        keys_.pop_back();
        --depth_;
        return Base::end_object();
    }
    bool start_array(std::size_t n) {
        if (!enter()) return false;
        keys_.emplace_back();
        return Base::start_array(n);
    }
    bool end_array() {
        keys_.pop_back();
        --depth_;
        return Base::end_array();
    }
    bool key(typename BasicJson::string_t& k) {
        // insert reports false for a key already seen in this object. The same key in a nested or
        // sibling object passes, as each object has its own set.
        if (!keys_.back().insert(k).second) {
            return fail(fmt::format("duplicate key `{}`", k));
        }
        return Base::key(k);
    }
    bool number_float(typename BasicJson::number_float_t v, const typename BasicJson::string_t& s) {
        // The lexer falls back to a float for integers beyond the 64-bit
        // range; such a number would silently lose its value.
        if (s.find_first_of(".eE") == std::string::npos) {
            // For example, 18446744073709551616 (2 to the 64th) arrives as a float whose source
            // text is digits only, while 1.0 and 1e3 pass.
            return fail(fmt::format("number out of range: {}", s));
        }
        return Base::number_float(v, s);
    }
    // A template because the library reports more than one exception type, such as a syntax error
    // or a number overflow.
    template <class Exception>
    bool parse_error(std::size_t, const std::string&, const Exception& ex) {
        std::string what = ex.what();
        // Drop the library's "[json.exception.parse_error.101] " prefix.
        if (auto pos = what.find("] "); what.rfind("[json.exception", 0) == 0 && pos != std::string::npos) {
            what = what.substr(pos + 2);
        }
        return fail(what);
    }

    const std::string& error() const { return error_; }
    bool failed() const { return !error_.empty(); }

private:
    bool enter() {
        // Counts before comparing: with a limit of 128, the 128th nested container opens and the
        // 129th fails.
        if (++depth_ > max_depth_) return fail("recursion limit exceeded");
        return true;
    }
    bool fail(std::string text) {
        if (error_.empty()) error_ = std::move(text);
        return false;
    }

    std::size_t max_depth_;
    std::size_t depth_ = 0;
    // One set for each open container, the innermost last. Arrays push an empty set too, so the
    // pops on closing stay paired with the pushes and key() finds its own object's set at the
    // back.
    std::vector<std::set<std::string>> keys_;
    std::string error_;
};

template <class BasicJson>
Result<BasicJson> parse_impl(std::string_view text, ParseOptions options) {
    BasicJson root;
    StrictSax<BasicJson> sax(root, options.max_depth);
    // The final true makes the parser refuse anything but whitespace after the value.
    const bool ok = BasicJson::sax_parse(text.begin(), text.end(), &sax,
                                         nlohmann::detail::input_format_t::json, true);
    if (!ok || sax.failed()) {
        return err(sax.failed() ? sax.error() : std::string("invalid JSON"));
    }
    return root;
}

}  // namespace

Result<Json> parse(std::string_view text, ParseOptions options) { return parse_impl<Json>(text, options); }

Result<OrderedJson> parse_ordered(std::string_view text, ParseOptions options) {
    return parse_impl<OrderedJson>(text, options);
}

std::string dump(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }
std::string dump(const OrderedJson& value) {
    return value.dump(-1, ' ', false, OrderedJson::error_handler_t::replace);
}
std::string dump_pretty(const Json& value) { return value.dump(2, ' ', false, Json::error_handler_t::replace); }
std::string dump_pretty(const OrderedJson& value) {
    return value.dump(2, ' ', false, OrderedJson::error_handler_t::replace);
}

// A null pointer means that the key is absent or the value is not an object; a key holding JSON
// null gives a pointer to that null. The result points into the object, so it must not outlive it.
const Json* member(const Json& object, std::string_view key) {
    if (!object.is_object()) return nullptr;
    auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

const OrderedJson* member(const OrderedJson& object, std::string_view key) {
    if (!object.is_object()) return nullptr;
    auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

std::string describe_value(const Json& v) {
    switch (v.type()) {
        case Json::value_t::null: return "null";
        case Json::value_t::boolean: return fmt::format("boolean `{}`", v.get<bool>());
        case Json::value_t::number_integer:
        case Json::value_t::number_unsigned: return fmt::format("integer `{}`", dump(v));
        case Json::value_t::number_float: return fmt::format("floating point `{}`", dump(v));
        // dump adds the quotes and escapes itself, hence no backticks here.
        case Json::value_t::string: return fmt::format("string {}", dump(v));
        case Json::value_t::array: return "sequence";
        case Json::value_t::object: return "map";
        default: return "byte array";
    }
}

std::string type_mismatch(const Json& v, std::string_view expected) {
    return fmt::format("invalid type: {}, expected {}", describe_value(v), expected);
}

}  // namespace base::json
