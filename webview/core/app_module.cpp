#include "webview/core/app_module.h"

#include "webview/core/command_table.h"

namespace fw::core {
namespace {

using base::json::Json;

Json name(Call& c) { return c.app.config().product_name; }
Json version(Call& c) { return c.app.config().version; }
Json identifier(Call& c) { return c.app.config().identifier; }
Json shell_version(Call& c) { return take(c.app.web_view_version()); }
Json bundle_type(Call&) { return nullptr; }
Json supports_multiple_windows(Call&) { return true; }

Json register_listener(Call& c) {
    const auto event = c.args.text("event");
    (void)c.args.u32("handler");
    fail(unsupported("listening to the app event `" + event + "`"));
}

Json remove_listener(Call& c) {
    const auto event = c.args.text("event");
    (void)c.args.u32("id");
    fail(unsupported("listening to the app event `" + event + "`"));
}

}  // namespace

std::unique_ptr<Plugin> make_app_module() {
    return std::make_unique<TableModule>("app", std::vector<Command>{
                                                    {"name", name},
                                                    {"version", version},
                                                    {"identifier", identifier},
                                                    {"shell_version", shell_version},
                                                    {"bundle_type", bundle_type},
                                                    {"supports_multiple_windows", supports_multiple_windows},
                                                    {"register_listener", register_listener},
                                                    {"remove_listener", remove_listener},
                                                });
}

}  // namespace fw::core
