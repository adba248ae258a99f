#pragma once
// Opening one capture device for the engine (a microphone, or an output by its loopback), the
// open-describe-close step, and the bounded probe that start runs on a thread of its own so that
// a wedged sound server cannot hang it.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "audio/capture.h"

namespace quarn::audio {

struct OpenedStream {
    std::unique_ptr<platform::CaptureStream> stream;
    DeviceInfo device;  // as the manifest records it
};

// Opens and starts the source's stream (the requested endpoint, else the default); failures are
// worded for the front end. A refused raw microphone mode is logged and the stream opened
// processed.
Result<OpenedStream> open_capture_device(platform::AudioBackend& backend, const std::optional<std::string>& endpoint_id,
                                         AudioSource source, bool raw);

struct ProbeInfo {
    DeviceInfo device;
    std::uint32_t sample_rate = 0;
    std::uint16_t channels = 0;
};

// Opens the device, describes it and closes it again.
Result<ProbeInfo> describe_endpoint(platform::AudioBackend& backend, const std::optional<std::string>& endpoint_id,
                                    AudioSource source, bool raw);

// describe_endpoint on a detached thread "quarn-audio-probe", waited for at most `limit`.
Result<ProbeInfo> probe_device(const std::shared_ptr<platform::AudioBackend>& backend,
                               const std::optional<std::string>& endpoint_id, AudioSource source, bool raw,
                               std::chrono::milliseconds limit, const ThreadSpawner& spawn);

}  // namespace quarn::audio
