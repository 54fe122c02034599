// The choosers and questions the dialog plugin puts in front of the user,
// as the backends show them: a message with buttons, and the file chooser.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "webview/menu.h"

namespace fw {

struct FileFilter {
    std::string name;
    // Without the dot ("png"); "*" admits every file.
    std::vector<std::string> extensions;
};

struct FileDialog {
    std::optional<std::string> title;
    // A folder to start in, or a file whose folder to start in.
    std::optional<std::string> default_path;
    std::vector<FileFilter> filters;
    bool directory = false;  // folders instead of files
    bool multiple = false;
    // The window the chooser belongs to; none when it stands alone.
    std::optional<std::string> parent;
};

struct QuestionDialog {
    MessageDialog message;
    // Button labels from left to right; the last is the default.
    std::vector<std::string> buttons;
    std::optional<std::string> parent;
};

// The chosen paths as the system's bytes, none when the user cancelled; an
// error when no chooser can be shown.
using FileChoice = std::function<void(base::Result<std::optional<std::vector<std::string>>>)>;
// The index of the chosen button, none when the dialog was closed without
// one; an error when no dialog can be shown.
using ButtonChoice = std::function<void(base::Result<std::optional<std::size_t>>)>;

}  // namespace fw
