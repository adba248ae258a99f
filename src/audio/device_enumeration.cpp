/*
 * Lists each flow's active endpoints straight from the backend, marking each endpoint that is its
 * flow's multimedia or communications default. enumerate_audio_devices runs this for capture and
 * render and returns both lists with their multimedia default ids.
 */
#include "audio/devices.h"

namespace quarn::audio {

using platform::AudioFlow;
using platform::AudioRole;

std::string device_friendly_name(const platform::AudioEndpoint& endpoint) {
    return endpoint.name.empty() ? kUnknownDeviceName : endpoint.name;
}

FlowEndpoints list_flow_endpoints(platform::AudioBackend& backend, AudioFlow flow) {
    auto default_of = [&](AudioRole role) -> std::optional<std::string> {
        auto found = backend.default_endpoint(flow, role);
        // A failed default query counts as no default.
        return found ? *found : std::nullopt;
    };
    FlowEndpoints result{{}, default_of(AudioRole::multimedia)};
    auto communications = default_of(AudioRole::communications);
    auto endpoints = backend.endpoints(flow);
    // If listing fails, the flow keeps its default id but has no devices.
    if (!endpoints) return result;
    for (const auto& endpoint : *endpoints)
        result.devices.push_back({endpoint.id, device_friendly_name(endpoint), endpoint.id == result.default_id,
                                  endpoint.id == communications});
    return result;
}

AudioDeviceList enumerate_audio_devices(platform::AudioBackend& backend) {
    auto inputs = list_flow_endpoints(backend, AudioFlow::capture);
    auto outputs = list_flow_endpoints(backend, AudioFlow::render);
    return {std::move(inputs.devices), std::move(outputs.devices), std::move(inputs.default_id),
            std::move(outputs.default_id)};
}

AudioDeviceList enumerate_audio_devices() { return enumerate_audio_devices(*platform::audio_backend()); }

}  // namespace quarn::audio
