// Reading tracks.json with the strict typed reader: each record in its object or array form.
#include <array>

#include "audio/tracks.h"
#include "audio/wav_file.h"
#include "core/json.h"
#include "core/text.h"

namespace quarn::audio {

// Found by the reader through argument-dependent lookup, one per type of the file.

Result<void> decode(const json::Value& value, TrackRole& role) {
    // Position 0 in this list decodes as Mic; the only other accepted name decodes as System.
    static constexpr std::array<std::string_view, 2> kNames{"mic", "system"};
    // On a failed decode, TRY returns the error at once and role is not assigned.
    role = TRY(json::decode_variant(value, kNames)) == 0 ? TrackRole::Mic : TrackRole::System;
    return {};
}

Result<void> decode(const json::Value& value, TrackEntry& track) {
    // Six keys must appear, while bitsPerSample and sampleFormat may be absent. The role key is
    // decoded through the TrackRole overload above.
    return json::decode_struct(value, "TrackEntry",
                               {json::required("id", track.id), json::required("file", track.file),
                                json::required("role", track.role), json::required("processed", track.processed),
                                json::required("sampleRate", track.sample_rate),
                                json::required("channels", track.channels),
                                json::optional("bitsPerSample", track.bits_per_sample),
                                json::optional("sampleFormat", track.sample_format)});
}

// All four gap fields must appear.
Result<void> decode(const json::Value& value, GapRecord& gap) {
    return json::decode_struct(value, "GapRecord",
                               {json::required("track", gap.track), json::required("startMs", gap.start_ms),
                                json::required("endMs", gap.end_ms), json::required("reason", gap.reason)});
}

// Every field is optional, so an empty object decodes.
Result<void> decode(const json::Value& value, DeviceInfo& info) {
    return json::decode_struct(value, "DeviceInfo",
                               {json::optional("endpointId", info.endpoint_id), json::optional("name", info.name),
                                json::optional("rawMode", info.raw_mode), json::optional("asRequested", info.as_requested)});
}

// Either device may be absent.
Result<void> decode(const json::Value& value, Devices& devices) {
    return json::decode_struct(value, "Devices",
                               {json::optional("mic", devices.mic), json::optional("system", devices.system)});
}

// Only version, engine, sampleRate and tracks must appear; nested records reach the overloads
// above by the same lookup.
Result<void> decode(const json::Value& value, TrackManifest& manifest) {
    return json::decode_struct(
        value, "TrackManifest",
        {json::required("version", manifest.version), json::required("engine", manifest.engine),
         json::required("sampleRate", manifest.sample_rate), json::required("tracks", manifest.tracks),
         json::optional("degradedIntervalsMs", manifest.degraded_intervals_ms),
         json::optional("sessionId", manifest.session_id), json::optional("createdAt", manifest.created_at),
         json::optional("devices", manifest.devices), json::optional("gaps", manifest.gaps)});
}

// Decodes the whole text as one TrackManifest, with the overloads in this file supplying each
// nested type.
Result<TrackManifest> parse_track_manifest(std::string_view text) { return json::decode_text<TrackManifest>(text); }

Result<TrackManifest> read_track_manifest(const fs::path& path) {
    // Passing SIZE_MAX as the limit leaves the file's length uncapped.
    const std::string text = TRY(wav_file::read_prefix(path, SIZE_MAX));
    // Text with any invalid UTF-8 byte sequence is refused before the JSON is parsed.
    if (core::first_invalid_utf8(text)) return fail("stream did not contain valid UTF-8");
    return parse_track_manifest(text);
}

}  // namespace quarn::audio
