// A copy of a file that no process can change any more: an anonymous
// in-memory file, sealed against writes, growth and shrinking, for running
// exactly the bytes that were checked. The file it came from may be
// renamed over or rewritten afterwards; the copy stays as it was.
#pragma once

#include <string>

#include "base/result.h"
#include "platform/files/fd.h"

namespace platform {

// Copies everything `fd` holds (from offset 0, without moving its offset)
// into a new sealed file named `name` (a label only; it has no path), with
// mode 0700 so that it can be run. The result is a read-only descriptor,
// close-on-exec. The error is the OS error text.
base::Result<UniqueFd> sealed_copy(int fd, const std::string& name);

}  // namespace platform
