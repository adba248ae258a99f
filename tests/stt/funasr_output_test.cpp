// The FunASR script's answer read into transcript segments: texts, gaps in the ids, speaker
// labels and names, times and the extra keys taken over as they stand.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "stt/funasr.h"

namespace quarn::stt {
namespace {

using nlohmann::json;

// json::parse throws on malformed text, so every answer in these tests must be valid JSON.
json normalized(std::string_view answer) { return normalize_funasr_output(json::parse(answer)); }

// The top-level text is trimmed and its inner whitespace runs are collapsed to one space. The
// second item is blank in both "sentence" and "text", so it is dropped, and the next item becomes
// seg-3. That item has no "text" key, so its "sentence" is used, with the ideographic space
// trimmed. Its odd start and end values are copied unchanged, score becomes confidence, and a
// missing voiceprint_id becomes null. The keys appear in sorted order because nlohmann's default
// object keeps its keys sorted.
TEST(FunasrOutput, SegmentsKeepTheirPositionsAndEveryKey) {
    auto out = normalized(R"({"text":"  你好  世界 ","sentence_info":[
        {"text":"你好","start":0,"end":880,"spk":0,"confidence":0.9},
        {"sentence":"  ","text":""},
        {"sentence":" 世界\u3000 ","start":900.5,"end":"x","speaker":"A","score":0.5,"voiceprint_id":"vp"}]})");
    EXPECT_EQ(out["text"], "你好 世界");
    ASSERT_EQ(out["segments"].size(), 2u);
    EXPECT_EQ(out["segments"][0].dump(),
              R"({"confidence":0.9,"endMs":880,"id":"seg-1","rawSpeaker":"0","speakerId":"spk-1","speakerName":"发言人1",)"
              R"("startMs":0,"text":"你好","voiceprintId":null})");
    EXPECT_EQ(out["segments"][1].dump(),
              R"({"confidence":0.5,"endMs":"x","id":"seg-3","rawSpeaker":"A","speakerId":"spk-A","speakerName":"发言人A",)"
              R"("startMs":900.5,"text":"世界","voiceprintId":"vp"})");
}

// Integer labels are raised by one, after trimming and with a leading "+" accepted. The raise also
// goes past the 64-bit limit, so "18446744073709551615" becomes …616. "-1" and 1.5 are kept as
// they are. A blank label, a boolean, or spk set to null give null ids, even when "speaker" is
// present. speakerName is used before speaker_name, but only when it is not blank.
TEST(FunasrOutput, SpeakerRules) {
    struct Row {
        const char* item;
        json speaker_id, speaker_name, raw;
    };
    const Row rows[] = {
        {R"({"text":"a","spk":1})", "spk-2", "发言人2", "1"},
        {R"({"text":"a","spk":"+7"})", "spk-8", "发言人8", "+7"},
        {R"({"text":"a","spk":" 12 "})", "spk-13", "发言人13", "12"},
        {R"({"text":"a","spk":"99999999999999999999"})", "spk-99999999999999999999", "发言人99999999999999999999",
         "99999999999999999999"},
        {R"({"text":"a","spk":"18446744073709551615"})", "spk-18446744073709551616", "发言人18446744073709551616",
         "18446744073709551615"},
        {R"({"text":"a","spk":"-1"})", "spk--1", "发言人-1", "-1"},
        {R"({"text":"a","spk":"   "})", nullptr, nullptr, nullptr},
        {R"({"text":"a","spk":"   ","speakerName":"Ann"})", nullptr, "Ann", nullptr},
        {R"({"text":"a","spk":2,"speaker_name":" Bob  Li "})", "spk-3", "Bob Li", "2"},
        {R"({"text":"a","spk":2,"speakerName":" ","speaker_name":"Bob"})", "spk-3", "Bob", "2"},
        {R"({"text":"a","spk":null,"speaker":1})", nullptr, nullptr, nullptr},
        {R"({"text":"a","spk":1.5})", "spk-1.5", "发言人1.5", "1.5"},
        {R"({"text":"a","spk":true})", nullptr, nullptr, nullptr},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.item);
        // Each row becomes the only item of sentence_info, and each row has text "a", so exactly
        // one segment comes back.
        auto segment = normalized(std::string(R"({"sentence_info":[)") + row.item + "]}")["segments"][0];
        EXPECT_EQ(segment["speakerId"], row.speaker_id);
        EXPECT_EQ(segment["speakerName"], row.speaker_name);
        EXPECT_EQ(segment["rawSpeaker"], row.raw);
    }
}

// An array root uses only its first element, and "first" has no sentence_info, so there are no
// segments. Without a top-level text, the sentence texts are joined with no separator, giving
// "ab". The non-object 7 is skipped but still takes position 2, so b is "seg-3". A missing start
// gives a null startMs.
TEST(FunasrOutput, RootsAndTranscriptText) {
    const std::pair<const char*, const char*> rows[] = {
        {R"([{"text":"first"},{"text":"second"}])", R"({"segments":[],"text":"first"})"},
        {R"([])", R"({"segments":[],"text":""})"},
        {R"({"sentence_info":"no"})", R"({"segments":[],"text":""})"},
        {R"("text")", R"({"segments":[],"text":""})"},
        {R"({"sentence_info":[{"text":"a"},7,{"text":"b"}]})", "ab"},
    };
    for (const auto& [answer, expected] : rows) {
        auto out = normalized(answer);
        // Expectations that start with "{" are compared against the whole output; the others are
        // compared against its text only.
        if (std::string_view(expected).starts_with("{")) EXPECT_EQ(out.dump(), expected) << answer;
        else EXPECT_EQ(out["text"], expected) << answer;
    }
    auto joined = normalized(R"({"sentence_info":[{"text":"a"},7,{"text":"b"}]})");
    EXPECT_EQ(joined["segments"][1]["id"], "seg-3");
    EXPECT_EQ(joined["segments"][0]["startMs"], nullptr);
}

}  // namespace
}  // namespace quarn::stt
