// A memo from the default microphone of a private PulseAudio daemon: speech played into the
// microphone's bus ends up in the memo's file at 16 kHz.
#include "audio/tracks.h"
#include "inspiration/inspiration_test_support.h"
#include "platform/audio_backend.h"
#include "platform/audio_input.h"
#include "support/eventually.h"
#include "support/peer.h"
#include "support/pulse_daemon.h"

namespace quarn::inspiration::testing {
namespace {

using namespace std::chrono_literals;

// Fixture that starts a private PulseAudio daemon and routes the application's microphone through
// it. When no daemon can start, the test is reported as missing its peer instead of failing.
class PulseVoice : public InspirationTest {
protected:
    void SetUp() override {
        auto started = quarn::testing::PulseDaemon::start();
        if (!started) QUARN_PEER_MISSING("no PulseAudio daemon for this test: " + started.error());
        daemon = std::move(*started);
        // Done before the backend is built and before the base SetUp starts the application, so
        // both use the private daemon.
        daemon->use_in_this_process();
        platform::install_audio_input(platform::make_backend_audio_input(platform::make_pulse_audio_backend("quarn-test")));
        InspirationTest::SetUp();
    }
    void TearDown() override {
        // The application is finished while the Pulse input is still installed; only then is the
        // input removed.
        if (launched()) finish();
        platform::install_audio_input(nullptr);
    }

    std::unique_ptr<quarn::testing::PulseDaemon> daemon;
};

TEST_F(PulseVoice, SpeechReachesTheMemo) {
    auto speech = quarn::testing::make_speech_wav(daemon->dir(), "This is a voice memo for an idea.");
    ASSERT_TRUE(speech) << speech.error();
    json started = ok("inspiration_voice_start");
    ASSERT_EQ(started["state"], "recording");
    {
        // Plays the speech into the micbus device. The player handle exists only inside this
        // block.
        auto player = daemon->launch({"paplay", "--device=micbus", speech->string()});
        // Polls until at least 2.5 s of audio has been recorded, giving up after 20 s.
        ASSERT_TRUE(quarn::testing::eventually([&] { return ok("inspiration_voice_state")["elapsedMs"].get<int>() >= 2500; }, 20s));
    }
    json stopped = ok("inspiration_voice_stop");
    EXPECT_GE(stopped["durationMs"].get<int>(), 2500);
    const fs::path wav = stopped["audioPath"].get<std::string>();
    auto info = audio::wav::read_header(wav);
    ASSERT_TRUE(info) << info.error();
    EXPECT_EQ(info->sample_rate, 16000u);
    EXPECT_EQ(info->channels, 1u);
    // Keeps only the sample bytes that the header's data offset and length describe.
    const std::string bytes = read_bytes(wav).substr(info->data_offset, info->data_length);
    int peak = 0;
    // Reads 16-bit samples pairwise. The bound skips a trailing odd byte, and memcpy avoids an
    // unaligned read.
    for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
        std::int16_t sample;
        std::memcpy(&sample, bytes.data() + i, 2);
        peak = std::max(peak, std::abs(int(sample)));
    }
    // A peak above 1000 shows that the memo holds the played speech and not just silence.
    EXPECT_GT(peak, 1000) << "the speech is in the memo";
    json saved = save({{"pendingAudioPath", wav.string()}, {"pendingAudioDurationMs", stopped["durationMs"]}});
    // Saving moves the memo into the note's folder, named by the id without its "inspiration:"
    // prefix.
    EXPECT_TRUE(fs::exists(media() / saved["id"].get<std::string>().substr(12) / "audio.wav"));
}

}  // namespace
}  // namespace quarn::inspiration::testing
