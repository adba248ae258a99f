#pragma once
// The machine's active audio endpoints as the front end lists them: microphones and outputs with
// their defaults. Every call asks the sound system afresh; failures shrink the answer instead of
// failing it.

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/result.h"
#include "platform/audio_backend.h"

namespace quarn::audio {

inline constexpr const char* kUnknownDeviceName = "Unknown device";

struct AudioDevice {
    std::string id;
    std::string name;
    bool is_default = false;                 // the flow's default for the multimedia role
    bool is_default_communications = false;  // the flow's default for the communications role
};

struct AudioDeviceList {
    std::vector<AudioDevice> inputs;
    std::vector<AudioDevice> outputs;
    std::optional<std::string> default_input;
    std::optional<std::string> default_output;
};

// One flow's endpoints and its multimedia default.
struct FlowEndpoints {
    std::vector<AudioDevice> devices;
    std::optional<std::string> default_id;
};

FlowEndpoints list_flow_endpoints(const platform::EndpointSnapshot& snapshot, platform::AudioFlow flow);
// One listing of the backend, bounded by its wait limit.
AudioDeviceList enumerate_audio_devices(platform::AudioBackend& backend);
// With the process's backend.
AudioDeviceList enumerate_audio_devices();

// The endpoint's name, or "Unknown device" when it has none.
std::string device_friendly_name(const platform::AudioEndpoint& endpoint);

// {"inputs", "outputs", "defaultInput", "defaultOutput"}, missing defaults as null.
nlohmann::ordered_json to_json(const AudioDeviceList& list);
nlohmann::ordered_json to_json(const AudioDevice& device);

// The command `live_translation_audio_devices`.
Result<nlohmann::ordered_json> live_translation_audio_devices();

}  // namespace quarn::audio
