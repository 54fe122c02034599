/*
 * Collects an application's handlers and plugins through chained calls, then runs it and ends the
 * process with its exit code. Setting a handler again replaces the earlier one, while plugins
 * accumulate in registration order, which is the order they are later called in.
 */
#include "webview/app.h"

#include "platform/process/process_info.h"

namespace fw {

Builder& Builder::on_window_event(WindowEventHandler handler) {
    window_event_handler = std::move(handler);
    return *this;
}

Builder& Builder::on_page_load(PageLoadHandler handler) {
    page_load_handler = std::move(handler);
    return *this;
}

Builder& Builder::plugin(std::unique_ptr<Plugin> p) {
    plugins.push_back(std::move(p));
    return *this;
}

Builder& Builder::invoke_handler(InvokeHandler handler) {
    invoke = std::move(handler);
    return *this;
}

Builder& Builder::setup(SetupHook hook) {
    setup_hook = std::move(hook);
    return *this;
}

void App::run(RunEventHandler on_run_event) {
    const int code = run_return(std::move(on_run_event));
    platform::exit_process(code);
}

}  // namespace fw
