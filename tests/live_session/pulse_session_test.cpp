// A live session end to end on a private PulseAudio daemon: espeak-ng speech played into the
// microphone and the speakers, both sources streamed to a scripted provider that sends its last
// result after the end of audio, paused, resumed, switched to recognition only, stopped; the
// saved files read by sox and ffprobe and the record by `quarn invoke`. And segment times set
// against the saved audio, with a microphone that wakes late.

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include "audio/tracks.h"
#include "live_session/live_session_fixture.h"
#include "platform/audio_backend.h"
#include "support/onset_provider.h"
#include "support/process.h"
#include "support/pulse_daemon.h"
#include "support/peer.h"
#include "wav_test_support.h"

namespace quarn::live_translation {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using quarn::testing::WebSocketStep;
using quarn::testing::PulseDaemon;

class PulseSession : public testing::LiveSessionTest {
protected:
    void SetUp() override {
        auto started = PulseDaemon::start();
        if (!started) QUARN_PEER_MISSING("no PulseAudio daemon could start, live capture against it is not tested: " + started.error());
        m_daemon = std::move(*started);
        m_daemon->use_in_this_process();
        LifecycleOptions options;
        options.capture.backend = platform::make_pulse_audio_backend("quarn-live-session-test");
        set_options(options);
    }
    void TearDown() override {
        if (auto session = manager->take()) session->keep_capturing.store(false);
        manager->runner().threads->stop_all();
    }

    fs::path speech(const std::string& name, const std::string& text) {
        const fs::path dir = m_app.root / "speech" / name;
        fs::create_directories(dir);
        auto wav = quarn::testing::make_speech_wav(dir, text);
        EXPECT_TRUE(wav) << wav.error();
        return wav.value_or(dir / "missing.wav");
    }
    void play(const std::string& sink, const fs::path& wav) {
        auto done = quarn::testing::run_program({"paplay", "-d", sink, wav.string()}, m_daemon->client_env(), "", 20s);
        EXPECT_EQ(done.exit_code, 0) << done.out;
    }
    std::size_t binary_frames() {
        std::size_t count = 0;
        for (const auto& message : server().received()) count += message.binary;
        return count;
    }
    nlohmann::json both() const { return nlohmann::json::array({connection("mic"), connection("system")}); }

    // 48 kHz mono: 200 ms of silence, then a 440 Hz tone at half scale for 400 ms.
    fs::path tone() {
        const fs::path path = m_app.root / "tone.wav";
        std::string data;
        for (int i = 0; i < 48000 * 6 / 10; ++i) {
            const double value = i < 9600 ? 0.0 : 0.5 * std::sin(2 * std::numbers::pi * 440 * (i - 9600) / 48000.0);
            const auto sample = static_cast<std::uint16_t>(static_cast<std::int16_t>(std::lround(value * 32767)));
            data.push_back(static_cast<char>(sample & 0xFF));
            data.push_back(static_cast<char>(sample >> 8));
        }
        const auto header = audio::wav::header_bytes(audio::WavSpec{audio::SampleFormat::Int, 48000, 1, 16}, data.size());
        audio::wav_test::write_bytes(path, std::string(header.begin(), header.end()) + data);
        return path;
    }
    // The microphone stops delivering audio (as a device that sleeps) or wakes again.
    void suspend_mic(bool suspended) {
        auto done = m_daemon->pactl({"suspend-source", "mic", suspended ? "1" : "0"});
        ASSERT_EQ(done.exit_code, 0) << done.out;
    }
    // Waits until the provider has been sent `more` chunks beyond what it had.
    bool provider_hears(std::size_t more) {
        const std::size_t had = binary_frames();
        return quarn::testing::eventually([&] { return binary_frames() >= had + more; }, 10s);
    }

    std::unique_ptr<PulseDaemon> m_daemon;
};

TEST_F(PulseSession, SpeechIsStreamedPausedResumedAndSavedAsARecord) {
    serve({WebSocketStep::receive(), WebSocketStep::text(testing::recognized("heard you", 0, 800)),
           WebSocketStep::await_text("voiceEnd"), WebSocketStep::silence(2500ms),
           WebSocketStep::text(testing::recognized("the last sentence", 900, 1500)), WebSocketStep::close(1000)});
    const fs::path mic_speech = speech("mic", "hello from the microphone");
    const fs::path system_speech = speech("system", "hello from the speakers");
    auto started = start_session(app(), *manager, start_request("pulse", both(), {}));
    ASSERT_TRUE(started) << started.error();
    ASSERT_TRUE(wait_for_state("recording", 15s));
    ASSERT_TRUE(quarn::testing::eventually([&] { return binary_frames() >= 50; }, 15s));

    auto voice = m_daemon->launch({"paplay", "-d", "micbus", mic_speech.string()});
    play("speakers", system_speech);
    ASSERT_TRUE(pause_session(app(), *manager));
    std::this_thread::sleep_for(500ms);
    auto resumed = resume_session(app(), *manager, resume_request("pulse", 2, both()));
    ASSERT_TRUE(resumed) << resumed.error();
    EXPECT_EQ(resumed->state, "recording");
    auto mode = json::decode_value<SetModeRequest>(
        {{"sessionId", "pulse"}, {"sourceLanguage", "en"}, {"targetLanguage", "none"}, {"epoch", 3}, {"connections", both()}});
    ASSERT_TRUE(set_session_mode(app(), *manager, mode.value()));
    play("speakers", system_speech);
    ASSERT_TRUE(stop_session(app(), *manager));

    const auto outcome = wait_for_outcome(30s);
    ASSERT_TRUE(outcome.is_object()) << outcome;
    std::set<std::string> last_from;
    for (const auto& segment : outcome["segments"])
        if (segment["recognizedText"] == "the last sentence") last_from.insert(segment["source"].get<std::string>());
    EXPECT_EQ(last_from, (std::set<std::string>{"mic", "system"})) << "each stream's last result is saved: " << outcome;
    EXPECT_TRUE(outcome.contains("tracks")) << "a dual-channel session carries its manifest";

    const fs::path playback = outcome["playbackPath"].get<std::string>();
    const auto sox = audio::wav_test::soxi_view(playback);
    const auto ffprobe = audio::wav_test::ffprobe_view(playback);
    EXPECT_EQ(sox, ffprobe);
    EXPECT_EQ(sox.sample_rate, 16000u);
    EXPECT_EQ(sox.channels, 1u);
    EXPECT_GE(sox.frames * 1000 / 16000 + 100, outcome["durationMs"].get<std::uint64_t>());
    // The speech is in the saved audio.
    const std::string bytes = audio::wav_test::read_bytes(playback);
    int peak = 0;
    for (std::size_t at = 44; at + 1 < bytes.size(); at += 2)
        peak = std::max(peak, std::abs(static_cast<int>(static_cast<std::int16_t>(
                                  static_cast<std::uint8_t>(bytes[at]) | static_cast<std::uint8_t>(bytes[at + 1]) << 8))));
    EXPECT_GT(peak, 1600) << "no speech in " << playback;

    // The record as the program itself reads it.
    auto read = quarn::testing::run_program(
        {QUARN_BINARY_DIR "/src/app/quarn", "invoke", "local_transcription_get", R"({"id":"local:live:pulse"})"},
        {{"XDG_DATA_HOME", (m_app.root / "data").string()}, {"HOME", (m_app.root / "home").string()}, {"PATH", "/usr/bin:/bin"}},
        "", 60s);
    ASSERT_EQ(read.exit_code, 0) << read.out;
    const auto record = nlohmann::json::parse(read.out);
    EXPECT_EQ(record["sourcePath"], playback.string());
    EXPECT_EQ(record["targetLanguage"], "none");
    EXPECT_EQ(record["status"], "completed");
    EXPECT_TRUE(record["trackManifest"].is_object());
    EXPECT_NE(record["transcriptText"].get<std::string>().find("the last sentence"), std::string::npos);
}

// The microphone wakes 2 s after the session starts and after it resumes (its reopened stream
// hears nothing meanwhile, while the track keeps the time); a tone after each, and one after a
// mode change. The provider reports where it heard each tone in the audio it was sent; the
// segments must lie where the tones lie in mic.wav.
TEST_F(PulseSession, SegmentTimesMatchTheSavedAudioWhenTheMicrophoneWakesLate) {
    serve_each([] { return quarn::testing::onset_provider_steps(); });
    const fs::path beep = tone();
    const auto mic = nlohmann::json::array({connection("mic")});
    suspend_mic(true);
    auto started = start_session(app(), *manager, start_request("timing", mic, {"mic"}));
    ASSERT_TRUE(started) << started.error();
    ASSERT_TRUE(wait_for_state("recording", 15s));
    std::this_thread::sleep_for(2s);
    suspend_mic(false);
    ASSERT_TRUE(provider_hears(10));
    play("micbus", beep);

    ASSERT_TRUE(pause_session(app(), *manager));
    suspend_mic(true);
    std::this_thread::sleep_for(300ms);
    auto resumed = resume_session(app(), *manager, resume_request("timing", 2, mic));
    ASSERT_TRUE(resumed) << resumed.error();
    std::this_thread::sleep_for(2s);
    suspend_mic(false);
    ASSERT_TRUE(provider_hears(10));
    play("micbus", beep);

    auto mode = json::decode_value<SetModeRequest>(
        {{"sessionId", "timing"}, {"sourceLanguage", "en"}, {"targetLanguage", "none"}, {"epoch", 3}, {"connections", mic}});
    ASSERT_TRUE(set_session_mode(app(), *manager, mode.value()));
    ASSERT_TRUE(provider_hears(10));
    play("micbus", beep);
    std::this_thread::sleep_for(300ms);
    ASSERT_TRUE(stop_session(app(), *manager));
    const auto outcome = wait_for_outcome(30s);
    ASSERT_TRUE(outcome.is_object()) << outcome;

    const fs::path track = session_folder(app().paths(), "timing").value() / "mic.wav";
    auto header = audio::wav::read_header(track);
    ASSERT_TRUE(header) << header.error();
    ASSERT_EQ(header->sample_rate, 16000u);
    ASSERT_EQ(header->channels, 1u);
    const std::string bytes = audio::wav_test::read_bytes(track);
    quarn::testing::OnsetDetector detector;
    const auto heard_in_track = detector.push(std::string_view(bytes).substr(header->data_offset, header->data_length));
    std::vector<double> segment_starts;
    for (const auto& segment : outcome["segments"]) segment_starts.push_back(segment["startMs"].get<double>());
    std::ranges::sort(segment_starts);
    ASSERT_EQ(heard_in_track.size(), 3u) << "three tones in the track: " << nlohmann::json(heard_in_track);
    ASSERT_EQ(segment_starts.size(), heard_in_track.size())
        << "each tone reached the provider: " << nlohmann::json(segment_starts) << " for " << nlohmann::json(heard_in_track);
    constexpr const char* kWhen[] = {"after start", "after resume", "after the mode change"};
    for (std::size_t i = 0; i < segment_starts.size(); ++i)
        EXPECT_NEAR(segment_starts[i], heard_in_track[i], 100) << kWhen[i];
}

}  // namespace
}  // namespace quarn::live_translation
