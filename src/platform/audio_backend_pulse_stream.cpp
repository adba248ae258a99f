#include <algorithm>
#include <cstring>
#include <functional>

#include "platform/audio_backend_pulse.h"

namespace quarn::platform::pulse {
namespace {

constexpr std::uint32_t kStreamRate = 48000;
constexpr pa_usec_t kFragmentUsec = 10000;  // packets of about 10 ms
constexpr const char* kRawRefusal = "the sound server has no unprocessed capture mode";

struct Target {
    std::string source;  // what the stream records from
    std::string endpoint_id;
    std::string name;
    pa_channel_map channel_map{};
};

std::unexpected<OpenFailure> failure(OpenStep step, std::string cause) {
    return std::unexpected(OpenFailure{step, std::move(cause)});
}

// Microphones are sources that monitor nothing; a loopback records the monitor of an output.
std::expected<Target, OpenFailure> resolve(Core& core, LoopLock& lock, const CaptureRequest& request,
                                           Deadline deadline) {
    auto named = [&](bool sink) -> Result<std::string> {
        if (request.endpoint_id) return *request.endpoint_id;
        auto defaults = TRY(core.server_defaults(lock, deadline));
        std::string name = sink ? defaults.sink : defaults.source;
        if (name.empty()) return fail(pa_strerror(PA_ERR_NOENTITY));
        return name;
    };
    auto resolved = [&]() -> Result<Target> {
        if (request.kind == CaptureKind::microphone) {
            const std::string name = TRY(named(false));
            auto source = TRY(core.source_by_name(lock, name, deadline));
            if (source.is_monitor) return fail(pa_strerror(PA_ERR_NOENTITY));
            return Target{source.name, source.name, source.description, source.channel_map};
        }
        const std::string name = TRY(named(true));
        auto sink = TRY(core.sink_by_name(lock, name, deadline));
        auto monitor = TRY(core.source_by_name(lock, sink.monitor_source, deadline));
        return Target{monitor.name, sink.name, sink.description, monitor.channel_map};
    }();
    if (!resolved) return failure(OpenStep::resolve_device, std::move(resolved).error());
    return std::move(*resolved);
}

// A capture stream on a connection and main loop of its own, driven by the thread that reads
// it: waiting for packets is polling its socket, so audio reaches the reader without waking any
// other thread on the way.
class PulseCaptureStream final : public CaptureStream {
public:
    explicit PulseCaptureStream(CaptureStreamInfo info) : m_info(std::move(info)) {}

    ~PulseCaptureStream() override {
        if (m_stream) {
            pa_stream_disconnect(m_stream);
            pa_stream_unref(m_stream);
        }
        if (m_context) {
            pa_context_disconnect(m_context);
            pa_context_unref(m_context);
        }
    }

    const CaptureStreamInfo& info() const override { return m_info; }

    std::expected<void, OpenFailure> start(const std::string& client_name, const Target& target, Deadline deadline) {
        if (auto started = begin_connect(m_loop.api(), client_name, m_context, nullptr, nullptr); !started)
            return failure(OpenStep::connect, std::move(started).error());
        bool settled = run_until(
            [&] {
                auto state = pa_context_get_state(m_context);
                return state == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(state);
            },
            deadline);
        if (!settled || pa_context_get_state(m_context) != PA_CONTEXT_READY)
            return failure(OpenStep::connect, settled ? error_text() : pa_strerror(PA_ERR_TIMEOUT));

        pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, kStreamRate, static_cast<std::uint8_t>(m_info.channels)};
        m_frame_bytes = pa_frame_size(&spec);
        m_stream = pa_stream_new(m_context, "Quarn capture", &spec, &target.channel_map);
        if (!m_stream) return failure(OpenStep::create_stream, error_text());
        pa_buffer_attr attributes{};
        attributes.maxlength = static_cast<std::uint32_t>(-1);
        attributes.tlength = attributes.prebuf = attributes.minreq = static_cast<std::uint32_t>(-1);
        attributes.fragsize = static_cast<std::uint32_t>(pa_usec_to_bytes(kFragmentUsec, &spec));
        // A stream that the server would move elsewhere when its device goes could end up
        // recording a microphone as system audio: fail it instead and let the owner reopen.
        auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE);
        pa_stream_set_read_callback(m_stream, &PulseCaptureStream::on_readable, this);
        if (pa_stream_connect_record(m_stream, target.source.c_str(), &attributes, flags) < 0)
            return failure(OpenStep::create_stream, error_text());
        settled = run_until(
            [&] {
                auto state = pa_stream_get_state(m_stream);
                return state == PA_STREAM_READY || !PA_STREAM_IS_GOOD(state);
            },
            deadline);
        if (!settled || pa_stream_get_state(m_stream) != PA_STREAM_READY)
            return failure(OpenStep::start_stream, settled ? error_text() : pa_strerror(PA_ERR_TIMEOUT));
        return {};
    }

    Result<bool> wait(std::chrono::milliseconds limit) override {
        const Deadline deadline = Clock::now() + limit;
        for (;;) {
            TRY(check_alive());
            if (m_ready_bytes > 0) return true;
            if (Clock::now() >= deadline) return false;
            if (!m_loop.iterate(deadline)) return fail(error_text());
        }
    }

    // Everything that is ready, up to a hole, as one packet: a fragment that the server hands
    // over in pieces (as it does while it mixes players into the device) is still one packet.
    // The read callback said how much is ready, so no peek is spent on finding the end of it.
    Result<std::optional<CapturePacket>> next_packet() override {
        TRY(check_alive());
        CapturePacket packet;
        packet.arrival = Clock::now();
        m_samples.clear();
        while (m_ready_bytes > 0) {
            const void* data = nullptr;
            std::size_t bytes = 0;
            if (pa_stream_peek(m_stream, &data, &bytes) < 0) return fail(error_text());
            if (bytes == 0) {
                m_ready_bytes = 0;
                break;
            }
            if (!data) {
                // A hole: the server lost audio here (an overrun). It is a packet of its own,
                // after the audio before it, which stays queued until then.
                if (!m_samples.empty()) break;
                m_bytes.clear();
                packet.frames = static_cast<std::uint32_t>(bytes / m_frame_bytes);
                packet.lost = true;
                consume(bytes);
                if (packet.frames == 0) continue;
                return packet;
            }
            m_bytes.insert(m_bytes.end(), static_cast<const std::uint8_t*>(data),
                           static_cast<const std::uint8_t*>(data) + bytes);
            consume(bytes);
            const std::size_t whole = m_bytes.size() / m_frame_bytes * m_frame_bytes;
            const std::size_t had = m_samples.size();
            m_samples.resize(had + whole / sizeof(float));
            std::memcpy(m_samples.data() + had, m_bytes.data(), whole);
            m_bytes.erase(m_bytes.begin(), m_bytes.begin() + static_cast<std::ptrdiff_t>(whole));
        }
        if (m_samples.empty()) return std::nullopt;
        packet.frames = static_cast<std::uint32_t>(m_samples.size() * sizeof(float) / m_frame_bytes);
        packet.samples = m_samples;
        return packet;
    }

private:
    // Runs inside this stream's own loop, on the reading thread, each time audio arrived: `ready`
    // is all that the stream holds unread, holes included.
    static void on_readable(pa_stream*, std::size_t ready, void* userdata) {
        static_cast<PulseCaptureStream*>(userdata)->m_ready_bytes = ready;
    }

    void consume(std::size_t bytes) {
        pa_stream_drop(m_stream);
        m_ready_bytes -= std::min(bytes, m_ready_bytes);
    }

    std::string error_text() const { return pa_strerror(m_context ? pa_context_errno(m_context) : PA_ERR_INTERNAL); }

    // The stream is lost once its connection or the stream itself failed (its device went).
    Result<void> check_alive() const {
        if (!PA_CONTEXT_IS_GOOD(pa_context_get_state(m_context)) || !PA_STREAM_IS_GOOD(pa_stream_get_state(m_stream)))
            return fail(error_text());
        return {};
    }

    bool run_until(const std::function<bool()>& done, Deadline deadline) {
        while (!done()) {
            if (Clock::now() >= deadline || !m_loop.iterate(deadline)) return done();
        }
        return true;
    }

    CaptureStreamInfo m_info;
    ThreadLoop m_loop;  // the destructor releases the stream and context before the loop goes
    pa_context* m_context = nullptr;
    pa_stream* m_stream = nullptr;
    std::size_t m_frame_bytes = 0;
    std::vector<std::uint8_t> m_bytes;  // a partial frame carried to the next fragment
    std::vector<float> m_samples;
    std::size_t m_ready_bytes = 0;  // delivered by the server, not yet read by next_packet
};

}  // namespace

std::expected<std::unique_ptr<CaptureStream>, OpenFailure> open_capture_stream(const std::shared_ptr<Core>& core,
                                                                               const CaptureRequest& request) {
    if (!core->usable()) return failure(OpenStep::connect, pa_strerror(PA_ERR_INTERNAL));
    const Deadline deadline = operation_deadline();
    std::optional<Target> target;
    {
        LoopLock lock(core->loop());
        if (auto context = core->context(lock, deadline); !context)
            return failure(OpenStep::connect, std::move(context).error());
        auto resolved = resolve(*core, lock, request, deadline);
        if (!resolved) return std::unexpected(std::move(resolved).error());
        target = std::move(*resolved);
    }
    CaptureStreamInfo info{target->endpoint_id, target->name, kStreamRate, target->channel_map.channels, false,
                           std::nullopt};
    if (request.kind == CaptureKind::microphone && request.raw) info.raw_refusal = kRawRefusal;
    auto stream = std::make_unique<PulseCaptureStream>(std::move(info));
    if (auto started = stream->start(core->client_name(), *target, deadline); !started)
        return std::unexpected(std::move(started).error());
    return stream;
}

}  // namespace quarn::platform::pulse
