#pragma once
// Private to the PulseAudio backend: the threaded main loop with its one context, bounded waits
// on it, and the introspection queries that the backend and its capture streams share.

#include <pulse/pulseaudio.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/audio_backend.h"

namespace quarn::platform::pulse {

inline constexpr std::chrono::seconds kCallLimit{5};

// Holds the main loop's lock for a scope.
class LoopLock {
public:
    explicit LoopLock(pa_threaded_mainloop* loop) : m_loop(loop) { pa_threaded_mainloop_lock(m_loop); }
    ~LoopLock() { pa_threaded_mainloop_unlock(m_loop); }
    LoopLock(const LoopLock&) = delete;
    LoopLock& operator=(const LoopLock&) = delete;

private:
    pa_threaded_mainloop* m_loop;
};

struct SourceEntry {
    std::string name;
    std::string description;
    bool is_monitor = false;
    bool unplugged = false;
    pa_channel_map channel_map{};
};

struct SinkEntry {
    std::string name;
    std::string description;
    std::string monitor_source;
    bool unplugged = false;
};

struct ServerDefaults {
    std::string sink;
    std::string source;
};

// The main loop and the context. Every member that takes a LoopLock expects the caller to hold it.
class Core : public std::enable_shared_from_this<Core> {
public:
    explicit Core(std::string client_name);
    ~Core();
    Core(const Core&) = delete;
    Core& operator=(const Core&) = delete;

    pa_threaded_mainloop* loop() const { return m_loop; }
    // False when the loop could not be created or started.
    bool usable() const { return m_loop != nullptr; }

    // The connected context, connecting (again) first when there is none or it failed.
    Result<pa_context*> context(LoopLock& lock);
    // The context's last error as the server words it.
    std::string context_error() const;

    // Waits, releasing the loop lock meanwhile, until `done` holds or the deadline passes.
    bool wait_until(LoopLock& lock, const std::function<bool()>& done, std::chrono::steady_clock::time_point deadline);
    // Wakes wait_until; callable from any thread, the loop's included.
    void wake();

    Result<ServerDefaults> server_defaults(LoopLock& lock);
    Result<std::vector<SourceEntry>> sources(LoopLock& lock);
    Result<std::vector<SinkEntry>> sinks(LoopLock& lock);
    Result<SourceEntry> source_by_name(LoopLock& lock, const std::string& name);
    Result<SinkEntry> sink_by_name(LoopLock& lock, const std::string& name);
    Result<std::vector<AudioSession>> running_sessions(LoopLock& lock);

    DeviceWatch add_watch(DeviceChangeCallback callback);

private:
    void drop_context();
    void subscribe(pa_context* context);
    void notify(DeviceChange change);
    static void on_context_state(pa_context* context, void* userdata);
    static void on_subscription(pa_context* context, pa_subscription_event_type_t type, uint32_t index, void* userdata);
    static void on_server_info(pa_context* context, const pa_server_info* info, void* userdata);

    std::string m_client_name;
    pa_threaded_mainloop* m_loop = nullptr;
    pa_context* m_context = nullptr;
    bool m_was_ready = false;
    bool m_subscribed = false;
    ServerDefaults m_known_defaults;  // loop thread only
    bool m_defaults_known = false;

    std::mutex m_wake_mutex;
    std::condition_variable m_wake;
    std::uint64_t m_wakes = 0;

    std::mutex m_watch_mutex;
    std::map<std::uint64_t, DeviceChangeCallback> m_watches;
    std::uint64_t m_next_watch = 0;
};

std::expected<std::unique_ptr<CaptureStream>, OpenFailure> open_capture_stream(const std::shared_ptr<Core>& core,
                                                                               const CaptureRequest& request);

}  // namespace quarn::platform::pulse
