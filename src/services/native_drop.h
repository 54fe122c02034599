// Files and folders dragged from the desktop onto window "main": hover
// positions and the drop go to that window's page as events. Each dropped
// folder gets a marker file named by a random UUID in "local-folder-drops"
// of the product folder, holding the folder's path; the page receives the
// marker names. Old markers are deleted by a later drop.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "webview/window.h"

namespace tovrane {

inline constexpr std::size_t MAX_FOLDERS_PER_DROP = 16;

struct NativeDropTimings {
    // A marker older than this is deleted by the next drop.
    std::chrono::nanoseconds folder_drop_max_age = std::chrono::seconds(120);
};

struct NativeDropPayload {
    fw::DragPosition position;
    std::vector<std::string> files;
    std::vector<std::string> directories;
    std::vector<std::string> folders;
    bool rejected = false;
};

// The drop folder; the product folder's error when it has none. Creates
// nothing.
base::Result<std::string> local_folder_drops_dir();

// The listener of every window's events; acts on the drag events of "main".
void handle_native_drag_drop(fw::Window& window, const fw::WindowEvent& event);

// The file work of one drop, then its payload.
NativeDropPayload process_native_drop(const std::vector<std::string>& paths, fw::DragPosition position,
                                      const NativeDropTimings& timings = {});

base::json::Json to_json(const NativeDropPayload& payload);

// A random (version 4) UUID in its lower-case hyphenated form.
base::Result<std::string> new_uuid_v4();

}  // namespace tovrane
