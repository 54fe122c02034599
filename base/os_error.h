#pragma once

#include <string>

namespace base {

// "{strerror} (os error {errno})", the form every operating-system failure
// takes in our error texts.
std::string os_error_text(int errnum);

// The same for the calling thread's current errno.
std::string last_os_error();

}  // namespace base
