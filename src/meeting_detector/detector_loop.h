#pragma once
// One pass of the detector thread, as the thread runs it every few seconds.

#include <optional>
#include <string>

#include "meeting_detector/meeting_detector.h"

namespace quarn::meeting_detector {

// What the detector thread remembers between passes.
struct PollMemory {
    std::optional<bool> last_enabled;
    std::optional<std::string> last_sample;
};

// One pass; a backend that fails counts as no running sessions.
void poll_once(MeetingDetectorHandle& handle, platform::AudioBackend& backend, const EventEmitter& emit,
               PollMemory& memory, const DetectorClock& clock = {});

}  // namespace quarn::meeting_detector
