#pragma once
// The voice memo: one at a time for the whole application, recorded from the default microphone
// into "audio.wav" (16 kHz mono 16-bit) of a "capture-<uuid>" folder in the inspirations media
// folder. Start answers a snapshot; stop answers the file and its duration; cancel deletes the
// folder. Levels go out as `inspiration-voice-event` about ten times a second.

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "core/result.h"
#include "host/host.h"
#include "inspiration/inspiration.h"

namespace quarn::shell {
class Registry;
}

namespace quarn::inspiration {

inline constexpr std::string_view kVoiceEvent = "inspiration-voice-event";
// How long stop and cancel wait for the capture thread's result.
inline constexpr std::chrono::seconds kVoiceStopWait{8};

// The 16-bit samples of 16 kHz values: clamped to -1..1, times 32767, truncated toward zero.
std::vector<std::int16_t> to_pcm16(std::span<const float> values);
// The root mean square of the values, at most 1.
float block_level(std::span<const float> values);

class VoiceCapture;

// The capture slot of one application.
class VoiceMemos {
public:
    static constexpr std::string_view kStateName = "InspirationVoiceMemos";
    ~VoiceMemos();

    Result<Json> start(const host::AppHandle& app);
    Json state() const;
    // Waits on the calling thread (the blocking pool) for at most kVoiceStopWait on core's clock.
    Result<Json> stop();
    void cancel();
    // Ends a memo still recording (the application exits): as cancel, the folder stays.
    void shut_down();

private:
    std::shared_ptr<VoiceCapture> take();

    mutable std::mutex m_mutex;  // the slot alone
    std::shared_ptr<VoiceCapture> m_capture;
    bool m_guarded = false;
};

// The four memo commands and the slot's state.
void register_voice_commands(shell::Registry& registry);

}  // namespace quarn::inspiration
