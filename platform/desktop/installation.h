// Where the per-user installer puts the program (the layout comes from
// scripts/installer/layout.sh): each version's files in a folder of its own
// under ~/.local/lib/tovrane/, carrying a version marker; the link "current"
// there, which the installer turns to the newest version by rename; and a
// stable launcher, ~/.local/bin/tovrane, that starts what "current" names.
// A program run from a build folder is not installed.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"

namespace platform {

// The stable launcher's path when the running program is an installed copy
// (its executable lies in a version folder under the install folder and the
// launcher is there to run); none otherwise.
std::optional<std::string> installed_launcher();

// The menu entry's desktop id ("tovrane.desktop"): the one entry that claims
// the program's scheme once it is installed.
std::string installed_desktop_id();

// Removes the folders of other versions when the running program is the
// installed version the launcher starts: only real folders beside its own
// that carry the version marker. A folder whose program is running is
// removed once that program has ended, if it ends within
// `wait_for_running`, and kept otherwise. Gives the folders removed;
// nothing when the program is not installed or not the current version.
base::Result<std::vector<std::string>> remove_older_versions(std::chrono::milliseconds wait_for_running);

}  // namespace platform
