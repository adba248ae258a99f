#pragma once
// Helpers of the capture engine tests: a feeder that plays packets into a scripted device in real
// time, a collector of engine events, and a spawner that counts the threads it started.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "audio/capture.h"
#include "platform/audio_backend_scripted.h"

namespace quarn::audio::capture_test {

// Pushes one 10 ms packet of a 440 Hz tone every 10 ms into a scripted device, each stamped with
// the instant it was pushed, until stopped; hold() pauses it.
class Feeder {
public:
    Feeder(platform::ScriptedAudioBackend& backend, std::string device_id, std::uint16_t channels,
           std::uint32_t rate = 48000, float amplitude = 0.3f);
    ~Feeder();
    void hold(bool held) { m_held = held; }

private:
    void run();

    platform::ScriptedAudioBackend& m_backend;
    std::string m_device;
    std::uint16_t m_channels;
    std::uint32_t m_rate;
    float m_amplitude;
    std::atomic<bool> m_held{false};
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

// Everything the engine sent, received on a thread of its own until End.
class EventLog {
public:
    explicit EventLog(std::shared_ptr<CaptureEngine> engine);
    ~EventLog();

    // Waits (bounded) until `done` holds over the events so far; false on time-out.
    bool wait_for(const std::function<bool(const EventLog&)>& done, std::chrono::milliseconds limit) const;
    // Waits for End, which finalize sends last.
    bool wait_for_end(std::chrono::milliseconds limit) const;

    std::vector<EngineEvent> events() const;
    std::vector<engine_event::Frame> frames(std::uint8_t source) const;
    std::vector<std::string> logs() const;
    std::size_t count_frames(std::uint8_t source) const;
    bool has_log(const std::string& text) const;

private:
    void run();

    std::shared_ptr<CaptureEngine> m_engine;
    mutable std::mutex m_lock;
    mutable std::condition_variable m_changed;
    std::vector<EngineEvent> m_events;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

// Starts threads like the engine does, failing the one named in fail_on(); remembers the names
// and counts the capture threads still running.
class CountingSpawner {
public:
    void fail_on(std::string name) { m_fail = std::move(name); }
    ThreadSpawner spawner();
    std::vector<std::string> names() const;
    int running() const { return m_running->load(); }

private:
    std::string m_fail;
    mutable std::mutex m_lock;
    std::vector<std::string> m_names;
    std::shared_ptr<std::atomic<int>> m_running = std::make_shared<std::atomic<int>>(0);
};

// Names of the WAV files in a folder, sorted.
std::vector<std::string> wav_files(const std::filesystem::path& dir);

}  // namespace quarn::audio::capture_test
