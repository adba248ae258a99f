// Transcript segments from an engine's own segment objects: the trimmed text, the times in any of
// the forms engines write, and the speaker the engine named.

#include <cmath>
#include <limits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/text.h"
#include "stt/stt.h"

namespace quarn::stt {
namespace {

// Returns nullptr both for a non-object and for a missing key, so callers can chain lookups
// through nested objects and test each level once.
const Json* member(const Json& object, std::string_view key) {
    if (!object.is_object()) return nullptr;
    auto found = object.find(key);
    return found == object.end() ? nullptr : &*found;
}

}  // namespace

// Only integers qualify: a float such as 1.5, a string or an unsigned value above the int64
// maximum gives nullopt rather than a truncated or wrapped number.
std::optional<std::int64_t> json_int64(const Json& value) {
    if (value.is_number_unsigned()) {
        auto number = value.get<std::uint64_t>();
        if (number > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
        return static_cast<std::int64_t>(number);
    }
    if (value.is_number_integer()) return value.get<std::int64_t>();
    return std::nullopt;
}

// Any invalid UTF-8 sequence rejects the whole string; valid bytes are copied unchanged.
std::optional<std::string> bytes_as_utf8(std::string_view bytes) {
    if (core::first_invalid_utf8(bytes)) return std::nullopt;
    return std::string(bytes);
}

// Tries three places in turn: offsets.<offsets_key> in milliseconds, then ms_key in milliseconds,
// then seconds_key in seconds. A non-integer at an earlier place falls through to the next.
std::optional<std::int64_t> segment_time_ms(const Json& segment, std::string_view offsets_key,
                                            std::string_view ms_key, std::string_view seconds_key) {
    if (const Json* offsets = member(segment, "offsets"))
        if (const Json* ms = member(*offsets, offsets_key))
            if (auto value = json_int64(*ms)) return value;
    if (const Json* ms = member(segment, ms_key))
        if (auto value = json_int64(*ms)) return value;
    const Json* seconds = member(segment, seconds_key);
    if (seconds == nullptr || !seconds->is_number()) return std::nullopt;
    // e.g. "start": 1.2345 gives 1234.5 and then 1234; -0.0015 gives -1.5 and then -1, since the
    // cast truncates. Infinities hit the clamps below.
    double ms = seconds->get<double>() * 1000.0;
    if (std::isnan(ms)) return 0;
    constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
    constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
    if (ms >= static_cast<double>(kMax)) return kMax;
    if (ms <= static_cast<double>(kMin)) return kMin;
    return static_cast<std::int64_t>(ms);  // toward zero
}

// Returns nullopt for a missing, non-string or whitespace-only text, so such segments are dropped.
// The id is position plus one, e.g. position 0 gives "seg-1".
std::optional<Json> normalize_segment(std::size_t position, const Json& value) {
    const Json* text = member(value, "text");
    if (text == nullptr || !text->is_string()) return std::nullopt;
    std::string_view trimmed = core::trim_white_space(text->get_ref<const std::string&>());
    if (trimmed.empty()) return std::nullopt;
    Json segment = Json::object();
    segment["id"] = fmt::format("seg-{}", position + 1);
    segment["text"] = std::string(trimmed);
    // A time found in none of the three places becomes 0.
    segment["startMs"] = segment_time_ms(value, "from", "startMs", "start").value_or(0);
    segment["endMs"] = segment_time_ms(value, "to", "endMs", "end").value_or(0);
    const Json* speaker = member(value, "speaker");
    // All three speaker keys are always present, and they are null when the speaker is missing or
    // not a string; e.g. "A" gives speakerId "spk-A".
    if (speaker != nullptr && speaker->is_string()) {
        const auto& name = speaker->get_ref<const std::string&>();
        segment["speakerId"] = "spk-" + name;
        segment["speakerName"] = name;
        segment["rawSpeaker"] = name;
    } else {
        segment["speakerId"] = nullptr;
        segment["speakerName"] = nullptr;
        segment["rawSpeaker"] = nullptr;
    }
    return segment;
}

}  // namespace quarn::stt
