#pragma once
// Private to the PulseAudio backend: the threaded main loop with its one context, which serves
// the queries and the change notifications, bounded waits on it, and the queries that the
// backend and its capture streams share. Each operation has one deadline for all its round
// trips, so a sound server that stopped answering holds a caller for at most kOperationLimit.
// Capture streams run on connections of their own (audio_backend_pulse_stream.cpp).

#include <poll.h>
#include <pulse/pulseaudio.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/audio_backend.h"

namespace quarn::platform::pulse {

using Clock = std::chrono::steady_clock;
using Deadline = Clock::time_point;

// How long one operation (a listing, or resolving and opening a stream) may wait on the server.
inline constexpr std::chrono::seconds kOperationLimit{4};
inline Deadline operation_deadline() { return Clock::now() + kOperationLimit; }

// Creates a context on the loop and starts connecting it without waiting; the state callback
// reports how it goes. On failure `context` may hold the half-made context for the caller to drop.
Result<void> begin_connect(pa_mainloop_api* api, const std::string& client_name, pa_context*& context,
                           pa_context_notify_cb_t on_state, void* userdata);

// The main loop of one capture stream's connection, run by the thread that reads the stream.
// pa_mainloop writes to a wake-up pipe whenever deferred work is enabled and reads it back on the
// next round, three system calls per arriving fragment; nothing outside this thread ever needs to
// wake this loop, so it has no pipe.
class ThreadLoop {
public:
    ThreadLoop();
    ~ThreadLoop();  // frees the events left, calling their destroy callbacks
    ThreadLoop(const ThreadLoop&) = delete;
    ThreadLoop& operator=(const ThreadLoop&) = delete;

    pa_mainloop_api* api() { return &m_api; }

    // One round: deferred work if any is enabled, else a wait for the descriptors and timers until
    // the deadline at most and the callbacks of what happened. False when polling failed.
    bool iterate(Deadline deadline);

    struct IoEvent {
        ThreadLoop* loop;
        int fd;
        pa_io_event_flags_t flags;
        pa_io_event_cb_t callback;
        void* userdata;
        pa_io_event_destroy_cb_t destroy = nullptr;
        bool dead = false;
        std::size_t polled = SIZE_MAX;  // its entry in this round's poll set
    };
    struct TimeEvent {
        ThreadLoop* loop;
        std::optional<Deadline> due;  // none while disabled
        timeval requested;            // as libpulse gave it, for the callback
        pa_time_event_cb_t callback;
        void* userdata;
        pa_time_event_destroy_cb_t destroy = nullptr;
        bool dead = false;
    };
    struct DeferEvent {
        ThreadLoop* loop;
        bool enabled;
        pa_defer_event_cb_t callback;
        void* userdata;
        pa_defer_event_destroy_cb_t destroy = nullptr;
        bool dead = false;
    };

private:
    void dispatch_defers();
    void dispatch_timers();
    void reap();

    pa_mainloop_api m_api{};
    std::vector<std::unique_ptr<IoEvent>> m_io;
    std::vector<std::unique_ptr<TimeEvent>> m_timers;
    std::vector<std::unique_ptr<DeferEvent>> m_defers;
    std::vector<pollfd> m_poll;
    bool m_dead_events = false;
};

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

// The port a sink or source plays through or records from, and whether something is plugged
// into it. Headphones pulled out switch the port or make it unavailable.
struct ActivePort {
    std::string name;
    bool available = true;
    bool operator==(const ActivePort&) const = default;
};

enum class DeviceKind { sink, source };

// Remembers the active port of every sink and source seen; a different one is a device change.
class PortTracker {
public:
    // True when the device was known with another port or availability.
    bool update(DeviceKind kind, std::uint32_t index, ActivePort port);
    void forget(DeviceKind kind, std::uint32_t index);
    void clear() { m_ports.clear(); }

private:
    std::map<std::pair<DeviceKind, std::uint32_t>, ActivePort> m_ports;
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

// What one listing of the devices needs, asked for in one round trip.
struct DeviceTables {
    ServerDefaults defaults;
    std::vector<SourceEntry> sources;
    std::vector<SinkEntry> sinks;
};

// The main loop and the query context. Every member that takes a LoopLock expects the caller to
// hold it and not to be on the loop's thread.
class Core : public std::enable_shared_from_this<Core> {
public:
    explicit Core(std::string client_name);
    ~Core();
    Core(const Core&) = delete;
    Core& operator=(const Core&) = delete;

    pa_threaded_mainloop* loop() const { return m_loop; }
    const std::string& client_name() const { return m_client_name; }
    // False when the loop could not be created or started.
    bool usable() const { return m_loop != nullptr; }

    // The connected context, connecting (again) first when there is none or it failed.
    Result<pa_context*> context(LoopLock& lock, Deadline deadline);
    // The context's last error as the server words it.
    std::string context_error() const;

    // Waits, releasing the loop lock meanwhile, until `done` holds or the deadline passes.
    bool wait_until(LoopLock& lock, const std::function<bool()>& done, Deadline deadline);
    // Wakes wait_until; callable from any thread, the loop's included.
    void wake();

    Result<ServerDefaults> server_defaults(LoopLock& lock, Deadline deadline);
    Result<SourceEntry> source_by_name(LoopLock& lock, const std::string& name, Deadline deadline);
    Result<SinkEntry> sink_by_name(LoopLock& lock, const std::string& name, Deadline deadline);
    Result<DeviceTables> device_tables(LoopLock& lock, Deadline deadline);
    Result<std::vector<AudioSession>> running_sessions(LoopLock& lock, Deadline deadline);

    // Registers at once: the subscription follows the connection, which is made in the background
    // and made again after the server went away, for as long as a watch lives.
    DeviceWatch add_watch(DeviceChangeCallback callback);

private:
    void connect_in_background();
    void drop_context();
    bool watched();
    void subscribe(pa_context* context);
    void notify(DeviceChange change);
    void retry_later();
    void track_port(DeviceKind kind, std::uint32_t index, ActivePort port);
    static void on_context_state(pa_context* context, void* userdata);
    static void on_subscription(pa_context* context, pa_subscription_event_type_t type, uint32_t index, void* userdata);
    static void on_server_info(pa_context* context, const pa_server_info* info, void* userdata);
    static void on_sink_port(pa_context* context, const pa_sink_info* info, int eol, void* userdata);
    static void on_source_port(pa_context* context, const pa_source_info* info, int eol, void* userdata);
    static void on_retry(pa_mainloop_api* api, pa_time_event* event, const struct timeval* tv, void* userdata);

    std::string m_client_name;
    pa_threaded_mainloop* m_loop = nullptr;
    pa_context* m_context = nullptr;
    pa_time_event* m_retry = nullptr;
    bool m_was_ready = false;
    bool m_subscribed = false;
    ServerDefaults m_known_defaults;  // loop thread only
    bool m_defaults_known = false;
    PortTracker m_ports;  // loop thread only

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
