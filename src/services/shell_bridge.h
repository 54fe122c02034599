// src/services: page services (opening URLs and files, usage flush, files,
// data paths, token, notifications, drag-and-drop, browser launch).
//
// Handing things over to the desktop: web addresses to the default browser.
#pragma once

#include <string>

#include "base/result.h"

namespace tovrane {

// Opens `url`, unchanged and as one value, with the default handler of its
// scheme and returns once that has started; "Failed to open URL: {}"
// otherwise.
base::Status open_url_custom(const std::string& url);

}  // namespace tovrane
