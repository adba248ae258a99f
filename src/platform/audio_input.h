#pragma once
// Audio input streams with a data callback: the default microphone, its default configuration
// (channels, rate, sample type) and a stream that hands interleaved blocks of 16-bit signed,
// 16-bit unsigned or 32-bit float samples to a callback on the facility's own thread. The real
// facility reads PulseAudio through the audio backend; the scripted one
// (platform/audio_input_scripted.h) drives tests.

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <variant>

#include "core/result.h"

namespace quarn::platform {

class AudioBackend;

enum class SampleType { i16, u16, f32, other };

struct InputConfig {
    std::uint16_t channels = 1;
    std::uint32_t sample_rate = 48000;
    SampleType sample_type = SampleType::f32;
};

// One block of interleaved samples; valid during the callback only.
using InputBlock = std::variant<std::span<const std::int16_t>, std::span<const std::uint16_t>, std::span<const float>>;
using InputDataCallback = std::function<void(const InputBlock&)>;
// A stream error after the stream started; the stream goes on (or falls silent).
using InputErrorCallback = std::function<void(const std::string&)>;

// Built but silent until play(); destroying it ends the callbacks before it returns.
class InputStream {
public:
    virtual ~InputStream() = default;
    virtual Result<void> play() = 0;
};

class InputDevice {
public:
    virtual ~InputDevice() = default;
    virtual Result<InputConfig> default_config() = 0;
    virtual Result<std::unique_ptr<InputStream>> build_stream(const InputConfig& config, InputDataCallback data,
                                                              InputErrorCallback error) = 0;
};

class AudioInput {
public:
    virtual ~AudioInput() = default;
    // The default microphone; null when there is none.
    virtual std::shared_ptr<InputDevice> default_input_device() = 0;
};

// The default microphone of the audio backend, in 32-bit float at the stream's own rate.
std::shared_ptr<AudioInput> make_backend_audio_input(std::shared_ptr<AudioBackend> backend);

// The process's facility: the audio backend's unless another one was installed (tests).
std::shared_ptr<AudioInput> audio_input();
void install_audio_input(std::shared_ptr<AudioInput> input);

}  // namespace quarn::platform
