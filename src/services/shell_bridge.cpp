#include "src/services/shell_bridge.h"

#include <fmt/format.h>

#include "platform/opener.h"

namespace tovrane {

base::Status open_url_custom(const std::string& url) {
    if (auto st = platform::open_url(url); !st) return base::err(fmt::format("Failed to open URL: {}", st.error()));
    return {};
}

}  // namespace tovrane
