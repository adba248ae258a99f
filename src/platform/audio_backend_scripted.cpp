/*
 * Simulates an audio backend entirely in memory. Test-side calls change one shared State under its
 * mutex, and the AudioBackend overrides read it back. Each opened capture stream shares that State
 * and a StreamLife record with the backend, so removing a device can mark its streams lost, and
 * packets pushed later reach them through the per-device queue. One condition variable carries
 * every wakeup: queued packets, device removal, unwedging and completed opens. Device change
 * callbacks are copied out of State and run after the mutex is released.
 */
#include "platform/audio_backend_scripted.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>

namespace quarn::platform {

namespace {

constexpr const char* kRemovedText = "device removed";
constexpr const char* kNoDeviceText = "no such device";
constexpr const char* kRawRefusal = "the device has no raw mode";

using Clock = std::chrono::steady_clock;

// Shared between State::streams and the stream that owns it. remove_device sets lost through the
// backend's copy, and the stream's destructor removes that copy, so State lists only streams still
// alive.
struct StreamLife {
    std::string device;
    bool lost = false;
};

}  // namespace

struct ScriptedAudioBackend::State {
    // One mutex guards every field. The single condition variable is notified for new packets,
    // lost streams, unwedging and new opens, so each waiter rechecks its own predicate.
    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    std::vector<Device> devices;
    std::map<std::pair<AudioFlow, AudioRole>, std::string> defaults;
    // Keyed by device id. Every stream on the same device pops from this one queue, so two streams
    // on one device split its packets rather than each seeing all of them.
    std::map<std::string, std::deque<Packet>> queues;
    std::vector<std::shared_ptr<StreamLife>> streams;
    std::map<AudioFlow, std::string> endpoint_failures;
    std::optional<std::string> default_failure;
    std::optional<OpenFailure> open_failure;
    // While true, open_capture blocks with no timeout.
    bool wedged = false;
    std::vector<AudioSession> sessions;
    std::optional<std::string> session_failure;
    // Counts successful opens only; closing a stream never lowers it.
    std::size_t opened = 0;
    std::map<std::uint64_t, DeviceChangeCallback> watches;
    std::uint64_t next_watch = 0;

    // Returns the first device with that id, or null. The pointer points into devices, so it must
    // be used under the mutex and before devices changes.
    const Device* find(const std::string& id) const {
        auto it = std::find_if(devices.begin(), devices.end(), [&](const Device& d) { return d.id == id; });
        return it == devices.end() ? nullptr : &*it;
    }
};

namespace {

class ScriptedStream final : public CaptureStream {
public:
    ScriptedStream(std::shared_ptr<ScriptedAudioBackend::State> state, std::shared_ptr<StreamLife> life,
                   CaptureStreamInfo info)
        : m_state(std::move(state)), m_life(std::move(life)), m_info(std::move(info)) {}

    // Locks the shared State, which this stream keeps alive through m_state even after the backend
    // object is gone.
    ~ScriptedStream() override {
        std::lock_guard lock(m_state->mutex);
        std::erase(m_state->streams, m_life);
    }

    const CaptureStreamInfo& info() const override { return m_info; }

    // Waits up to limit for a packet or for loss. Loss wins over queued packets: once the device
    // is removed this fails even if packets remain. Otherwise true means a packet is ready and
    // false means the limit passed.
    Result<bool> wait(std::chrono::milliseconds limit) override {
        std::unique_lock lock(m_state->mutex);
        m_state->changed.wait_for(lock, limit, [&] { return m_life->lost || !queue().empty(); });
        if (m_life->lost) return fail(kRemovedText);
        return !queue().empty();
    }

    Result<std::optional<CapturePacket>> next_packet() override {
        std::lock_guard lock(m_state->mutex);
        if (m_life->lost) return fail(kRemovedText);
        if (queue().empty()) return std::nullopt;
        // The popped packet is kept in m_current because the returned packet's samples view its
        // buffer, which stays valid until the next call replaces m_current.
        m_current = std::move(queue().front());
        queue().pop_front();
        CapturePacket packet;
        packet.samples = m_current.samples;
        packet.frames = m_current.frames;
        packet.silent = m_current.silent;
        packet.lost = m_current.lost;
        packet.timestamp_error = m_current.timestamp_error;
        // An arrival left empty is stamped with the read time, so unscripted packets look fresh to
        // the reader.
        packet.arrival = m_current.arrival.value_or(Clock::now());
        return packet;
    }

private:
    // map::operator[] creates an empty queue when none exists, so a device with no packets pushed
    // yet reads as empty rather than failing.
    std::deque<ScriptedAudioBackend::Packet>& queue() { return m_state->queues[m_life->device]; }

    std::shared_ptr<ScriptedAudioBackend::State> m_state;
    std::shared_ptr<StreamLife> m_life;
    CaptureStreamInfo m_info;
    ScriptedAudioBackend::Packet m_current;
};

}  // namespace

ScriptedAudioBackend::ScriptedAudioBackend() : m_state(std::make_shared<State>()) {}

ScriptedAudioBackend::~ScriptedAudioBackend() = default;

// Copies the callbacks under the lock and calls them after releasing it, so a callback may call
// back into the backend or drop its watch without deadlocking. A watch dropped during the call
// still receives this change.
void ScriptedAudioBackend::notify(DeviceChange change) {
    std::map<std::uint64_t, DeviceChangeCallback> watches;
    {
        std::lock_guard lock(m_state->mutex);
        watches = m_state->watches;
    }
    for (auto& [id, callback] : watches) callback(change);
}

void ScriptedAudioBackend::add_device(Device device) {
    {
        std::lock_guard lock(m_state->mutex);
        // There is no duplicate check: a second device with the same id is listed by endpoints,
        // but find only ever resolves the first.
        m_state->devices.push_back(std::move(device));
    }
    notify(DeviceChange::devices);
}

void ScriptedAudioBackend::remove_device(const std::string& id) {
    {
        std::lock_guard lock(m_state->mutex);
        std::erase_if(m_state->devices, [&](const Device& d) { return d.id == id; });
        // Erasing the queue discards packets not yet read.
        m_state->queues.erase(id);
        for (auto& stream : m_state->streams)
            if (stream->device == id) stream->lost = true;
    }
    // Notified after the lock is released, so waiting streams wake, see lost and fail.
    m_state->changed.notify_all();
    notify(DeviceChange::devices);
}

// Only notifies; streams and queues are untouched, so open streams keep reading.
void ScriptedAudioBackend::switch_port(const std::string&) { notify(DeviceChange::devices); }

void ScriptedAudioBackend::set_default(AudioFlow flow, AudioRole role, std::optional<std::string> id) {
    {
        std::lock_guard lock(m_state->mutex);
        // The id is not checked against devices, so an unknown default makes open_capture fail at
        // resolve_device.
        if (id)
            m_state->defaults[{flow, role}] = std::move(*id);
        else
            m_state->defaults.erase({flow, role});
    }
    notify(DeviceChange::default_device);
}

void ScriptedAudioBackend::push_packet(const std::string& device_id, Packet packet) {
    {
        std::lock_guard lock(m_state->mutex);
        m_state->queues[device_id].push_back(std::move(packet));
    }
    // Wakes every waiter; streams on other devices recheck and go back to waiting.
    m_state->changed.notify_all();
}

// Failures are kept per flow, so failing capture leaves render enumeration working.
void ScriptedAudioBackend::fail_endpoints(AudioFlow flow, std::optional<std::string> error) {
    std::lock_guard lock(m_state->mutex);
    if (error)
        m_state->endpoint_failures[flow] = std::move(*error);
    else
        m_state->endpoint_failures.erase(flow);
}

void ScriptedAudioBackend::fail_defaults(std::optional<std::string> error) {
    std::lock_guard lock(m_state->mutex);
    m_state->default_failure = std::move(error);
}

void ScriptedAudioBackend::fail_opens(std::optional<OpenFailure> failure) {
    std::lock_guard lock(m_state->mutex);
    m_state->open_failure = std::move(failure);
}

void ScriptedAudioBackend::wedge_opens(bool wedged) {
    {
        std::lock_guard lock(m_state->mutex);
        m_state->wedged = wedged;
    }
    // Wakes opens blocked in open_capture so they recheck wedged.
    m_state->changed.notify_all();
}

void ScriptedAudioBackend::set_sessions(std::vector<AudioSession> sessions) {
    std::lock_guard lock(m_state->mutex);
    m_state->sessions = std::move(sessions);
}

void ScriptedAudioBackend::fail_sessions(std::optional<std::string> error) {
    std::lock_guard lock(m_state->mutex);
    m_state->session_failure = std::move(error);
}

std::size_t ScriptedAudioBackend::opened() const {
    std::lock_guard lock(m_state->mutex);
    return m_state->opened;
}

bool ScriptedAudioBackend::wait_for_opened(std::size_t count, std::chrono::milliseconds limit) const {
    std::unique_lock lock(m_state->mutex);
    // Returns true at once when count is already reached. It waits on the same condition variable
    // that open_capture notifies after each open.
    return m_state->changed.wait_for(lock, limit, [&] { return m_state->opened >= count; });
}

Result<std::vector<AudioEndpoint>> ScriptedAudioBackend::endpoints(AudioFlow flow) {
    std::lock_guard lock(m_state->mutex);
    // A scripted failure takes precedence over listing devices.
    if (auto failure = m_state->endpoint_failures.find(flow); failure != m_state->endpoint_failures.end())
        return fail(failure->second);
    std::vector<AudioEndpoint> found;
    // Devices come back in the order they were added, filtered to the flow.
    for (const auto& device : m_state->devices)
        if (device.flow == flow) found.push_back({device.id, device.name});
    return found;
}

Result<std::optional<std::string>> ScriptedAudioBackend::default_endpoint(AudioFlow flow, AudioRole role) {
    std::lock_guard lock(m_state->mutex);
    // The failure is checked before the lookup, so it fails even when a default is set.
    if (m_state->default_failure) return fail(*m_state->default_failure);
    auto found = m_state->defaults.find({flow, role});
    if (found == m_state->defaults.end()) return std::nullopt;
    return found->second;
}

std::expected<std::unique_ptr<CaptureStream>, OpenFailure> ScriptedAudioBackend::open_capture(
    const CaptureRequest& request) {
    // The local copy keeps State alive while this call blocks on wedged.
    auto state = m_state;
    std::unique_lock lock(state->mutex);
    state->changed.wait(lock, [&] { return !state->wedged; });
    if (state->open_failure) return std::unexpected(*state->open_failure);
    // Microphone maps to the capture flow and communications role; any other kind uses the render
    // flow with the multimedia role. For example, a non-microphone request with no endpoint_id
    // looks up the (render, multimedia) default.
    AudioFlow flow = request.kind == CaptureKind::microphone ? AudioFlow::capture : AudioFlow::render;
    AudioRole role = request.kind == CaptureKind::microphone ? AudioRole::communications : AudioRole::multimedia;
    // An explicit endpoint_id skips the defaults entirely.
    std::optional<std::string> id = request.endpoint_id;
    if (!id)
        if (auto found = state->defaults.find({flow, role}); found != state->defaults.end()) id = found->second;
    const Device* device = id ? state->find(*id) : nullptr;
    // A missing id, an unknown id and a device of the other flow all fail at resolve_device with
    // the same text.
    if (!device || device->flow != flow) return std::unexpected(OpenFailure{OpenStep::resolve_device, kNoDeviceText});
    CaptureStreamInfo info{device->id, device->name, device->sample_rate, device->channels, false, std::nullopt};
    // Raw mode is considered only for microphone requests that ask for it. A capable device gets
    // raw_mode true; otherwise raw_mode stays false and a refusal text is set. Other requests
    // leave raw_mode false with no refusal.
    if (request.kind == CaptureKind::microphone && request.raw) {
        info.raw_mode = device->raw_capable;
        if (!device->raw_capable) info.raw_refusal = kRawRefusal;
    }
    auto life = std::make_shared<StreamLife>(StreamLife{device->id});
    // Registered so remove_device can mark this stream lost.
    state->streams.push_back(life);
    ++state->opened;
    // Unlocked before notifying so that woken wait_for_opened callers can take the mutex at once.
    lock.unlock();
    state->changed.notify_all();
    return std::make_unique<ScriptedStream>(state, life, std::move(info));
}

Result<std::vector<AudioSession>> ScriptedAudioBackend::active_sessions() {
    std::lock_guard lock(m_state->mutex);
    if (m_state->session_failure) return fail(*m_state->session_failure);
    return m_state->sessions;
}

DeviceWatch ScriptedAudioBackend::watch_devices(DeviceChangeCallback callback) {
    std::uint64_t id;
    {
        std::lock_guard lock(m_state->mutex);
        // The id is taken and the callback stored under one lock, so concurrent watches never
        // share an id; ids start at 0 and only grow.
        id = m_state->next_watch++;
        m_state->watches.emplace(id, std::move(callback));
    }
    // The unwatch closure holds only a weak reference, so releasing a DeviceWatch after State is
    // gone does nothing.
    std::weak_ptr<State> weak = m_state;
    return DeviceWatch([weak, id] {
        if (auto state = weak.lock()) {
            std::lock_guard lock(state->mutex);
            state->watches.erase(id);
        }
    });
}

}  // namespace quarn::platform
