// The echo gate on synthesized speech: two voices from espeak-ng, resampled by sox to 16 kHz mono,
// fed as device packets through both sources' paths, the echo queues and the gate.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "audio/echo_gate_queues.h"
#include "audio/echo_gate_stage.h"
#include "audio/signal_source_path.h"
#include "support/process.h"
#include "signal_test_support.h"

namespace quarn::audio {
namespace {

using namespace std::chrono_literals;

// Both inputs are cut to a whole number of these packets, and each packet's end time is derived
// from its sample count.
constexpr std::size_t kPacket = 160;   // 10 ms at 16 kHz
// Each microphone signal built from the system voice lags it by this many samples, so a mic sample
// i carries the system sample i − 128.
constexpr std::size_t kDelay = 128;    // 8 ms at 16 kHz

// Passes each source path's echo blocks into the shared queues, Mic blocks to the near side and
// any other source to the far side; every other callback is ignored because only the queued echo
// blocks reach the gate.
class QueueFeed : public SourceSink {
public:
    QueueFeed(EchoQueues& queues, AudioSource source) : m_queues(queues), m_source(source) {}
    void gap(const SignalGap&) override {}
    void frame(const PcmFrame&) override {}
    void raw(std::uint64_t, std::span<const std::int16_t>) override {}
    void level(float) override {}
    void echo_block(std::int64_t position, std::span<const float> mono) override {
        if (m_source == AudioSource::Mic) m_queues.push_near(position, mono, 0);
        else m_queues.push_far(position, mono, 0);
    }

private:
    EchoQueues& m_queues;
    AudioSource m_source;
};

// Concatenates the samples of every frame in arrival order; gaps are dropped, so `all` holds only
// what came out as frames.
class Samples : public FrameSink {
public:
    void gap(const SignalGap&) override {}
    void frame(const PcmFrame& frame) override {
        const auto samples = frame_samples(frame);
        all.insert(all.end(), samples.begin(), samples.end());
    }
    std::vector<std::int16_t> all;
};

// Synthesizes `text` and converts it to 16 kHz mono 16-bit at 3 dB below full scale.
std::vector<std::int16_t> speak(const signal_test::TempDir& dir, const std::string& name, const std::string& voice,
                                const std::string& text) {
    const auto wav = dir.path() / (name + ".wav");
    const auto raw = dir.path() / (name + ".raw");
    // A fixed PATH limits the lookup of espeak-ng and sox to /usr/bin and /bin.
    const quarn::testing::Environment env{{"PATH", "/usr/bin:/bin"}};
    // Any failure returns an empty vector, which the size assertions in SetUp turn into a test
    // failure.
    if (quarn::testing::run_program({"espeak-ng", "-w", wav.string(), "-v", voice, text}, env, "", 20s).exit_code != 0)
        return {};
    // sox resamples to 16000 Hz, one channel, 16-bit signed raw samples, and normalises the peak
    // with `gain -n -3`.
    const std::vector<std::string> convert{"sox", wav.string(), "-r", "16000", "-c", "1", "-b", "16", "-e",
                                           "signed-integer", "-t", "raw", raw.string(), "gain", "-n", "-3"};
    if (quarn::testing::run_program(convert, env, "", 20s).exit_code != 0) return {};
    return signal_test::read_s16_file(raw);
}

// Sum of squares in double, because one full-scale sample already squares to about 1.07e9 and
// seconds of speech would overflow an integer sum; tests compare only ratios of these sums.
double energy(std::span<const std::int16_t> samples) {
    double sum = 0.0;
    for (auto s : samples) sum += static_cast<double>(s) * s;
    return sum;
}

// Feeds the system voice and the microphone signal as 10 ms device packets of both sources, each
// stream starting at its own place on the timeline, runs a gate pass after each pair, and returns
// the microphone track the gate produced.
std::vector<std::int16_t> gate(const std::vector<std::int16_t>& system, const std::vector<std::int16_t>& mic,
                               std::uint64_t mic_start_ms = 0, std::uint64_t system_start_ms = 0) {
    EchoQueues queues;
    EchoGateStage stage;
    GatePass pass;
    Samples mic_out, system_out;
    QueueFeed near_feed(queues, AudioSource::Mic), far_feed(queues, AudioSource::System);
    // Both paths route into the echo queues, so their output arrives through `echo_block` on the
    // feeds.
    SourceSignalPath near_path({AudioSource::Mic, SignalRoute::EchoQueue, false});
    SourceSignalPath far_path({AudioSource::System, SignalRoute::EchoQueue, false});
    const DeviceFormat format{DeviceSampleFormat::S16, 16000, 1};
    // The last field places the stream's first packet on the timeline in milliseconds, letting a
    // test start mic and system at different points.
    near_path.restart(format, {10'000'000, 0, mic_start_ms});
    far_path.restart(format, {10'000'000, 0, system_start_ms});

    // Shorter input, rounded down to whole packets: 48,123 samples gives 48,123 / 160 = 300
    // packets, so 48,000 samples.
    const std::size_t length = std::min(system.size(), mic.size()) / kPacket * kPacket;
    for (std::size_t at = 0; at < length; at += kPacket) {
        // Packet end in 100 ns units, multiplied before dividing so nothing is lost: at = 0 gives
        // 160 × 10,000,000 / 16000 = 100,000, which is 10 ms.
        const std::uint64_t end_100ns = (at + kPacket) * 10'000'000ull / 16000;
        const auto bytes = [](const std::vector<std::int16_t>& s, std::size_t from) {
            return std::as_bytes(std::span(s).subspan(from, kPacket));
        };
        // Each round feeds the system packet, then the microphone packet, then takes one pass and
        // runs the gate on it.
        far_path.process({bytes(system, at), kPacket, end_100ns, false, false}, far_feed);
        near_path.process({bytes(mic, at), kPacket, end_100ns, false, false}, near_feed);
        queues.take_pass(pass);
        stage.run(pass, mic_out, system_out);
    }
    // Flushes what the stage still holds, so the tail of the microphone track also reaches
    // `mic_out`; the system track is collected but not returned.
    stage.finish(mic_out, system_out);
    return mic_out.all;
}

class EchoGateSpeech : public ::testing::Test {
protected:
    // Two different voices speak different sentences, so the second one is speech that does not
    // correlate with the first.
    void SetUp() override {
        far = speak(dir, "far", "en",
                    "The quarterly report shows that revenue grew in every region, and the team expects further "
                    "growth next year, provided that the new products ship on time.");
        voice = speak(dir, "voice", "en+f3",
                      "Could you please send me the slides after the meeting? I would like to review the numbers "
                      "again before Friday.");
        // More than 48,000 samples, that is over 3 s of audio; asserting in SetUp stops the test
        // when the tools are missing.
        ASSERT_GT(far.size(), 16000u * 3) << "espeak-ng or sox did not produce speech";
        ASSERT_GT(voice.size(), 16000u * 3) << "espeak-ng or sox did not produce speech";
    }

    signal_test::TempDir dir;
    std::vector<std::int16_t> far, voice;
};

TEST_F(EchoGateSpeech, ClosesOnADelayedQuarterLevelCopyOfTheSystemVoice) {
    std::vector<std::int16_t> mic(far.size(), 0);
    // Division by 4 truncates toward zero and cuts the energy to about 1/16; the first 128 samples
    // stay silent.
    for (std::size_t i = kDelay; i < far.size(); ++i) mic[i] = static_cast<std::int16_t>(far[i - kDelay] / 4);
    const auto out = gate(far, mic);
    // RecordProperty stores the kept share in the test report; above 0.35 of the microphone energy
    // counts as the echo getting through.
    const double kept = energy(out) / energy(mic);
    RecordProperty("echo_energy_kept", std::to_string(kept));
    EXPECT_LT(kept, 0.35) << "the gate let most of the echo through";
}

TEST_F(EchoGateSpeech, RemovesTheEchoWhenTheStreamsStartBetweenGridPoints) {
    // The microphone's first packet lands at 1275 ms, the system audio's at 1274 ms.
    std::vector<std::int16_t> mic(far.size(), 0);
    // With mic starting 1 ms after system, a mic sample lands 1 ms + 8 ms = 9 ms after the system
    // sample it copies on the timeline.
    for (std::size_t i = kDelay; i < far.size(); ++i) mic[i] = static_cast<std::int16_t>(far[i - kDelay] / 4);
    const auto out = gate(far, mic, 1275, 1274);
    EXPECT_LT(energy(out) / energy(mic), 0.35) << "the gate let most of the echo through";
}

TEST_F(EchoGateSpeech, StaysOpenOnIndependentSpeech) {
    const auto out = gate(far, voice);
    // Output and input can differ in length, since the gate cuts to whole packets of the shorter
    // stream, so only the common prefix is compared.
    const std::size_t length = std::min(out.size(), voice.size());
    const double kept = energy(std::span(out).first(length)) / energy(std::span(voice).first(length));
    RecordProperty("voice_energy_kept", std::to_string(kept));
    // Keeping over 90% of the voice energy means the gate stayed open through almost all of it.
    EXPECT_GT(kept, 0.9) << "the gate muted the speaker";
}

}  // namespace
}  // namespace quarn::audio
