// The web-view layer's opener: files and folders to their default
// application. It serves no page commands of its own.
#pragma once

#include <string>

#include "base/result.h"
#include "platform/fw/plugin.h"

namespace fw {

class OpenerPlugin : public Plugin {
public:
    std::string_view name() const override { return "opener"; }
    // The error is the desktop's text.
    base::Status open_path(const std::string& path);
};

}  // namespace fw
