// The meeting detector's managed state, commands and start-up step.

#include <nlohmann/json.hpp>

#include "meeting_detector/meeting_detector.h"
#include "platform/audio_backend.h"
#include "shell/shell.h"

namespace quarn::meeting_detector {
namespace {

using shell::Invocation;

constexpr std::string_view kHandleKey = "handle";

// The detector runs until the application exits; its events go to every window.
Result<void> start_detector(const host::AppHandle& app) {
    auto handle = app.state<MeetingDetectorHandle>();
    auto services = app.state<shell::RunningServices>();
    // Both states must already be managed; otherwise the setup step fails with this message.
    if (!handle || !services) return fail("the meeting detector's state is not managed");
    // The lambda copies the app handle, so the detector thread can keep emitting after
    // start_detector has returned.
    auto emit = [app](std::string_view event, const host::Json& payload) { app.emit(event, payload); };
    // A thread that cannot start has logged why; start-up goes on without it.
    if (auto detector = spawn_detector(std::move(handle), platform::audio_backend(), std::move(emit)))
        services->keep(std::shared_ptr<DetectorThread>(std::move(detector)));
    // Succeeds even when spawn_detector answered null, so a missing thread never fails start-up.
    return {};
}

}  // namespace

void register_commands(shell::Registry& registry) {
    registry.provide_state<MeetingDetectorHandle>(
        [](const host::AppHandle&) { return std::make_shared<MeetingDetectorHandle>(); });
    // The decoder only validates: the decoded config is thrown away and only
    // decode_detector_config's error message is passed on.
    registry.provide_record_decoder("DetectorConfig", [](const nlohmann::json& value) -> Result<void> {
        auto config = decode_detector_config(value);
        if (!config) return fail(std::move(config).error());
        return {};
    });
    registry.bind("meeting_detector_get_state", [](Invocation& call) -> Result<host::Json> {
        // TRY returns the error at once when no handle state is found under "handle".
        auto handle = TRY(call.state<MeetingDetectorHandle>(kHandleKey));
        return meeting_detector_get_state(*handle);
    });
    registry.bind("meeting_detector_set_config", [](Invocation& call) -> Result<host::Json> {
        auto handle = TRY(call.state<MeetingDetectorHandle>(kHandleKey));
        // A missing or malformed "config" argument fails here, before the handle is touched.
        auto config = TRY(decode_detector_config(call.json("config")));
        return meeting_detector_set_config(*handle, std::move(config));
    });
    // start_detector reads the handle provided above and the RunningServices state, so both must
    // be managed by the time this step runs.
    registry.provide_setup_step(shell::SetupStep::meeting_detector, start_detector);
}

}  // namespace quarn::meeting_detector
