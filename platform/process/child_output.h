// Reading a child's two output pipes to their ends at the same time, so a
// child that fills one pipe while we wait on the other never stalls.
#pragma once

#include <string>

#include "base/result.h"
#include "platform/files/fd.h"

namespace platform {

struct ChildOutput {
    std::string out;
    std::string err;
};

// Reads both until each reaches end-of-file; an invalid descriptor counts
// as empty.
base::Result<ChildOutput> read_both_outputs(UniqueFd out, UniqueFd err);

}  // namespace platform
