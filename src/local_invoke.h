// The command handler of the pages until the full command table is in
// place: it answers the start-up timeline to window "main" on the local
// server's pages and refuses everything else.
#pragma once

#include "platform/fw/app_handle.h"

namespace tovrane {

void handle_invoke(fw::Invocation call, fw::Responder respond);

}  // namespace tovrane
