#include <fmt/format.h>

#include "audio/tracks.h"

namespace quarn::audio {
namespace {

TrackEntry entry(std::string id, std::string file, TrackRole role, bool processed, std::uint32_t sample_rate,
                 std::uint16_t channels) {
    return TrackEntry{std::move(id), std::move(file), role, processed, sample_rate, channels, 16, "int"};
}

std::vector<TrackEntry> layout_tracks(TrackLayout layout) {
    TrackEntry mic = entry("mic", "mic.wav", TrackRole::Mic, false, 16000, 1);
    TrackEntry system = entry("system_processed", "system.wav", TrackRole::System, false, 16000, 1);
    switch (layout) {
    case TrackLayout::EchoGate:
        return {entry("mic_raw", "mic_raw.wav", TrackRole::Mic, false, 48000, 1),
                entry("system_raw", "system_raw.wav", TrackRole::System, false, 48000, 2),
                entry("mic_processed", "mic_processed.wav", TrackRole::Mic, true, 16000, 1), system};
    case TrackLayout::BothSources: return {mic, system};
    case TrackLayout::MicOnly: return {mic};
    case TrackLayout::SystemOnly: return {system};
    }
    return {};
}

// Each ill-formed UTF-8 sequence becomes one U+FFFD, so the id is always valid text.
std::string lossy_utf8(std::string_view bytes) {
    std::string text;
    std::size_t i = 0;
    while (i < bytes.size()) {
        const auto lead = static_cast<unsigned char>(bytes[i]);
        std::size_t width = 0;
        unsigned char low = 0x80;
        unsigned char high = 0xBF;
        if (lead < 0x80) width = 1;
        else if (lead >= 0xC2 && lead <= 0xDF) width = 2;
        else if (lead >= 0xE0 && lead <= 0xEF) {
            width = 3;
            if (lead == 0xE0) low = 0xA0;
            if (lead == 0xED) high = 0x9F;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            width = 4;
            if (lead == 0xF0) low = 0x90;
            if (lead == 0xF4) high = 0x8F;
        }
        std::size_t valid = width == 0 ? 0 : 1;
        for (; valid > 0 && valid < width && i + valid < bytes.size(); ++valid) {
            const auto next = static_cast<unsigned char>(bytes[i + valid]);
            if (next < (valid == 1 ? low : 0x80) || next > (valid == 1 ? high : 0xBF)) break;
        }
        if (width != 0 && valid == width) {
            text.append(bytes.substr(i, width));
            i += width;
        } else {
            text += "\xEF\xBF\xBD";
            i += std::max<std::size_t>(valid, 1);
        }
    }
    return text;
}

// The last component of the folder's path, trailing separators and "." ignored; ".." and the root have none.
std::string folder_name(const fs::path& session_dir) {
    fs::path path = session_dir;
    while (!path.empty() && (!path.has_filename() || path.filename() == ".") && path.has_relative_path())
        path = path.parent_path();
    if (!path.has_filename() || path.filename() == "..") return "";
    return lossy_utf8(path.filename().native());
}

}  // namespace

TrackManifest seed_track_manifest(TrackLayout layout, const fs::path& session_dir, std::string created_at) {
    TrackManifest manifest;
    manifest.version = 1;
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
    if (last && last->track == track && last->end_ms >= start_ms)
        last->end_ms = std::max(last->end_ms, end_ms);
    else
        manifest.gaps.push_back(GapRecord{std::string(track), start_ms, end_ms, std::string(reason)});
    return fmt::format("gap on {}: {}..{}ms ({})", track, start_ms, end_ms, reason);
}

void add_degraded_intervals(TrackManifest& manifest, std::span<const Interval> intervals) {
    for (const Interval& interval : intervals) {
        if (interval[0] >= interval[1]) continue;
        auto& held = manifest.degraded_intervals_ms;
        if (!held.empty() && held.back()[1] >= interval[0])
            held.back()[1] = std::max(held.back()[1], interval[1]);
        else
            held.push_back(interval);
    }
}

}  // namespace quarn::audio
