#pragma once
// Which processes hold running audio sessions, and which configured meeting applications they are.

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

}  // namespace quarn::meeting_detector
