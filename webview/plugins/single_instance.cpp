/*
 * Makes sure one start of the application holds the instance and sends the others away. setup()
 * tries the claim with this start's arguments and folder; it then either keeps the claim, or ends
 * the process through end_process and returns an error. In the holder, later starts arrive on the
 * listener's thread and are passed to the callback on the main thread, until the Exit event
 * releases the claim.
 */
#include "webview/plugins/single_instance.h"

#include <fmt/format.h>

#include "base/console.h"
#include "base/log.h"
#include "webview/app.h"
#include "platform/process/process_info.h"

namespace fw {
namespace {

constexpr std::string_view LOG_TARGET = "tovrane::single_instance";

// A folder that cannot be read becomes an empty text, so it does not keep a start from being
// handed over.
std::string working_dir() { return platform::current_dir().value_or(std::string()); }

}  // namespace

SingleInstancePlugin::SingleInstancePlugin(Callback callback, Options options)
    : callback_(std::move(callback)), options_(std::move(options)) {
    // Calling an empty std::function throws, so the default is filled in here and the later calls
    // need no check.
    if (!options_.end_process) options_.end_process = [](int code) { platform::exit_process(code); };
}

base::Status SingleInstancePlugin::setup(const AppHandlePtr& app) {
    const platform::SecondStart self{platform::process_args(), working_dir()};
    // The listener thread must not keep the application alive.
    std::weak_ptr<AppHandle> weak = app;
    // The callback is copied, so the listener does not depend on the plugin object. The queued
    // task holds the strong handle, which keeps the application valid until the callback has run.
    auto on_second = [weak, callback = callback_](platform::SecondStart start) {
        auto handle = weak.lock();
        if (!handle || !callback) return;
        handle->run_on_main_thread([handle, callback, start = std::move(start)] {
            callback(*handle, start.args, start.cwd);
        });
    };
    auto claim = platform::claim_single_instance(app->config().identifier, self, std::move(on_second),
                                                 options_.timings);
    // Running unclaimed would let the next start become a second first
    // instance, whose port clean-up ends this one's server: a start that
    // cannot claim or hand over ends here.
    if (!claim) {
        return end_start(fmt::format("❌ Cannot start: the single-instance claim is not safe: {}", claim.error()));
    }
    if (claim->handed_over()) {
        if (claim->handover_error) {
            return end_start(fmt::format("❌ Cannot start: the running instance did not take over this start: {}",
                                         *claim->handover_error));
        }
        base::log::info(LOG_TARGET, "[single-instance] Handed over to the running instance");
        options_.end_process(0);
        // Reached only when end_process returns; the error then stops the build, so this start
        // does not go on beside the first.
        return base::err("handed over to the running instance");
    }
    claim_ = std::move(claim->primary);
    return {};
}

base::Status SingleInstancePlugin::end_start(const std::string& line) {
    base::console::err(line);
    options_.end_process(1);
    return base::err(line);
}

void SingleInstancePlugin::on_run_event(AppHandle&, const RunEvent& event) {
    // claim_ is null where setup() ended the start, hence the check.
    if (event.kind == RunEvent::Kind::Exit && claim_) claim_->release();
}

}  // namespace fw
