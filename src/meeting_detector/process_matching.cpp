/*
 * Finds the processes that hold audio sessions and maps them to configured meeting applications by
 * comparing normalised process names. collect_active_processes asks the audio backend for sessions
 * and resolves each distinct pid to its image name. match_apps compares those names with each
 * application's process names through process_key and yields the AppRef list that advance_phase
 * takes as its matches. sample_text renders both lists as one diagnostic line.
 */
#include <algorithm>
#include <cctype>
#include <set>

#include <fmt/format.h>

#include "meeting_detector/process_matching.h"
#include "platform/process_image.h"

namespace quarn::meeting_detector {

std::vector<ActiveProcess> collect_active_processes(platform::AudioBackend& backend) {
    auto sessions = backend.active_sessions();
    // A backend error gives an empty list, the same as having no sessions.
    if (!sessions) return {};
    // The set drops duplicate pids and orders them ascending, so processes come out sorted by pid;
    // sessions with pid 0 are skipped.
    std::set<std::uint32_t> pids;
    for (const auto& session : *sessions)
        if (session.pid != 0) pids.insert(session.pid);
    std::vector<ActiveProcess> processes;
    for (auto pid : pids)
        if (auto name = platform::process_image_name(pid)) processes.push_back({pid, std::nullopt, std::move(*name)});
    return processes;
}

// Windows configurations name executables with ".exe"; Linux ones without: both compare alike.
std::string process_key(std::string_view name) {
    auto is_space = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
    while (!name.empty() && is_space(name.front())) name.remove_prefix(1);
    while (!name.empty() && is_space(name.back())) name.remove_suffix(1);
    std::string key(name);
    std::ranges::transform(key, key.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    // The length check keeps a bare ".exe" as it is; "  Zoom.EXE " becomes "zoom".
    if (key.size() > 4 && key.ends_with(".exe")) key.resize(key.size() - 4);
    return key;
}

std::vector<AppRef> match_apps(const std::vector<ActiveProcess>& processes, const std::vector<MeetingApp>& apps) {
    std::vector<AppRef> matched;
    for (const auto& process : processes) {
        // A process without a name can match nothing.
        if (!process.name) continue;
        std::string key = process_key(*process.name);
        for (const auto& app : apps) {
            // An application already matched through an earlier process is skipped, so each id
            // appears at most once.
            if (std::ranges::any_of(matched, [&](const AppRef& ref) { return ref.id == app.id; })) continue;
            // Configured names are normalised on every comparison, so their case, surrounding
            // spaces and ".exe" do not matter.
            if (std::ranges::any_of(app.process_names, [&](const std::string& n) { return process_key(n) == key; }))
                matched.push_back({app.id, app.name});
        }
    }
    return matched;
}

std::string sample_text(const std::vector<ActiveProcess>& processes, const std::vector<AppRef>& matched) {
    // At most ten processes are listed; with 13 the rest shows as " (+3 more)".
    constexpr std::size_t kShown = 10;
    std::string active;
    for (std::size_t i = 0; i < processes.size() && i < kShown; ++i) {
        if (i) active += "; ";
        active += fmt::format("pid={} bundle={} name={}", processes[i].pid, processes[i].bundle.value_or("-"),
                              processes[i].name.value_or("-"));
    }
    if (processes.size() > kShown) active += fmt::format(" (+{} more)", processes.size() - kShown);
    std::string ids;
    // Ids are joined with commas and no spaces.
    for (std::size_t i = 0; i < matched.size(); ++i) ids += (i ? "," : "") + matched[i].id;
    return fmt::format("active=[{}] matched=[{}]", active, ids);
}

}  // namespace quarn::meeting_detector
