/*
 * Implements the handle's locked accessors and the JSON form of its state. Configuration and
 * runtime sit behind separate mutexes, and each accessor takes only one of them at a time.
 */
#include <nlohmann/json.hpp>

#include "logging/logging.h"
#include "meeting_detector/meeting_detector.h"

namespace quarn::meeting_detector {

std::string_view phase_text(MeetingPhase phase) {
    switch (phase) {
        case MeetingPhase::starting: return "starting";
        case MeetingPhase::in_meeting: return "in_meeting";
        // Any phase other than the two named ones reads as "idle".
        default: return "idle";
    }
}

DetectorState MeetingDetectorHandle::snapshot() const {
    DetectorState state;
    // config() takes and releases the config lock before the runtime lock is taken, so the two
    // locks are never held together.
    state.enabled = config().enabled;
    std::lock_guard lock(m_runtime_mutex);
    state.phase = m_runtime.phase;
    if (m_runtime.current_app) state.app = m_runtime.current_app->name;
    state.meeting_started_at = m_runtime.meeting_started_at;
    return state;
}

DetectorState MeetingDetectorHandle::set_config(DetectorConfig config) {
    // The description is built while config is still intact, because config is moved into m_config
    // below.
    std::string described = describe_config(config);
    {
        std::lock_guard lock(m_config_mutex);
        m_config = std::move(config);
    }
    logging::info("meeting_detector", "Meeting detector config: {}", described);
    // The new enabled flag shows at once, but phase and app change only on the detector's next
    // pass.
    return snapshot();
}

DetectorConfig MeetingDetectorHandle::config() const {
    std::lock_guard lock(m_config_mutex);
    return m_config;
}

// Keys come out in the order enabled, phase, app, meetingStartedAt, and an absent app or start
// time becomes null.
nlohmann::ordered_json to_json(const DetectorState& state) {
    auto text_or_null = [](const std::optional<std::string>& text) {
        return text ? nlohmann::ordered_json(*text) : nlohmann::ordered_json();
    };
    return {{"enabled", state.enabled},
            {"phase", phase_text(state.phase)},
            {"app", text_or_null(state.app)},
            {"meetingStartedAt", text_or_null(state.meeting_started_at)}};
}

Result<nlohmann::ordered_json> meeting_detector_get_state(const MeetingDetectorHandle& handle) {
    return to_json(handle.snapshot());
}

Result<nlohmann::ordered_json> meeting_detector_set_config(MeetingDetectorHandle& handle, DetectorConfig config) {
    return to_json(handle.set_config(std::move(config)));
}

}  // namespace quarn::meeting_detector
