// Transcription jobs end to end with the stand-in whisper of tests/support in the offline runtime
// folder and Debian's ffmpeg and ffprobe behind it: one file, two tracks merged, failures that end the
// record's state, jobs side by side, track retries and voice notes.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "local_transcription/local_transcription.h"
#include "local_transcription/transcription_jobs.h"
#include "platform/child_process.h"
#include "store/store_test_support.h"
#include "stt/stt.h"
#include "support/fake_sidecars.h"

namespace quarn::local_transcription {
namespace {

using local_store::testing::write_bytes;
using nlohmann::json;
using ::testing::ElementsAre;

// One job event as the sink stores it. The sink drops the second string it receives, and error
// stays empty unless the job passes one.
struct Event {
    std::string id, status;
    std::optional<std::string> error;
};

// Each test gets a store from StoreTest, the whisper sidecars installed in the runtime folder for
// the current version tag, and only the small-q5_1 model file. Any other whisper model therefore
// counts as not installed.
class TranscriptionJobs : public local_store::testing::StoreTest {
protected:
    void SetUp() override {
        StoreTest::SetUp();
        testing::install_fake_sidecars(stt::runtime_dir(paths(), stt::runtime_version_tag()));
        // Records that ask for whisper small-q5_1 find this file. The medium-q5_0 record in
        // FailuresEndTheRecordAndSayWhy finds nothing.
        write_bytes(data_dir() / "local-asr-models" / "whisper" / "small-q5_1" / "ggml-small-q5_1.bin", "model");
        media = m_root / "media";
        fs::create_directories(media);
    }
    // Generates a 440 Hz sine of the given length through ffmpeg's lavfi input, in the format the
    // extension names. -y overwrites an existing file, which the retry tests rely on to change a
    // track's length in place.
    fs::path audio(const std::string& name, double seconds) {
        fs::path file = media / name;
        auto made = platform::run_child(
            {.program = "ffmpeg",
             .args = {"-y", "-v", "error", "-f", "lavfi", "-i", fmt::format("sine=frequency=440:duration={}", seconds),
                      file.string()}});
        EXPECT_TRUE(made && made->exit.success());
        return file;
    }
    // Builds the record as the job code does, then overlays extra key by key. A key set to null
    // (providerConfig) or to a non-string (sourcePath) replaces the built value before storing.
    json stored_record(const std::string& path, json extra = json::object()) {
        json options = {{"providerConfig", {{"provider", "whisper"}, {"model", "small-q5_1"}}}};
        json record = build_transcription_record(paths(), path, options);
        record.update(extra);
        EXPECT_TRUE(local_store::upsert_record(paths(), kTranscriptionsCollection, record));
        return record;
    }
    // A recording with processed microphone and system tracks beside its master file.
    json recording(double mic_seconds, double system_seconds) {
        audio("mic_processed.wav", mic_seconds);
        audio("system_processed.wav", system_seconds);
        fs::path master = audio("master.wav", std::max(mic_seconds, system_seconds));
        json manifest = {{"tracks", json::array({{{"id", "mic"}, {"file", "mic_raw.wav"}},
                                                 {{"id", "mic_processed"}, {"file", "mic_processed.wav"}},
                                                 {{"id", "system_processed"}, {"file", "system_processed.wav"}}})}};
        return stored_record(master.string(), {{"trackManifest", manifest}});
    }
    // Jobs call the sink from their own threads in the concurrent tests, so every push happens
    // under m_mutex, and statuses_of takes the same lock.
    TranscriptionEvents sink() {
        return [this](std::string_view id, std::string_view, std::string_view status,
                      const std::optional<std::string>& error) {
            std::lock_guard lock(m_mutex);
            m_events.push_back({std::string(id), std::string(status), error});
        };
    }
    std::vector<std::string> statuses_of(const std::string& id) {
        std::lock_guard lock(m_mutex);
        std::vector<std::string> out;
        for (const Event& event : m_events)
            if (event.id == id) out.push_back(event.status);
        return out;
    }
    // Dereferences both the lookup result and the found record without checks, so call it only for
    // ids known to be stored.
    json get(const std::string& id) { return **local_store::find_record(paths(), kTranscriptionsCollection, id); }

    fs::path media;
    std::mutex m_mutex;
    std::vector<Event> m_events;
};

// For a 5 s file the sidecar yields two segments, the second starting at 4000 ms, one second
// before the end. durationMs is the file length in ms. A single-file record gets no trackStatuses,
// and the returned record equals the stored one.
TEST_F(TranscriptionJobs, OneFileIsTranscribedAndMeasured) {
    json record = stored_record(audio("talk.ogg", 5).string());
    auto done = run_local_transcription_job(paths(), sink(), record);
    ASSERT_TRUE(done) << done.error();
    EXPECT_EQ((*done)["status"], "completed");
    EXPECT_EQ((*done)["progressPhase"], "completed");
    EXPECT_EQ((*done)["durationMs"], 5000);
    EXPECT_EQ((*done)["transcriptText"], "firstlast words");
    ASSERT_EQ((*done)["segments"].size(), 2u);
    EXPECT_EQ((*done)["segments"][1]["startMs"], 4000);
    EXPECT_EQ((*done)["segments"][1]["text"], "last words");
    EXPECT_TRUE((*done)["error"].is_null());
    EXPECT_FALSE(done->contains("trackStatuses"));
    EXPECT_EQ(*done, get(record["id"]));
    EXPECT_THAT(statuses_of(record["id"]), ElementsAre("transcribing", "completed"));
}

// The 5 s and 3 s tracks give mic segments at 0 and 4000 and system segments at 0 and 2000. The
// merge orders them by start time, with mic ahead of system at the tie at 0. Each transcript line
// carries a prefix for its source, lines are separated by a blank line, and system segments get
// speakerId remote.
TEST_F(TranscriptionJobs, TwoTracksMergeIntoOneConversation) {
    json record = recording(5, 3);
    auto done = run_local_transcription_job(paths(), sink(), record);
    ASSERT_TRUE(done) << done.error();
    std::vector<std::string> order;
    for (const json& segment : (*done)["segments"])
        order.push_back(segment["source"].get<std::string>() + "@" + std::to_string(segment["startMs"].get<int>()));
    EXPECT_THAT(order, ElementsAre("mic@0", "system@0", "system@2000", "mic@4000"));
    EXPECT_EQ((*done)["transcriptText"], "本机：first\n\n远端：first\n\n远端：last words\n\n本机：last words");
    EXPECT_EQ((*done)["segments"][1]["speakerId"], "remote");
    EXPECT_EQ((*done)["trackStatuses"],
              json({{"mic", {{"status", "completed"}}}, {"system", {{"status", "completed"}}}}));
    EXPECT_EQ((*done)["durationMs"], 3000) << "the last track with a duration wins";
}

// The 0.4 s system track fails inside whisper. The job still completes with the two mic segments
// and no record error, and the failure is kept only under trackStatuses.system.
TEST_F(TranscriptionJobs, AFailedTrackBesideAGoodOneIsOnlyItsStatus) {
    json record = recording(5, 0.4);
    auto done = run_local_transcription_job(paths(), sink(), record);
    ASSERT_TRUE(done) << done.error();
    EXPECT_EQ((*done)["status"], "completed");
    EXPECT_TRUE((*done)["error"].is_null());
    EXPECT_EQ((*done)["segments"].size(), 2u);
    EXPECT_EQ((*done)["trackStatuses"]["mic"]["status"], "completed");
    EXPECT_EQ((*done)["trackStatuses"]["system"]["status"], "failed");
    EXPECT_THAT((*done)["trackStatuses"]["system"]["error"].get<std::string>(),
                ::testing::HasSubstr("Whisper 转写失败：error: audio too short"));
}

// Four failing records: audio too short, a model file SetUp never wrote, a null providerConfig and
// a non-string sourcePath. Each returns the error, stores it with status failed and a completedAt
// string, and still emits transcribing before failed.
TEST_F(TranscriptionJobs, FailuresEndTheRecordAndSayWhy) {
    json short_file = stored_record(audio("short.wav", 0.4).string());
    json no_model = stored_record(audio("other.wav", 2).string(),
                                  {{"providerConfig", {{"provider", "whisper"}, {"model", "medium-q5_0"}}},
                                   {"modelId", "medium-q5_0"}});
    json no_config = stored_record(audio("third.wav", 2).string(), {{"providerConfig", nullptr}});
    json no_source = stored_record("unused", {{"sourcePath", 5}});
    const std::pair<json, std::string> rows[] = {
        {short_file, "Whisper 转写失败：error: audio too short (0 ms)"},
        {no_model, "STT 模型未安装：whisper/medium-q5_0"},
        {no_config, "本地转写缺少引擎配置"},
        {no_source, "Source path is required"},
    };
    // Rows run one after another. statuses_of filters by id, so events from earlier rows do not
    // disturb the check.
    for (const auto& [record, error] : rows) {
        auto done = run_local_transcription_job(paths(), sink(), record);
        ASSERT_FALSE(done);
        EXPECT_EQ(done.error(), error);
        json stored = get(record["id"]);
        EXPECT_EQ(stored["status"], "failed");
        EXPECT_EQ(stored["error"], error);
        EXPECT_TRUE(stored["completedAt"].is_string());
        EXPECT_THAT(statuses_of(record["id"]), ElementsAre("transcribing", "failed"));
    }
}

// The record is built but never stored, so the job fails when it goes to write its result. It
// still sends failed and does not create the record.
TEST_F(TranscriptionJobs, ARecordGoneBeforeTheEndIsStillReported) {
    json record = build_transcription_record(paths(), audio("gone.wav", 2).string(),
                                             {{"providerConfig", {{"provider", "whisper"}, {"model", "small-q5_1"}}}});
    auto done = run_local_transcription_job(paths(), sink(), record);
    EXPECT_EQ(done.error(), "Local transcription record disappeared");
    EXPECT_THAT(statuses_of(record["id"]), ElementsAre("transcribing", "failed"));
    EXPECT_FALSE(*local_store::find_record(paths(), kTranscriptionsCollection, record["id"].get<std::string>()));
}

// Six jobs of 2, 3, 4, 2, 3 and 4 s run on their own threads while this thread patches a note into
// each record. Every job's final write must keep that note alongside its own status, duration and
// segments.
TEST_F(TranscriptionJobs, JobsSideBySideLoseNoUpdate) {
    constexpr int kJobs = 6;
    std::vector<json> records;
    for (int i = 0; i < kJobs; ++i) records.push_back(stored_record(audio(fmt::format("j{}.wav", i), 2 + i % 3).string()));
    // Another writer changes every record meanwhile; the jobs' stores keep its key.
    std::vector<std::jthread> jobs;
    for (const json& record : records)
        jobs.emplace_back([&, record] { EXPECT_TRUE(run_local_transcription_job(paths(), sink(), record)); });
    for (const json& record : records)
        ASSERT_TRUE(local_store::patch_record(paths(), kTranscriptionsCollection, record["id"].get<std::string>(),
                                              {{"note", "kept"}}));
    // Destroying the jthreads joins them, so every job has finished before the stored records are
    // read.
    jobs.clear();
    for (int i = 0; i < kJobs; ++i) {
        json stored = get(records[i]["id"]);
        EXPECT_EQ(stored["status"], "completed");
        EXPECT_EQ(stored["durationMs"], (2 + i % 3) * 1000);
        EXPECT_EQ(stored["segments"].size(), 2u);
        EXPECT_EQ(stored["note"], "kept");
    }
}

// After a full run, mic_processed.wav is rewritten at 4 s and only mic is retried. The mic
// segments move to 0 and 3000, the system ones at 0 and 2000 stay, and durationMs becomes 4000
// from the retried track.
TEST_F(TranscriptionJobs, RetryingOneTrackReplacesOnlyItsSegments) {
    json record = recording(5, 3);
    ASSERT_TRUE(run_local_transcription_job(paths(), sink(), record));
    audio("mic_processed.wav", 4);
    auto retried = retry_transcription(paths(), sink(), record["id"].get<std::string>(), {{"track", "mic"}});
    ASSERT_TRUE(retried) << retried.error();
    std::vector<std::string> order;
    for (const json& segment : (*retried)["segments"])
        order.push_back(segment["source"].get<std::string>() + "@" + std::to_string(segment["startMs"].get<int>()));
    EXPECT_THAT(order, ElementsAre("mic@0", "system@0", "system@2000", "mic@3000"));
    EXPECT_EQ((*retried)["durationMs"], 4000);
    EXPECT_EQ((*retried)["status"], "completed");
    EXPECT_EQ((*retried)["trackStatuses"]["mic"], json({{"status", "completed"}}));
    EXPECT_EQ(*retried, get(record["id"]));
    EXPECT_THAT(statuses_of(record["id"]), ElementsAre("transcribing", "completed")) << "a track retry sends no event";
}

// Both tracks are rewritten (mic 6 s, system 4 s) and retried at once on two threads. The expected
// mic@5000 and system@3000 show that neither retry's write loses the other's segments.
TEST_F(TranscriptionJobs, BothTracksRetriedTogetherKeepEachOthersSegments) {
    json record = recording(5, 3);
    ASSERT_TRUE(run_local_transcription_job(paths(), sink(), record));
    audio("mic_processed.wav", 6);
    audio("system_processed.wav", 4);
    const std::string id = record["id"];
    {
        // The end of the enclosing block joins both jthreads before the stored record is read.
        std::jthread mic([&] { EXPECT_TRUE(retry_transcription(paths(), sink(), id, {{"track", "mic"}})); });
        std::jthread system([&] { EXPECT_TRUE(retry_transcription(paths(), sink(), id, {{"track", "system"}})); });
    }
    std::vector<std::string> order;
    const json stored = get(id);
    for (const json& segment : stored["segments"])
        order.push_back(segment["source"].get<std::string>() + "@" + std::to_string(segment["startMs"].get<int>()));
    EXPECT_THAT(order, ElementsAre("mic@0", "system@0", "system@3000", "mic@5000"));
}

// A mic retry with a 0.4 s file fails. The track and the record error get the same message, the
// record status stays completed, and all four segments from the first run remain.
TEST_F(TranscriptionJobs, AFailedTrackRetryIsRecorded) {
    json record = recording(5, 3);
    ASSERT_TRUE(run_local_transcription_job(paths(), sink(), record));
    audio("mic_processed.wav", 0.4);
    auto retried = retry_transcription(paths(), sink(), record["id"].get<std::string>(), {{"track", "mic"}});
    ASSERT_FALSE(retried);
    json stored = get(record["id"]);
    EXPECT_EQ(stored["trackStatuses"]["mic"]["status"], "failed");
    EXPECT_EQ(stored["trackStatuses"]["mic"]["error"], retried.error());
    EXPECT_EQ(stored["status"], "completed") << "the system track is still completed";
    EXPECT_EQ(stored["error"], retried.error());
    EXPECT_EQ(stored["segments"].size(), 4u);
}

// A record without trackManifest refuses a track retry, and an unknown id fails with null options.
// Track all reruns the whole job, and only one transcribing/completed pair appears because the
// plain record had never run before.
TEST_F(TranscriptionJobs, RetryWithoutTracksOrRecord) {
    json plain = stored_record(audio("plain.wav", 2).string());
    EXPECT_EQ(retry_transcription(paths(), sink(), plain["id"].get<std::string>(), {{"track", "mic"}}).error(),
              "这份录音没有保留可重试的音轨");
    EXPECT_EQ(retry_transcription(paths(), sink(), "local:none", nullptr).error(), "Local transcription not found");
    // A whole retry runs the job again from "queued".
    auto whole = retry_transcription(paths(), sink(), plain["id"].get<std::string>(), {{"track", "all"}});
    ASSERT_TRUE(whole) << whole.error();
    EXPECT_EQ((*whole)["status"], "completed");
    EXPECT_THAT(statuses_of(plain["id"]), ElementsAre("transcribing", "completed"));
}

// Notes are stored in the inspirations collection under one fixed id, so a second inspiration()
// call replaces the first record.
class VoiceNotes : public TranscriptionJobs {
protected:
    json inspiration(const std::string& file, std::string status = "pending") {
        // The language keeps its surrounding spaces and transcript starts as old. The tests check
        // whether that old transcript survives.
        json record = {{"id", "inspiration:1"},
                       {"audio", {{"file", file}, {"durationMs", 2000}}},
                       {"language", "  en "},
                       {"transcriptStatus", std::move(status)},
                       {"transcriptError", nullptr},
                       {"transcript", "old"}};
        EXPECT_TRUE(local_store::upsert_record(paths(), kInspirationsCollection, record));
        return record;
    }
    // Saves a whisper small-q5_1 default, the model SetUp writes, with hotword package pkg. It
    // stores that package enabled, with a single term that rewrites first to 1st.
    void use_small_whisper_with_hotwords() {
        stt::TranscribeConfig config;
        config.default_config = stt::WhisperProviderConfig{.model = stt::WhisperModel::small_q5_1,
                                                           .hotword_package_id = "pkg"};
        ASSERT_TRUE(save_transcribe_config(paths(), config));
        ASSERT_TRUE(local_store::upsert_record(
            paths(), "local-hotwords",
            {{"id", "pkg"}, {"enabled", true}, {"terms", {{{"term", "first"}, {"replacement", "1st"}}}}}));
    }
};

// No transcribe config is saved, so the default configuration applies and its model is not found.
// The note comes back as unavailable, not as an error, and keeps its old transcript.
TEST_F(VoiceNotes, WithoutAModelTheNoteIsUnavailable) {
    json note = inspiration("note.wav");
    auto done = transcribe_inspiration_audio(paths(), note, audio("note.wav", 2), store_inspiration_transcript(paths()));
    ASSERT_TRUE(done) << done.error();
    EXPECT_EQ((*done)["transcriptStatus"], "unavailable");
    EXPECT_EQ((*done)["transcriptError"], "本地 ASR 模型未安装，请先在设置中下载语音识别模型");
    EXPECT_EQ((*done)["transcript"], "old");
}

// Same sidecar output as the jobs tests, but here first becomes 1st through package pkg.
TEST_F(VoiceNotes, TheNoteIsTranscribedWithTheHotwords) {
    use_small_whisper_with_hotwords();
    json note = inspiration("note.wav");
    auto done = transcribe_inspiration_audio(paths(), note, audio("note.wav", 2), store_inspiration_transcript(paths()));
    ASSERT_TRUE(done) << done.error();
    EXPECT_EQ((*done)["transcriptStatus"], "completed");
    EXPECT_EQ((*done)["transcript"], "1stlast   words") << "the text as the engine gave it, only replaced";
    EXPECT_TRUE((*done)["transcriptError"].is_null());
}

// The second inspiration() overwrites the stored note with another file before transcription ends.
// The result is thrown away with inspiration_discarded_error, and the stored status is the
// replacement's pending.
TEST_F(VoiceNotes, AReplacedNoteDiscardsTheResult) {
    use_small_whisper_with_hotwords();
    json note = inspiration("note.wav");
    inspiration("other.wav");  // replaced while it was being transcribed
    auto done = transcribe_inspiration_audio(paths(), note, audio("note.wav", 2), store_inspiration_transcript(paths()));
    EXPECT_EQ(done.error(), inspiration_discarded_error());
    EXPECT_EQ((**local_store::find_record(paths(), kInspirationsCollection, "inspiration:1"))["transcriptStatus"],
              "pending");
}

// A failure stores failed and the error while keeping the old transcript. A note with no id is
// refused with its own error.
TEST_F(VoiceNotes, AnEngineFailureLeavesTheNoteFailed) {
    use_small_whisper_with_hotwords();
    json note = inspiration("note.wav");
    auto done = transcribe_inspiration_audio(paths(), note, audio("note.wav", 0.4), store_inspiration_transcript(paths()));
    ASSERT_FALSE(done);
    json stored = **local_store::find_record(paths(), kInspirationsCollection, "inspiration:1");
    EXPECT_EQ(stored["transcriptStatus"], "failed");
    EXPECT_EQ(stored["transcriptError"], done.error());
    EXPECT_EQ(stored["transcript"], "old");
    EXPECT_EQ(transcribe_inspiration_audio(paths(), json::object(), "x", store_inspiration_transcript(paths())).error(),
              "Record id is required");
}

}  // namespace
}  // namespace quarn::local_transcription
