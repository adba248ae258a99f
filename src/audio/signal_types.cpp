#include "audio/signal_types.h"

namespace quarn::audio {

std::string_view device_stream_track(AudioSource source) {
    return source == AudioSource::Mic ? "mic_raw" : "system_raw";
}

std::string_view processed_stream_track(AudioSource source) {
    return source == AudioSource::Mic ? "mic_processed" : "system_processed";
}

std::uint16_t raw_track_channels(AudioSource source) { return source == AudioSource::Mic ? 1 : 2; }

}  // namespace quarn::audio
