// tracks.json: seeding a capture's manifest, adding its gaps and degraded intervals, writing
// it and reading it back with the strict typed reader (each record in its object or array form).

#include <array>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "audio/tracks.h"
#include "audio/wav_file.h"
#include "core/json.h"
#include "core/text.h"
#include "store/store.h"

namespace quarn::audio {

namespace {

// Every seeded track declares 16 bits and "int", so both optional keys are written for it.
TrackEntry entry(std::string id, std::string file, TrackRole role, bool processed, std::uint32_t sample_rate,
                 std::uint16_t channels) {
    return TrackEntry{std::move(id), std::move(file), role, processed, sample_rate, channels, 16, "int"};
}

// EchoGate gives four tracks: 48 kHz raw mic (mono) and raw system (stereo), 16 kHz processed mic,
// and the 16 kHz system track. The other layouts use mic.wav and system.wav at 16 kHz mono, and
// the system track keeps the id system_processed in every layout.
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
    // Reached only for a value outside the enum, which gives no tracks.
    return {};
}

// The last component of the folder's path, trailing separators and "." ignored; ".." and the root have none.
std::string folder_name(const fs::path& session_dir) {
    fs::path path = session_dir;
    // Climbs past an empty or "." last component, so "/rec/s1/" and "/rec/s1/." both become
    // "/rec/s1"; the root has no relative part, which ends the loop.
    while (!path.empty() && (!path.has_filename() || path.filename() == ".") && path.has_relative_path())
        path = path.parent_path();
    // "/" has no file name and "a/.." ends in "..", so both give an empty id.
    if (!path.has_filename() || path.filename() == "..") return "";
    // Anything that is not valid text becomes U+FFFD, so the id is always valid text.
    return core::to_utf8_lossy(path.filename().native());
}

}  // namespace

// engine is "pending" only for EchoGate. Gaps and degraded intervals start empty, and devices is
// set but empty, so it is written as {}. sessionId is always set, even when it is an empty string.
TrackManifest seed_track_manifest(TrackLayout layout, const fs::path& session_dir, std::string created_at) {
    TrackManifest manifest;
    manifest.version = 1;
    manifest.engine = layout == TrackLayout::EchoGate ? "pending" : "none";
    // The manifest-level rate is 48 kHz in every layout, even those whose tracks are all 16 kHz.
    manifest.sample_rate = 48000;
    manifest.tracks = layout_tracks(layout);
    manifest.session_id = folder_name(session_dir);
    manifest.created_at = std::move(created_at);
    manifest.devices = Devices{};
    return manifest;
}

std::optional<std::string> add_gap(TrackManifest& manifest, std::string_view track, std::uint64_t start_ms,
                                   std::uint64_t end_ms, std::string_view reason) {
    // An empty or inverted range records nothing and returns no diagnostic.
    if (start_ms >= end_ms) return std::nullopt;
    // Only the very last record is extended, even when an earlier one is on the same track.
    GapRecord* last = manifest.gaps.empty() ? nullptr : &manifest.gaps.back();
    // Touching or overlapping ranges merge: a last mic_raw record of 100..300 plus mic_raw
    // 300..350 gives 100..350 and keeps the earlier reason. A different track in between starts a
    // new record.
    if (last && last->track == track && last->end_ms >= start_ms)
        last->end_ms = std::max(last->end_ms, end_ms);
    else
        manifest.gaps.push_back(GapRecord{std::string(track), start_ms, end_ms, std::string(reason)});
    // The diagnostic reports the incoming range and reason even when the range was merged.
    return fmt::format("gap on {}: {}..{}ms ({})", track, start_ms, end_ms, reason);
}

void add_degraded_intervals(TrackManifest& manifest, std::span<const Interval> intervals) {
    for (const Interval& interval : intervals) {
        // Empty or inverted intervals are skipped.
        if (interval[0] >= interval[1]) continue;
        auto& held = manifest.degraded_intervals_ms;
        // Anything starting at or before the last end is folded into it, so [100,300] followed by
        // [50,80] stays [100,300]; nothing is sorted.
        if (!held.empty() && held.back()[1] >= interval[0])
            held.back()[1] = std::max(held.back()[1], interval[1]);
        else
            held.push_back(interval);
    }
}

// Any role other than System writes "mic".
std::string_view track_role_text(TrackRole role) { return role == TrackRole::System ? "system" : "mic"; }

namespace {

// The manifest's members with their omission rules; J decides the key order (declared or sorted).
template <typename J>
J device_value(const DeviceInfo& device) {
    // All four device keys are always written.
    J value = J::object();
    value["endpointId"] = device.endpoint_id;
    value["name"] = device.name;
    value["rawMode"] = device.raw_mode;
    value["asRequested"] = device.as_requested;
    return value;
}

template <typename J>
J manifest_value(const TrackManifest& manifest) {
    // Keys go in assignment order: ordered_json keeps that order for the file, and nlohmann::json
    // sorts the keys.
    J root = J::object();
    root["version"] = manifest.version;
    root["engine"] = manifest.engine;
    root["sampleRate"] = manifest.sample_rate;
    J tracks = J::array();
    for (const TrackEntry& track : manifest.tracks) {
        J entry = J::object();
        entry["id"] = track.id;
        entry["file"] = track.file;
        entry["role"] = track_role_text(track.role);
        entry["processed"] = track.processed;
        entry["sampleRate"] = track.sample_rate;
        entry["channels"] = track.channels;
        // Unset optional track fields are left out, not written as null.
        if (track.bits_per_sample) entry["bitsPerSample"] = *track.bits_per_sample;
        if (track.sample_format) entry["sampleFormat"] = *track.sample_format;
        tracks.push_back(std::move(entry));
    }
    root["tracks"] = std::move(tracks);
    J intervals = J::array();
    for (const Interval& interval : manifest.degraded_intervals_ms) {
        J pair = J::array();
        pair.push_back(interval[0]);
        pair.push_back(interval[1]);
        intervals.push_back(std::move(pair));
    }
    // degradedIntervalsMs is always written, even as []. sessionId, createdAt and devices are
    // written only when set, and gaps only when there is at least one.
    root["degradedIntervalsMs"] = std::move(intervals);
    if (manifest.session_id) root["sessionId"] = *manifest.session_id;
    if (manifest.created_at) root["createdAt"] = *manifest.created_at;
    // A devices object with neither entry is still written, as {}.
    if (manifest.devices) {
        J devices = J::object();
        if (manifest.devices->mic) devices["mic"] = device_value<J>(*manifest.devices->mic);
        if (manifest.devices->system) devices["system"] = device_value<J>(*manifest.devices->system);
        root["devices"] = std::move(devices);
    }
    if (!manifest.gaps.empty()) {
        J gaps = J::array();
        for (const GapRecord& gap : manifest.gaps) {
            J record = J::object();
            record["track"] = gap.track;
            record["startMs"] = gap.start_ms;
            record["endMs"] = gap.end_ms;
            record["reason"] = gap.reason;
            gaps.push_back(std::move(record));
        }
        root["gaps"] = std::move(gaps);
    }
    return root;
}

}  // namespace

// nlohmann's pretty form is the file's: two-space indent, "key": value, [] and {} when empty,
// UTF-8 unescaped, \u00xx in lower case for other control characters, no final newline. Texts
// that are not valid UTF-8 are written lossily rather than losing the whole manifest.
Result<std::string> serialize_track_manifest(const TrackManifest& manifest) {
    try {
        return manifest_value<nlohmann::ordered_json>(manifest).dump(2, ' ', false,
                                                                     nlohmann::ordered_json::error_handler_t::replace);
    } catch (const nlohmann::ordered_json::exception& error) {
        // Any nlohmann exception becomes a failed Result carrying its message.
        return fail(error.what());
    }
}

Result<void> write_track_manifest(const fs::path& path, const TrackManifest& manifest) {
    // A serialization failure returns before anything touches the file.
    const std::string bytes = TRY(serialize_track_manifest(manifest));
    return local_store::write_atomic(path, bytes);
}

nlohmann::json track_manifest_to_json(const TrackManifest& manifest) { return manifest_value<nlohmann::json>(manifest); }

// Found by the reader through argument-dependent lookup, one per type of the file.

Result<void> decode(const json::Value& value, TrackRole& role) {
    static constexpr std::array<std::string_view, 2> kNames{"mic", "system"};
    // Index 0 ("mic") maps to Mic and the other name maps to System; a failure from decode_variant
    // returns through TRY.
    role = TRY(json::decode_variant(value, kNames)) == 0 ? TrackRole::Mic : TrackRole::System;
    return {};
}

Result<void> decode(const json::Value& value, TrackEntry& track) {
    // bitsPerSample and sampleFormat are optional, matching the writer, which omits them when
    // unset.
    return json::decode_struct(value, "TrackEntry",
                               {json::required("id", track.id), json::required("file", track.file),
                                json::required("role", track.role), json::required("processed", track.processed),
                                json::required("sampleRate", track.sample_rate),
                                json::required("channels", track.channels),
                                json::optional("bitsPerSample", track.bits_per_sample),
                                json::optional("sampleFormat", track.sample_format)});
}

// All four gap keys are required, and the writer always writes them.
Result<void> decode(const json::Value& value, GapRecord& gap) {
    return json::decode_struct(value, "GapRecord",
                               {json::required("track", gap.track), json::required("startMs", gap.start_ms),
                                json::required("endMs", gap.end_ms), json::required("reason", gap.reason)});
}

// Every device key is optional on read, although the writer always writes all four.
Result<void> decode(const json::Value& value, DeviceInfo& info) {
    return json::decode_struct(value, "DeviceInfo",
                               {json::optional("endpointId", info.endpoint_id), json::optional("name", info.name),
                                json::optional("rawMode", info.raw_mode), json::optional("asRequested", info.as_requested)});
}

Result<void> decode(const json::Value& value, Devices& devices) {
    return json::decode_struct(value, "Devices",
                               {json::optional("mic", devices.mic), json::optional("system", devices.system)});
}

// The keys the writer may omit are optional here; degradedIntervalsMs is optional too, although it
// is always written.
Result<void> decode(const json::Value& value, TrackManifest& manifest) {
    return json::decode_struct(
        value, "TrackManifest",
        {json::required("version", manifest.version), json::required("engine", manifest.engine),
         json::required("sampleRate", manifest.sample_rate), json::required("tracks", manifest.tracks),
         json::optional("degradedIntervalsMs", manifest.degraded_intervals_ms),
         json::optional("sessionId", manifest.session_id), json::optional("createdAt", manifest.created_at),
         json::optional("devices", manifest.devices), json::optional("gaps", manifest.gaps)});
}

Result<TrackManifest> parse_track_manifest(std::string_view text) { return json::decode_text<TrackManifest>(text); }

Result<TrackManifest> read_track_manifest(const fs::path& path) {
    // SIZE_MAX lifts the cap, so the whole file is read.
    const std::string text = TRY(wav_file::read_prefix(path, SIZE_MAX));
    // Invalid UTF-8 is rejected before any parsing.
    if (core::first_invalid_utf8(text)) return fail("stream did not contain valid UTF-8");
    return parse_track_manifest(text);
}

}  // namespace quarn::audio
