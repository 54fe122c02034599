/*
 * Answers the pages' questions about the running application from a table of small functions. A
 * call reaches its function through the table built at the end. The product name, version and
 * identifier come from the application's configuration, while the web view's version is asked of
 * the application and may come back as an error. The two listener commands share one function that
 * refuses them.
 */
#include "webview/core/app_module.h"

#include "webview/core/command_table.h"

namespace fw::core {
namespace {

using base::json::Json;

Answer name(const CommandCall& c) { return Json(c.app()->config().product_name); }
Answer version(const CommandCall& c) { return Json(c.app()->config().version); }
Answer identifier(const CommandCall& c) { return Json(c.app()->config().identifier); }
Answer shell_version(const CommandCall& c) { return answer_with(c.app()->web_view_version()); }
Answer bundle_type(const CommandCall&) { return Json(nullptr); }
Answer supports_multiple_windows(const CommandCall&) { return Json(true); }

// Serves both register_listener and remove_listener. For the event `back` the page reads
// "listening to the app event `back` is not supported on Linux".
Answer listener(const CommandCall& c) {
    return base::err(unsupported_on_linux("listening to the app event `" + c.text("event") + "`"));
}

}  // namespace

std::unique_ptr<Plugin> make_app_module() {
    using enum ArgKind;
    return make_module("app", {
                   {"name", Runs::Sync, {}, name},
                   {"version", Runs::Sync, {}, version},
                   {"identifier", Runs::Sync, {}, identifier},
                   {"shell_version", Runs::Sync, {}, shell_version},
                   {"bundle_type", Runs::Sync, {}, bundle_type},
                   {"supports_multiple_windows", Runs::Sync, {}, supports_multiple_windows},
                   {"register_listener", Runs::Sync, {{"event", Text}, {"handler", U32}}, listener},
                   {"remove_listener", Runs::Sync, {{"event", Text}, {"id", U32}}, listener},
               });
}

}  // namespace fw::core
