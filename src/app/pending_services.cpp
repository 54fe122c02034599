#include "src/app/pending_services.h"


#include "base/log.h"

namespace tovrane {
namespace {

constexpr std::string_view TARGET = "tovrane";

}  // namespace

base::Status PendingPlugin::setup(const fw::AppHandlePtr& app) {
    (void)app;
    base::log::warn(TARGET, "[startup] The {} plugin is not built yet; it is registered without effect", name_);
    return {};
}

void register_notification_click_handler(const fw::AppHandlePtr& app) {
    (void)app;
    base::log::warn(TARGET, "[startup] Notification clicks are not built yet; no click handler registered");
}

void run_registry_prewarm(const fw::AppHandlePtr& app) {
    (void)app;
    base::log::warn("tovrane::meeting_audio_commands", "[MeetingMedia] Registry pre-warm not built yet; skipped");
}

void start_meeting_call_detector(const fw::AppHandlePtr& app) {
    (void)app;
    base::log::warn("tovrane::microphone_detection", "[MeetingCallDetection] Call detection is not built yet; not started");
}

void start_power_monitor() {
    base::log::warn("tovrane::power", "[startup] The wake-from-sleep gap detector is not built yet; not started");
}

}  // namespace tovrane
