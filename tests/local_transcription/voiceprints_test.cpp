// Voiceprints: the embedding script's answer and segment file, averaging, speaker keys, matching
// tables, creation and update against a real store, and the whole road through the real bridge
// script under python3 with stub packages.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>

#include "local_transcription/local_transcription.h"
#include "local_transcription/models.h"
#include "local_transcription/voiceprints.h"
#include "logging/logging.h"
#include "store/store_test_support.h"
#include "support/env_guard.h"
#include "support/stub_python.h"

namespace quarn::local_transcription {
namespace {

using nlohmann::json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Text before the JSON line is skipped. Within an element, items that are not numbers are dropped,
// so 1, "x", 2.5 gives 1 and 2.5. An element is dropped when its id is not a string, its embedding
// is not an array, or no number remains, as with [], "no" and [null, true].
TEST(SpeakerEmbeddings, AnswerElementsNeedATextIdAndANumber) {
    auto parsed = parse_speaker_embeddings(
        "loading model\n"
        R"({"embeddings":[{"id":"a","embedding":[1,"x",2.5]},{"id":"b","embedding":[]},{"id":3,"embedding":[1]},)"
        R"({"id":"c","embedding":"no"},{"id":"d","embedding":[null,true]}]})"
        "\n");
    ASSERT_TRUE(parsed) << parsed.error();
    ASSERT_EQ(parsed->size(), 1u);
    EXPECT_THAT(parsed->at("a"), ElementsAre(1.0, 2.5));
}

// A repeated id keeps its last list. JSON without an embeddings array gives an empty map, while
// output with no JSON at all is an error.
TEST(SpeakerEmbeddings, LaterIdsReplaceAndMissingListsAreEmpty) {
    auto twice = parse_speaker_embeddings(R"({"embeddings":[{"id":"a","embedding":[1]},{"id":"a","embedding":[2,3]}]})");
    EXPECT_THAT(twice->at("a"), ElementsAre(2.0, 3.0));
    EXPECT_TRUE(parse_speaker_embeddings(R"({"other":1})")->empty());
    EXPECT_TRUE(parse_speaker_embeddings(R"([1,2])")->empty());
    EXPECT_EQ(parse_speaker_embeddings("nothing\n").error(), "FunASR did not return JSON output");
}

// Only id, startMs and endMs are written, with a missing id as null. The keys come out sorted
// because json objects are ordered maps.
TEST(SpeakerEmbeddings, SegmentFileIsCompactWithItsKeysInOrder) {
    EXPECT_EQ(segments_file_text({json{{"id", "a"}, {"startMs", 1000}, {"endMs", 2500}, {"extra", 1}}}),
              R"([{"endMs":2500,"id":"a","startMs":1000}])");
    EXPECT_EQ(segments_file_text({json{{"startMs", 1}, {"endMs", 2}}}), R"([{"endMs":2,"id":null,"startMs":1}])");
    EXPECT_EQ(segments_file_text({}), "[]");
}

// Only string values count. A numeric rawSpeaker passes over to speakerId, a null one passes to
// speakerName, and a non-object or one with no string yields nullopt.
TEST(Voiceprints, SpeakerKeyIsTheFirstTextOfRawSpeakerSpeakerIdAndName) {
    const std::pair<json, std::optional<std::string>> rows[] = {
        {{{"rawSpeaker", "0"}, {"speakerId", "spk-1"}}, "0"},
        {{{"rawSpeaker", 0}, {"speakerId", "spk-1"}}, "spk-1"},
        {{{"rawSpeaker", nullptr}, {"speakerName", "Ann"}}, "Ann"},
        {{{"rawSpeaker", 1}}, std::nullopt},
        {json("text"), std::nullopt},
    };
    for (const auto& [segment, key] : rows) EXPECT_EQ(speaker_key(segment), key) << segment.dump();
}

// Vectors are cut to the shortest non-empty length: {3,0,9} and {1,2} average to (2,1), whose
// length is sqrt 5, giving (2/sqrt5, 1/sqrt5). Empty vectors are left out of that length, so {0,0}
// and {} give (0,0).
TEST(Voiceprints, AverageIsTheUnitMeanOverTheShortestLength) {
    auto mean = average_embedding({{3, 0, 9}, {1, 2}});
    ASSERT_EQ(mean.size(), 2u);
    EXPECT_DOUBLE_EQ(mean[0], 2 / std::sqrt(5.0));
    EXPECT_DOUBLE_EQ(mean[1], 1 / std::sqrt(5.0));
    EXPECT_THAT(average_embedding({{0, 0}, {}}), ElementsAre(0.0, 0.0)) << "a zero mean stays unscaled";
    EXPECT_TRUE(average_embedding({{}, {}}).empty());
    EXPECT_TRUE(average_embedding({}).empty());
}

// Passing nullptr as backend omits the backend key.
json voiceprint(const char* id, std::vector<double> embedding, const char* backend = "3dspeaker") {
    json record = {{"id", id}, {"name", std::string("name of ") + id}, {"embedding", embedding}};
    if (backend) record["backend"] = backend;
    return record;
}

// Against (1, 0.1), a and d both score 1/sqrt(1.01) and b only 0.1/sqrt(1.01). c's non-array
// embedding is skipped, and a record with no embedding gives no match at all.
TEST(VoiceprintMatching, BestRecordAndItsSimilarity) {
    std::vector<json> records = {voiceprint("a", {1, 0}), voiceprint("b", {0, 1}),
                                 json{{"id", "c"}, {"embedding", "none"}}, voiceprint("d", {1, 0})};
    auto best = best_voiceprint_match(records, std::vector<double>{1, 0.1});
    ASSERT_TRUE(best);
    EXPECT_EQ((*best->record)["id"], "d") << "of two equal records the later one wins";
    EXPECT_NEAR(best->similarity, 1 / std::sqrt(1.01), 1e-12);
    EXPECT_FALSE(best_voiceprint_match({json{{"id", "x"}}}, std::vector<double>{1}));
}

// For each speaker key, the segment with the largest endMs minus startMs is kept: spk-1 keeps s3
// (5000 ms against 2000), and spk-2 keeps s2 because s4 is only as long. Segments with non-integer
// times or no speaker key are left out, and a missing id comes out as null.
TEST(VoiceprintMatching, RepresentativeIsEachSpeakersLongestSegment) {
    std::vector<json> segments = {
        {{"id", "s1"}, {"speakerId", "spk-1"}, {"startMs", 0}, {"endMs", 2000}},
        {{"id", "s2"}, {"speakerId", "spk-2"}, {"startMs", 2000}, {"endMs", 3000}},
        {{"id", "s3"}, {"speakerId", "spk-1"}, {"startMs", 3000}, {"endMs", 8000}},
        {{"id", "s4"}, {"speakerId", "spk-2"}, {"startMs", 9000}, {"endMs", 10000}},  // as long: the earlier stays
        {{"id", "s5"}, {"speakerId", "spk-3"}, {"startMs", 0.0}, {"endMs", 9000}},    // a float: takes no part
        {{"speakerId", "spk-4"}, {"startMs", -10}, {"endMs", 10}},
        {{"id", "s7"}, {"rawSpeaker", 2}, {"startMs", 0}, {"endMs", 9000}},  // no speaker key
    };
    auto representatives = voiceprint_representatives(segments);
    ASSERT_EQ(representatives.size(), 3u);
    EXPECT_EQ(representatives[0].dump(), R"({"endMs":8000,"id":"s3","speakerKey":"spk-1","startMs":3000})");
    EXPECT_EQ(representatives[1].dump(), R"({"endMs":3000,"id":"s2","speakerKey":"spk-2","startMs":2000})");
    EXPECT_EQ(representatives[2].dump(), R"({"endMs":10,"id":null,"speakerKey":"spk-4","startMs":-10})");
}

// Segments are matched by speaker key. A hit sets speakerName, null when the record has no name,
// and voiceprintId, while other keys stay. Unmatched segments and non-objects are left untouched.
TEST(VoiceprintMatching, MatchedSpeakersGetTheRecordsNameAndIdOnly) {
    json named = {{"id", "voiceprint:1"}, {"name", "Ann"}};
    json nameless = {{"id", "voiceprint:2"}};
    std::vector<json> segments = {{{"speakerId", "spk-1"}, {"text", "a"}},
                                  {{"speakerId", "spk-2"}},
                                  {{"rawSpeaker", "0"}},
                                  json("not an object")};
    name_matched_speakers(segments, {{"spk-1", &named}, {"0", &nameless}});
    EXPECT_EQ(segments[0].dump(), R"({"speakerId":"spk-1","speakerName":"Ann","text":"a","voiceprintId":"voiceprint:1"})");
    EXPECT_EQ(segments[1].dump(), R"({"speakerId":"spk-2"})");
    EXPECT_EQ(segments[2].dump(), R"({"rawSpeaker":"0","speakerName":null,"voiceprintId":"voiceprint:2"})");
}

// Stores sample transcriptions under the fixed id local:1, so a second store_transcription
// replaces the segments.
class VoiceprintStore : public local_store::testing::StoreTest {
protected:
    void store_transcription(json segments) {
        json record = {{"id", "local:1"}, {"sourcePath", (m_root / "voice.wav").string()}, {"segments", segments},
                       {"createdAt", "2025-01-01T00:00:00.000Z"}, {"updatedAt", "2025-01-01T00:00:00.000Z"}};
        ASSERT_TRUE(local_store::upsert_record(paths(), kTranscriptionsCollection, record));
    }
    // Writes a file at the path voiceprint_model_file reports. Its presence is what marks the
    // model installed.
    void install_model() {
        auto file = voiceprint_model_file(paths());
        ASSERT_TRUE(file);
        std::ofstream(*file) << "onnx";
    }
};

// The checks run in order. A non-object or missing sampleRecordId is reported before the name, and
// a blank name counts as missing. Then comes the record lookup, then the selected segments, where
// an unknown id and a float startMs both fail. With valid segments the missing model is reported,
// yet a non-string sourcePath is reported first, so the source path is checked before the model.
TEST_F(VoiceprintStore, CreationChecksItsInputInOrder) {
    store_transcription(json::array({{{"id", "seg-1"}, {"startMs", 1.5}, {"endMs", 2000}, {"speakerId", "spk-1"}}}));
    struct Row {
        json input;
        std::string error;
    };
    const Row rows[] = {
        {json("text"), "Sample record id is required"},
        {{{"name", "   "}}, "Sample record id is required"},
        {{{"sampleRecordId", "local:1"}, {"name", " \t"}}, "Voiceprint name is required"},
        {{{"sampleRecordId", "local:9"}, {"name", "Ann"}}, "Local transcription not found"},
        {{{"sampleRecordId", "local:1"}, {"name", "Ann"}, {"sampleSegmentIds", {"seg-9"}}},
         "Selected segment does not have usable audio timestamps"},
        {{{"sampleRecordId", "local:1"}, {"name", "Ann"}, {"sampleSegmentIds", {"seg-1"}}},
         "Selected segment does not have usable audio timestamps"},
    };
    for (const auto& row : rows) EXPECT_EQ(create_voiceprint(paths(), row.input).error(), row.error) << row.input.dump();

    store_transcription(json::array({{{"id", "seg-1"}, {"startMs", 0}, {"endMs", 2000}}}));
    EXPECT_EQ(create_voiceprint(paths(), {{"sampleRecordId", "local:1"}, {"name", "Ann"}, {"sampleSegmentIds", {"seg-1"}}})
                  .error(),
              "本地声纹模型未安装，请先在设置中下载声纹模型");
    ASSERT_TRUE(local_store::patch_record(paths(), kTranscriptionsCollection, "local:1", {{"sourcePath", 5}}));
    EXPECT_EQ(create_voiceprint(paths(), {{"sampleRecordId", "local:1"}, {"name", "Ann"}}).error(), "Source path is required");
}

// A non-object and an object without id are refused. Otherwise the given record is stored with a
// fresh updatedAt and its other keys kept.
TEST_F(VoiceprintStore, UpdateStampsAndStoresObjectsOnly) {
    EXPECT_EQ(update_voiceprint(paths(), json::array()).error(), "Voiceprint must be an object");
    EXPECT_EQ(update_voiceprint(paths(), {{"name", "x"}}).error(), "Record id is required");
    auto stored = update_voiceprint(paths(), {{"id", "voiceprint:1"}, {"name", "Ann"}, {"updatedAt", "old"}, {"extra", 1}});
    ASSERT_TRUE(stored);
    EXPECT_NE((*stored)["updatedAt"], "old");
    EXPECT_EQ((*stored)["extra"], 1);
    EXPECT_EQ(local_store::list_records(paths(), kVoiceprintsCollection)->size(), 1u);
}

// Status reflects only whether the model file exists, and names the 3dspeaker backend once it
// does.
TEST_F(VoiceprintStore, BackendStatusFollowsTheModelFile) {
    EXPECT_EQ(voiceprint_backend_status(paths())->dump(), R"({"backend":null,"modelInstalled":false})");
    install_model();
    EXPECT_EQ(voiceprint_backend_status(paths())->dump(), R"({"backend":"3dspeaker","modelInstalled":true})");
    EXPECT_EQ(voiceprint_model_file(paths())->filename(), "3dspeaker_speech_campplus_sv_zh-cn_16k-common.onnx");
}

// Matching succeeds without touching segments when there are no voiceprints, when the model is
// missing, and when the only voiceprint has another backend. The third upsert replaces
// voiceprint:1 under the same id.
TEST_F(VoiceprintStore, MatchingStopsQuietlyWhenThereIsNothingToMatch) {
    std::vector<json> segments = {{{"id", "s"}, {"speakerId", "spk-1"}, {"startMs", 0}, {"endMs", 5000}}};
    const auto unchanged = segments;
    EXPECT_TRUE(match_voiceprints(paths(), "a.wav", segments)) << "no voiceprints";
    ASSERT_TRUE(local_store::upsert_record(paths(), kVoiceprintsCollection, voiceprint("voiceprint:1", {1, 0})));
    EXPECT_TRUE(match_voiceprints(paths(), "a.wav", segments)) << "no model";
    install_model();
    ASSERT_TRUE(local_store::upsert_record(paths(), kVoiceprintsCollection, voiceprint("voiceprint:1", {1, 0}, "other")));
    EXPECT_TRUE(match_voiceprints(paths(), "a.wav", segments)) << "no candidate";
    EXPECT_EQ(segments, unchanged);
}

// The collection is read before the segments are looked at, so a corrupt index fails even with
// nothing to match.
TEST_F(VoiceprintStore, AnUnreadableVoiceprintCollectionFailsEvenWithoutSegments) {
    local_store::testing::write_bytes(index_of(kVoiceprintsCollection), "{broken");
    std::vector<json> segments;
    EXPECT_FALSE(match_voiceprints(paths(), "a.wav", segments));
}

// The real sherpa_voiceprint.py under python3, its packages stubbed: the stub's "embedding" of a
// stretch points one way for loud audio and another for quiet, so they are two voices.
class VoiceprintsThroughTheScript : public VoiceprintStore {
protected:
    // Points the bridge at the python from write_stub_python and sends temporary files to
    // m_root/tmp, so tests can check that run folders are removed. sox writes a 16 kHz mono 16-bit
    // file.
    void SetUp() override {
        VoiceprintStore::SetUp();
        setenv("QUARN_SHERPA_PYTHON", testing::write_stub_python(m_root).c_str(), 1);
        fs::create_directories(m_root / "tmp");
        setenv("TMPDIR", (m_root / "tmp").c_str(), 1);
        install_model();
        // 4 s: loud for 2 s, then quiet.
        std::string command = "sox -n -r 16000 -c 1 -b 16 '" + (m_root / "voice.wav").string() +
                              "' synth 2 sine 300 vol 0.8 : synth 2 sine 300 vol 0.1";
        // A nonzero status, for example when sox is absent, stops the fixture.
        ASSERT_EQ(std::system(command.c_str()), 0);
    }
    // The guards are members, so they are constructed before SetUp changes the variables.
    testing::EnvGuard sherpa_guard{"QUARN_SHERPA_PYTHON"}, tmp_guard{"TMPDIR"};
};

// The non-string 5 is dropped from sampleSegmentIds while the unknown gone stays. Only seg-1 and
// seg-2 give text, joined with a newline. The name is stored untrimmed, the embedding is a unit
// 3-vector, and spk-1's segments in the sample get the new name and id.
TEST_F(VoiceprintsThroughTheScript, CreationAveragesStoresAndNamesTheSpeakerInTheSample) {
    store_transcription(json::array({
        {{"id", "seg-1"}, {"text", "hello"}, {"startMs", 0}, {"endMs", 1000}, {"speakerId", "spk-1"}},
        {{"id", "seg-2"}, {"text", "there"}, {"startMs", 1000}, {"endMs", 2000}, {"speakerId", "spk-1"}},
        {{"id", "seg-3"}, {"text", "quiet"}, {"startMs", 2000}, {"endMs", 4000}, {"speakerId", "spk-2"}},
    }));
    auto created = create_voiceprint(
        paths(), {{"sampleRecordId", "local:1"}, {"name", " Ann "}, {"sampleSegmentIds", {"seg-1", 5, "seg-2", "gone"}}});
    ASSERT_TRUE(created) << created.error();
    EXPECT_EQ((*created)["name"], " Ann ");
    EXPECT_EQ((*created)["backend"], "3dspeaker");
    EXPECT_EQ((*created)["sampleText"], "hello\nthere");
    EXPECT_EQ((*created)["sampleSegmentIds"], json({"seg-1", "seg-2", "gone"}));
    EXPECT_TRUE((*created)["id"].get<std::string>().starts_with("voiceprint:"));
    EXPECT_EQ((*created)["createdAt"], (*created)["updatedAt"]);
    auto embedding = numeric_items((*created)["embedding"]);
    ASSERT_EQ(embedding.size(), 3u);
    EXPECT_NEAR(std::hypot(embedding[0], embedding[1], embedding[2]), 1.0, 1e-9);

    auto stored = local_store::find_record(paths(), kVoiceprintsCollection, (*created)["id"].get<std::string>());
    ASSERT_TRUE(stored && *stored);
    auto sample = local_store::find_record(paths(), kTranscriptionsCollection, "local:1").value().value();
    EXPECT_EQ(sample["segments"][0]["speakerName"], " Ann ");
    EXPECT_EQ(sample["segments"][1]["voiceprintId"], (*created)["id"]);
    EXPECT_FALSE(sample["segments"][2].contains("voiceprintId")) << "only the chosen speaker";
    EXPECT_NE(sample["updatedAt"], "2025-01-01T00:00:00.000Z");

    EXPECT_TRUE(fs::is_empty(m_root / "tmp")) << "the run folder is gone";
}

// spk-1's representative is b (2000 ms against a's 100 ms), which lies in the quiet stretch, so
// every spk-1 segment is named. spk-2's only segment, c, lies in the loud part and stays unnamed.
TEST_F(VoiceprintsThroughTheScript, MatchingNamesTheSpeakerWhoseVoiceIsClose) {
    // The quiet voice, taken from its own stretch: the loud one is not close to it.
    std::vector<json> sample = {{{"id", "q"}, {"startMs", 2000}, {"endMs", 4000}}};
    // The result of timed_reference is dereferenced, so it must accept q's integer times.
    auto embeddings = extract_speaker_embeddings(paths(), (m_root / "voice.wav").string(), {*stt::timed_reference(sample[0])});
    ASSERT_TRUE(embeddings) << embeddings.error();
    ASSERT_TRUE(local_store::upsert_record(paths(), kVoiceprintsCollection,
                                           {{"id", "voiceprint:q"}, {"name", "Quiet"}, {"backend", "3dspeaker"},
                                            {"embedding", average_embedding({embeddings->at("q")})},
                                            {"createdAt", "2025-01-01T00:00:00.000Z"}}));
    std::vector<json> segments = {
        {{"id", "a"}, {"speakerId", "spk-1"}, {"startMs", 0}, {"endMs", 100}},
        {{"id", "b"}, {"speakerId", "spk-1"}, {"startMs", 2000}, {"endMs", 4000}},
        {{"id", "c"}, {"speakerId", "spk-2"}, {"startMs", 0}, {"endMs", 1000}},
    };
    ASSERT_TRUE(match_voiceprints(paths(), (m_root / "voice.wav").string(), segments));
    EXPECT_EQ(segments[0]["speakerName"], "Quiet") << "every segment of the matched speaker";
    EXPECT_EQ(segments[1]["voiceprintId"], "voiceprint:q");
    EXPECT_FALSE(segments[2].contains("speakerName"));
}

// The two 2 s halves, loud then quiet, must come out as two speakers when diarize_segments uses
// this embedder.
TEST_F(VoiceprintsThroughTheScript, TheEnginesDiarisationHearsTwoVoicesThroughTheEmbedder) {
    SherpaSpeakerEmbedder embedder(paths());
    EXPECT_TRUE(embedder.model_installed().value());
    std::vector<json> segments = {{{"id", "seg-1"}, {"startMs", 0}, {"endMs", 2000}},
                                  {{"id", "seg-2"}, {"startMs", 2000}, {"endMs", 4000}}};
    ASSERT_TRUE(stt::diarize_segments(&embedder, (m_root / "voice.wav").string(), segments, std::nullopt, {}));
    EXPECT_EQ(segments[0]["speakerId"], "spk-1");
    EXPECT_EQ(segments[1]["speakerId"], "spk-2");
}

// Extraction from a missing file fails inside the script, yet matching returns success, leaves
// segments as they were and logs the reason.
TEST_F(VoiceprintsThroughTheScript, AFailedExtractionIsLoggedAndChangesNothing) {
    ASSERT_TRUE(local_store::upsert_record(paths(), kVoiceprintsCollection, voiceprint("voiceprint:1", {1, 0})));
    std::vector<json> segments = {{{"id", "a"}, {"speakerId", "spk-1"}, {"startMs", 0}, {"endMs", 1000}}};
    const auto unchanged = segments;
    // Captures log lines so the failure message can be checked.
    logging::LineCapture lines;
    ASSERT_TRUE(match_voiceprints(paths(), (m_root / "missing.wav").string(), segments));
    EXPECT_EQ(segments, unchanged);
    EXPECT_TRUE(fs::is_empty(m_root / "tmp")) << "the run folder is gone after a failure too";
    EXPECT_THAT(lines.lines(), ::testing::Contains(HasSubstr("[stt] 声纹匹配失败，保留转写结果：cannot decode the audio")));
}

}  // namespace
}  // namespace quarn::local_transcription
