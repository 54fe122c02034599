/*
 * Hands the path to the platform's opener and returns its status.
 */
#include "platform/fw/opener_plugin.h"

#include "platform/opener.h"

namespace fw {

base::Status OpenerPlugin::open_path(const std::string& path) { return platform::open_path(path); }

}  // namespace fw
