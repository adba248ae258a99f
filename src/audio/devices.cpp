// The device list of the live session's settings: the backend's endpoints as the front end
// reads them, ids that are not text left out, names written lossily.

#include <nlohmann/json.hpp>

#include "audio/devices.h"
#include "core/text.h"

namespace quarn::audio {

using platform::AudioFlow;
using platform::AudioRole;

// Names are converted with to_utf8_lossy; an empty name becomes kUnknownDeviceName.
std::string device_friendly_name(const platform::AudioEndpoint& endpoint) {
    return endpoint.name.empty() ? kUnknownDeviceName : core::to_utf8_lossy(endpoint.name);
}

FlowEndpoints list_flow_endpoints(const platform::EndpointSnapshot& snapshot, AudioFlow flow) {
    const auto& listed = snapshot.of(flow);
    // A failed query, an absent default, or an id that fails the UTF-8 check all give no default.
    auto text_id = [](const Result<std::optional<std::string>>& found) -> std::optional<std::string> {
        if (!found || !*found || core::first_invalid_utf8(**found)) return std::nullopt;
        return *found;
    };
    // The defaults come from the same snapshot as the endpoints.
    FlowEndpoints result{{}, text_id(listed.multimedia_default)};
    const auto communications = text_id(listed.communications_default);
    const auto& endpoints = listed.endpoints;
    // A failed endpoint listing keeps the default but lists no devices.
    if (!endpoints) return result;
    for (const auto& endpoint : *endpoints) {
        // The front end asks for a device again by its id: an id that is not text cannot be listed.
        if (core::first_invalid_utf8(endpoint.id)) continue;
        // Default flags compare ids exactly, so a default dropped for bad UTF-8 marks no device.
        result.devices.push_back({endpoint.id, device_friendly_name(endpoint), endpoint.id == result.default_id,
                                  endpoint.id == communications});
    }
    return result;
}

AudioDeviceList enumerate_audio_devices(platform::AudioBackend& backend) {
    // One snapshot serves both flows.
    const auto snapshot = backend.endpoint_snapshot();
    auto inputs = list_flow_endpoints(snapshot, AudioFlow::capture);
    auto outputs = list_flow_endpoints(snapshot, AudioFlow::render);
    return {std::move(inputs.devices), std::move(outputs.devices), std::move(inputs.default_id),
            std::move(outputs.default_id)};
}

AudioDeviceList enumerate_audio_devices() { return enumerate_audio_devices(*platform::audio_backend()); }

// ordered_json keeps keys in the order written: id, name, isDefault, isDefaultCommunications.
nlohmann::ordered_json to_json(const AudioDevice& device) {
    return {{"id", device.id},
            {"name", device.name},
            {"isDefault", device.is_default},
            {"isDefaultCommunications", device.is_default_communications}};
}

nlohmann::ordered_json to_json(const AudioDeviceList& list) {
    auto devices = [](const std::vector<AudioDevice>& items) {
        auto array = nlohmann::ordered_json::array();
        for (const auto& item : items) array.push_back(to_json(item));
        return array;
    };
    auto id_or_null = [](const std::optional<std::string>& id) {
        return id ? nlohmann::ordered_json(*id) : nlohmann::ordered_json();
    };
    // The list object keeps inputs, outputs, defaultInput and defaultOutput in that order.
    return {{"inputs", devices(list.inputs)},
            {"outputs", devices(list.outputs)},
            {"defaultInput", id_or_null(list.default_input)},
            {"defaultOutput", id_or_null(list.default_output)}};
}

// Always a value: enumeration failures only shrink the list.
Result<nlohmann::ordered_json> live_translation_audio_devices() { return to_json(enumerate_audio_devices()); }

}  // namespace quarn::audio
