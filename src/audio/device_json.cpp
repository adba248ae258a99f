/*
 * Turns a device list into the front end's JSON, with each device as an object and each missing
 * default as null.
 */
#include <nlohmann/json.hpp>

#include "audio/devices.h"

namespace quarn::audio {

nlohmann::json to_json(const AudioDevice& device) {
    return {{"id", device.id},
            {"name", device.name},
            {"isDefault", device.is_default},
            {"isDefaultCommunications", device.is_default_communications}};
}

// nlohmann::json keeps object keys sorted by name, so the output is in alphabetical order rather
// than the order written here.
nlohmann::json to_json(const AudioDeviceList& list) {
    auto devices = [](const std::vector<AudioDevice>& items) {
        auto array = nlohmann::json::array();
        for (const auto& item : items) array.push_back(to_json(item));
        return array;
    };
    // A default-constructed json is null.
    auto id_or_null = [](const std::optional<std::string>& id) { return id ? nlohmann::json(*id) : nlohmann::json(); };
    return {{"inputs", devices(list.inputs)},
            {"outputs", devices(list.outputs)},
            {"defaultInput", id_or_null(list.default_input)},
            {"defaultOutput", id_or_null(list.default_output)}};
}

Result<nlohmann::json> live_translation_audio_devices() { return to_json(enumerate_audio_devices()); }

}  // namespace quarn::audio
