// Deep links: the current user's desktop learns that URLs of our scheme
// ("tovrane:...") open this program, through a desktop entry in the user's
// applications folder and the default association in "mimeapps.list".
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace platform {

struct UrlSchemeHandler {
    std::string scheme;      // "tovrane"
    std::string desktop_id;  // the entry's file name, "{...}.desktop"
    std::string name;        // shown by launchers
    std::string executable;  // absolute path of the program
};

// An installed program's menu entry, which also claims its scheme.
struct MenuEntry {
    std::string name;      // "Tovrane"
    std::string comment;   // one line for the menu
    std::string icon;      // the icon's theme name
    std::string wm_class;  // the windows' class, which desktops match
    std::string scheme;    // "tovrane"
    std::string launcher;  // absolute path of the stable launcher
};

// The menu entry's text: the one writer of an installed program's entry
// (the installer prints it through the program). The Exec line names the
// launcher as the handler entry names its program.
base::Result<std::string> menu_entry_text(const MenuEntry& entry);

// Writes the desktop entry to $XDG_DATA_HOME/applications (default
// ~/.local/share/applications) and makes it the default handler of
// "x-scheme-handler/{scheme}" in $XDG_CONFIG_HOME/mimeapps.list (default
// ~/.config), keeping everything else in that file.
base::Status register_url_scheme(const UrlSchemeHandler& handler);

// Makes the existing entry `desktop_id` the default handler of
// "x-scheme-handler/{scheme}" in mimeapps.list, writing no entry: an
// installed program's menu entry already claims the scheme.
base::Status claim_url_scheme(const std::string& scheme, const std::string& desktop_id);

// The desktop entry's text (exposed for tests).
base::Result<std::string> desktop_entry_text(const UrlSchemeHandler& handler);

// Whether `arg` is a URL of `scheme`; scheme names ignore ASCII case.
bool is_scheme_url(std::string_view arg, std::string_view scheme);

}  // namespace platform
