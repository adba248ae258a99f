/*
 * Builds the JSON form of a track manifest and writes it as a file. The manifest_value template
 * fills one JSON value from a TrackManifest. It is instantiated with nlohmann::ordered_json, which
 * keeps members in the order they are inserted here, and with nlohmann::json, which sorts them by
 * key. serialize_track_manifest pretty-prints the ordered form, and write_track_manifest passes
 * that text to local_store::write_atomic. The tracks and degradedIntervalsMs members are always
 * present, even as empty arrays. Optional members appear only when set, and gaps only when
 * non-empty.
 */
#include <nlohmann/json.hpp>

#include "audio/tracks.h"
#include "store/store.h"

namespace quarn::audio {

// Any role other than System is written as "mic".
std::string_view track_role_text(TrackRole role) { return role == TrackRole::System ? "system" : "mic"; }

namespace {

// The manifest's members with their omission rules; J decides the key order (declared or sorted).
template <typename J>
J device_value(const DeviceInfo& device) {
    J value = J::object();
    value["endpointId"] = device.endpoint_id;
    value["name"] = device.name;
    value["rawMode"] = device.raw_mode;
    value["asRequested"] = device.as_requested;
    return value;
}

// Keys go in the order the file lists them; this order only survives when J is ordered_json.
template <typename J>
J manifest_value(const TrackManifest& manifest) {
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
        // Absent optional values are left out rather than written as null.
        if (track.bits_per_sample) entry["bitsPerSample"] = *track.bits_per_sample;
        if (track.sample_format) entry["sampleFormat"] = *track.sample_format;
        tracks.push_back(std::move(entry));
    }
    root["tracks"] = std::move(tracks);
    J intervals = J::array();
    for (const Interval& interval : manifest.degraded_intervals_ms) {
        // Each interval becomes a two-element array [start, end], not an object.
        J pair = J::array();
        pair.push_back(interval[0]);
        pair.push_back(interval[1]);
        intervals.push_back(std::move(pair));
    }
    root["degradedIntervalsMs"] = std::move(intervals);
    if (manifest.session_id) root["sessionId"] = *manifest.session_id;
    if (manifest.created_at) root["createdAt"] = *manifest.created_at;
    // A devices value with neither mic nor system still writes "devices": {}.
    if (manifest.devices) {
        J devices = J::object();
        if (manifest.devices->mic) devices["mic"] = device_value<J>(*manifest.devices->mic);
        if (manifest.devices->system) devices["system"] = device_value<J>(*manifest.devices->system);
        root["devices"] = std::move(devices);
    }
    // Unlike tracks and intervals, an empty gaps list leaves the key out entirely.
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
        // Any library exception becomes a failed Result that carries its message, so callers see
        // no throw.
        return fail(error.what());
    }
}

Result<void> write_track_manifest(const fs::path& path, const TrackManifest& manifest) {
    // TRY is applied to the serialization before the store call, so the store is handed only a
    // complete text.
    const std::string bytes = TRY(serialize_track_manifest(manifest));
    return local_store::write_atomic(path, bytes);
}

// This uses the plain json type, so keys come back sorted, not in file order; nothing is dumped,
// so there is no error handler.
nlohmann::json track_manifest_to_json(const TrackManifest& manifest) { return manifest_value<nlohmann::json>(manifest); }

}  // namespace quarn::audio
