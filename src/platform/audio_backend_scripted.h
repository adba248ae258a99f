#pragma once
// A deterministic AudioBackend for tests: devices that appear and vanish, defaults per flow and
// role, packets with chosen timing and flags, opens that fail or wedge, and audio sessions.
// Change callbacks run on the thread that made the change.

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/audio_backend.h"

namespace quarn::platform {

class ScriptedAudioBackend final : public AudioBackend {
public:
    struct Device {
        std::string id;
        std::string name;
        AudioFlow flow = AudioFlow::capture;
        std::uint16_t channels = 1;
        std::uint32_t sample_rate = 48000;
        bool raw_capable = false;
    };
    struct Packet {
        std::vector<float> samples;  // interleaved; may be empty for a silent packet
        std::uint32_t frames = 0;
        bool silent = false;
        bool lost = false;
        bool timestamp_error = false;
        std::optional<std::chrono::steady_clock::time_point> arrival;  // none: when it is read
    };

    ScriptedAudioBackend();
    ~ScriptedAudioBackend() override;

    // Appends an endpoint (in list order) and reports a device change.
    void add_device(Device device);
    // Removes it; streams open on it are lost. Reports a device change.
    void remove_device(const std::string& id);
    // The device's active port changed (headphones pulled out): its streams run on, and a device
    // change is reported.
    void switch_port(const std::string& id);
    // Sets or clears a default and reports a default change.
    void set_default(AudioFlow flow, AudioRole role, std::optional<std::string> id);
    // Queues a packet on a device; streams on that device read the queue in order.
    void push_packet(const std::string& device_id, Packet packet);

    // Faults: each stays until cleared with none.
    void fail_endpoints(AudioFlow flow, std::optional<std::string> error);
    void fail_defaults(std::optional<std::string> error);
    void fail_opens(std::optional<OpenFailure> failure);
    // While wedged, opens block until unwedged: release them before the backend goes.
    void wedge_opens(bool wedged);

    void set_sessions(std::vector<AudioSession> sessions);
    void fail_sessions(std::optional<std::string> error);

    // Opens that returned a stream, since creation.
    std::size_t opened() const;
    // Waits until `count` streams have been opened; false when `limit` passes first.
    bool wait_for_opened(std::size_t count, std::chrono::milliseconds limit) const;

    Result<std::vector<AudioEndpoint>> endpoints(AudioFlow flow) override;
    Result<std::optional<std::string>> default_endpoint(AudioFlow flow, AudioRole role) override;
    std::expected<std::unique_ptr<CaptureStream>, OpenFailure> open_capture(const CaptureRequest& request) override;
    Result<std::vector<AudioSession>> active_sessions() override;
    DeviceWatch watch_devices(DeviceChangeCallback callback) override;

    struct State;

private:
    void notify(DeviceChange change);

    std::shared_ptr<State> m_state;
};

}  // namespace quarn::platform
