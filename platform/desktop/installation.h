// Where the per-user installer puts the program: each version's files in a
// folder of its own under ~/.local/lib/tovrane/, and a stable launcher,
// ~/.local/bin/tovrane, a link that the installer turns to the newest
// version by rename. A program run from a build folder is not installed.
#pragma once

#include <optional>
#include <string>

namespace platform {

// The stable launcher's path when the running program is an installed copy
// (its executable lies in a version folder under ~/.local/lib/tovrane/ and
// the launcher is there to run); none otherwise.
std::optional<std::string> installed_launcher();

}  // namespace platform
