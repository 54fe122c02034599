/*
 * Holds the built-in modules and finds them by name. The constructor makes them once, and the
 * lookup walks them in that order, so the earlier of two equal names would win. The pointer it
 * returns is borrowed from modules_, and it is null for an unknown name.
 */
#include "platform/fw/core/core_modules.h"

#include "platform/fw/core/app_module.h"
#include "platform/fw/core/event_module.h"
#include "platform/fw/core/image_module.h"
#include "platform/fw/core/menu_module.h"
#include "platform/fw/core/path_module.h"
#include "platform/fw/core/resources_module.h"
#include "platform/fw/core/tray_module.h"
#include "platform/fw/core/webview_module.h"
#include "platform/fw/core/window_module.h"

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

Plugin* CoreModules::find(std::string_view name) const {
    for (const auto& m : modules_) {
        if (m->name() == name) return m.get();
    }
    return nullptr;
}

}  // namespace fw::core
