/*
 * Services that only write a warning to the log and return at once, so the start-up carries on
 * without them.
 */
#include "src/app/pending_services.h"

#include "base/log.h"

namespace tovrane {
namespace {

constexpr std::string_view TARGET = "tovrane";

}  // namespace

base::Status PendingPlugin::setup(const fw::AppHandlePtr& app) {
    (void)app;
    base::log::warn(TARGET, "[startup] The {} plugin is not built yet; it is registered without effect", name_);
    // Success is reported although nothing was set up.
    return {};
}

void run_registry_prewarm(const fw::AppHandlePtr& app) {
    (void)app;
    base::log::warn("tovrane::meeting_audio_commands", "[MeetingMedia] Registry pre-warm not built yet; skipped");
}

}  // namespace tovrane
