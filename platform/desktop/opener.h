// Handing things to the user's desktop: a URL to the default handler of its
// scheme (the browser for web addresses), a file or folder to its default
// application, an item to the file manager.
#pragma once

#include <string>

#include "base/result.h"

namespace platform {

// Starts the default application for `url`'s scheme with `url` as its one
// argument, through the desktop's own association (no shell), and returns
// once it has started. The error is the desktop's text.
base::Status open_url(const std::string& url);

// Opens the file or folder at `path` (relative to the current folder when
// not absolute) with its default application, as its file: URI. A path
// holding NUL is refused as an invalid argument, never cut.
base::Status open_path(const std::string& path);

// Shows `path` in the file manager through org.freedesktop.FileManager1:
// the item selected in its folder (`select_item`), or the folder itself
// opened. Without that service the folder (the item's parent, or the
// folder itself, or the nearest ancestor of either that exists) is opened
// with its default application instead; only a folder application that
// cannot be started is an error.
base::Status reveal_in_file_manager(const std::string& path, bool select_item);

}  // namespace platform
