// The application's identity and its two windows, as the framework is built
// with them.
#pragma once

#include "platform/fw/app_config.h"

namespace tovrane {

fw::AppConfig app_declarations();

}  // namespace tovrane
