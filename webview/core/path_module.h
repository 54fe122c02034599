// The "path" core module: base folders and path text operations, as the
// framework's path API calls them ("plugin:path|{command}"). Paths are
// POSIX paths; the text operations never touch the file system.
//
// | command            | arguments                          | answer                                   |
// |--------------------|------------------------------------|------------------------------------------|
// | resolve_directory  | directory (number, BaseDirectory),  | the folder, joined with `path` when given |
// |                    | path (string, optional)            | ("unknown path" when there is none)      |
// | resolve            | paths (strings)                    | absolute: the working folder, then each  |
// |                    |                                    | path in turn (an absolute one restarts), |
// |                    |                                    | normalised                               |
// | normalize          | path                               | "." and ".." folded, slashes merged; ""  |
// |                    |                                    | is "."; a trailing slash stays           |
// | join               | paths (strings)                    | the non-empty paths joined, normalised   |
// | dirname            | path                               | the path without its last component      |
// |                    |                                    | ("path does not have a parent")          |
// | extname            | path                               | the last name's extension without the    |
// |                    |                                    | dot ("path does not have an extension")  |
// | basename           | path, ext (string, optional)       | the last name, `ext` cut off its end     |
// |                    |                                    | ("path does not have a basename")        |
// | is_absolute        | path                               | whether it starts at the root            |
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "webview/plugin.h"

namespace fw::core {

std::unique_ptr<Plugin> make_path_module();

// The text operations, for the fs plugin and tests.
std::string normalize_path(std::string_view path);
std::string join_paths(const std::vector<std::string>& paths);

}  // namespace fw::core
