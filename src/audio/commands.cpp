// The audio module's command: the device list of the live session's settings.

#include <nlohmann/json.hpp>

#include "audio/devices.h"
#include "shell/shell.h"

namespace quarn::audio {

void register_commands(shell::Registry& registry) {
    registry.bind("live_translation_audio_devices", [](shell::Invocation&) { return live_translation_audio_devices(); });
}

}  // namespace quarn::audio
