#include "platform/audio_backend_pulse.h"

namespace quarn::platform {
namespace {

using pulse::LoopLock;

// Sources that monitor a sink are loopbacks, not microphones; sinks are the outputs.
class PulseAudioBackend final : public AudioBackend {
public:
    explicit PulseAudioBackend(std::string client_name) : m_core(std::make_shared<pulse::Core>(std::move(client_name))) {}

    Result<std::vector<AudioEndpoint>> endpoints(AudioFlow flow) override {
        LoopLock lock(TRY(loop()));
        std::vector<AudioEndpoint> found;
        if (flow == AudioFlow::capture) {
            for (auto& source : TRY(m_core->sources(lock)))
                if (!source.is_monitor && !source.unplugged) found.push_back({source.name, source.description});
        } else {
            for (auto& sink : TRY(m_core->sinks(lock)))
                if (!sink.unplugged) found.push_back({sink.name, sink.description});
        }
        return found;
    }

    // The server keeps one default per flow, whatever the role.
    Result<std::optional<std::string>> default_endpoint(AudioFlow flow, AudioRole) override {
        LoopLock lock(TRY(loop()));
        auto defaults = TRY(m_core->server_defaults(lock));
        const std::string& name = flow == AudioFlow::capture ? defaults.source : defaults.sink;
        if (name.empty()) return std::nullopt;
        // Without a microphone the server makes a monitor the default source: that is no input.
        if (flow == AudioFlow::capture && TRY(m_core->source_by_name(lock, name)).is_monitor) return std::nullopt;
        return name;
    }

    std::expected<std::unique_ptr<CaptureStream>, OpenFailure> open_capture(const CaptureRequest& request) override {
        return pulse::open_capture_stream(m_core, request);
    }

    Result<std::vector<AudioSession>> active_sessions() override {
        LoopLock lock(TRY(loop()));
        return m_core->running_sessions(lock);
    }

    DeviceWatch watch_devices(DeviceChangeCallback callback) override { return m_core->add_watch(std::move(callback)); }

private:
    Result<pa_threaded_mainloop*> loop() const {
        if (!m_core->usable()) return fail(pa_strerror(PA_ERR_INTERNAL));
        return m_core->loop();
    }

    std::shared_ptr<pulse::Core> m_core;
};

}  // namespace

std::shared_ptr<AudioBackend> make_pulse_audio_backend(std::string client_name) {
    return std::make_shared<PulseAudioBackend>(std::move(client_name));
}

}  // namespace quarn::platform
