/*
 * Replaces a record file as a whole and reports a failing step in the caller's own wording, with
 * the system's error text filled in. The parent folder comes first, and the first failure ends the
 * call.
 */
#include "src/core/record_file.h"

#include <fmt/format.h>

#include "base/os_error.h"
#include "platform/files/files.h"
#include "platform/files/folders.h"

namespace tovrane {
namespace {

base::Error failure(std::string_view text, int code) {
    // The text is known only at run time, hence `fmt::runtime`; it may refer to no more than the
    // one argument given here.
    return base::err(fmt::format(fmt::runtime(text), base::os_error_text(code)));
}

}  // namespace

base::Status write_record_file(const std::filesystem::path& target, std::string_view bytes,
                               const RecordFileTexts& texts) {
    if (!target.has_parent_path()) return base::err(std::string(texts.no_parent));
    if (auto made = platform::create_folders(target.parent_path().native()); !made) {
        return failure(texts.create_dir, made.error().os_code);
    }
    if (auto replaced = platform::replace_file(target.string(), bytes); !replaced) {
        const auto& e = replaced.error();
        return failure(e.step == platform::ReplaceStep::Write ? texts.write : texts.commit, e.error.os_code);
    }
    return {};
}

}  // namespace tovrane
