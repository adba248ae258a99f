#pragma once

namespace quarn::audio {

// Log module of the WAV track layer (target quarn_app::audio_contract::wav).
inline constexpr const char* kWavLogModule = "audio_contract::wav";

}  // namespace quarn::audio
