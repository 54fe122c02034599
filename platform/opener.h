// Handing things to the user's desktop: a URL to the default handler of its
// scheme (the browser for web addresses).
#pragma once

#include <string>

#include "base/result.h"

namespace platform {

// Starts the default application for `url`'s scheme with `url` as its one
// argument, through the desktop's own association (no shell), and returns
// once it has started. The error is the desktop's text.
base::Status open_url(const std::string& url);

}  // namespace platform
