#include "src/core/record_file.h"

#include <fmt/format.h>

#include <system_error>

#include "base/os_error.h"
#include "platform/files/files.h"

namespace tovrane {
namespace {

base::Error failure(std::string_view text, int code) {
    return base::err(fmt::format(fmt::runtime(text), base::os_error_text(code)));
}

}  // namespace

base::Status write_record_file(const std::filesystem::path& target, std::string_view bytes,
                               const RecordFileTexts& texts) {
    if (!target.has_parent_path()) return base::err(std::string(texts.no_parent));
    std::error_code ec;
    std::filesystem::create_directories(target.parent_path(), ec);
    if (ec) return failure(texts.create_dir, ec.value());
    if (auto replaced = platform::replace_file(target.string(), bytes); !replaced) {
        const auto& e = replaced.error();
        return failure(e.step == platform::ReplaceStep::Write ? texts.write : texts.commit, e.error.os_code);
    }
    return {};
}

}  // namespace tovrane
