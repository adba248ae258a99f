/*
 * Runs one detector pass using steady_clock and system_clock directly. The pass filters out its
 * own processes, matches the rest against the configured apps, and logs the sample and any phase
 * change when they differ. It steps the phase machine under the runtime lock and emits any event
 * after the lock is released.
 */
#include <unistd.h>

#include <algorithm>
#include <exception>
#include <tuple>

#include <nlohmann/json.hpp>

#include "logging/logging.h"
#include "meeting_detector/detector_pass.h"

namespace quarn::meeting_detector {
namespace {

constexpr const char* kModule = "meeting_detector";

// Our own process, and helpers that capture audio on our behalf, are never a meeting.
void drop_own(std::vector<ActiveProcess>& processes) {
    const auto own = static_cast<std::uint32_t>(::getpid());
    std::erase_if(processes, [&](const ActiveProcess& process) {
        // A process is dropped when its pid is our own or its name contains "audio-capture".
        return process.pid == own || (process.name && process.name->find("audio-capture") != std::string::npos);
    });
}

void emit_event(const EventEmitter& emit, const MeetingEvent& event) {
    logging::info(kModule, "Meeting detector: {} ({})", event.type, event.app_name.value_or(""));
    try {
        // Throwing emitters are logged and swallowed, so one bad emit does not end the thread.
        emit(kMeetingEvent, nlohmann::json(to_json(event)));
    } catch (const std::exception& error) {
        logging::error(kModule, "Failed to emit meeting detector event: {}", error.what());
    }
}

}  // namespace

void poll_once(MeetingDetectorHandle& handle, platform::AudioBackend& backend, const EventEmitter& emit,
               PollMemory& memory) {
    DetectorConfig config = handle.config();
    // An empty last_enabled differs from either value, so the first pass logs.
    if (memory.last_enabled != config.enabled) {
        logging::info(kModule, "Meeting detector {}", config.enabled ? "enabled, sampling active audio processes" : "disabled");
        memory.last_enabled = config.enabled;
    }
    // Disabling resets the runtime to idle and emits nothing.
    if (!config.enabled) {
        memory.last_sample.reset();
        handle.with_runtime([](DetectorRuntime& runtime) { runtime = {}; });
        return;
    }

    auto processes = collect_active_processes(backend);
    drop_own(processes);
    auto matched = match_apps(processes, config.apps);
    std::string sample = sample_text(processes, matched);
    if (memory.last_sample != sample) logging::info(kModule, "Meeting detector sample: {}", sample);
    memory.last_sample = std::move(sample);

    // A configured 0 counts as 1 second for both debounce and grace.
    const auto debounce = std::max<std::uint64_t>(config.start_debounce_secs, 1);
    const auto grace = std::max<std::uint64_t>(config.end_grace_secs, 1);
    auto [before, after, event] = handle.with_runtime([&](DetectorRuntime& runtime) {
        MeetingPhase old_phase = runtime.phase;
        // Both clocks are read while the runtime lock is held.
        auto produced = advance_phase(runtime, matched, std::chrono::steady_clock::now(),
                                      rfc3339_utc(std::chrono::system_clock::now()), debounce, grace);
        return std::tuple{old_phase, runtime.phase, std::move(produced)};
    });
    if (before != after) logging::info(kModule, "Meeting detector phase: {} -> {}", phase_text(before), phase_text(after));
    if (event) emit_event(emit, *event);
}

}  // namespace quarn::meeting_detector
