/*
 * Tells the current user's desktop which program opens URLs of a scheme. Registering builds a
 * desktop entry from checked fields, writes it to the applications folder and then points
 * mimeapps.list at it; claiming does only the last step. Menu entries go through the same checks
 * and Exec quoting, but their text is only returned. No state is kept between calls: the
 * association list is loaded, changed in memory and written back whole.
 */
#include "platform/desktop/url_scheme.h"

#include <glib.h>

#include <filesystem>
#include <initializer_list>
#include <memory>
#include <optional>
#include <system_error>

#include <fmt/format.h>

#include "base/os_error.h"
#include "base/utf8.h"
#include "platform/desktop/glib_owner.h"
#include "platform/files/files.h"
#include "platform/files/known_folders.h"

namespace platform {
namespace {

using KeyFile = glib::Owned<GKeyFile>;
using Error = glib::Owned<GError>;

// An empty or relative variable counts as unset: with XDG_DATA_HOME=data and HOME=/home/u the
// result is /home/u/.local/share. Without an absolute path in either variable there is no result,
// and the callers give up.
std::optional<std::string> xdg_home(const char* var, const char* home_relative) {
    if (auto v = env_var(var); v && !v->empty() && (*v)[0] == '/') return v;
    if (auto home = env_var("HOME"); home && !home->empty() && (*home)[0] == '/') return *home + "/" + home_relative;
    return std::nullopt;
}

// The Exec key's program as the desktop entry rules want it: as it is when
// it holds no reserved character (launchers that split the line themselves,
// as xdg-open without a known desktop does, run it then), else in double
// quotes where `"`, `` ` ``, `$` and `\` take a backslash, and the key's own
// string escaping doubles every backslash; `%` is always doubled.
std::string exec_program(std::string_view path) {
    constexpr std::string_view reserved = " \t\n\"'\\><~|&;$*?#`()";
    std::string out;
    // The percent sign is not in the reserved set, so /opt/50% stays unquoted and still becomes
    // /opt/50%%; a single one would be read as the start of a field code.
    if (path.find_first_of(reserved) == std::string_view::npos) {
        for (char c : path) out += c == '%' ? std::string("%%") : std::string(1, c);
        return out;
    }
    out = "\"";
    for (char c : path) {
        // Two backslashes are written so that one is left after the key file's own unescaping: /a
        // b/$x is stored as "/a b/\\$x" and read back as "/a b/\$x", which unquotes to the path. A
        // backslash needs four for the same reason.
        if (c == '"' || c == '`' || c == '$') {
            out += "\\\\";
            out += c;
        } else if (c == '\\') {
            out += "\\\\\\\\";
        } else if (c == '%') {
            out += "%%";
        } else {
            out += c;
        }
    }
    return out + "\"";
}

base::Status write_text(const std::string& path, std::string_view text) {
    std::error_code ec;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
    // create_directories also returns false for a folder that already exists, so the error code
    // alone tells a failure.
    if (ec) return base::err(fmt::format("Failed to create dir: {}", base::os_error_text(ec.value())));
    if (auto replaced = replace_file(path, text); !replaced) {
        return base::err(fmt::format("Failed to write {}: {}", path, replaced.error().error.text()));
    }
    return {};
}

base::Status set_default_handler(const std::string& mimeapps, const std::string& mime_type,
                                 const std::string& desktop_id) {
    KeyFile file(g_key_file_new());
    GError* raw = nullptr;
    // The whole file is written back, so anything dropped while loading, such as comments or other
    // languages' values, would be lost from it.
    const int keep = G_KEY_FILE_KEEP_COMMENTS | G_KEY_FILE_KEEP_TRANSLATIONS;
    // A missing file is no failure: the key file stays empty, gains both groups below and is
    // written as a new list.
    if (!g_key_file_load_from_file(file.get(), mimeapps.c_str(), static_cast<GKeyFileFlags>(keep), &raw)) {
        Error error(raw);
        // A file we cannot read as a key file is the user's; leave it alone.
        if (!g_error_matches(error.get(), G_FILE_ERROR, G_FILE_ERROR_NOENT)) {
            return base::err(fmt::format("Failed to read {}: {}", mimeapps, error->message));
        }
    }
    g_key_file_set_string(file.get(), "Default Applications", mime_type.c_str(), (desktop_id + ";").c_str());

    // Ours first among the added associations, the others kept after it.
    std::string added = desktop_id + ";";
    gsize count = 0;
    if (gchar** list = g_key_file_get_string_list(file.get(), "Added Associations", mime_type.c_str(), &count,
                                                  nullptr)) {
        for (gsize i = 0; i < count; ++i) {
            // Our own id already stands first, so skipping it here keeps repeated registration
            // from adding duplicates: a;ours;b; becomes ours;a;b;.
            if (desktop_id != list[i] && list[i][0] != '\0') added += std::string(list[i]) + ";";
        }
        g_strfreev(list);
    }
    g_key_file_set_string(file.get(), "Added Associations", mime_type.c_str(), added.c_str());

    gsize length = 0;
    const glib::Owned<gchar> data(g_key_file_to_data(file.get(), &length, nullptr));
    // A linked list (dotfiles kept elsewhere) is edited where it lies, so
    // the link stays a link.
    std::string target = mimeapps;
    if (auto real = real_path(mimeapps)) target = *real;
    return write_text(target, std::string_view(data.get(), length));
}

}  // namespace

namespace {

// Desktop entry values are one line of UTF-8.
base::Status check_fields(std::initializer_list<const std::string*> fields, const std::string& program) {
    for (const std::string* field : fields) {
        if (!base::utf8::is_valid(*field)) return base::err("desktop entry fields must be UTF-8");
        for (char c : *field) {
            // The cast keeps the bytes of multibyte characters, negative where char is signed,
            // from counting as below 0x20. A newline let through would end the value and start
            // another line of the entry.
            if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
                return base::err("desktop entry fields must not hold control characters");
            }
        }
    }
    if (program.empty() || program[0] != '/') return base::err(fmt::format("executable path is not absolute: {}", program));
    return {};
}

}  // namespace

base::Result<std::string> desktop_entry_text(const UrlSchemeHandler& handler) {
    if (auto st = check_fields({&handler.scheme, &handler.name, &handler.executable}, handler.executable); !st) {
        return base::err(st.error());
    }
    // %u hands the program a single URL, and NoDisplay keeps the entry out of menus while it still
    // handles the scheme.
    return fmt::format(
        "[Desktop Entry]\n"
        "Type=Application\n"
        "Name={}\n"
        "Exec={} %u\n"
        "Terminal=false\n"
        "NoDisplay=true\n"
        "MimeType=x-scheme-handler/{};\n",
        handler.name, exec_program(handler.executable), handler.scheme);
}

base::Result<std::string> menu_entry_text(const MenuEntry& entry) {
    if (auto st = check_fields({&entry.name, &entry.comment, &entry.icon, &entry.wm_class, &entry.scheme, &entry.launcher},
                               entry.launcher);
        !st) {
        return base::err(st.error());
    }
    return fmt::format(
        "[Desktop Entry]\n"
        "Type=Application\n"
        "Name={}\n"
        "Comment={}\n"
        "Exec={} %U\n"
        "Icon={}\n"
        "Terminal=false\n"
        "StartupWMClass={}\n"
        "Categories=Utility;\n"
        "MimeType=x-scheme-handler/{};\n",
        entry.name, entry.comment, exec_program(entry.launcher), entry.icon, entry.wm_class, entry.scheme);
}

// The entry is written before the association, so a failed write does not make mimeapps.list name
// an entry that was not stored. If only the association fails, the new entry stays on disk.
base::Status register_url_scheme(const UrlSchemeHandler& handler) {
    auto entry = desktop_entry_text(handler);
    if (!entry) return base::err(entry.error());
    const auto data_home = xdg_home("XDG_DATA_HOME", ".local/share");
    const auto config_home = xdg_home("XDG_CONFIG_HOME", ".config");
    if (!data_home || !config_home) return base::err("no home folder to register the URL scheme in");

    if (auto st = write_text(*data_home + "/applications/" + handler.desktop_id, *entry); !st) return st;
    return set_default_handler(*config_home + "/mimeapps.list", "x-scheme-handler/" + handler.scheme,
                               handler.desktop_id);
}

base::Status claim_url_scheme(const std::string& scheme, const std::string& desktop_id) {
    const auto config_home = xdg_home("XDG_CONFIG_HOME", ".config");
    if (!config_home) return base::err("no home folder to register the URL scheme in");
    return set_default_handler(*config_home + "/mimeapps.list", "x-scheme-handler/" + scheme, desktop_id);
}

// The length test makes the index after the scheme valid. For the scheme tovrane, TOVRANE:open has
// its colon at index 7 and matches, while tovranex:open has an x there and does not.
bool is_scheme_url(std::string_view arg, std::string_view scheme) {
    if (arg.size() <= scheme.size() || arg[scheme.size()] != ':') return false;
    return base::utf8::ascii_lower(arg.substr(0, scheme.size())) == base::utf8::ascii_lower(scheme);
}

}  // namespace platform
