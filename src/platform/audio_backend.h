#pragma once
// The sound system as the audio modules see it: endpoints of both flows and their defaults,
// change notifications, capture streams on a microphone or on the loopback of an output, and the
// audio sessions that processes hold. The PulseAudio backend is the real one (it also serves
// PipeWire's Pulse server); the scripted backend (platform/audio_backend_scripted.h) drives tests.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/result.h"

namespace quarn::platform {

// Capture endpoints are microphones; render endpoints are outputs, captured through their loopback.
enum class AudioFlow { capture, render };
enum class AudioRole { multimedia, communications };

struct AudioEndpoint {
    std::string id;    // stable text by which the endpoint is opened
    std::string name;  // human-readable; empty when the system gives none
};

enum class CaptureKind { microphone, loopback };

struct CaptureRequest {
    // None: the default microphone (communications role) or the default output (multimedia role).
    std::optional<std::string> endpoint_id;
    CaptureKind kind = CaptureKind::microphone;
    // Unprocessed microphone signal; never applies to loopback.
    bool raw = false;
};

// Where opening failed, so that callers can word the failure; `cause` is the system's own text.
enum class OpenStep { connect, resolve_device, create_stream, start_stream };
struct OpenFailure {
    OpenStep step = OpenStep::connect;
    std::string cause;
};

struct CaptureStreamInfo {
    std::string endpoint_id;  // the endpoint actually opened
    std::string name;         // its human-readable name, possibly empty
    std::uint32_t sample_rate = 0;
    std::uint16_t channels = 0;
    bool raw_mode = false;
    // Why a requested raw microphone stream was opened processed instead; none when raw was not
    // requested or was granted.
    std::optional<std::string> raw_refusal;
};

// One packet of interleaved 32-bit float samples.
struct CapturePacket {
    std::span<const float> samples;  // frames * channels; valid until the next call on the stream
    std::uint32_t frames = 0;
    bool silent = false;           // take the packet as `frames` frames of zeros
    bool lost = false;             // the stream lost these frames (an overrun): no audio exists for them
    bool timestamp_error = false;  // the device says its timing of this packet is unreliable
    // When the stream delivered the packet; its last frame was captured shortly before.
    std::chrono::steady_clock::time_point arrival;
};

// An open, running capture stream; used by one thread at a time. Closing is destruction.
class CaptureStream {
public:
    virtual ~CaptureStream() = default;
    virtual const CaptureStreamInfo& info() const = 0;
    // Waits at most `limit` for packets: true when some may be ready, false on time-out. Fails
    // once the stream is lost (its device went away, the server died).
    virtual Result<bool> wait(std::chrono::milliseconds limit) = 0;
    // The next ready packet without waiting; none when nothing is ready.
    virtual Result<std::optional<CapturePacket>> next_packet() = 0;
};

// A process that holds an audio session that is running now (not paused or corked).
struct AudioSession {
    std::uint32_t pid = 0;
    AudioFlow flow = AudioFlow::render;
};

// Both flows' endpoints with their defaults, as one listing sees them; each part carries its own
// failure, so that a listing can shrink instead of failing.
struct EndpointSnapshot {
    struct Flow {
        Result<std::vector<AudioEndpoint>> endpoints = std::vector<AudioEndpoint>{};
        Result<std::optional<std::string>> multimedia_default = std::nullopt;
        Result<std::optional<std::string>> communications_default = std::nullopt;
    };
    Flow capture;
    Flow render;
    const Flow& of(AudioFlow flow) const { return flow == AudioFlow::capture ? capture : render; }
};

enum class DeviceChange {
    devices,         // an endpoint appeared, vanished, changed its port, or the server went away
    default_device,  // a default endpoint changed
};
// Called on the backend's own thread: store a flag and return; never call back into the backend.
using DeviceChangeCallback = std::function<void(DeviceChange)>;

// Keeps a change callback registered while it lives.
class DeviceWatch {
public:
    DeviceWatch() = default;
    explicit DeviceWatch(std::function<void()> cancel) : m_cancel(std::move(cancel)) {}
    DeviceWatch(DeviceWatch&& other) noexcept : m_cancel(std::exchange(other.m_cancel, nullptr)) {}
    DeviceWatch& operator=(DeviceWatch&& other) noexcept;
    DeviceWatch(const DeviceWatch&) = delete;
    DeviceWatch& operator=(const DeviceWatch&) = delete;
    ~DeviceWatch() { reset(); }
    void reset();

private:
    std::function<void()> m_cancel;
};

// Every call that waits on the sound system is bounded: a server that stopped answering fails
// it within a few seconds.
class AudioBackend {
public:
    virtual ~AudioBackend() = default;

    // Active endpoints of a flow in the system's order; unplugged ones are left out.
    virtual Result<std::vector<AudioEndpoint>> endpoints(AudioFlow flow) = 0;
    // The default endpoint's id; none when the flow has no default endpoint.
    virtual Result<std::optional<std::string>> default_endpoint(AudioFlow flow, AudioRole role) = 0;
    // Opens and starts a stream delivering float samples at the stream's sample rate.
    virtual std::expected<std::unique_ptr<CaptureStream>, OpenFailure> open_capture(const CaptureRequest& request) = 0;
    // Everything a device listing shows; a backend may ask for it at once. Bounded like the rest.
    virtual EndpointSnapshot endpoint_snapshot();
    // Sessions that are running now, on any endpoint of either flow.
    virtual Result<std::vector<AudioSession>> active_sessions() = 0;
    // Registers at once, without waiting on the sound system; the callback follows.
    virtual DeviceWatch watch_devices(DeviceChangeCallback callback) = 0;
};

// PulseAudio through its threaded main loop; connects lazily and again after the server went away.
std::shared_ptr<AudioBackend> make_pulse_audio_backend(std::string client_name = "Quarn");

// The process's backend: PulseAudio unless another one was installed (tests, start-up).
std::shared_ptr<AudioBackend> audio_backend();
void install_audio_backend(std::shared_ptr<AudioBackend> backend);

}  // namespace quarn::platform
