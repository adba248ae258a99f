// Finalising a session folder: the playback WAV (copy or saturating mix), the repaired headers,
// transcript.json, timeline.jsonl, the local:live: record and the result's two forms.

#include <gtest/gtest.h>

#include <fstream>

#include "live_translation/live_test_support.h"
#include "live_translation/session_lifecycle.h"
#include "logging/logging.h"
#include "storage/storage.h"
#include "store/store.h"
#include "wav_test_support.h"

namespace quarn::live_translation {
namespace {

namespace fs = std::filesystem;
using audio::wav_test::ffprobe_view;
using audio::wav_test::PeerView;
using audio::wav_test::read_bytes;
using audio::wav_test::soxi_view;

// The spec for 16-bit integer PCM at the given rate and channel count.
audio::WavSpec int16(std::uint32_t rate, std::uint16_t channels) { return {audio::SampleFormat::Int, rate, channels, 16}; }

// The header declares the data's true size unless `declared` overrides it; for example, passing 0
// makes a header whose size was never written.
void write_wav(const fs::path& path, const audio::WavSpec& spec, const std::vector<std::int16_t>& samples,
               std::optional<std::uint64_t> declared = std::nullopt) {
    fs::create_directories(path.parent_path());
    // The data chunk is the samples' in-memory bytes, two per sample.
    const std::string data(reinterpret_cast<const char*>(samples.data()), samples.size() * 2);
    const auto header = audio::wav::header_bytes(spec, declared.value_or(data.size()));
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(header.data()), static_cast<std::streamsize>(header.size()));
    out << data;
}

// This assumes the 44-byte canonical header and reads everything after it as 16-bit samples, so an
// extra header chunk would shift every sample.
std::vector<std::int16_t> samples_of(const fs::path& path) {
    const std::string bytes = read_bytes(path);
    std::vector<std::int16_t> samples((bytes.size() - 44) / 2);
    std::memcpy(samples.data(), bytes.data() + 44, samples.size() * 2);
    return samples;
}

// The playback file is recognised only by its name's shape: 19 characters, ending ".wav", with '_'
// at index 8. If none is found, a path that does not exist is returned, so the following checks
// fail instead of crashing.
fs::path only_playback(const fs::path& folder) {
    std::vector<fs::path> found;
    for (const auto& entry : fs::directory_iterator(folder)) {
        const std::string name = entry.path().filename().string();
        if (name.size() == 19 && name.ends_with(".wav") && name[8] == '_') found.push_back(entry.path());
    }
    EXPECT_EQ(found.size(), 1u);
    return found.empty() ? folder / "none.wav" : found.front();
}

class Finalize : public testing::LiveTest {
protected:
    // The folder of session "s1" under the app's paths, the same folder that session_start and
    // finalize_session use.
    fs::path session_dir() { return TRY_OR_DIE(session_folder(app().paths(), "s1")); }
    static fs::path TRY_OR_DIE(Result<fs::path> path) { return path.value(); }

    // The session gets this folder, so finalize_session reads the tracks written here.
    std::shared_ptr<LiveSession> session_in_folder(bool dual_channel = true) {
        auto start = testing::session_start(session_dir(), dual_channel);
        return std::make_shared<LiveSession>(start);
    }
    fs::path playback_target() { return session_dir() / "out.wav"; }
};

// Inputs are mic.wav and system.wav at 16 kHz mono; expected is the sample-by-sample playback.
struct MixCase {
    std::string name;
    std::vector<std::int16_t> mic, system;
    std::vector<std::int16_t> expected;
};

TEST_F(Finalize, TwoTracksOfOneFormatAreSummedSaturatingAndTheShorterGoesOnAsSilence) {
    // 30000+10000 clamps to 32767, and -30000-10000 clamps to -32768. With {5} and {1,2,3}, the
    // shorter track counts as 0 past its end, which gives {6,2,3}.
    const std::vector<MixCase> cases = {
        {"sum", {100, -200}, {1, 2}, {101, -198}},
        {"saturates high", {30000}, {10000}, {32767}},
        {"saturates low", {-30000}, {-10000}, {-32768}},
        {"system longer", {5}, {1, 2, 3}, {6, 2, 3}},
        {"mic longer", {1, 2, 3}, {5}, {6, 2, 3}},
    };
    for (const auto& c : cases) {
        // Clearing the folder stops tracks from one case leaking into the next.
        fs::remove_all(session_dir());
        write_wav(session_dir() / "mic.wav", int16(16000, 1), c.mic);
        write_wav(session_dir() / "system.wav", int16(16000, 1), c.system);
        ASSERT_TRUE(write_playback_file(session_dir(), playback_target())) << c.name;
        EXPECT_EQ(samples_of(playback_target()), c.expected) << c.name;
        auto header = audio::wav::read_header(playback_target());
        ASSERT_TRUE(header) << c.name;
        // The declared data length must cover the mixed samples: two bytes each.
        EXPECT_EQ(header->declared_data_length, c.expected.size() * 2) << c.name;
    }
}

TEST_F(Finalize, TheProcessedMicrophoneTrackIsPreferredAndMasterWins) {
    // mic_processed.wav (7) wins over mic.wav (1000). Once master.wav exists, its samples are
    // copied whole, even at 48 kHz and with a system track present.
    write_wav(session_dir() / "mic_processed.wav", int16(16000, 1), {7});
    write_wav(session_dir() / "mic.wav", int16(16000, 1), {1000});
    ASSERT_TRUE(write_playback_file(session_dir(), playback_target()));
    EXPECT_EQ(samples_of(playback_target()), (std::vector<std::int16_t>{7}));
    write_wav(session_dir() / "system.wav", int16(16000, 1), {1, 1});
    write_wav(session_dir() / "master.wav", int16(48000, 1), {42, 43});
    ASSERT_TRUE(write_playback_file(session_dir(), playback_target()));
    EXPECT_EQ(samples_of(playback_target()), (std::vector<std::int16_t>{42, 43}));
}

TEST_F(Finalize, TracksOfDifferentFormatsKeepTheLongerOneAndSayWhich) {
    // 16000 mono frames at 16 kHz and 96000 stereo samples at 48 kHz both last 1 s. On a tie, the
    // microphone track is kept.
    write_wav(session_dir() / "mic.wav", int16(16000, 1), std::vector<std::int16_t>(16000, 1));      // 1 s
    write_wav(session_dir() / "system.wav", int16(48000, 2), std::vector<std::int16_t>(96000, 2));  // 1 s
    logging::LineCapture capture;
    ASSERT_TRUE(write_playback_file(session_dir(), playback_target()));
    EXPECT_EQ(audio::wav::read_header(playback_target())->sample_rate, 16000u) << "equal lengths keep the microphone";
    // 96100 stereo samples are 48050 frames, about 1001 ms at 48 kHz, so system.wav is now longer
    // and is kept. The warning names the kept file last.
    write_wav(session_dir() / "system.wav", int16(48000, 2), std::vector<std::int16_t>(96100, 2));  // 1001 ms
    ASSERT_TRUE(write_playback_file(session_dir(), playback_target()));
    EXPECT_EQ(audio::wav::read_header(playback_target())->sample_rate, 48000u);
    bool warned = false;
    for (const auto& line : capture.lines())
        warned |= line.find("playback tracks disagree on format, keeping the longer one: ") != std::string::npos &&
                  line.ends_with("system.wav");
    EXPECT_TRUE(warned);
}

// The float track's samples are written raw after a float header, so the copy must keep the float
// format and 32-bit width.
TEST_F(Finalize, AFloatTrackIsCopiedUnderAFloatHeader) {
    fs::create_directories(session_dir());
    const audio::WavSpec spec{audio::SampleFormat::Float, 16000, 1, 32};
    const float samples[] = {0.5f, -0.25f};
    const auto header = audio::wav::header_bytes(spec, sizeof samples);
    std::ofstream out(session_dir() / "system.wav", std::ios::binary);
    out.write(reinterpret_cast<const char*>(header.data()), 44);
    out.write(reinterpret_cast<const char*>(samples), sizeof samples);
    out.close();
    ASSERT_TRUE(write_playback_file(session_dir(), playback_target()));
    auto read = audio::wav::read_header(playback_target());
    ASSERT_TRUE(read);
    EXPECT_EQ(read->sample_format, audio::SampleFormat::Float);
    EXPECT_EQ(read->bits_per_sample, 32);
    EXPECT_EQ(ffprobe_view(playback_target()), (PeerView{16000, 1, 2}));
}

TEST_F(Finalize, NoUsableTrackIsAnError) {
    fs::create_directories(session_dir());
    EXPECT_EQ(write_playback_file(session_dir(), playback_target()).error(), "no captured audio was written");
    // A track with a header but no samples has no whole frame, so it is refused the same way as
    // having no track at all.
    write_wav(session_dir() / "mic.wav", int16(16000, 1), {});  // no whole frame
    EXPECT_EQ(write_playback_file(session_dir(), playback_target()).error(), "no captured audio was written");
}

TEST_F(Finalize, LengthsComeFromTheLongestUsableTrack) {
    // 160000 and 240000 samples at 16 kHz are 10 s and 15 s. The 20 s mic_raw.wav is not one of
    // the tracks measured, so the answer is 15000 ms.
    write_wav(session_dir() / "mic.wav", int16(16000, 1), std::vector<std::int16_t>(160000));     // 10 s
    write_wav(session_dir() / "system.wav", int16(16000, 1), std::vector<std::int16_t>(240000));  // 15 s
    write_wav(session_dir() / "mic_raw.wav", int16(48000, 1), std::vector<std::int16_t>(48000 * 20));  // not looked at
    EXPECT_EQ(longest_track_duration_ms(session_dir()), 15000u);
    // A missing folder gives 0 rather than an error.
    EXPECT_EQ(longest_track_duration_ms(session_dir() / "missing"), 0u);
}

TEST_F(Finalize, ZeroedAndStaleHeadersAreRepairedBeforeTheCopy) {
    // mic.wav has a valid header that declares 0 bytes. It must be repaired to its real 3200
    // bytes: 1600 samples × 2.
    write_wav(session_dir() / "mic.wav", int16(16000, 1), std::vector<std::int16_t>(1600, 3), 0);  // size never written
    // A header that never reached the disk: 44 zero bytes, then the samples.
    {
        std::ofstream out(session_dir() / "system.wav", std::ios::binary);
        out << std::string(44, '\0');
        const std::vector<std::int16_t> samples(3200, 5);
        out.write(reinterpret_cast<const char*>(samples.data()), 6400);
    }
    logging::LineCapture capture;
    // Repair has to run before any copy or mix, since both read the declared data length.
    repair_track_headers(session_dir());
    EXPECT_EQ(audio::wav::read_header(session_dir() / "mic.wav")->declared_data_length, 3200u);
    // system.wav's zeroed header is rebuilt as 16 kHz mono with 6400 bytes. soxi must then agree
    // with 3200 samples.
    EXPECT_EQ(audio::wav::read_header(session_dir() / "system.wav")->declared_data_length, 6400u);
    EXPECT_EQ(soxi_view(session_dir() / "system.wav"), (PeerView{16000, 1, 3200}));
    std::size_t rebuilt = 0, repaired = 0;
    for (const auto& line : capture.lines()) {
        rebuilt += line.find("rebuilt zeroed WAV header: ") != std::string::npos;
        repaired += line.find("repaired WAV header: ") != std::string::npos;
    }
    // Each kind of fix must be logged exactly once: one file was rebuilt and the other repaired.
    EXPECT_EQ(rebuilt, 1u);
    EXPECT_EQ(repaired, 1u);
}

TEST_F(Finalize, EngineIdsFollowTheProvider) {
    // Known providers map to an engine id and a model id; no provider, quarn_backend and
    // ilivedata_direct all map to the ilivedata pair. Any other name, even a wrong-cased "Volc" or
    // an empty one, is returned as both ids unchanged.
    const std::vector<std::pair<std::optional<std::string>, std::pair<std::string, std::string>>> table = {
        {std::nullopt, {"ilivedata_rtvt", "ilivedata-rtvt"}},  {"quarn_backend", {"ilivedata_rtvt", "ilivedata-rtvt"}},
        {"ilivedata_direct", {"ilivedata_rtvt", "ilivedata-rtvt"}}, {"qwen", {"qwen_livetranslate", "qwen-livetranslate"}},
        {"dashscope", {"dashscope_realtime", "dashscope-realtime"}}, {"volc", {"volc_ast", "volc-ast"}},
        {"tencent", {"tencent_asr", "tencent-asr"}},            {"direct", {"direct", "direct"}},
        {"Volc", {"Volc", "Volc"}},                              {"", {"", ""}},
    };
    for (const auto& [provider, ids] : table) EXPECT_EQ(engine_ids_for_provider(provider), ids) << provider.value_or("none");
}

TEST_F(Finalize, TheFolderBecomesPlaybackTranscriptTimelineAndRecord) {
    // Mic is 1 s of value 100 and system is 2 s of value 10. The mix starts at 110 and runs 32000
    // samples, and the duration is 2000 ms, not the 1980 ms of routed audio.
    write_wav(session_dir() / "mic.wav", int16(16000, 1), std::vector<std::int16_t>(16000, 100));
    write_wav(session_dir() / "system.wav", int16(16000, 1), std::vector<std::int16_t>(32000, 10));
    auto session = session_in_folder(false);
    session->set_provider_id("volc");
    session->note_audio_routed(1980);
    auto final_result = [](AudioSource source, std::uint64_t start, std::uint64_t end, std::string text) {
        ProviderResult result;
        result.source = source;
        result.epoch = 1;
        result.start_ms = start;
        result.end_ms = end;
        result.final = true;
        result.text = std::move(text);
        return result;
    };
    ProviderResult system_said = final_result(AudioSource::system, 500, 900, " bonjour ");
    session->apply_provider_result(system_said);
    ProviderResult mic_said = final_result(AudioSource::mic, 100, 400, "hello");
    session->apply_provider_result(mic_said);
    // A copy of the mic result with recognized=false puts the translation on the same segment.
    // That leaves two segments and so two timeline lines.
    ProviderResult translated = mic_said;
    translated.recognized = false;
    translated.text = "你好";
    session->apply_provider_result(translated);

    auto result = finalize_session(app().paths(), *session);
    ASSERT_TRUE(result) << result.error();
    const fs::path playback = only_playback(session_dir());
    EXPECT_EQ(result->playback_path, playback.string());
    // The record id's colons are percent-encoded in the playback URL.
    EXPECT_EQ(result->playback_url, "local-media://localhost/local%3Alive%3As1");
    EXPECT_EQ(result->duration_ms, 2000u);
    EXPECT_EQ(soxi_view(playback), (PeerView{16000, 1, 32000}));
    EXPECT_EQ(ffprobe_view(playback), (PeerView{16000, 1, 32000}));
    EXPECT_EQ(samples_of(playback)[0], 110);

    const std::string transcript = read_bytes(session_dir() / "transcript.json");
    EXPECT_TRUE(transcript.starts_with("{\n  \"durationMs\": 2000,\n  \"segments\": [\n    {\n")) << transcript;
    EXPECT_TRUE(transcript.ends_with("  \"sessionId\": \"s1\",\n  \"sourceLanguage\": \"en\",\n  \"targetLanguage\": \"zh\"\n}"))
        << transcript;
    const std::string timeline = read_bytes(session_dir() / "timeline.jsonl");
    ASSERT_EQ(std::count(timeline.begin(), timeline.end(), '\n'), 2);
    EXPECT_TRUE(timeline.starts_with(R"({"id":)")) << timeline;
    EXPECT_NE(timeline.find(R"("source":"mic","recognizedText":"hello","translatedText":"你好","startMs":100,)"),
              std::string::npos)
        << timeline;

    auto record = local_store::find_record(app().paths(), "local-transcriptions", "local:live:s1");
    ASSERT_TRUE(record && *record);
    const auto& stored = **record;
    EXPECT_EQ(stored["title"], "Weekly");
    EXPECT_EQ(stored["sourcePath"], playback.string());
    EXPECT_EQ(stored["status"], "completed");
    EXPECT_EQ(stored["progressPhase"], "completed");
    EXPECT_EQ(stored["engine"], "volc_ast");
    EXPECT_EQ(stored["modelId"], "volc-ast");
    EXPECT_EQ(stored["syncStatus"], "pending");
    EXPECT_EQ(stored["liveSessionId"], "s1");
    EXPECT_EQ(stored["createdAt"], "2026-01-02T03:04:05.678Z");
    EXPECT_EQ(stored["trackManifest"], nullptr);
    // The transcript lists segments by start: mic at 100 before system at 500. Each gets its
    // side's prefix with the translation above the recognised line, segments are split by a blank
    // line, and the text is trimmed. The stored segments keep " bonjour " untrimmed.
    EXPECT_EQ(stored["transcriptText"], "本机：你好\nhello\n\n远端：bonjour");
    ASSERT_EQ(stored["segments"].size(), 2u);
    EXPECT_EQ(stored["segments"][0]["speakerId"], "local");
    EXPECT_EQ(stored["segments"][1]["text"], " bonjour ");

    // result_record keeps a fixed key order that starts with sessionId, while result_value's keys
    // come out alphabetically.
    const std::string answer = result_record(*result).dump();
    EXPECT_TRUE(answer.starts_with(R"({"sessionId":"s1","recordId":"local:live:s1","startedAt":"2026-01-02T03:04:05.678Z",)"
                                   R"("playbackPath":)"))
        << answer;
    EXPECT_TRUE(answer.ends_with(R"("autoStoppedSilence":false})")) << "no tracks, not degraded: " << answer;
    EXPECT_TRUE(result_value(*result).dump().starts_with(R"({"autoStoppedSilence":false,"durationMs":2000,)"));
}

TEST_F(Finalize, ADualChannelSessionCarriesItsManifestAndAnEmptyOneIsRecorded) {
    write_wav(session_dir() / "mic.wav", int16(16000, 1), std::vector<std::int16_t>(320));
    // A mic-only manifest is written to tracks.json before finalising, so the dual-channel session
    // has one to pick up.
    auto manifest = audio::seed_track_manifest(audio::TrackLayout::MicOnly, session_dir(), "2026-01-02T03:04:05.678Z");
    ASSERT_TRUE(audio::write_track_manifest(session_dir() / "tracks.json", manifest));
    auto session = session_in_folder(true);
    session->replace_segments({});
    auto result = finalize_session(app().paths(), *session);
    ASSERT_TRUE(result) << result.error();
    EXPECT_TRUE(result->tracks.has_value());
    // aec_degraded follows the manifest's engine being "none".
    EXPECT_EQ(result->aec_degraded, manifest.engine == "none");
    const std::string answer = result_record(*result).dump();
    EXPECT_NE(answer.find(R"("tracks":{"version":)"), std::string::npos) << answer;
    auto record = local_store::find_record(app().paths(), "local-transcriptions", "local:live:s1");
    EXPECT_TRUE((**record)["trackManifest"].is_object());
    // With no segments, the record's status is "recorded" rather than "completed", and the
    // timeline file is empty.
    EXPECT_EQ((**record)["status"], "recorded");
    EXPECT_EQ((**record)["transcriptText"], "");
    EXPECT_EQ(read_bytes(session_dir() / "timeline.jsonl"), "");
    EXPECT_NE(read_bytes(session_dir() / "transcript.json").find("\"segments\": [],"), std::string::npos);
}

TEST_F(Finalize, AnUntitledSessionIsCalledLiveTranslation) {
    write_wav(session_dir() / "system.wav", int16(16000, 1), std::vector<std::int16_t>(320));
    auto start = testing::session_start(session_dir());
    // An empty title must be replaced by the default title checked below.
    start.title = "";
    LiveSession session(start);
    ASSERT_TRUE(finalize_session(app().paths(), session));
    auto record = local_store::find_record(app().paths(), "local-transcriptions", "local:live:s1");
    EXPECT_EQ((**record)["title"], "实时翻译");
}

}  // namespace
}  // namespace quarn::live_translation
