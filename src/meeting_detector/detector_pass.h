#pragma once
// The pieces of one detector pass: which processes hold running audio sessions, which configured
// applications they match, the phase machine, and the pass that ties them together.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "meeting_detector/meeting_detector.h"

namespace quarn::meeting_detector {

struct ActiveProcess {
    std::uint32_t pid = 0;
    std::optional<std::string> bundle;
    std::optional<std::string> name;
};

// Processes with a running session on either flow, each once, by pid; a process whose image
// cannot be read is left out. A failing backend gives none.
std::vector<ActiveProcess> collect_active_processes(platform::AudioBackend& backend);

// Trimmed, lower-cased, without a trailing ".exe": how process names are compared.
std::string process_key(std::string_view name);

// Configured applications that one of the processes matches, in configuration order, each once.
std::vector<AppRef> match_apps(const std::vector<ActiveProcess>& processes, const std::vector<MeetingApp>& apps);

// "active=[...] matched=[...]" as the sample line shows it.
std::string sample_text(const std::vector<ActiveProcess>& processes, const std::vector<AppRef>& matched);

// "enabled=.. debounce=..s grace=..s apps=[..]" as the configuration line shows it.
std::string describe_config(const DetectorConfig& config);

// RFC 3339 in UTC with "+00:00" and the fewest of 0, 3, 6 or 9 fraction digits that show it exactly.
std::string rfc3339_utc(std::chrono::system_clock::time_point time);

// One step of the phase machine; debounce and grace are already at least 1.
std::optional<MeetingEvent> advance_phase(DetectorRuntime& runtime, const std::vector<AppRef>& matched,
                                          DetectorRuntime::Instant now, const std::string& now_text,
                                          std::uint64_t debounce_secs, std::uint64_t grace_secs);

// What the detector thread remembers between passes.
struct PollMemory {
    std::optional<bool> last_enabled;
    std::optional<std::string> last_sample;
};

// One pass; a backend that fails counts as no running sessions.
void poll_once(MeetingDetectorHandle& handle, platform::AudioBackend& backend, const EventEmitter& emit,
               PollMemory& memory);

}  // namespace quarn::meeting_detector
