/*
 * Runs detector passes on a background thread with an injectable clock. The thread waits one
 * period, runs poll_once, and repeats until the shared stop flag is set. A pass copies the
 * configuration, resets everything when it is disabled, and otherwise samples processes, drops its
 * own, matches them against the configured apps, and logs the sample when it changes. It then
 * steps the phase machine under the runtime lock and emits any event after the lock is released.
 */
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <system_error>
#include <tuple>

#include <nlohmann/json.hpp>

#include "core/thread.h"
#include "logging/logging.h"
#include "meeting_detector/detector_loop.h"
#include "meeting_detector/phase_machine.h"
#include "meeting_detector/process_matching.h"

namespace quarn::meeting_detector {
namespace {

constexpr const char* kModule = "meeting_detector";

// Our own process, and helpers that capture audio on our behalf, are never a meeting.
void drop_own(std::vector<ActiveProcess>& processes) {
    // The pid is cast to match ActiveProcess::pid. A process without a name can be dropped only by
    // pid.
    const auto own = static_cast<std::uint32_t>(::getpid());
    std::erase_if(processes, [&](const ActiveProcess& process) {
        // This is a substring test, so any name that contains "audio-capture" is dropped.
        return process.pid == own || (process.name && process.name->find("audio-capture") != std::string::npos);
    });
}

void emit_event(const EventEmitter& emit, const MeetingEvent& event) {
    logging::info(kModule, "Meeting detector: {} ({})", event.type, event.app_name.value_or(""));
    try {
        // Only std::exception from the emitter is caught; it is logged so the thread keeps
        // polling.
        emit(kMeetingEvent, to_json(event));
    } catch (const std::exception& error) {
        logging::error(kModule, "Failed to emit meeting detector event: {}", error.what());
    }
}

}  // namespace

void poll_once(MeetingDetectorHandle& handle, platform::AudioBackend& backend, const EventEmitter& emit,
               PollMemory& memory, const DetectorClock& clock) {
    DetectorConfig config = handle.config();
    // last_enabled starts empty, so the first pass always logs the state.
    if (memory.last_enabled != config.enabled) {
        logging::info(kModule, "Meeting detector {}", config.enabled ? "enabled, sampling active audio processes" : "disabled");
        memory.last_enabled = config.enabled;
    }
    if (!config.enabled) {
        // Clearing the sample makes the first pass after re-enabling log it again. The runtime
        // returns to idle without any meeting_ended event.
        memory.last_sample.reset();
        handle.with_runtime([](DetectorRuntime& runtime) { runtime = {}; });
        return;
    }

    auto processes = collect_active_processes(backend);
    drop_own(processes);
    auto matched = match_apps(processes, config.apps);
    std::string sample = sample_text(processes, matched);
    // Logged only when the sample text differs from the previous pass.
    if (memory.last_sample != sample) logging::info(kModule, "Meeting detector sample: {}", sample);
    memory.last_sample = std::move(sample);

    // For example, a configured 0 becomes 1 and 15 stays 15, which meets advance_phase's minimum
    // of 1.
    const auto debounce = std::max<std::uint64_t>(config.start_debounce_secs, 1);
    const auto grace = std::max<std::uint64_t>(config.end_grace_secs, 1);
    auto [before, after, event] = handle.with_runtime([&](DetectorRuntime& runtime) {
        MeetingPhase old_phase = runtime.phase;
        // The clock is read inside the runtime lock, and the UTC text is built on every pass even
        // when no event results.
        auto produced = advance_phase(runtime, matched, clock.steady(), rfc3339_utc(clock.utc()), debounce, grace);
        return std::tuple{old_phase, runtime.phase, std::move(produced)};
    });
    if (before != after) logging::info(kModule, "Meeting detector phase: {} -> {}", phase_text(before), phase_text(after));
    // The event is emitted after with_runtime returns, so the emitter never runs under the runtime
    // lock.
    if (event) emit_event(emit, *event);
}

struct DetectorThread::Stop {
    std::mutex mutex;
    std::condition_variable wake;
    bool stopping = false;
};

// The flag is set under the mutex before notify, so a waiting thread cannot miss it. join then
// waits for any pass already in progress.
DetectorThread::~DetectorThread() {
    if (m_stop) {
        {
            std::lock_guard lock(m_stop->mutex);
            m_stop->stopping = true;
        }
        m_stop->wake.notify_all();
    }
    if (m_thread.joinable()) m_thread.join();
}

std::unique_ptr<DetectorThread> spawn_detector(std::shared_ptr<MeetingDetectorHandle> handle,
                                               std::shared_ptr<platform::AudioBackend> backend, EventEmitter emit,
                                               DetectorOptions options) {
    auto detector = std::make_unique<DetectorThread>();
    detector->m_stop = std::make_shared<DetectorThread::Stop>();
    // The thread holds its own shared_ptrs to the handle, the backend and the stop block, so they
    // outlive the caller's copies.
    auto loop = [handle, backend, emit = std::move(emit), options = std::move(options), stop = detector->m_stop] {
        logging::info(kModule, "Meeting detector polling every {}s",
                      std::chrono::duration<double>(options.period).count());
        PollMemory memory;
        for (;;) {
            {
                std::unique_lock lock(stop->mutex);
                // The predicate guards against spurious wakeups. The first pass runs only after
                // one full period, and a stop request during the wait returns at once.
                if (stop->wake.wait_for(lock, options.period, [&] { return stop->stopping; })) return;
            }
            poll_once(*handle, *backend, emit, memory, options.clock);
        }
    };
    try {
        detector->m_thread = core::spawn_named_thread("meeting-detector", std::move(loop));
    } catch (const std::system_error& error) {
        logging::error(kModule, "Failed to spawn meeting detector: {}", os_error_text(error.code()));
        return nullptr;
    }
    return detector;
}

}  // namespace quarn::meeting_detector
