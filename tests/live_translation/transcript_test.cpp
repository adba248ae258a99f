// A session's segments as the labelled transcript text and the record's transcript segments.

#include <gtest/gtest.h>

#include "live_translation/live_translation.h"

namespace quarn::live_translation {
namespace {

// The id comes from the recognised text, the start is always 10 and the end is optional.
LiveSegment segment(AudioSource source, std::string recognized, std::string translated,
                    std::optional<std::uint64_t> end = std::nullopt) {
    LiveSegment s;
    s.id = "id-" + recognized;
    s.source = source;
    s.recognized_text = std::move(recognized);
    s.translated_text = std::move(translated);
    s.start_ms = 10;
    s.end_ms = end;
    return s;
}

// Each line starts with the side's label. The trimmed translation comes first, with the trimmed
// recognised text on the next line. A blank translation (including U+3000) is left out. An empty
// recognised text under a translation leaves a trailing newline, and all-blank texts leave just
// the label.
TEST(Transcript, LabelsEachSideAndPutsTheTranslationAboveTheRecognisedText) {
    const std::vector<std::pair<LiveSegment, std::string>> cases = {
        {segment(AudioSource::mic, "hello ", " 你好"), "本机：你好\nhello"},
        {segment(AudioSource::system, "bonjour", ""), "远端：bonjour"},
        {segment(AudioSource::system, "bonjour", " \u3000"), "远端：bonjour"},
        {segment(AudioSource::mic, "", "译文"), "本机：译文\n"},
        {segment(AudioSource::mic, "  ", ""), "本机："},
    };
    for (const auto& [s, line] : cases) EXPECT_EQ(transcript_lines({s}), std::vector<std::string>{line});
    // Lines are joined by a blank line, and no segments give an empty string.
    EXPECT_EQ(transcript_text({segment(AudioSource::mic, "a", ""), segment(AudioSource::system, "b", "B")}),
              "本机：a\n\n远端：B\nb");
    EXPECT_EQ(transcript_text({}), "");
}

// Record segments keep their texts untrimmed and take the given languages. mic maps to "local" and
// its label, system to "remote", and a missing end is written as null.
TEST(Transcript, RecordSegmentsCarryTheSideAndTheLanguagePairOfNow) {
    auto objects = record_segments({segment(AudioSource::mic, " hi ", " 嗨 "), segment(AudioSource::system, "x", "", 99)},
                                   "en", "zh");
    ASSERT_EQ(objects.size(), 2u);
    EXPECT_EQ(objects[0].dump(),
              R"({"endMs":null,"id":"id- hi ","isFinal":false,"source":"mic","sourceLanguage":"en","speakerId":"local",)"
              R"("speakerName":"本机","startMs":10,"targetLanguage":"zh","text":" hi ","translatedText":" 嗨 "})");
    EXPECT_EQ(objects[1]["speakerId"], "remote");
    EXPECT_EQ(objects[1]["speakerName"], "远端");
    EXPECT_EQ(objects[1]["endMs"], 99);
}

}  // namespace
}  // namespace quarn::live_translation
