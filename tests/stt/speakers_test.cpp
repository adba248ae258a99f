// Speakers from voice embeddings: who takes part in clustering, the joining threshold, folding
// voices beyond the expected count, and the single-speaker fallbacks.

#include <gtest/gtest.h>

#include <cmath>

#include <nlohmann/json.hpp>

#include "stt/fake_embedder.h"
#include "stt/stt.h"

namespace quarn::stt {
namespace {

// Builds a segment with a text id, integer start and end in milliseconds and some text, which is
// the shape label_speakers labels.
Json timed(std::string id, std::int64_t start_ms, std::int64_t end_ms) {
    return {{"id", std::move(id)}, {"startMs", start_ms}, {"endMs", end_ms}, {"text", "x"}};
}

// Segments without a speakerId show as "-", so a segment left alone stays visible in comparisons.
std::vector<std::string> speaker_ids(const std::vector<Json>& segments) {
    std::vector<std::string> ids;
    for (const Json& segment : segments) ids.push_back(segment.value("speakerId", "-"));
    return ids;
}

// A unit vector at the given angle from the first axis: cos(angle) is its similarity to (1, 0).
std::vector<double> voice_at(double cosine) { return {cosine, std::sqrt(1 - cosine * cosine)}; }

// Only b (2 s) and d (3 s) take part in clustering. d's similarity of 0.2 to b is under the
// threshold, so it opens spk-2. The 1 s segments take the speaker in force, so e stays spk-2
// although its voice matches b's, and a, coming before any speaker, gets spk-1.
TEST(LabelSpeakers, ShortSegmentsTakeTheCurrentSpeaker) {
    std::vector<Json> segments = {timed("a", 0, 1000), timed("b", 1000, 3000), timed("c", 3000, 4000),
                                  timed("d", 4000, 7000), timed("e", 7000, 8000)};
    SegmentEmbeddings voices = {{"a", {0, 1}}, {"b", {1, 0}}, {"c", {0, 1}}, {"d", voice_at(0.2)}, {"e", {1, 0}}};
    auto labelling = label_speakers(segments, voices, std::nullopt);
    EXPECT_EQ(speaker_ids(segments), (std::vector<std::string>{"spk-1", "spk-1", "spk-1", "spk-2", "spk-2"}));
    EXPECT_EQ(labelling.speakers, 2u);
    EXPECT_EQ(labelling.participants, 2u);
    EXPECT_EQ(segments[3]["speakerName"], "发言人2");
    EXPECT_EQ(segments[3]["rawSpeaker"], 1);
    EXPECT_EQ(segments[0]["rawSpeaker"], 0) << "a number after clustering";
}

TEST(LabelSpeakers, JoiningThresholdIsInclusive) {
    // b lasts 1.5 s and still takes part. A similarity of exactly 0.35 to a joins a's cluster,
    // while one just under it opens a second cluster.
    for (auto [cosine, second] : std::vector<std::pair<double, std::string>>{{0.35, "spk-1"}, {0.3499, "spk-2"}}) {
        std::vector<Json> segments = {timed("a", 0, 2000), timed("b", 2000, 3500)};
        label_speakers(segments, {{"a", {1, 0}}, {"b", voice_at(cosine)}}, std::nullopt);
        EXPECT_EQ(segments[1]["speakerId"], second) << cosine;
    }
}

TEST(LabelSpeakers, EqualSimilarityJoinsTheOlderCluster) {
    // b opens a second cluster; c is as close to both.
    std::vector<Json> segments = {timed("a", 0, 2000), timed("b", 2000, 4000), timed("c", 4000, 6000)};
    // c at (1,1) has a similarity of √0.5 ≈ 0.707 to both a and b, and the tie goes to spk-1.
    label_speakers(segments, {{"a", {1, 0}}, {"b", {0, 1}}, {"c", {1, 1}}}, std::nullopt);
    EXPECT_EQ(speaker_ids(segments), (std::vector<std::string>{"spk-1", "spk-2", "spk-1"}));
}

TEST(LabelSpeakers, CentroidMovesByTheRunningMean) {
    // After a (1,0) and b (0.6,0.8) the centroid is (0.8,0.4); c at (0,1) is 0.447 from it and joins,
    // while it is 0 from a alone.
    std::vector<Json> segments = {timed("a", 0, 2000), timed("b", 2000, 4000), timed("c", 4000, 6000)};
    label_speakers(segments, {{"a", {1, 0}}, {"b", {0.6, 0.8}}, {"c", {0, 1}}}, std::nullopt);
    EXPECT_EQ(speaker_ids(segments), (std::vector<std::string>{"spk-1", "spk-1", "spk-1"}));
}

TEST(LabelSpeakers, VoicesBeyondTheExpectedCountFoldIntoTheFirst) {
    auto four_voices = [] {
        return std::vector<Json>{timed("a", 0, 2000), timed("b", 2000, 4000), timed("c", 4000, 6000),
                                 timed("d", 6000, 8000)};
    };
    SegmentEmbeddings voices = {{"a", {1, 0, 0, 0}}, {"b", {0, 1, 0, 0}}, {"c", {0, 0, 1, 0}}, {"d", {0, 0, 0, 1}}};
    struct Case {
        std::optional<std::uint64_t> expected;
        std::vector<std::string> speakers;
    };
    // Four orthogonal 2 s voices make four clusters. An expected count of 1 folds all of them into
    // spk-1. With 2, c and d fold into spk-1 while b keeps spk-2. A count of 0, a count of 4 and
    // no count all leave four speakers.
    for (const auto& [expected, speakers] : std::vector<Case>{
             {1, {"spk-1", "spk-1", "spk-1", "spk-1"}},
             {2, {"spk-1", "spk-2", "spk-1", "spk-1"}},
             {0, {"spk-1", "spk-2", "spk-3", "spk-4"}},
             {4, {"spk-1", "spk-2", "spk-3", "spk-4"}},
             {std::nullopt, {"spk-1", "spk-2", "spk-3", "spk-4"}},
         }) {
        auto segments = four_voices();
        auto labelling = label_speakers(segments, voices, expected);
        EXPECT_EQ(speaker_ids(segments), speakers) << expected.value_or(99);
        EXPECT_EQ(labelling.speakers, 4u) << "counted before folding";
    }
}

TEST(LabelSpeakers, SegmentsWithoutATextIdAreLeftAlone) {
    // One segment lacks an id, one has a numeric id and one is not an object, so clustering labels
    // none of them.
    std::vector<Json> segments = {Json{{"startMs", 0}, {"endMs", 2000}}, Json{{"id", 7}}, Json("x")};
    label_speakers(segments, {}, std::nullopt);
    EXPECT_FALSE(segments[0].contains("speakerId"));
    EXPECT_FALSE(segments[1].contains("speakerId"));
    // The single-speaker fallback labels every object, with an id or without one, setting
    // rawSpeaker to the text "0". It leaves the non-object untouched.
    assign_single_speaker(segments);
    EXPECT_EQ(segments[0]["speakerId"], "spk-1");
    EXPECT_EQ(segments[1]["rawSpeaker"], "0");
    EXPECT_EQ(segments[2], "x");
}

TEST(TimedReference, OnlyIntegerTimesWithStartBeforeEnd) {
    // The reference keeps id, startMs and endMs and drops text. A null id still counts as present.
    EXPECT_EQ(timed_reference(Json{{"id", "a"}, {"startMs", 1000}, {"endMs", 2500}, {"text", "t"}}),
              (Json{{"id", "a"}, {"startMs", 1000}, {"endMs", 2500}}));
    EXPECT_TRUE(timed_reference(Json{{"id", nullptr}, {"startMs", 0}, {"endMs", 1}}));
    // These are refused: a float start, a start equal to the end, a missing id and a non-object.
    for (const Json& segment : {Json{{"id", "a"}, {"startMs", 1200.0}, {"endMs", 2500}},
                                Json{{"id", "a"}, {"startMs", 2500}, {"endMs", 2500}},
                                Json{{"startMs", 0}, {"endMs", 1}}, Json("a")})
        EXPECT_FALSE(timed_reference(segment)) << segment.dump();
}

TEST(CosineSimilarity, OverTheShorterLengthAndZeroWithoutMagnitude) {
    // Only the first two entries are compared, so the 5 is ignored and the vectors match exactly.
    EXPECT_DOUBLE_EQ(cosine_similarity(std::vector<double>{1, 0, 5}, std::vector<double>{1, 0}), 1.0);
    EXPECT_DOUBLE_EQ(cosine_similarity(std::vector<double>{}, std::vector<double>{1}), 0.0);
    EXPECT_DOUBLE_EQ(cosine_similarity(std::vector<double>{0, 0}, std::vector<double>{1, 1}), 0.0);
    // (1,0)·(1,1) is 1 and the norms are 1 and √2, which gives 1/√2 = √0.5.
    EXPECT_NEAR(cosine_similarity(std::vector<double>{1, 0}, std::vector<double>{1, 1}), std::sqrt(0.5), 1e-12);
}

TEST(DiarizeSegments, FallsBackWithoutModelOrEmbeddings) {
    FakeEmbedder embedder;
    std::vector<Json> empty;
    // An empty segment list returns success.
    EXPECT_TRUE(diarize_segments(&embedder, "a.wav", empty, std::nullopt, {}));

    std::vector<Json> segments = {timed("a", 0, 2000), Json{{"id", "b"}, {"startMs", 1200.0}, {"endMs", 2500}}};
    // An uninstalled model and a null embedder both return success and leave the segments
    // unlabelled.
    embedder.installed = false;
    ASSERT_TRUE(diarize_segments(&embedder, "a.wav", segments, std::nullopt, {}));
    EXPECT_FALSE(segments[0].contains("speakerId")) << "no model: left as they were";
    ASSERT_TRUE(diarize_segments(nullptr, "a.wav", segments, std::nullopt, {}));
    EXPECT_FALSE(segments[0].contains("speakerId"));

    // An error from the install check is passed back as the result.
    embedder.installed = fail("model folder lookup failed");
    auto failed = diarize_segments(&embedder, "a.wav", segments, std::nullopt, {});
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "model folder lookup failed");

    embedder.installed = true;
    // A failed extraction is not an error: every segment falls back to spk-1, with rawSpeaker set
    // to the text "0".
    embedder.embeddings = fail("script failed");
    ASSERT_TRUE(diarize_segments(&embedder, "source.m4a", segments, std::nullopt, {}));
    EXPECT_EQ(embedder.seen_audio, "source.m4a");
    ASSERT_EQ(embedder.seen_references.size(), 1u) << "the float time is not a timed segment";
    EXPECT_EQ(segments[1]["speakerId"], "spk-1");
    EXPECT_EQ(segments[1]["rawSpeaker"], "0") << "a text after a failed extraction";

    embedder.embeddings = SegmentEmbeddings{};
    // With no voice taking part, rawSpeaker is the number 0, as after clustering, rather than the
    // fallback's text.
    ASSERT_TRUE(diarize_segments(&embedder, "source.m4a", segments, std::nullopt, {}));
    EXPECT_EQ(segments[1]["rawSpeaker"], 0) << "a number when no voice took part";
}

}  // namespace
}  // namespace quarn::stt
