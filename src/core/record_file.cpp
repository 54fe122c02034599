#include "src/core/record_file.h"

#include <fmt/format.h>

#include <system_error>

#include "base/os_error.h"
#include "platform/files/files.h"

namespace tovrane {
namespace {

base::Err failure(std::string_view text, const std::error_code& ec) {
    return base::err(fmt::format(fmt::runtime(text), base::os_error_text(ec.value())));
}

}  // namespace

base::Status write_record_file(const std::filesystem::path& target, std::string_view bytes,
                               const RecordFileTexts& texts) {
    if (!target.has_parent_path()) return base::err(std::string(texts.no_parent));
    std::error_code ec;
    std::filesystem::create_directories(target.parent_path(), ec);
    if (ec) return failure(texts.create_dir, ec);
    if (auto e = platform::replace_file(target.string(), bytes)) {
        return failure(e->step == platform::ReplaceStep::Write ? texts.write : texts.commit, e->ec);
    }
    return {};
}

}  // namespace tovrane
