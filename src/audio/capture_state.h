#pragma once
// The state one capture's threads share: control flags with their wake, the pause-aware clock,
// the manifest, the device slots, the stream generation, the levels and the event queue.

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "audio/capture.h"
#include "audio/timeline.h"

namespace quarn::audio {

// Log module of the capture engine (target quarn_app::windows_capture::engine).
inline constexpr std::string_view kCaptureLogModule = "windows_capture::engine";

// "Mic" or "System", as log texts name a source.
std::string_view source_debug_text(AudioSource source);

// Unbounded first-in-first-out queue: senders never wait, one thread receives.
class EventChannel {
public:
    void send(EngineEvent event);
    std::optional<EngineEvent> receive(std::chrono::milliseconds limit);

private:
    std::mutex m_lock;
    std::condition_variable m_ready;
    std::deque<EngineEvent> m_queue;
    int m_waiting = 0;        // receivers asleep on m_ready: a send to nobody waiting wakes nobody
    bool m_signalled = false;  // a wake is on its way: sends meanwhile need not signal again
};

// Set by the sound system's change notifications, taken by the capture threads.
struct DeviceChangeFlags {
    std::atomic<bool> default_device_changed{false};
    std::atomic<bool> devices_changed{false};

    // Reads and clears the default-device flag, else the devices flag; true when one was set.
    bool take();
};

class EchoGateRunner;

struct CaptureEngineState {
    using Clock = std::chrono::steady_clock;

    CaptureEngineState(std::shared_ptr<platform::AudioBackend> backend, CaptureOptions options,
                       std::filesystem::path session_dir, bool captures_mic, bool captures_system,
                       TrackManifest manifest);
    ~CaptureEngineState();

    const std::shared_ptr<platform::AudioBackend> backend;
    const CaptureOptions options;
    const std::filesystem::path session_dir;
    const bool captures_mic;
    const bool captures_system;
    // Present only with the echo gate; set by start before any thread runs.
    std::unique_ptr<EchoGateRunner> echo_gate;

    EventChannel events;
    std::shared_ptr<DeviceChangeFlags> device_changes = std::make_shared<DeviceChangeFlags>();
    platform::DeviceWatch device_watch;

    std::atomic<std::uint32_t> generation{0};
    std::array<std::atomic<float>, 2> levels{};  // microphone, system: the latest packet's peak
    std::atomic<bool> finished{false};

    void send(EngineEvent event) { events.send(std::move(event)); }

    // ---- control ("capture control lock") ----
    void pause();
    void resume();
    // Sets the stop flag and wakes every waiter.
    void stop();
    bool stopped();
    // Waits while paused; false once stopped.
    bool wait_while_paused();
    // Sleeps up to `limit`, returning early once stopped; false when stopped.
    bool sleep_unless_stopped(std::chrono::milliseconds limit);

    // ---- clock ("clock lock") ----
    // Milliseconds on the recording's timeline: stands still while paused, leaves out every pause.
    std::uint64_t timeline_ms();
    // The steady clock now, paired with the timeline position it stands for.
    ClockAnchor clock_anchor_now();
    // When the timeline began (position 0).
    Clock::time_point timeline_start() const { return m_start; }

    // ---- manifest and devices ----
    // Adds the gap to the manifest and sends its diagnostic; nothing when end <= start.
    void record_gap(std::string_view track, std::uint64_t start_ms, std::uint64_t end_ms, std::string_view reason);
    void set_engine(std::string engine);
    void add_degraded(std::span<const DegradedInterval> intervals);
    void store_device(AudioSource source, DeviceInfo device);
    // Fills the devices from the slots and writes tracks.json; logs the outcome.
    void write_manifest();

private:
    std::uint64_t timeline_at(Clock::time_point now) const;  // clock lock held

    std::mutex m_control_lock;
    std::condition_variable m_control_wake;
    bool m_paused = false;
    bool m_stopped = false;

    std::mutex m_clock_lock;
    Clock::time_point m_start;
    std::optional<Clock::time_point> m_pause_started_at;
    Clock::duration m_paused_total{0};

    std::mutex m_manifest_lock;
    TrackManifest m_manifest;
    std::array<std::mutex, 2> m_slot_locks;
    std::array<std::optional<DeviceInfo>, 2> m_slots;
};

}  // namespace quarn::audio
