/*
 * Turns the bytes of a record into JSON and then into a typed Progress. Parsing accepts an object
 * or an array at the top level, and the source decides which of these forms and which fields
 * count. Fields are looked up by key in an object and by position in an array, then converted by
 * the reader overload that fits the member's type. The first field that does not fit ends the
 * reading, and its key becomes the error text.
 */
#include "meeting-media-host/lib/record_reader.h"

#include <array>
#include <limits>

namespace media_host {
namespace {

using base::json::Json;
using media_record::Progress;

using media_record::Presence;
using media_record::ProgressField;

// Reads one field's value into its member. `required` says whether an
// absent value is an error; absent optional members keep their zero.
class FieldReader {
public:
    FieldReader(const Json* value, bool required) : v_(value), required_(required) {}

    bool read(std::uint16_t& out) const {
        std::uint64_t wide = 0;
        // Reading through 64 bits first lets 70000 be refused, where a direct cast would turn it
        // into 4464. An absent optional value leaves `wide` at zero.
        if (!read(wide) || wide > std::numeric_limits<std::uint16_t>::max()) return false;
        out = static_cast<std::uint16_t>(wide);
        return true;
    }
    bool read(std::uint64_t& out) const {
        if (!v_) return !required_;
        return read_u64(v_, out);
    }
    // Ignores `required_`: an absent or unknown phase is an error in either case.
    bool read(media_record::Phase& out) const {
        const auto known = v_ && v_->is_string() ? media_record::phase_from_text(v_->get<std::string>()) : std::nullopt;
        if (known) out = *known;
        return known.has_value();
    }
    bool read(std::array<double, 2>& out) const {
        if (!v_) return !required_;
        if (!v_->is_array() || v_->size() != 2) return false;
        for (std::size_t i = 0; i < 2; ++i) {
            if (!(*v_)[i].is_number()) return false;
            // The first element may already be written when the second turns out wrong;
            // read_progress returns no Progress in that case.
            out[i] = (*v_)[i].get<double>();
        }
        return true;
    }
    bool read(std::optional<std::string>& out) const {
        // An explicit null counts as absent here, and absence is accepted even for a required
        // field.
        if (!v_ || v_->is_null()) return true;
        if (!v_->is_string()) return false;
        out = v_->get<std::string>();
        return true;
    }
    template <class R, class T>
    bool read(const media_record::ReasonSlot<R, T>& slot) const {
        if (!v_ || !v_->is_string()) return false;
        slot.set(v_->get_ref<const std::string&>());
        return true;
    }

private:
    const Json* v_;
    bool required_;
};

}  // namespace

bool is_reply_progress_key(std::string_view key) {
    const auto field = media_record::progress_field_of(key);
    return field && media_record::in_reply(*field);
}

base::Result<Progress> read_progress(const Json& r, ProgressSource source) {
    const bool file = source == ProgressSource::TerminalFile;
    if (!r.is_object() && !(file && r.is_array())) return base::err("not a record");
    // An array may stop early, but not before the reply fields are complete. Values missing at its
    // end are then treated as absent fields.
    if (r.is_array() && (r.size() < media_record::kReplyProgressFields || r.size() > media_record::kProgressFields.size())) {
        return base::err("wrong number of values");
    }
    Progress p;
    std::optional<ProgressField> wrong;
    // The visit has no early exit, so once `wrong` is set the remaining fields are passed over.
    media_record::for_each_progress_field(p, [&](ProgressField field, auto& member) {
        // A reply's counters play no part; the first wrong field is named.
        if (wrong || (!file && !media_record::in_reply(field))) return;
        const auto& info = media_record::progress_field_info(field);
        const bool required =
            info.presence == Presence::Required || (file && info.presence == Presence::RequiredInFile);
        // The enumerator's number doubles as the array index, so the order of ProgressField must
        // stay the order of the values in the array form.
        const FieldReader reader(record_field(r, info.key, static_cast<std::size_t>(field)), required);
        if (!reader.read(member)) wrong = field;
    });
    if (wrong) return base::err(std::string(media_record::progress_key(*wrong)));
    return p;
}

base::Result<Json> parse_record(std::string_view bytes) {
    if (bytes.substr(0, 3) == "\xEF\xBB\xBF") return base::err("byte-order mark");
    auto parsed = base::json::parse(bytes);
    if (!parsed) return base::err(parsed.error());
    if (!parsed->is_object() && !parsed->is_array()) return base::err("not a record");
    return std::move(*parsed);
}

const Json* record_field(const Json& record, std::string_view key, std::size_t index) {
    if (record.is_object()) return base::json::member(record, key);
    return index < record.size() ? &record[index] : nullptr;
}

bool read_u64(const Json* v, std::uint64_t& out) {
    if (!v || !v->is_number_unsigned()) {
        // Non-negative integers come back unsigned; a negative zero is zero.
        if (v && v->is_number_integer() && v->get<std::int64_t>() == 0) {
            out = 0;
            return true;
        }
        return false;
    }
    out = v->get<std::uint64_t>();
    return true;
}

}  // namespace media_host
