// How a core module of the web-view layer serves its commands: one entry
// of the framework's command table per command (webview/command_table.h).
// A body returns its JSON answer or the error text the page receives; a
// bad argument reads "invalid args `{key}` for command `{command}`:
// {cause}".
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "webview/app_handle.h"
#include "webview/command_table.h"

namespace fw::core {

using Answer = base::Result<base::json::Json>;

// "{what} is not supported on Linux": the answer of an operation that only
// other desktops have.
std::string unsupported_on_linux(std::string_view what);

// The answer of an operation that gives nothing back: null, or its error.
Answer done(const base::Status& status);

// The answer `to_json(value)` of a successful `result`, or its error.
template <class T, class F>
Answer answer_with(base::Result<T> result, F to_json) {
    if (!result) return base::err(result.error());
    return to_json(std::move(*result));
}
template <class T>
Answer answer_with(base::Result<T> result) {
    return answer_with(std::move(result), [](T v) { return base::json::Json(std::move(v)); });
}

// The application's resource table ("this application holds no resources"
// without one).
base::Result<ResourceTable*> resource_table(const CommandCall& c);

// A core module: its name ("window", "path", …) and its table. A call
// whose application is gone is refused before its arguments are read.
std::unique_ptr<Plugin> make_module(std::string_view name, std::vector<CommandEntry> table);

}  // namespace fw::core
