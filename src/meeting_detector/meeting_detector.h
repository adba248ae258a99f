#pragma once
// The meeting detector: every few seconds it looks at the processes that hold running audio
// sessions, matches them against the meeting applications the front end configured, and reports
// "meeting_started" / "meeting_ended" as `meeting-detector-event` once a match has lasted long
// enough or has been gone long enough.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/result.h"
#include "platform/audio_backend.h"

namespace quarn::meeting_detector {

inline constexpr const char* kMeetingEvent = "meeting-detector-event";

struct MeetingApp {
    std::string id;
    std::string name;
    std::vector<std::string> bundle_ids;  // kept and logged; no Linux process carries one
    std::vector<std::string> process_names;
};

struct DetectorConfig {
    bool enabled = false;
    std::uint64_t start_debounce_secs = 15;  // 0 counts as 1 where used
    std::uint64_t end_grace_secs = 90;       // 0 counts as 1 where used
    std::vector<MeetingApp> apps;
};

// Decodes the front end's configuration; the error is the JSON decoder's message.
Result<DetectorConfig> decode_detector_config(const nlohmann::json& value);
// "enabled=.. debounce=..s grace=..s apps=[..]" as the configuration line shows it.
std::string describe_config(const DetectorConfig& config);

enum class MeetingPhase { idle, starting, in_meeting };
std::string_view phase_text(MeetingPhase phase);

struct AppRef {
    std::string id;
    std::string name;
    bool operator==(const AppRef&) const = default;
};

struct DetectorRuntime {
    using Instant = std::chrono::steady_clock::time_point;
    MeetingPhase phase = MeetingPhase::idle;
    std::optional<AppRef> current_app;
    std::optional<Instant> candidate_since;
    std::optional<Instant> last_seen;
    std::optional<std::string> meeting_started_at;
};

struct DetectorState {
    bool enabled = false;
    MeetingPhase phase = MeetingPhase::idle;
    std::optional<std::string> app;
    std::optional<std::string> meeting_started_at;
};
nlohmann::ordered_json to_json(const DetectorState& state);

struct MeetingEvent {
    std::string type;  // "meeting_started" or "meeting_ended"
    std::optional<std::string> app_id;
    std::optional<std::string> app_name;
    std::string detected_at;
    std::optional<std::uint64_t> duration_secs;
};
// Keys in the order type, appId, appName, detectedAt, durationSecs.
nlohmann::ordered_json to_json(const MeetingEvent& event);

// The managed state shared by the detector thread and the commands. The two locks are never held
// together.
class MeetingDetectorHandle {
public:
    static constexpr std::string_view kStateName = "MeetingDetectorHandle";

    DetectorState snapshot() const;
    // Replaces the configuration as given (no clamping) and answers the snapshot.
    DetectorState set_config(DetectorConfig config);
    DetectorConfig config() const;
    // Runs `step` on the runtime under its lock.
    template <typename F>
    auto with_runtime(F&& step) {
        std::lock_guard lock(m_runtime_mutex);
        return step(m_runtime);
    }

private:
    mutable std::mutex m_config_mutex;
    DetectorConfig m_config;
    mutable std::mutex m_runtime_mutex;
    DetectorRuntime m_runtime;
};

// Broadcasts an event with its payload to every window.
using EventEmitter = std::function<void(std::string_view event, const nlohmann::ordered_json& payload)>;

// Where passes read the time: the phase machine's instants and the events' UTC time. Tests drive
// it by hand instead of sleeping.
struct DetectorClock {
    std::function<std::chrono::steady_clock::time_point()> steady = [] { return std::chrono::steady_clock::now(); };
    std::function<std::chrono::system_clock::time_point()> utc = [] { return std::chrono::system_clock::now(); };
};

struct DetectorOptions {
    DetectorOptions(std::chrono::milliseconds period_ = std::chrono::seconds(3), DetectorClock clock_ = {})
        : period(period_), clock(std::move(clock_)) {}

    std::chrono::milliseconds period;
    DetectorClock clock;
};

// The thread "meeting-detector"; passes run until the object is destroyed.
class DetectorThread {
public:
    DetectorThread() = default;
    ~DetectorThread();
    DetectorThread(const DetectorThread&) = delete;
    DetectorThread& operator=(const DetectorThread&) = delete;

private:
    friend std::unique_ptr<DetectorThread> spawn_detector(std::shared_ptr<MeetingDetectorHandle>,
                                                          std::shared_ptr<platform::AudioBackend>, EventEmitter,
                                                          DetectorOptions);
    struct Stop;
    std::shared_ptr<Stop> m_stop;
    std::thread m_thread;
};

// Starts the detector; logs "Failed to spawn meeting detector: {}" and answers null when the
// thread cannot start. Keep the result for as long as detection should run.
std::unique_ptr<DetectorThread> spawn_detector(std::shared_ptr<MeetingDetectorHandle> handle,
                                               std::shared_ptr<platform::AudioBackend> backend,
                                               EventEmitter emit, DetectorOptions options = {});

// The commands `meeting_detector_get_state` and `meeting_detector_set_config`.
Result<nlohmann::ordered_json> meeting_detector_get_state(const MeetingDetectorHandle& handle);
Result<nlohmann::ordered_json> meeting_detector_set_config(MeetingDetectorHandle& handle, DetectorConfig config);

}  // namespace quarn::meeting_detector
