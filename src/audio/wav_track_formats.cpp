/*
 * Maps fixed track file names to 16-bit integer PCM layouts: 16 kHz mono for mic.wav, system.wav
 * and mic_processed.wav, and 48 kHz for the raw captures. master.wav is stereo when any of three
 * sibling tracks exists in its folder, else mono. Unknown names give no layout.
 */
#include <system_error>

#include "audio/tracks.h"

namespace quarn::audio::wav {
namespace {

WavSpec pcm16(std::uint32_t sample_rate, std::uint16_t channels) {
    return WavSpec{SampleFormat::Int, sample_rate, channels, 16};
}

// master.wav is stereo when it was mixed from tracks that lie beside it.
bool has_sibling_track(const fs::path& folder) {
    for (const char* sibling : {"mic_processed.wav", "mic_raw.wav", "system.wav"}) {
        std::error_code error;
        if (fs::exists(folder / sibling, error)) return true;
    }
    return false;
}

}  // namespace

std::optional<WavSpec> spec_for_track_file(std::string_view file_name, const fs::path& folder) {
    if (file_name == "mic.wav" || file_name == "system.wav" || file_name == "mic_processed.wav") return pcm16(16000, 1);
    if (file_name == "mic_raw.wav") return pcm16(48000, 1);
    if (file_name == "system_raw.wav") return pcm16(48000, 2);
    if (file_name == "master.wav") return pcm16(48000, has_sibling_track(folder) ? 2 : 1);
    return std::nullopt;
}

}  // namespace quarn::audio::wav
