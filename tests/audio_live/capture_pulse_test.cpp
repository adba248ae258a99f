// The capture engine against a private PulseAudio daemon: speech from espeak-ng played into the
// speakers with paplay must land in system.wav at its place on the recording's timeline, a pause
// must leave no hole, and an output that vanishes mid-capture must give a "device_reconnect" gap
// and then be recorded again. Places are found by cross-correlation, with a tolerance.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <ranges>

#include "audio/capture.h"
#include "support/pulse_daemon.h"
#include "capture_test_support.h"
#include "support/process.h"
#include "support/peer.h"
#include "signal_test_support.h"

namespace quarn::audio {
namespace {

using namespace std::chrono_literals;
using capture_test::EventLog;
using Clock = std::chrono::steady_clock;
using testing::PulseDaemon;

constexpr std::uint8_t kSystem = 1;
constexpr double kRate = 16.0;  // samples per millisecond of the 16 kHz tracks

std::int64_t ms_between(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count();
}

// Where the reference sits best in the signal, and how alike they are there.
struct Match {
    std::int64_t position_ms = -1;
    double correlation = 0;
};

double normalized_correlation(const std::vector<float>& signal, const std::vector<float>& reference, std::size_t lag) {
    double cross = 0, energy_signal = 0, energy_reference = 0;
    for (std::size_t i = 0; i < reference.size() && lag + i < signal.size(); ++i) {
        cross += signal[lag + i] * reference[i];
        energy_signal += signal[lag + i] * signal[lag + i];
        energy_reference += reference[i] * reference[i];
    }
    return energy_signal > 0 && energy_reference > 0 ? cross / std::sqrt(energy_signal * energy_reference) : 0;
}

std::vector<float> box_decimate(const std::vector<std::int16_t>& samples, std::size_t factor) {
    std::vector<float> out(samples.size() / factor);
    for (std::size_t i = 0; i < out.size(); ++i) {
        float sum = 0;
        for (std::size_t k = 0; k < factor; ++k) sum += samples[i * factor + k];
        out[i] = sum / static_cast<float>(factor);
    }
    return out;
}

// A coarse search at 2 kHz over the whole signal, refined at 16 kHz around its best lag. Only the
// voiced part of the reference is compared: the first milliseconds of audio played into an idle
// sink are mangled by the server as it wakes up.
Match locate(const std::vector<std::int16_t>& signal, const std::vector<std::int16_t>& speech) {
    auto loud = [](std::int16_t v) { return std::abs(static_cast<int>(v)) > 2000; };
    const auto first = std::find_if(speech.begin(), speech.end(), loud);
    const auto last = std::find_if(speech.rbegin(), speech.rend(), loud).base();
    if (first >= last) return {};
    const std::size_t skipped = static_cast<std::size_t>(first - speech.begin()) + 1600;  // and 100 ms more
    if (skipped >= static_cast<std::size_t>(last - speech.begin())) return {};
    const std::vector<std::int16_t> reference(speech.begin() + static_cast<std::ptrdiff_t>(skipped), last);
    const auto skipped_ms = static_cast<std::int64_t>(static_cast<double>(skipped) / kRate);
    constexpr std::size_t kFactor = 8;
    const auto coarse_signal = box_decimate(signal, kFactor);
    const auto coarse_reference = box_decimate(reference, kFactor);
    if (coarse_signal.size() < coarse_reference.size()) return {};
    std::size_t best_coarse = 0;
    double best = -1;
    for (std::size_t lag = 0; lag + coarse_reference.size() <= coarse_signal.size(); ++lag) {
        double value = normalized_correlation(coarse_signal, coarse_reference, lag);
        if (value > best) best = value, best_coarse = lag;
    }
    const std::vector<float> fine_signal(signal.begin(), signal.end());
    const std::vector<float> fine_reference(reference.begin(), reference.end());
    Match match;
    const std::size_t centre = best_coarse * kFactor;
    for (std::size_t lag = centre > 2 * kFactor ? centre - 2 * kFactor : 0; lag <= centre + 2 * kFactor; ++lag) {
        double value = normalized_correlation(fine_signal, fine_reference, lag);
        if (value > match.correlation)
            match = {static_cast<std::int64_t>(static_cast<double>(lag) / kRate) - skipped_ms, value};
    }
    return match;
}

class CapturePulse : public ::testing::Test {
protected:
    void SetUp() override {
        auto started = PulseDaemon::start();
        if (!started)
            QUARN_PEER_MISSING("no PulseAudio daemon could start, capture against it is not tested: " + started.error());
        m_daemon = std::move(*started);
        m_daemon->use_in_this_process();
        m_backend = platform::make_pulse_audio_backend("quarn-capture-test");
        m_session = m_dir.path() / "pulse-session";
    }

    // Speech as a WAV file to play and as 16 kHz mono samples to look for.
    std::pair<std::filesystem::path, std::vector<std::int16_t>> speech(const std::string& name,
                                                                       const std::string& text) {
        const auto dir = m_dir.path() / name;
        std::filesystem::create_directories(dir);
        auto wav = testing::make_speech_wav(dir, text);
        if (!wav) ADD_FAILURE() << wav.error();
        return {wav.value_or(dir / "missing.wav"), to_16k_mono(wav.value_or(dir / "missing.wav"), dir / "ref.raw")};
    }

    // sox reads the file (so its header must be sound) and gives 16 kHz mono 16-bit samples.
    static std::vector<std::int16_t> to_16k_mono(const std::filesystem::path& wav, const std::filesystem::path& raw) {
        auto done = testing::run_program({"sox", wav.string(), "-r", "16000", "-c", "1", "-b", "16", "-e",
                                          "signed-integer", "-t", "raw", raw.string()},
                                         {{"PATH", "/usr/bin:/bin"}}, "", 20s);
        if (done.exit_code != 0) ADD_FAILURE() << "sox could not read " << wav << ": " << done.out;
        return signal_test::read_s16_file(raw);
    }

    void play(const std::filesystem::path& wav) {
        auto done = testing::run_program({"paplay", "-d", "speakers", wav.string()}, m_daemon->client_env(), "", 20s);
        ASSERT_EQ(done.exit_code, 0) << done.out;
    }

    Result<std::shared_ptr<CaptureEngine>> start(const CaptureOptions& options, bool mic, bool system) {
        m_before_start = Clock::now();
        auto engine = CaptureEngine::start(options, mic, system, m_session, {m_backend, 8s, {}});
        m_after_start = Clock::now();
        return engine;
    }

    // The recording's clock started between the two instants around start; audio played at
    // `played` shows up no earlier than that and at most a little later (server and paplay latency;
    // paplay's own start has taken 700 ms on a loaded machine).
    void expect_at(const Match& match, Clock::time_point played, std::int64_t paused_ms, const char* what) {
        SCOPED_TRACE(what);
        EXPECT_GT(match.correlation, 0.7);
        EXPECT_GE(match.position_ms, ms_between(m_after_start, played) - paused_ms - 60);
        EXPECT_LE(match.position_ms, ms_between(m_before_start, played) - paused_ms + 900);
    }

    static bool flowing(const EventLog& log, std::size_t frames) { return log.count_frames(kSystem) >= frames; }

    std::unique_ptr<PulseDaemon> m_daemon;
    std::shared_ptr<platform::AudioBackend> m_backend;
    signal_test::TempDir m_dir;
    std::filesystem::path m_session;
    Clock::time_point m_before_start, m_after_start;
};

TEST_F(CapturePulse, SpeechLandsAtItsPlaceInSystemWavAndAPauseLeavesNoHole) {
    auto [first_wav, first] = speech("first", "one two three four");
    auto [second_wav, second] = speech("second", "seven eight nine ten");
    ASSERT_FALSE(first.empty() || second.empty());

    auto engine = start({std::nullopt, std::nullopt, true, true}, true, true);
    ASSERT_TRUE(engine) << engine.error();
    EventLog log(*engine);
    // An idle null sink delivers in large blocks at first: play only once audio flows.
    ASSERT_TRUE(log.wait_for([](const EventLog& l) { return flowing(l, 50); }, 10s));

    const auto first_played = Clock::now();
    play(first_wav);
    std::this_thread::sleep_for(300ms);
    const auto paused = Clock::now();
    (*engine)->pause();
    std::this_thread::sleep_for(1500ms);
    (*engine)->resume();
    const std::int64_t paused_ms = ms_between(paused, Clock::now());
    const auto resumed_frames = log.count_frames(kSystem);
    const std::uint64_t resumed_at_ms = log.frames(kSystem).back().position_ms;
    ASSERT_TRUE(log.wait_for([&](const EventLog& l) { return flowing(l, resumed_frames + 25); }, 10s));
    const auto second_played = Clock::now();
    play(second_wav);
    std::this_thread::sleep_for(500ms);
    const auto stopped = Clock::now();
    (*engine)->finalize();
    ASSERT_TRUE(log.wait_for_end(5s));

    const auto recorded = to_16k_mono(m_session / "system.wav", m_dir.path() / "system.raw");
    expect_at(locate(recorded, first), first_played, 0, "before the pause");
    expect_at(locate(recorded, second), second_played, paused_ms, "after the pause");
    // No hole: the track spans the capture without the pause, give or take the server's latency.
    const auto recorded_ms = static_cast<std::int64_t>(static_cast<double>(recorded.size()) / kRate);
    EXPECT_LE(recorded_ms, ms_between(m_before_start, stopped) - paused_ms + 100);
    EXPECT_GE(recorded_ms, ms_between(m_after_start, stopped) - paused_ms - 700);

    auto manifest = read_track_manifest(m_session / "tracks.json");
    ASSERT_TRUE(manifest) << manifest.error();
    EXPECT_EQ(manifest->engine, "gate");
    // Nothing was lost: neither the streams' starts nor the resume leave a gap, and both sources
    // pair from their first blocks on, after the start and after the resume. (A machine under
    // heavy load may hold one capture thread back long enough to degrade a stretch elsewhere.)
    for (const GapRecord& gap : manifest->gaps)
        ADD_FAILURE() << "gap on " << gap.track << ": " << gap.start_ms << ".." << gap.end_ms << " (" << gap.reason << ")";
    const std::uint64_t started_at_ms = log.frames(kSystem).front().position_ms;
    for (const Interval& interval : manifest->degraded_intervals_ms)
        for (std::uint64_t from : {started_at_ms, resumed_at_ms})
            if (interval[0] < from + 1000 && interval[1] > from)
                ADD_FAILURE() << "degraded " << interval[0] << ".." << interval[1] << " ms, within a second of " << from;
    ASSERT_TRUE(manifest->devices && manifest->devices->system && manifest->devices->mic);
    EXPECT_EQ(manifest->devices->system->endpoint_id, "speakers");
    EXPECT_EQ(manifest->devices->mic->endpoint_id, "mic");
    EXPECT_FALSE(manifest->devices->mic->raw_mode);
    EXPECT_TRUE(log.has_log("System stream opened (generation 1)"));
}

TEST_F(CapturePulse, WithTheGateThe16kHzTracksLineUpWithTheRawTracks) {
    auto [system_wav, system_speech] = speech("system", "one two three four five six");
    auto [mic_wav, mic_speech] = speech("mic", "seven eight nine ten eleven twelve");
    ASSERT_FALSE(system_speech.empty() || mic_speech.empty());

    auto engine = start({std::nullopt, std::nullopt, false, true}, true, true);
    ASSERT_TRUE(engine) << engine.error();
    EventLog log(*engine);
    ASSERT_TRUE(log.wait_for([](const EventLog& l) { return flowing(l, 50) && l.count_frames(0) >= 50; }, 10s));
    {
        // Someone speaks into the microphone while the speakers play something else.
        auto voice = m_daemon->launch({"paplay", "-d", "micbus", mic_wav.string()});
        play(system_wav);
        std::this_thread::sleep_for(1s);
    }
    (*engine)->finalize();
    ASSERT_TRUE(log.wait_for_end(5s));

    auto located = [&](const char* track, const std::vector<std::int16_t>& spoken) {
        return locate(to_16k_mono(m_session / track, m_dir.path() / (std::string(track) + ".raw")), spoken);
    };
    const Match system_16k = located("system.wav", system_speech);
    const Match system_raw = located("system_raw.wav", system_speech);
    const Match mic_16k = located("mic_processed.wav", mic_speech);
    const Match mic_raw = located("mic_raw.wav", mic_speech);
    for (const Match* match : {&system_16k, &system_raw, &mic_16k, &mic_raw}) EXPECT_GT(match->correlation, 0.7);
    EXPECT_LE(std::abs(system_16k.position_ms - system_raw.position_ms), 20)
        << "system.wav " << system_16k.position_ms << " ms, system_raw.wav " << system_raw.position_ms << " ms";
    EXPECT_LE(std::abs(mic_16k.position_ms - mic_raw.position_ms), 20)
        << "mic_processed.wav " << mic_16k.position_ms << " ms, mic_raw.wav " << mic_raw.position_ms << " ms";
}

TEST_F(CapturePulse, UnloadingTheSpeakersGivesADeviceReconnectGapAndCaptureRecovers) {
    auto [speech_wav, spoken] = speech("speech", "seven eight nine ten");
    ASSERT_FALSE(spoken.empty());
    auto engine = start({std::nullopt, std::string("speakers"), false, false}, false, true);
    ASSERT_TRUE(engine) << engine.error();
    EventLog log(*engine);
    ASSERT_TRUE(log.wait_for([](const EventLog& l) { return flowing(l, 25); }, 10s));

    std::string module;
    for (auto line : std::views::split(m_daemon->pactl({"list", "short", "modules"}).out, '\n')) {
        std::string text(line.begin(), line.end());
        if (text.find("sink_name=speakers") != std::string::npos) module = text.substr(0, text.find('\t'));
    }
    ASSERT_FALSE(module.empty());
    ASSERT_EQ(m_daemon->pactl({"unload-module", module}).exit_code, 0);
    ASSERT_TRUE(log.wait_for(
        [](const EventLog& l) {
            auto logs = l.logs();
            return std::any_of(logs.begin(), logs.end(), [](const std::string& text) {
                return text.starts_with("System stream unavailable, retrying: 解析设备失败：");
            });
        },
        10s));
    ASSERT_EQ(m_daemon->pactl({"load-module", "module-null-sink", "sink_name=speakers", "format=float32le", "rate=48000",
                               "channels=2", "sink_properties=device.description=Speakers"})
                  .exit_code,
              0);
    const auto reopened_frames = log.count_frames(kSystem);
    ASSERT_TRUE(log.wait_for([&](const EventLog& l) { return flowing(l, reopened_frames + 50); }, 10s));
    const auto played = Clock::now();
    play(speech_wav);
    std::this_thread::sleep_for(500ms);
    (*engine)->finalize();
    ASSERT_TRUE(log.wait_for_end(5s));

    auto manifest = read_track_manifest(m_session / "tracks.json");
    ASSERT_TRUE(manifest) << manifest.error();
    ASSERT_FALSE(manifest->gaps.empty());
    const auto reconnect = std::find_if(manifest->gaps.begin(), manifest->gaps.end(),
                                        [](const GapRecord& gap) { return gap.reason == "device_reconnect"; });
    ASSERT_NE(reconnect, manifest->gaps.end());
    EXPECT_EQ(reconnect->track, "system_raw");
    EXPECT_EQ(reconnect->end_ms - reconnect->start_ms, 1000u);
    // Recorded again after the server's new sink came: the speech is where it was played.
    const auto recorded = to_16k_mono(m_session / "system.wav", m_dir.path() / "system.raw");
    expect_at(locate(recorded, spoken), played, 0, "after the reconnect");
}

}  // namespace
}  // namespace quarn::audio
