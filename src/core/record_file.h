// The small JSON records the desktop program keeps in its folders are
// replaced whole: the new text goes to "{name}.tmp" beside the record and is
// renamed over it, so a reader sees the old record or the new one, never a
// torn one.
#pragma once

#include <filesystem>
#include <string_view>

#include "base/result.h"

namespace tovrane {

// The error texts of one kind of record; "{}" takes the system's error text.
struct RecordFileTexts {
    std::string_view no_parent;  // the whole text
    std::string_view create_dir;
    std::string_view write;
    std::string_view commit;
};

// Creates the record's folder with its parents, writes `bytes` to the
// temporary file, flushes it to the disk and renames it over `target`. A
// failed write leaves the target as it was; a failed rename leaves the
// temporary file beside it.
base::Status write_record_file(const std::filesystem::path& target, std::string_view bytes,
                               const RecordFileTexts& texts);

}  // namespace tovrane
