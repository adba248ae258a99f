// Reading the FunASR script's answer: sentences with speaker labels become transcript segments.

#include <charconv>
#include <limits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/text.h"
#include "stt/funasr.h"

namespace quarn::stt {
namespace {

// Null when object is not an object or lacks the key, so callers can probe any JSON value without
// checking its type first.
const Json* member(const Json& object, const char* key) {
    if (!object.is_object()) return nullptr;
    auto found = object.find(key);
    return found == object.end() ? nullptr : &*found;
}

// The value of the first key, or of the second only when the first is missing altogether.
const Json* first_present(const Json& object, const char* first, const char* second) {
    if (const Json* value = member(object, first)) return value;
    return member(object, second);
}

// Unlike first_present, this also falls back to the second key when the first is present but
// collapses to empty text, whether it is blank or not a string.
std::string collapsed_either(const Json& object, const char* first, const char* second) {
    std::string text = collapse_text_value(member(object, first));
    return text.empty() ? collapse_text_value(member(object, second)) : text;
}

// A text, trimmed and not empty, or a number as its JSON text.
std::optional<std::string> raw_speaker(const Json& item) {
    // A present "spk" that is blank or of another type hides "speaker", because the lookup stops
    // at the first key that exists.
    const Json* value = first_present(item, "spk", "speaker");
    if (!value) return std::nullopt;
    if (value->is_string()) {
        std::string_view text = core::trim_white_space(value->get_ref<const std::string&>());
        if (text.empty()) return std::nullopt;
        return std::string(text);
    }
    // A numeric label keeps its JSON spelling, so 0 gives "0" and 1.5 gives "1.5".
    if (value->is_number()) return value->dump();
    return std::nullopt;
}

// A numeric label n counts from 1 for users (n + 1); any other label stands as it is.
std::string speaker_label(std::string_view raw) {
    std::string_view digits = raw.starts_with('+') ? raw.substr(1) : raw;
    std::uint64_t number = 0;
    auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
    // from_chars takes no '+' for an unsigned number, so the sign is stripped first. Examples:
    // "+0" gives "1" and "02" gives "3"; "1.5", "-1" and numbers too large for uint64 stay as they
    // are.
    bool all_digits = !digits.empty() && end == digits.data() + digits.size() && error == std::errc{} &&
                      digits.find_first_not_of("0123456789") == std::string_view::npos;
    if (!all_digits) return std::string(raw);
    // The maximum plus one would wrap to 0, so its successor is written out as text.
    if (number == std::numeric_limits<std::uint64_t>::max()) return "18446744073709551616";
    return std::to_string(number + 1);
}

Json value_or_null(const Json* value) { return value ? *value : Json(nullptr); }

}  // namespace

std::string collapse_text_value(const Json* value) {
    if (!value || !value->is_string()) return {};
    std::string_view text = value->get_ref<const std::string&>();
    std::string out;
    bool pending_blank = false;
    for (std::size_t at = 0; at < text.size();) {
        core::CodePoint c = core::code_point_at(text, at);
        // A byte that starts no valid code point is copied as a single byte and never counts as
        // white space.
        std::size_t length = c.length == 0 ? 1 : c.length;
        if (c.length != 0 && core::is_unicode_whitespace(c.value)) {
            // A white-space run only marks a pending blank, which is written before the next other
            // character. A leading run sets nothing because out is still empty, and a trailing run
            // is never written. Example: "  a \t b " becomes "a b".
            pending_blank = !out.empty();
        } else {
            if (pending_blank) out += ' ';
            pending_blank = false;
            out.append(text, at, length);
        }
        at += length;
    }
    return out;
}

Json normalize_funasr_output(const Json& answer) {
    // An empty top-level array is read as itself, which has no sentence_info and so yields no
    // segments.
    const Json& root = answer.is_array() && !answer.empty() ? answer.front() : answer;
    Json segments = Json::array();
    std::string joined;
    const Json* items = member(root, "sentence_info");
    std::size_t position = 0;
    // A missing or non-array sentence_info gives an empty list of items.
    for (const Json& item : items && items->is_array() ? *items : Json::array()) {
        // Every item is counted, skipped ones included, so ids keep the item's place in the list:
        // a third item after an empty second one is seg-3.
        ++position;
        std::string text = collapsed_either(item, "sentence", "text");
        if (text.empty()) continue;
        auto raw = raw_speaker(item);
        std::optional<std::string> label;
        if (raw) label = speaker_label(*raw);
        std::string name = collapsed_either(item, "speakerName", "speaker_name");
        // An explicit speaker name wins; otherwise the numeric-based label makes the name; with
        // neither, the name is null.
        Json speaker_name = !name.empty() ? Json(name) : label ? Json("发言人" + *label) : Json(nullptr);
        // Sentence texts are joined with no separator, and the joined text is used only when the
        // root's own text collapses to empty.
        joined += text;
        segments.push_back(Json{{"id", fmt::format("seg-{}", position)},
                                {"text", std::move(text)},
                                {"startMs", value_or_null(member(item, "start"))},
                                {"endMs", value_or_null(member(item, "end"))},
                                {"speakerId", label ? Json("spk-" + *label) : Json(nullptr)},
                                {"speakerName", std::move(speaker_name)},
                                {"rawSpeaker", raw ? Json(*raw) : Json(nullptr)},
                                {"confidence", value_or_null(first_present(item, "confidence", "score"))},
                                {"voiceprintId", value_or_null(member(item, "voiceprint_id"))}});
    }
    std::string text = collapse_text_value(member(root, "text"));
    return Json{{"text", text.empty() ? joined : text}, {"segments", std::move(segments)}};
}

}  // namespace quarn::stt
