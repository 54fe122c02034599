#include "src/update/error_text.h"

#include "base/utf8.h"

namespace tovrane::update {

std::string truncate_error_text(std::string_view text) {
    const std::string valid = base::utf8::decode_lossy(text);
    std::string_view trimmed = base::utf8::trim(valid);
    if (trimmed.size() <= MAX_ERROR_TEXT_BYTES) return std::string(trimmed);
    std::size_t cut = MAX_ERROR_TEXT_BYTES;
    // A continuation byte (10xxxxxx) at the cut means a character straddles it.
    while (cut > 0 && (static_cast<unsigned char>(trimmed[cut]) & 0xC0) == 0x80) --cut;
    return std::string(base::utf8::trim_end(trimmed.substr(0, cut)));
}

}  // namespace tovrane::update
