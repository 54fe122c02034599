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

// Hands a local file to the desktop's default application for its type
// (the file manager's "open"), without waiting. The error is the desktop's
// text.
base::Status open_local_file(const std::string& path);

}  // namespace platform
