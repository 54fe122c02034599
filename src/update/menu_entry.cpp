/*
 * Answers the menu entry switch by printing the entry for the given launcher path and ending the
 * process.
 */
#include "src/update/menu_entry.h"

#include <cstdio>

#include "base/console.h"
#include "platform/desktop/url_scheme.h"
#include "platform/process/process_info.h"

namespace tovrane::update {

void print_menu_entry_if_requested() {
    const auto& args = platform::process_args();
    if (args.size() != 3 || args[1] != PRINT_MENU_ENTRY_SWITCH) return;
    const auto text = platform::menu_entry_text(
        {"Tovrane", "Desktop AI assistant", "tovrane", "tovrane", "tovrane", args[2]});
    if (!text) {
        base::console::errf("❌ {}", text.error());
        platform::exit_process(1);
    }
    std::fputs(text->c_str(), stdout);
    // Output is buffered, so a failed write may show only at this flush, which therefore decides
    // the exit code.
    platform::exit_process(std::fflush(stdout) == 0 ? 0 : 1);
}

}  // namespace tovrane::update
