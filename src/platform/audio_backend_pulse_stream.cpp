#include <cstring>

#include "platform/audio_backend_pulse.h"

namespace quarn::platform::pulse {
namespace {

using Clock = std::chrono::steady_clock;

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
std::expected<Target, OpenFailure> resolve(Core& core, LoopLock& lock, const CaptureRequest& request) {
    auto named = [&](bool sink) -> Result<std::string> {
        if (request.endpoint_id) return *request.endpoint_id;
        auto defaults = TRY(core.server_defaults(lock));
        std::string name = sink ? defaults.sink : defaults.source;
        if (name.empty()) return fail(pa_strerror(PA_ERR_NOENTITY));
        return name;
    };
    auto resolved = [&]() -> Result<Target> {
        if (request.kind == CaptureKind::microphone) {
            auto source = TRY(core.source_by_name(lock, TRY(named(false))));
            if (source.is_monitor) return fail(pa_strerror(PA_ERR_NOENTITY));
            return Target{source.name, source.name, source.description, source.channel_map};
        }
        auto sink = TRY(core.sink_by_name(lock, TRY(named(true))));
        auto monitor = TRY(core.source_by_name(lock, sink.monitor_source));
        return Target{monitor.name, sink.name, sink.description, monitor.channel_map};
    }();
    if (!resolved) return failure(OpenStep::resolve_device, std::move(resolved).error());
    return std::move(*resolved);
}

class PulseCaptureStream final : public CaptureStream {
public:
    PulseCaptureStream(std::shared_ptr<Core> core, CaptureStreamInfo info)
        : m_core(std::move(core)), m_info(std::move(info)) {}

    ~PulseCaptureStream() override {
        if (!m_stream) return;
        LoopLock lock(m_core->loop());
        close(lock);
    }

    const CaptureStreamInfo& info() const override { return m_info; }

    std::expected<void, OpenFailure> start(LoopLock& lock, pa_context* context, const Target& target) {
        pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, kStreamRate, static_cast<std::uint8_t>(m_info.channels)};
        m_frame_bytes = pa_frame_size(&spec);
        m_stream = pa_stream_new(context, "Quarn capture", &spec, &target.channel_map);
        if (!m_stream) return failure(OpenStep::create_stream, m_core->context_error());
        pa_stream_set_state_callback(m_stream, &PulseCaptureStream::on_state, this);
        pa_stream_set_read_callback(m_stream, &PulseCaptureStream::on_readable, this);
        pa_buffer_attr attributes{};
        attributes.maxlength = static_cast<std::uint32_t>(-1);
        attributes.tlength = attributes.prebuf = attributes.minreq = static_cast<std::uint32_t>(-1);
        attributes.fragsize = static_cast<std::uint32_t>(pa_usec_to_bytes(kFragmentUsec, &spec));
        // A stream that the server would move elsewhere when its device goes could end up
        // recording a microphone as system audio: fail it instead and let the owner reopen.
        auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE |
                                                    PA_STREAM_INTERPOLATE_TIMING | PA_STREAM_AUTO_TIMING_UPDATE);
        if (pa_stream_connect_record(m_stream, target.source.c_str(), &attributes, flags) < 0) {
            std::string cause = m_core->context_error();
            close(lock);
            return failure(OpenStep::create_stream, cause);
        }
        bool settled = m_core->wait_until(
            lock,
            [&] {
                auto state = pa_stream_get_state(m_stream);
                return state == PA_STREAM_READY || !PA_STREAM_IS_GOOD(state);
            },
            Clock::now() + kCallLimit);
        if (!settled || pa_stream_get_state(m_stream) != PA_STREAM_READY) {
            std::string cause = settled ? m_core->context_error() : pa_strerror(PA_ERR_TIMEOUT);
            close(lock);
            return failure(OpenStep::start_stream, cause);
        }
        return {};
    }

    Result<bool> wait(std::chrono::milliseconds limit) override {
        std::unique_lock guard(m_mutex);
        m_signal.wait_for(guard, limit, [&] { return m_readable || m_lost; });
        if (m_lost) return fail(*m_lost);
        return m_readable;
    }

    Result<std::optional<CapturePacket>> next_packet() override {
        LoopLock lock(m_core->loop());
        for (;;) {
            {
                std::lock_guard guard(m_mutex);
                if (m_lost) return fail(*m_lost);
            }
            std::size_t ready = pa_stream_readable_size(m_stream);
            if (ready == static_cast<std::size_t>(-1)) return fail(m_core->context_error());
            if (ready == 0) return nothing_ready();
            pa_usec_t latency = 0;
            int negative = 0;
            bool timed = pa_stream_get_latency(m_stream, &latency, &negative) == 0;
            auto now = Clock::now();
            const void* data = nullptr;
            std::size_t bytes = 0;
            if (pa_stream_peek(m_stream, &data, &bytes) < 0) return fail(m_core->context_error());
            if (bytes == 0) return nothing_ready();
            CapturePacket packet;
            if (data) {
                m_bytes.insert(m_bytes.end(), static_cast<const std::uint8_t*>(data),
                               static_cast<const std::uint8_t*>(data) + bytes);
                packet.frames = static_cast<std::uint32_t>(m_bytes.size() / m_frame_bytes);
                std::size_t whole = packet.frames * m_frame_bytes;
                m_samples.resize(whole / sizeof(float));
                std::memcpy(m_samples.data(), m_bytes.data(), whole);
                m_bytes.erase(m_bytes.begin(), m_bytes.begin() + static_cast<std::ptrdiff_t>(whole));
                packet.samples = m_samples;
            } else {
                // A hole: the server lost audio here (an overrun); keep the time it spans.
                m_bytes.clear();
                packet.frames = static_cast<std::uint32_t>(bytes / m_frame_bytes);
                packet.silent = true;
            }
            pa_stream_drop(m_stream);
            if (packet.frames == 0) continue;
            auto duration = std::chrono::duration_cast<Clock::duration>(
                std::chrono::duration<double>(static_cast<double>(packet.frames) / m_info.sample_rate));
            if (timed) {
                auto age = std::chrono::microseconds(static_cast<std::int64_t>(latency));
                packet.end_time = (negative ? now + age : now - age) + duration;
            } else {
                packet.end_time = m_last_end ? *m_last_end + duration : now;
            }
            m_last_end = packet.end_time;
            return packet;
        }
    }

private:
    std::optional<CapturePacket> nothing_ready() {
        std::lock_guard guard(m_mutex);
        m_readable = false;
        return std::nullopt;
    }

    void close(LoopLock&) {
        pa_stream_set_state_callback(m_stream, nullptr, nullptr);
        pa_stream_set_read_callback(m_stream, nullptr, nullptr);
        pa_stream_disconnect(m_stream);
        pa_stream_unref(m_stream);
        m_stream = nullptr;
    }

    static void on_state(pa_stream* stream, void* userdata) {
        auto* self = static_cast<PulseCaptureStream*>(userdata);
        if (!PA_STREAM_IS_GOOD(pa_stream_get_state(stream))) {
            std::lock_guard guard(self->m_mutex);
            self->m_lost = pa_strerror(pa_context_errno(pa_stream_get_context(stream)));
        }
        self->m_signal.notify_all();
        self->m_core->wake();
    }

    static void on_readable(pa_stream*, std::size_t, void* userdata) {
        auto* self = static_cast<PulseCaptureStream*>(userdata);
        {
            std::lock_guard guard(self->m_mutex);
            self->m_readable = true;
        }
        self->m_signal.notify_all();
    }

    std::shared_ptr<Core> m_core;
    CaptureStreamInfo m_info;
    pa_stream* m_stream = nullptr;
    std::size_t m_frame_bytes = 0;
    std::vector<std::uint8_t> m_bytes;  // a partial frame carried to the next fragment
    std::vector<float> m_samples;
    std::optional<Clock::time_point> m_last_end;

    std::mutex m_mutex;  // taken inside the loop lock, never around it
    std::condition_variable m_signal;
    bool m_readable = false;
    std::optional<std::string> m_lost;
};

}  // namespace

std::expected<std::unique_ptr<CaptureStream>, OpenFailure> open_capture_stream(const std::shared_ptr<Core>& core,
                                                                               const CaptureRequest& request) {
    if (!core->usable()) return failure(OpenStep::connect, pa_strerror(PA_ERR_INTERNAL));
    std::unique_ptr<PulseCaptureStream> stream;
    {
        LoopLock lock(core->loop());
        auto context = core->context(lock);
        if (!context) return failure(OpenStep::connect, std::move(context).error());
        auto target = resolve(*core, lock, request);
        if (!target) return std::unexpected(std::move(target).error());
        CaptureStreamInfo info{target->endpoint_id, target->name, kStreamRate, target->channel_map.channels, false,
                               std::nullopt};
        if (request.kind == CaptureKind::microphone && request.raw) info.raw_refusal = kRawRefusal;
        stream = std::make_unique<PulseCaptureStream>(core, std::move(info));
        if (auto started = stream->start(lock, *context, *target); !started)
            return std::unexpected(std::move(started).error());
    }
    return stream;
}

}  // namespace quarn::platform::pulse
