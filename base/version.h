// The version compiled into the programs. CMake sets it once and writes it
// into one generated source file that every program links, so a build of
// another version relinks and recompiles nothing else.
#pragma once

#include <string_view>

namespace base {

// "major.minor.patch", as the build was configured.
std::string_view version();

}  // namespace base
