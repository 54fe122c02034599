// Reading the records the media program leaves us: the progress record (from
// a reply line or from "terminal.json") and the other status files. A record
// is a JSON object, or in a status file an array of its values in declared
// order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/result.h"
#include "meeting-media-host/record/media_record.h"

namespace media_host {

// Where a progress record was read from. A reply line carries the fields up
// to "reason" and may leave out "levels" and "quality_warnings" (both read
// 0). "terminal.json" must carry those two as well, may add the six counters
// (absent ones read 0), and may list its values as an array.
enum class ProgressSource { ReplyLine, TerminalFile };

// Whether a reply line's key belongs to the progress record; the others are
// the reply's own ("id", "audio") or skipped.
bool is_reply_progress_key(std::string_view key);

// The one reader of the progress record, from a parsed record. The error
// names the first field found wrong.
base::Result<media_record::Progress> read_progress(const base::json::Json& record, ProgressSource source);

// A status file's bytes as a record: strict JSON (the shared reader refuses
// duplicated keys and deep nesting), no byte-order mark, and either an
// object or an array.
base::Result<base::json::Json> parse_record(std::string_view bytes);

// One field of a record: from the object by key, or from the array by
// position; nullptr when absent.
const base::json::Json* record_field(const base::json::Json& record, std::string_view key, std::size_t index);

// An unsigned 64-bit integer; a negative zero reads 0.
bool read_u64(const base::json::Json* value, std::uint64_t& out);

}  // namespace media_host
