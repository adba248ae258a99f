#pragma once
// The capture engine: records the microphone, the system audio (the loopback of an output), or
// both, into the WAV tracks of a session folder, and reports to its one owner (the live session)
// through an event queue: the start, diagnostics, levels every 200 ms, 20 ms frames of 16 kHz
// mono audio on the recording's timeline, and the end. The timeline is milliseconds since the
// capture started with every pause left out.

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include "audio/signal_types.h"
#include "audio/tracks.h"
#include "core/result.h"
#include "platform/audio_backend.h"

namespace quarn::audio {

struct CaptureOptions {
    std::optional<std::string> mic_device_id;     // none: the default microphone (communications role)
    std::optional<std::string> system_device_id;  // none: the default output (multimedia role)
    bool raw_mic = false;                         // ask for the unprocessed microphone signal first
    bool echo_cancellation = false;               // the echo gate; only when both sources are captured
};

namespace engine_event {
struct Started {
    std::optional<DeviceInfo> mic;
    std::optional<DeviceInfo> system;
};
struct Log {
    std::string text;
};
struct Levels {
    float mic = 0;
    float system = 0;
};
struct Frame {
    std::uint8_t source = 0;  // 0 microphone, 1 system
    std::array<std::uint8_t, kFrameBytes> pcm{};
    std::uint64_t position_ms = 0;
};
struct End {};
}  // namespace engine_event

using EngineEvent = std::variant<engine_event::Started, engine_event::Log, engine_event::Levels,
                                 engine_event::Frame, engine_event::End>;

// Starts a named thread; fails with the system's error text.
using ThreadSpawner = std::function<Result<std::thread>(std::string_view name, std::function<void()> body)>;

// What the engine runs on. Defaults: the process's audio backend, the 8 s probe limit and
// core::spawn_named_thread; tests replace them.
struct CaptureEnvironment {
    std::shared_ptr<platform::AudioBackend> backend;
    std::chrono::milliseconds probe_limit{8000};
    ThreadSpawner spawn;
};

// False when QUARN_AEC is exactly "0": the echo gate is then never asked for.
bool echo_gate_allowed_by_environment();

struct CaptureEngineState;

// The handle of one capture (one per start; there is no restart).
class CaptureEngine {
public:
    // Probes the devices (bounded), creates the track files, spawns the threads and queues
    // Started. Fails with a text for the front end; then no thread runs.
    static Result<std::shared_ptr<CaptureEngine>> start(const CaptureOptions& options, bool capture_mic,
                                                        bool capture_system, const std::filesystem::path& session_dir,
                                                        CaptureEnvironment environment = {});

    // Stops the threads if finalize() never ran.
    ~CaptureEngine();
    CaptureEngine(const CaptureEngine&) = delete;
    CaptureEngine& operator=(const CaptureEngine&) = delete;

    // The next event in sending order, none when `limit` passes first. One receiving thread.
    std::optional<EngineEvent> recv_event(std::chrono::milliseconds limit);

    // When the recording's timeline began: a frame at position p ends p + 20 ms after it, pauses
    // aside.
    std::chrono::steady_clock::time_point timeline_start() const;

    // Safe from any thread; nothing happens once finalize has begun.
    void pause();
    void resume();

    // Stops and joins every engine thread, finishes the tracks, writes tracks.json and queues End
    // as the last event. Blocks; later calls do nothing.
    void finalize();
    bool is_finished() const;

private:
    CaptureEngine(std::shared_ptr<CaptureEngineState> state, std::vector<std::shared_ptr<WavTrackWriter>> writers);
    // Appends the started thread to the handle list; the error text names the thread.
    Result<void> spawn_thread(const ThreadSpawner& spawn, std::string_view name, std::function<void()> body);
    // Sets the stop flag, wakes every waiter and joins the threads in spawn order.
    void stop_and_join();
    void finish_writers();

    std::shared_ptr<CaptureEngineState> m_state;
    std::mutex m_handles_lock;  // "engine handles lock"
    std::vector<std::thread> m_threads;
    std::mutex m_writers_lock;
    std::vector<std::shared_ptr<WavTrackWriter>> m_writers;
    std::mutex m_finalize_lock;
    bool m_finalized = false;
};

}  // namespace quarn::audio
