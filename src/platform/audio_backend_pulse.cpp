/*
 * Adapts the PulseAudio core to the AudioBackend interface. Each listing or default query takes
 * the loop lock, fetches the server's defaults, sources and sinks in one device_tables call under
 * one deadline, and filters them. Monitor sources and unplugged devices are not listed as
 * endpoints. Streams, sessions and watches are handed on to the shared Core.
 */
#include "platform/audio_backend_pulse.h"

namespace quarn::platform {
namespace {

using pulse::LoopLock;

std::vector<AudioEndpoint> capture_endpoints(const std::vector<pulse::SourceEntry>& sources) {
    std::vector<AudioEndpoint> found;
    for (const auto& source : sources)
        if (!source.is_monitor && !source.unplugged) found.push_back({source.name, source.description});
    return found;
}

std::vector<AudioEndpoint> render_endpoints(const std::vector<pulse::SinkEntry>& sinks) {
    std::vector<AudioEndpoint> found;
    for (const auto& sink : sinks)
        if (!sink.unplugged) found.push_back({sink.name, sink.description});
    return found;
}

// Without a microphone the server makes a monitor the default source: that is no input.
std::optional<std::string> capture_default(const pulse::DeviceTables& tables) {
    for (const auto& source : tables.sources)
        if (source.name == tables.defaults.source && !source.is_monitor) return source.name;
    return std::nullopt;
}

std::optional<std::string> render_default(const pulse::DeviceTables& tables) {
    // An empty default sink name means the server has no default sink, and the caller gets none.
    if (tables.defaults.sink.empty()) return std::nullopt;
    return tables.defaults.sink;
}

// Sources that monitor a sink are loopbacks, not microphones; sinks are the outputs. The server
// keeps one default per flow, whatever the role.
class PulseAudioBackend final : public AudioBackend {
public:
    explicit PulseAudioBackend(std::string client_name) : m_core(std::make_shared<pulse::Core>(std::move(client_name))) {}

    // TRY ends the call with the failure when the loop cannot be used or the tables cannot be
    // fetched in time.
    Result<std::vector<AudioEndpoint>> endpoints(AudioFlow flow) override {
        auto tables = TRY(device_tables());
        return flow == AudioFlow::capture ? capture_endpoints(tables.sources) : render_endpoints(tables.sinks);
    }

    // The role is ignored because the server keeps one default per flow, so multimedia and
    // communications get the same answer.
    Result<std::optional<std::string>> default_endpoint(AudioFlow flow, AudioRole) override {
        auto tables = TRY(device_tables());
        return flow == AudioFlow::capture ? capture_default(tables) : render_default(tables);
    }

    EndpointSnapshot endpoint_snapshot() override {
        // This is one fetch for all six parts, where the base class would make five separate
        // queries.
        auto tables = device_tables();
        if (!tables) {
            const auto failed = std::unexpected(tables.error());
            // When the fetch fails, every part carries the same error, so a listing shrinks to
            // nothing instead of failing as a whole.
            return {{failed, failed, failed}, {failed, failed, failed}};
        }
        return {{capture_endpoints(tables->sources), capture_default(*tables), capture_default(*tables)},
                {render_endpoints(tables->sinks), render_default(*tables), render_default(*tables)}};
    }

    std::expected<std::unique_ptr<CaptureStream>, OpenFailure> open_capture(const CaptureRequest& request) override {
        return pulse::open_capture_stream(m_core, request);
    }

    Result<std::vector<AudioSession>> active_sessions() override {
        LoopLock lock(TRY(loop()));
        return m_core->running_sessions(lock, pulse::operation_deadline());
    }

    DeviceWatch watch_devices(DeviceChangeCallback callback) override { return m_core->add_watch(std::move(callback)); }

private:
    Result<pa_threaded_mainloop*> loop() const {
        // A Core whose loop could not be started has no loop to lock, so calls fail here with an
        // internal error instead.
        if (!m_core->usable()) return fail(pa_strerror(PA_ERR_INTERNAL));
        return m_core->loop();
    }

    Result<pulse::DeviceTables> device_tables() {
        // The lock is held for the whole query, and device_tables releases it only while it waits.
        LoopLock lock(TRY(loop()));
        return m_core->device_tables(lock, pulse::operation_deadline());
    }

    std::shared_ptr<pulse::Core> m_core;
};

}  // namespace

std::shared_ptr<AudioBackend> make_pulse_audio_backend(std::string client_name) {
    return std::make_shared<PulseAudioBackend>(std::move(client_name));
}

}  // namespace quarn::platform
