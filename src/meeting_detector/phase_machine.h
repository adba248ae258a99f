#pragma once
// The detector's phases (idle, starting, in a meeting) and the events their changes produce.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "meeting_detector/meeting_detector.h"

namespace quarn::meeting_detector {

// One step of the phase machine; debounce and grace are already at least 1.
std::optional<MeetingEvent> advance_phase(DetectorRuntime& runtime, const std::vector<AppRef>& matched,
                                          DetectorRuntime::Instant now, const std::string& now_text,
                                          std::uint64_t debounce_secs, std::uint64_t grace_secs);

// RFC 3339 in UTC with "+00:00" and the fewest of 0, 3, 6 or 9 fraction digits that show it exactly.
std::string rfc3339_utc(std::chrono::system_clock::time_point time);

}  // namespace quarn::meeting_detector
