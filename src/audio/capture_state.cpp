/*
 * Implements the capture's shared state. Control flags sit under one lock and wake waiters through
 * one condition variable. The timeline clock, under a second lock, subtracts paused time from
 * steady-clock time. The manifest and device slots have their own locks, taken manifest first,
 * then slot. Events go through an unbounded queue whose sender signals only when a receiver sleeps
 * and no wake is pending. Resume bumps the stream generation, which the capture threads watch in
 * order to reopen their streams.
 */
#include "audio/capture_state.h"

#include <algorithm>

#include "audio/echo_gate_runner.h"
#include "logging/logging.h"

namespace quarn::audio {

std::string_view source_debug_text(AudioSource source) { return source == AudioSource::Mic ? "Mic" : "System"; }

void EventChannel::send(EngineEvent event) {
    bool wake;
    {
        std::lock_guard lock(m_lock);
        m_queue.push_back(std::move(event));
        // Signals only a sleeping receiver, once per wake: further sends before it runs find
        // m_signalled set and skip the notify.
        wake = m_waiting > 0 && !m_signalled;
        if (wake) m_signalled = true;
    }
    // Notified after the lock is released, so the woken receiver need not block on it.
    if (wake) m_ready.notify_one();
}

std::optional<EngineEvent> EventChannel::receive(std::chrono::milliseconds limit) {
    std::unique_lock lock(m_lock);
    ++m_waiting;
    const bool ready = m_ready.wait_for(lock, limit, [&] { return !m_queue.empty(); });
    --m_waiting;
    // Cleared on every return, timed out or not, so the next send signals again.
    m_signalled = false;
    // Returns nullopt once the limit passes with the queue still empty.
    if (!ready) return std::nullopt;
    EngineEvent event = std::move(m_queue.front());
    m_queue.pop_front();
    return event;
}

bool DeviceChangeFlags::take() {
    // The default flag is taken first; when both are set, devices_changed stays set for the next
    // call.
    if (default_device_changed.exchange(false)) return true;
    return devices_changed.exchange(false);
}

CaptureEngineState::CaptureEngineState(std::shared_ptr<platform::AudioBackend> backend_, CaptureOptions options_,
                                       std::filesystem::path session_dir_, bool captures_mic_, bool captures_system_,
                                       TrackManifest manifest)
    : backend(std::move(backend_)),
      options(std::move(options_)),
      session_dir(std::move(session_dir_)),
      captures_mic(captures_mic_),
      captures_system(captures_system_),
      m_start(Clock::now()),
      m_manifest(std::move(manifest)) {}

CaptureEngineState::~CaptureEngineState() = default;

void CaptureEngineState::pause() {
    {
        std::lock_guard control(m_control_lock);
        if (m_paused || m_stopped) return;
        m_paused = true;
        // The clock lock is taken inside the control lock, the same order resume uses.
        std::lock_guard clock(m_clock_lock);
        if (!m_pause_started_at) m_pause_started_at = Clock::now();
    }
    m_control_wake.notify_all();
}

void CaptureEngineState::resume() {
    {
        std::lock_guard control(m_control_lock);
        if (!m_paused || m_stopped) return;
        m_paused = false;
        // A new generation makes each capture thread reopen its stream.
        generation.fetch_add(1);
        std::lock_guard clock(m_clock_lock);
        // Adds this pause's length to the total: a 3 s pause moves every later timeline value 3 s
        // back.
        if (auto since = std::exchange(m_pause_started_at, std::nullopt)) m_paused_total += Clock::now() - *since;
    }
    m_control_wake.notify_all();
}

void CaptureEngineState::stop() {
    {
        std::lock_guard control(m_control_lock);
        // Set even when already stopped; every waiter is woken either way.
        m_stopped = true;
    }
    m_control_wake.notify_all();
}

bool CaptureEngineState::stopped() {
    std::lock_guard control(m_control_lock);
    return m_stopped;
}

bool CaptureEngineState::wait_while_paused() {
    std::unique_lock control(m_control_lock);
    // Bounded waits, so that a lost wake costs at most 200 ms.
    while (!m_stopped && m_paused) m_control_wake.wait_for(control, std::chrono::milliseconds(200));
    return !m_stopped;
}

bool CaptureEngineState::sleep_unless_stopped(std::chrono::milliseconds limit) {
    std::unique_lock control(m_control_lock);
    // The predicate form returns the stop flag as it stands at wake or timeout, so this is true
    // only when the sleep ran out with no stop.
    return !m_control_wake.wait_for(control, limit, [&] { return m_stopped; });
}

std::uint64_t CaptureEngineState::timeline_at(Clock::time_point now) const {
    // While paused, time counts only up to the pause's start, so the timeline stands still.
    // Example: 10 s since start with 2 s of finished pauses gives 8000 ms.
    const Clock::time_point until = m_pause_started_at.value_or(now);
    // Both differences are clamped at zero so the cast never sees a negative count.
    const auto elapsed = std::max(until - m_start, Clock::duration::zero());
    const auto on_timeline = std::max(elapsed - m_paused_total, Clock::duration::zero());
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(on_timeline).count());
}

std::uint64_t CaptureEngineState::timeline_ms() {
    std::lock_guard clock(m_clock_lock);
    return timeline_at(Clock::now());
}

ClockAnchor CaptureEngineState::clock_anchor_now() {
    std::lock_guard clock(m_clock_lock);
    const auto now = Clock::now();
    // Reads the clock and the timeline under one lock so the pair matches.
    return steady_clock_anchor(now, timeline_at(now));
}

void CaptureEngineState::record_gap(std::string_view track, std::uint64_t start_ms, std::uint64_t end_ms,
                                    std::string_view reason) {
    std::optional<std::string> diagnostic;
    {
        std::lock_guard manifest(m_manifest_lock);
        diagnostic = add_gap(m_manifest, track, start_ms, end_ms, reason);
    }
    // Sent after the manifest lock is released.
    if (diagnostic) send(engine_event::Log{std::move(*diagnostic)});
}

void CaptureEngineState::set_engine(std::string engine) {
    std::lock_guard manifest(m_manifest_lock);
    m_manifest.engine = std::move(engine);
}

void CaptureEngineState::add_degraded(std::span<const DegradedInterval> intervals) {
    std::lock_guard manifest(m_manifest_lock);
    for (const DegradedInterval& interval : intervals) {
        const Interval one{interval.start_ms, interval.end_ms};
        add_degraded_intervals(m_manifest, std::span(&one, 1));
    }
}

void CaptureEngineState::store_device(AudioSource source, DeviceInfo device) {
    const auto index = static_cast<std::size_t>(source);
    std::lock_guard slot(m_slot_locks[index]);
    m_slots[index] = std::move(device);
}

void CaptureEngineState::write_manifest() {
    std::lock_guard manifest(m_manifest_lock);
    // Device slots are copied only when the manifest carries a devices record.
    if (m_manifest.devices) {
        // Manifest lock before a device slot lock.
        for (auto source : {AudioSource::Mic, AudioSource::System}) {
            const auto index = static_cast<std::size_t>(source);
            std::lock_guard slot(m_slot_locks[index]);
            (source == AudioSource::Mic ? m_manifest.devices->mic : m_manifest.devices->system) = m_slots[index];
        }
    }
    if (auto written = write_track_manifest(session_dir / "tracks.json", m_manifest); !written)
        logging::warn(kCaptureLogModule, "manifest write failed: {}", written.error());
    // Logged whether or not the write succeeded.
    logging::info(kCaptureLogModule, "Capture manifest finalised: session={} tracks={} degraded={}",
                  m_manifest.session_id.value_or(""), m_manifest.tracks.size(),
                  m_manifest.degraded_intervals_ms.size());
}

}  // namespace quarn::audio
