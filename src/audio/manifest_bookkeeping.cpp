/*
 * Builds the session's track manifest and keeps its gap and degraded-interval lists.
 * seed_track_manifest sets version 1, an engine marker, a 48000 rate, the track list for the
 * layout, an id taken from the session folder's name, the given creation time and empty devices.
 * add_gap and add_degraded_intervals then append records, folding a new one into the last record
 * when the two touch or overlap.
 */
#include <fmt/format.h>

#include "audio/tracks.h"
#include "core/text.h"

namespace quarn::audio {
namespace {

TrackEntry entry(std::string id, std::string file, TrackRole role, bool processed, std::uint32_t sample_rate,
                 std::uint16_t channels) {
    // Every entry is declared as 16-bit integer samples; only the rate and the channel count vary.
    return TrackEntry{std::move(id), std::move(file), role, processed, sample_rate, channels, 16, "int"};
}

std::vector<TrackEntry> layout_tracks(TrackLayout layout) {
    TrackEntry mic = entry("mic", "mic.wav", TrackRole::Mic, false, 16000, 1);
    TrackEntry system = entry("system_processed", "system.wav", TrackRole::System, false, 16000, 1);
    switch (layout) {
    case TrackLayout::EchoGate:
        // EchoGate lists four tracks: raw mic at 48000 mono, raw system at 48000 stereo, processed
        // mic at 16000 mono, and the 16000 mono system entry shared with the other layouts.
        return {entry("mic_raw", "mic_raw.wav", TrackRole::Mic, false, 48000, 1),
                entry("system_raw", "system_raw.wav", TrackRole::System, false, 48000, 2),
                entry("mic_processed", "mic_processed.wav", TrackRole::Mic, true, 16000, 1), system};
    case TrackLayout::BothSources: return {mic, system};
    case TrackLayout::MicOnly: return {mic};
    case TrackLayout::SystemOnly: return {system};
    }
    // Reached only for a value outside the listed enumerators; such a layout gets no tracks.
    return {};
}

// The last component of the folder's path, trailing separators and "." ignored; ".." and the root have none.
std::string folder_name(const fs::path& session_dir) {
    fs::path path = session_dir;
    // Climbs past trailing separators and "." components but stops at the root: "/rec/s1/." and
    // "/rec/s1/" both end at "/rec/s1", while "/" stays as it is.
    while (!path.empty() && (!path.has_filename() || path.filename() == ".") && path.has_relative_path())
        path = path.parent_path();
    if (!path.has_filename() || path.filename() == "..") return "";
    // Anything that is not valid text becomes U+FFFD, so the id is always valid text.
    return core::to_utf8_lossy(path.filename().native());
}

}  // namespace

TrackManifest seed_track_manifest(TrackLayout layout, const fs::path& session_dir, std::string created_at) {
    TrackManifest manifest;
    manifest.version = 1;
    // EchoGate starts with engine "pending"; every other layout records "none".
    manifest.engine = layout == TrackLayout::EchoGate ? "pending" : "none";
    manifest.sample_rate = 48000;
    manifest.tracks = layout_tracks(layout);
    manifest.session_id = folder_name(session_dir);
    manifest.created_at = std::move(created_at);
    manifest.devices = Devices{};
    return manifest;
}

std::optional<std::string> add_gap(TrackManifest& manifest, std::string_view track, std::uint64_t start_ms,
                                   std::uint64_t end_ms, std::string_view reason) {
    if (start_ms >= end_ms) return std::nullopt;
    // Only the very last record is extended, even when an earlier one is on the same track.
    GapRecord* last = manifest.gaps.empty() ? nullptr : &manifest.gaps.back();
    // Touching counts as overlap: with a last mic record of 100..200, mic 200..300 widens it to
    // 100..300, while mic 150..180 leaves it unchanged.
    if (last && last->track == track && last->end_ms >= start_ms)
        last->end_ms = std::max(last->end_ms, end_ms);
    else
        manifest.gaps.push_back(GapRecord{std::string(track), start_ms, end_ms, std::string(reason)});
    // The message reports the requested range and reason, not the merged record.
    return fmt::format("gap on {}: {}..{}ms ({})", track, start_ms, end_ms, reason);
}

void add_degraded_intervals(TrackManifest& manifest, std::span<const Interval> intervals) {
    for (const Interval& interval : intervals) {
        if (interval[0] >= interval[1]) continue;
        auto& held = manifest.degraded_intervals_ms;
        // Only the last held interval is compared: held 100..200 and a new 150..250 become
        // 100..250, and a new 300..400 is appended instead.
        if (!held.empty() && held.back()[1] >= interval[0])
            held.back()[1] = std::max(held.back()[1], interval[1]);
        else
            held.push_back(interval);
    }
}

}  // namespace quarn::audio
