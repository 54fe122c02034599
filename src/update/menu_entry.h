// The installed program's menu entry, printed by the program itself for the
// installer, so that one writer makes every desktop entry of ours.
#pragma once

namespace tovrane::update {

// The switch the installer runs the program with, followed by the
// launcher's absolute path.
inline constexpr const char* PRINT_MENU_ENTRY_SWITCH = "--print-menu-entry";

// When the program was started as `tovrane --print-menu-entry LAUNCHER`,
// prints the menu entry on standard output and ends the process (exit 0,
// or 1 with the reason on standard error); returns otherwise.
void print_menu_entry_if_requested();

}  // namespace tovrane::update
