// Status texts of HTTP answers as the messages show them: the number, a
// blank and the standard reason phrase of the registered status codes.
#pragma once

#include <string>
#include <string_view>

namespace platform::http {

// The registered reason phrase of `status`; empty when it has none.
std::string_view reason_phrase(long status);

// "404 Not Found"; "599 <unknown status code>" for a code without a phrase.
std::string status_text(long status);

}  // namespace platform::http
