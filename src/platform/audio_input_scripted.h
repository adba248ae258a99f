#pragma once
// A deterministic AudioInput for tests: a default microphone of any configuration (or none),
// faults at each step, and blocks of any sample type that the test delivers on its own thread,
// which then plays the facility's audio thread.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/audio_input.h"

namespace quarn::platform {

class ScriptedAudioInput final : public AudioInput {
public:
    struct Faults {
        bool no_device = false;
        std::optional<std::string> config;  // default_config fails with this text
        std::optional<std::string> build;   // build_stream fails
        std::optional<std::string> play;    // play fails
    };

    ScriptedAudioInput();
    ~ScriptedAudioInput() override;

    void set_config(InputConfig config);
    void set_faults(Faults faults);

    // Hands a block to the playing stream's data callback; false when no stream plays.
    bool deliver(const std::vector<std::int16_t>& samples);
    bool deliver(const std::vector<std::uint16_t>& samples);
    bool deliver(const std::vector<float>& samples);
    // Calls the playing stream's error callback; false when no stream plays.
    bool fail_stream(const std::string& text);
    // Whether a stream is built and playing.
    bool playing() const;
    // Streams built so far.
    std::size_t built() const;

    std::shared_ptr<InputDevice> default_input_device() override;

    struct State;

private:
    std::shared_ptr<State> m_state;
};

}  // namespace quarn::platform
