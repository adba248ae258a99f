// A session's segments as the transcript of its record: labelled lines, and transcript segment
// objects with the side that spoke, the translation and the language pair.

#include <fmt/format.h>

#include "core/text.h"
#include "live_translation/live_translation.h"

namespace quarn::live_translation {
namespace {

// The microphone is this computer's side of a conversation, the system audio the far side.
struct Side {
    std::string_view label;
    std::string_view speaker_id;
};

// Every source other than the microphone, not only the system audio, is labelled as the far side.
Side side_of(AudioSource source) {
    return source == AudioSource::mic ? Side{"本机", "local"} : Side{"远端", "remote"};
}

}  // namespace

// Produces one line per segment, empty segments included. A line is the side's label, a full-width
// colon, then the translation and the recognised text on a second line. When the translation is
// blank, only the recognised text follows the colon.
std::vector<std::string> transcript_lines(const std::vector<LiveSegment>& segments) {
    std::vector<std::string> lines;
    lines.reserve(segments.size());
    for (const auto& segment : segments) {
        const std::string_view label = side_of(segment.source).label;
        // Whitespace is trimmed before the emptiness test, so a translation of only spaces counts
        // as none, and the lines carry the trimmed text.
        const std::string_view translated = core::trim_white_space(segment.translated_text);
        const std::string_view recognized = core::trim_white_space(segment.recognized_text);
        lines.push_back(translated.empty() ? fmt::format("{}：{}", label, recognized)
                                           : fmt::format("{}：{}\n{}", label, translated, recognized));
    }
    return lines;
}

std::string transcript_text(const std::vector<LiveSegment>& segments) {
    // Lines are separated by a blank line, and an empty segment list gives an empty string. Two
    // segments give "label：a" + "\n\n" + "label：b".
    return fmt::format("{}", fmt::join(transcript_lines(segments), "\n\n"));
}

std::vector<ValueJson> record_segments(const std::vector<LiveSegment>& segments, std::string_view source_language,
                                       std::string_view target_language) {
    std::vector<ValueJson> objects;
    objects.reserve(segments.size());
    for (const auto& segment : segments) {
        const Side side = side_of(segment.source);
        // Unlike the lines, these objects keep both texts untrimmed. endMs is null while a segment
        // has no end, and every object repeats the session's language pair.
        objects.push_back(ValueJson{{"id", segment.id},
                                    {"text", segment.recognized_text},
                                    {"translatedText", segment.translated_text},
                                    {"source", source_name(segment.source)},
                                    {"speakerId", side.speaker_id},
                                    {"speakerName", side.label},
                                    {"startMs", segment.start_ms},
                                    {"endMs", segment.end_ms ? ValueJson(*segment.end_ms) : ValueJson(nullptr)},
                                    {"isFinal", segment.is_final},
                                    {"sourceLanguage", source_language},
                                    {"targetLanguage", target_language}});
    }
    return objects;
}

}  // namespace quarn::live_translation
