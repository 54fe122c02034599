// src/app: the top of the desktop program (entry and run function, set-up
// hook, loading page, page generation, window geometry, menu, tray, exit).
//
// The whole life of the desktop program on its main thread.
#pragma once

namespace tovrane {

// Never returns: the process ends inside it.
[[noreturn]] void run_app();

// The three banner lines.
void print_banner();

}  // namespace tovrane
