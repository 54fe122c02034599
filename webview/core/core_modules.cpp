/*
 * Builds the nine core modules once, in the constructor, and finds one by name with a walk over
 * the list. The list owns the modules, so a pointer from the search is good only while this object
 * lives.
 */
#include "webview/core/core_modules.h"

#include "webview/core/app_module.h"
#include "webview/core/event_module.h"
#include "webview/core/image_module.h"
#include "webview/core/menu_module.h"
#include "webview/core/path_module.h"
#include "webview/core/resources_module.h"
#include "webview/core/tray_module.h"
#include "webview/core/webview_module.h"
#include "webview/core/window_module.h"

namespace fw::core {

CoreModules::CoreModules() {
    modules_.push_back(make_event_module());
    modules_.push_back(make_window_module());
    modules_.push_back(make_webview_module());
    modules_.push_back(make_app_module());
    modules_.push_back(make_path_module());
    modules_.push_back(make_image_module());
    modules_.push_back(make_resources_module());
    modules_.push_back(make_menu_module());
    modules_.push_back(make_tray_module());
}

// Names are compared exactly, and the first match ends the walk.
Plugin* CoreModules::find(std::string_view name) const {
    for (const auto& m : modules_) {
        if (m->name() == name) return m.get();
    }
    return nullptr;
}

}  // namespace fw::core
