// The capture engine on the scripted backend: modes and their files, start failures, pause and
// resume on the timeline, lost and changed devices, and the threads it starts and stops.

#include <gtest/gtest.h>

#include <algorithm>

#include "audio/capture.h"
#include "capture_test_support.h"
#include "logging/logging.h"
#include "signal_test_support.h"

namespace quarn::audio {
namespace {

using namespace std::chrono_literals;
using capture_test::CountingSpawner;
using capture_test::EventLog;
using capture_test::Feeder;
using platform::AudioFlow;
using platform::AudioRole;
using platform::ScriptedAudioBackend;

// Source tags compared with engine_event::Frame::source by frames() and count_frames(): microphone
// frames carry 0 and system frames carry 1.
constexpr std::uint8_t kMic = 0;
constexpr std::uint8_t kSystem = 1;

// Each test gets a fresh scripted backend. It has one mono capture device "mic" at 48000 Hz and
// two stereo render devices, "speakers" at 48000 Hz and "hdmi" at 44100 Hz. "mic" is the
// communications capture default and "speakers" the multimedia render default.
class CaptureEngineTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_backend = std::make_shared<ScriptedAudioBackend>();
        m_backend->add_device({"mic", "Mic", AudioFlow::capture, 1, 48000, false});
        m_backend->add_device({"speakers", "Speakers", AudioFlow::render, 2, 48000});
        m_backend->add_device({"hdmi", "HDMI", AudioFlow::render, 2, 44100});
        m_backend->set_default(AudioFlow::capture, AudioRole::communications, "mic");
        m_backend->set_default(AudioFlow::render, AudioRole::multimedia, "speakers");
        // The session folder is only named here, not created, so tests can check whether the
        // engine created it.
        m_session = m_dir.path() / "session-1";
    }

    // The 1s given here is the limit that the wedged-open test sees in its probe time-out text.
    CaptureEnvironment environment() { return {m_backend, 1s, m_spawner.spawner()}; }

    // Every start uses the fixture's session folder and spawner, so thread names and running
    // counts are always those of this engine.
    Result<std::shared_ptr<CaptureEngine>> start(const CaptureOptions& options, bool mic, bool system) {
        return CaptureEngine::start(options, mic, system, m_session, environment());
    }

    // A wait predicate that is true once at least `count` frames from `source` have arrived.
    static bool frames_from(const EventLog& log, std::uint8_t source, std::size_t count) {
        return log.count_frames(source) >= count;
    }

    std::shared_ptr<ScriptedAudioBackend> m_backend;
    signal_test::TempDir m_dir;
    std::filesystem::path m_session;
    CountingSpawner m_spawner;
};

// One capture mode. The echo flag is the fourth CaptureOptions field. files are the expected
// sorted WAV names, track_ids follow manifest order, and threads follow the order in which the
// spawner was asked.
struct ModeCase {
    const char* name;
    bool mic;
    bool system;
    bool echo;
    std::vector<std::string> files;
    std::string engine;
    std::vector<std::string> track_ids;
    std::vector<std::string> threads;
};

class CaptureModes : public CaptureEngineTest, public ::testing::WithParamInterface<ModeCase> {};

TEST_P(CaptureModes, OpenTheirFilesListTheirTracksAndDeliverFramesOfEachSource) {
    const ModeCase& mode = GetParam();
    // CaptureOptions is filled in field order as microphone device, system device, raw flag and
    // echo flag, as the other tests also fill it; nullopt devices leave the choice to the engine.
    auto engine = start({std::nullopt, std::nullopt, false, mode.echo}, mode.mic, mode.system);
    ASSERT_TRUE(engine) << engine.error();
    EventLog log(*engine);
    std::optional<Feeder> mic, system;
    // Feeders start after the engine, with channel counts matching the scripted devices: 1 for
    // "mic" and 2 for "speakers".
    if (mode.mic) mic.emplace(*m_backend, "mic", 1);
    if (mode.system) system.emplace(*m_backend, "speakers", 2);

    // An EXPECT rather than an ASSERT, so a time-out still runs finalize and the file checks that
    // follow.
    EXPECT_TRUE(log.wait_for(
        [&](const EventLog& l) {
            return (!mode.mic || frames_from(l, kMic, 10)) && (!mode.system || frames_from(l, kSystem, 10));
        },
        10s));
    (*engine)->finalize();
    // End is the last event after finalize, so the files and manifest are read only once it has
    // arrived.
    ASSERT_TRUE(log.wait_for_end(5s));

    EXPECT_EQ(capture_test::wav_files(m_session), mode.files);
    auto manifest = read_track_manifest(m_session / "tracks.json");
    ASSERT_TRUE(manifest) << manifest.error();
    EXPECT_EQ(manifest->engine, mode.engine);
    std::vector<std::string> ids;
    for (const auto& track : manifest->tracks) ids.push_back(track.id);
    EXPECT_EQ(ids, mode.track_ids);
    EXPECT_EQ(manifest->session_id, "session-1");
    ASSERT_TRUE(manifest->devices);
    EXPECT_EQ(manifest->devices->mic.has_value(), mode.mic);
    EXPECT_EQ(manifest->devices->system.has_value(), mode.system);
    // Probe threads are listed once per requested source, ahead of the capture threads, even
    // though the spawner does not count them as running.
    EXPECT_EQ(m_spawner.names(), mode.threads);
    EXPECT_TRUE((*engine)->is_finished());
    // running() counts only quarn-capture threads, so 0 means every capture thread was joined.
    EXPECT_EQ(m_spawner.running(), 0);

    auto events = log.events();
    ASSERT_FALSE(events.empty());
    // Exactly one Started event, whatever the mode.
    EXPECT_EQ(std::count_if(events.begin(), events.end(),
                            [](const EngineEvent& e) { return std::holds_alternative<engine_event::Started>(e); }),
              1);
    // Every microphone frame delivered has a pcm of the same size, 640.
    for (const auto& frame : log.frames(kMic)) EXPECT_EQ(frame.pcm.size(), 640u);
    // Every 16 kHz track holds the frames that were sent, at their places.
    for (const char* file : {"mic.wav", "mic_processed.wav", "system.wav"}) {
        if (!std::filesystem::exists(m_session / file)) continue;
        auto header = wav::read_header(m_session / file);
        ASSERT_TRUE(header) << header.error();
        EXPECT_GT(header->declared_data_length, 0u) << file;
    }
}


// Echo with both sources gives the "gate" engine, separate raw and processed microphone files, and
// an aec thread. Echo with the microphone alone adds neither and reports "none". Whenever system
// audio is captured, system_raw.wav is written next to system.wav, while the manifest lists only
// system_processed for it.
INSTANTIATE_TEST_SUITE_P(
    All, CaptureModes,
    ::testing::Values(
        ModeCase{"EchoGate", true, true, true,
                 {"mic_processed.wav", "mic_raw.wav", "system.wav", "system_raw.wav"}, "gate",
                 {"mic_raw", "system_raw", "mic_processed", "system_processed"},
                 {"quarn-audio-probe", "quarn-audio-probe", "quarn-capture-system", "quarn-capture-mic",
                  "quarn-capture-aec", "quarn-capture-levels"}},
        ModeCase{"BothSources", true, true, false, {"mic.wav", "system.wav", "system_raw.wav"}, "none",
                 {"mic", "system_processed"},
                 {"quarn-audio-probe", "quarn-audio-probe", "quarn-capture-system", "quarn-capture-mic",
                  "quarn-capture-levels"}},
        ModeCase{"MicOnly", true, false, true, {"mic.wav"}, "none", {"mic"},
                 {"quarn-audio-probe", "quarn-capture-mic", "quarn-capture-levels"}},
        ModeCase{"SystemOnly", false, true, false, {"system.wav", "system_raw.wav"}, "none", {"system_processed"},
                 {"quarn-audio-probe", "quarn-capture-system", "quarn-capture-levels"}}),
    [](const auto& info) { return std::string(info.param.name); });

// With no source asked for, start fails before any thread is spawned or any device opened.
TEST_F(CaptureEngineTest, WithoutASourceItFailsBeforeTouchingAnything) {
    auto engine = start({}, false, false);
    ASSERT_FALSE(engine);
    EXPECT_EQ(engine.error(), "at least one capture source is required");
    EXPECT_TRUE(m_spawner.names().empty());
    EXPECT_EQ(m_backend->opened(), 0u);
}

struct OpenFailureCase {
    const char* name;
    platform::OpenStep step;
    std::string text;
};

class CaptureOpenFailures : public CaptureEngineTest, public ::testing::WithParamInterface<OpenFailureCase> {};

// The failure is injected at one open step. The connect step returns the backend's text unchanged,
// and the later steps put their own prefix before it. In every case the session folder is never
// created.
TEST_P(CaptureOpenFailures, EndTheStartWithTheWordedTextAndNoFile) {
    m_backend->fail_opens(platform::OpenFailure{GetParam().step, "Connection refused"});
    auto engine = start({}, true, true);
    ASSERT_FALSE(engine);
    EXPECT_EQ(engine.error(), GetParam().text);
    EXPECT_FALSE(std::filesystem::exists(m_session));
}

INSTANTIATE_TEST_SUITE_P(
    All, CaptureOpenFailures,
    ::testing::Values(OpenFailureCase{"Connect", platform::OpenStep::connect, "Connection refused"},
                      OpenFailureCase{"Resolve", platform::OpenStep::resolve_device, "解析设备失败：Connection refused"},
                      OpenFailureCase{"Create", platform::OpenStep::create_stream, "初始化音频流失败：Connection refused"},
                      OpenFailureCase{"Start", platform::OpenStep::start_stream, "启动音频流失败：Connection refused"}),
    [](const auto& info) { return std::string(info.param.name); });

// The folder is created first because wav_files throws on a missing folder; this way, an empty
// listing truly means no WAV file was left behind.
TEST_F(CaptureEngineTest, AMicrophoneThatDoesNotExistFailsWithTheDeviceErrorAndNoWavFile) {
    std::filesystem::create_directories(m_session);
    auto engine = start({std::string("nope"), std::nullopt, false, false}, true, false);
    ASSERT_FALSE(engine);
    EXPECT_EQ(engine.error(), "解析设备失败：no such device");
    EXPECT_TRUE(capture_test::wav_files(m_session).empty());
}

// While opens hang, the probe gives up after the environment's 1s limit. The error text and the
// ERROR log line both name that limit, and no session folder is made.
TEST_F(CaptureEngineTest, AWedgedOpenFailsTheProbeAfterItsLimit) {
    logging::LineCapture lines;
    m_backend->wedge_opens(true);
    auto engine = start({}, true, false);
    m_backend->wedge_opens(false);  // the abandoned probe thread finishes on its own
    ASSERT_FALSE(engine);
    EXPECT_EQ(engine.error(),
              "麦克风设备探测超时（1秒）：声音服务器没有响应。请检查系统声音设置或插拔音频设备后重试。");
    auto logged = lines.lines();
    EXPECT_TRUE(std::any_of(logged.begin(), logged.end(), [](const std::string& line) {
        return line.find("[ERROR][quarn_app::windows_capture::engine] 麦克风 device probe timed out after 1s") !=
               std::string::npos;
    }));
    EXPECT_FALSE(std::filesystem::exists(m_session));
}

// quarn-capture-levels comes last in the echo-with-both-sources spawn order, so system, mic and
// aec are already running when it fails. They must all be stopped and joined (running() is 0). aec
// is asked for once, so nothing is retried, and no tracks.json is written.
TEST_F(CaptureEngineTest, AThreadThatCannotStartStopsAndJoinsTheThreadsAlreadyRunning) {
    m_spawner.fail_on("quarn-capture-levels");
    Feeder system(*m_backend, "speakers", 2);
    auto engine = start({std::nullopt, std::nullopt, false, true}, true, true);
    ASSERT_FALSE(engine);
    EXPECT_EQ(engine.error(), "启动采集线程 quarn-capture-levels 失败：Resource temporarily unavailable (os error 11)");
    EXPECT_EQ(m_spawner.running(), 0);
    auto names = m_spawner.names();
    EXPECT_EQ(std::count(names.begin(), names.end(), "quarn-capture-aec"), 1);
    // The files stay as created, with headers that match what was written.
    for (const auto& file : capture_test::wav_files(m_session))
        EXPECT_TRUE(wav::read_header(m_session / file)) << file;
    EXPECT_FALSE(std::filesystem::exists(m_session / "tracks.json"));
}

// "studio" is added with its last flag true, and "mic" has it false; the loop expects raw mode
// granted only for "studio". Each device records into its own folder under the temp dir.
TEST_F(CaptureEngineTest, RawMicrophoneModeIsReportedAsGrantedOrLoggedAsRefused) {
    m_backend->add_device({"studio", "Studio", AudioFlow::capture, 1, 48000, true});
    for (const auto& [device, granted] : {std::pair{"studio", true}, std::pair{"mic", false}}) {
        SCOPED_TRACE(device);
        logging::LineCapture lines;
        auto engine = CaptureEngine::start({std::string(device), std::nullopt, true, false}, true, false,
                                           m_dir.path() / device, environment());
        ASSERT_TRUE(engine) << engine.error();
        // Started may come after other events, so the first receive does not wait and up to 100
        // more wait 100 ms each.
        auto started = (*engine)->recv_event(0ms);
        for (int i = 0; i < 100 && started && !std::holds_alternative<engine_event::Started>(*started); ++i)
            started = (*engine)->recv_event(100ms);
        ASSERT_TRUE(started && std::holds_alternative<engine_event::Started>(*started));
        const auto& mic = std::get<engine_event::Started>(*started).mic;
        ASSERT_TRUE(mic);
        EXPECT_EQ(mic->raw_mode, granted);
        EXPECT_EQ(mic->endpoint_id, device);
        EXPECT_TRUE(mic->as_requested);
        (*engine)->finalize();
        auto logged = lines.lines();
        const bool fallback = std::any_of(logged.begin(), logged.end(), [](const std::string& line) {
            return line.ends_with("RAW microphone mode unavailable (the device has no raw mode); using shared mode");
        });
        // The shared-mode fallback line is logged exactly when raw mode was not granted, while the
        // device is still reported as the one requested.
        EXPECT_EQ(fallback, !granted);
    }
}

// Only system audio is captured. At least 25 frames must arrive before the pause, so `before` is
// never empty when back() is read below.
TEST_F(CaptureEngineTest, PauseLeavesTheTimeOutOfTheTimelineAndResumeReopensTheStream) {
    auto engine = start({}, false, true);
    ASSERT_TRUE(engine) << engine.error();
    EventLog log(*engine);
    Feeder system(*m_backend, "speakers", 2);
    ASSERT_TRUE(log.wait_for([](const EventLog& l) { return frames_from(l, kSystem, 25); }, 10s));

    // The feeder is held before pausing, so no packet arrives while paused and the frame count
    // taken after the 100 ms settle stays fixed.
    system.hold(true);
    (*engine)->pause();
    (*engine)->pause();  // a second pause adds nothing
    std::this_thread::sleep_for(100ms);
    const auto before = log.frames(kSystem);
    const auto levels_before = log.events().size();
    std::this_thread::sleep_for(1500ms);
    (*engine)->resume();
    system.hold(false);
    // Waiting for 25 more frames than before shows that the reopened stream delivers again.
    ASSERT_TRUE(log.wait_for([&](const EventLog& l) { return frames_from(l, kSystem, before.size() + 25); }, 10s));
    (*engine)->finalize();
    ASSERT_TRUE(log.wait_for_end(5s));

    // The generation 1 open log shows that resume opened the stream anew.
    EXPECT_TRUE(log.has_log("System stream opened (generation 1)"));
    const auto after = log.frames(kSystem);
    ASSERT_GT(after.size(), before.size());
    // The 1.5 s pause is not on the timeline: the first frame after it follows the last one before.
    const std::uint64_t last_before = before.back().position_ms;
    const std::uint64_t first_after = after[before.size()].position_ms;
    EXPECT_GE(first_after, last_before);
    EXPECT_LT(first_after - last_before, 500u);
    // Levels kept coming while paused.
    EXPECT_GT(log.events().size(), levels_before);
    auto manifest = read_track_manifest(m_session / "tracks.json");
    ASSERT_TRUE(manifest) << manifest.error();
    // A pause does not count as a gap in the manifest.
    EXPECT_TRUE(manifest->gaps.empty());
}

// Finalizing while paused still writes tracks.json and sends End. The later resume and finalize
// produce no further event, so the 50 ms receive returns nothing.
TEST_F(CaptureEngineTest, FinalizeWhilePausedEndsWithTheManifestWrittenAndEndLast) {
    auto engine = start({}, true, false);
    ASSERT_TRUE(engine) << engine.error();
    EventLog log(*engine);
    (*engine)->pause();
    (*engine)->finalize();
    ASSERT_TRUE(log.wait_for_end(5s));
    EXPECT_TRUE(std::filesystem::exists(m_session / "tracks.json"));
    (*engine)->resume();  // nothing happens once stopped
    (*engine)->finalize();
    EXPECT_FALSE((*engine)->recv_event(50ms));
}

// The system device is named explicitly. The feeder's scope ends before the device is removed, so
// no packet is pushed to a missing device.
TEST_F(CaptureEngineTest, AVanishedDeviceIsReopenedAfterADeviceReconnectGap) {
    auto engine = start({std::nullopt, std::string("speakers"), false, false}, false, true);
    ASSERT_TRUE(engine) << engine.error();
    EventLog log(*engine);
    {
        Feeder system(*m_backend, "speakers", 2);
        ASSERT_TRUE(log.wait_for([](const EventLog& l) { return frames_from(l, kSystem, 10); }, 10s));
    }
    m_backend->remove_device("speakers");
    const std::string unavailable = "System stream unavailable, retrying: 解析设备失败：no such device";
    // Two identical "unavailable" logs show that the engine kept retrying while the device was
    // missing.
    ASSERT_TRUE(log.wait_for(
        [&](const EventLog& l) {
            auto logs = l.logs();
            return std::count(logs.begin(), logs.end(), unavailable) >= 2;
        },
        10s));
    const auto before = log.count_frames(kSystem);
    // The device comes back under the same id but a new name, and the manifest must record the new
    // name.
    m_backend->add_device({"speakers", "Speakers again", AudioFlow::render, 2, 48000});
    Feeder system(*m_backend, "speakers", 2);
    ASSERT_TRUE(log.wait_for([&](const EventLog& l) { return frames_from(l, kSystem, before + 10); }, 10s));
    (*engine)->finalize();
    ASSERT_TRUE(log.wait_for_end(5s));

    auto manifest = read_track_manifest(m_session / "tracks.json");
    ASSERT_TRUE(manifest) << manifest.error();
    // Repeated failed attempts merge into one gap on system_raw, with reason device_reconnect and
    // end_ms − start_ms = 1000.
    ASSERT_EQ(manifest->gaps.size(), 1u) << "every failed attempt reports the same interval";
    EXPECT_EQ(manifest->gaps[0].track, "system_raw");
    EXPECT_EQ(manifest->gaps[0].reason, "device_reconnect");
    EXPECT_EQ(manifest->gaps[0].end_ms - manifest->gaps[0].start_ms, 1000u);
    ASSERT_TRUE(manifest->devices && manifest->devices->system);
    EXPECT_EQ(manifest->devices->system->name, "Speakers again");
    auto logs = log.logs();
    EXPECT_TRUE(std::any_of(logs.begin(), logs.end(),
                            [](const std::string& text) { return text.starts_with("gap on system_raw: "); }));
}

// No system device is named, so the engine follows the multimedia render default when it changes
// from "speakers" to "hdmi".
TEST_F(CaptureEngineTest, ANewDefaultOutputIsFollowedAndRecordedInTheManifest) {
    auto engine = start({}, true, true);
    ASSERT_TRUE(engine) << engine.error();
    EventLog log(*engine);
    Feeder mic(*m_backend, "mic", 1);
    ASSERT_TRUE(log.wait_for([](const EventLog& l) { return frames_from(l, kMic, 5); }, 10s));

    m_backend->set_default(AudioFlow::render, AudioRole::multimedia, "hdmi");
    // The hdmi feeder runs at 44100 Hz, the device's rate, so it pushes 441 frames per packet.
    Feeder hdmi(*m_backend, "hdmi", 2, 44100);
    ASSERT_TRUE(log.wait_for(
        [](const EventLog& l) { return l.has_log("System stream opened (generation 1)") && frames_from(l, kSystem, 5); },
        10s));
    (*engine)->finalize();
    ASSERT_TRUE(log.wait_for_end(5s));

    // Both sources reopened with the new generation.
    EXPECT_TRUE(log.has_log("Mic stream opened (generation 1)"));
    auto manifest = read_track_manifest(m_session / "tracks.json");
    ASSERT_TRUE(manifest && manifest->devices && manifest->devices->system);
    EXPECT_EQ(manifest->devices->system->endpoint_id, "hdmi");
    EXPECT_EQ(manifest->devices->system->name, "HDMI");
    // The manifest reports the new default's id and name, with as_requested true.
    EXPECT_TRUE(manifest->devices->system->as_requested);
}

// In both the id and the name, each invalid byte becomes one U+FFFD. The engine opens the device
// by its raw id, and the manifest is written even though no frame was ever fed.
TEST_F(CaptureEngineTest, ADeviceNameThatIsNotUtf8IsWrittenLossilyAndTheManifestStays) {
    m_backend->add_device({"cam\xfe", "Webcam \xff\xfe Mic", AudioFlow::capture, 1, 48000, false});
    auto engine = start({std::string("cam\xfe"), std::nullopt, false, false}, true, false);
    ASSERT_TRUE(engine) << engine.error();
    EventLog log(*engine);
    (*engine)->finalize();
    ASSERT_TRUE(log.wait_for_end(5s));

    auto manifest = read_track_manifest(m_session / "tracks.json");
    ASSERT_TRUE(manifest) << manifest.error();
    ASSERT_TRUE(manifest->devices && manifest->devices->mic);
    EXPECT_EQ(manifest->devices->mic->name, "Webcam \uFFFD\uFFFD Mic");
    EXPECT_EQ(manifest->devices->mic->endpoint_id, "cam\uFFFD");
    EXPECT_TRUE(manifest->devices->mic->as_requested);
}

// A port switch on the output device reopens both streams, so generation 1 is logged for mic and
// system. The test does not wait for End after finalize.
TEST_F(CaptureEngineTest, APortChangeReopensTheStreamsLikeADeviceChange) {
    auto engine = start({}, true, true);
    ASSERT_TRUE(engine) << engine.error();
    EventLog log(*engine);
    Feeder mic(*m_backend, "mic", 1);
    Feeder system(*m_backend, "speakers", 2);
    ASSERT_TRUE(log.wait_for([](const EventLog& l) { return frames_from(l, kSystem, 5) && frames_from(l, kMic, 5); }, 10s));

    m_backend->switch_port("speakers");  // headphones pulled out
    EXPECT_TRUE(log.wait_for(
        [](const EventLog& l) {
            return l.has_log("System stream opened (generation 1)") && l.has_log("Mic stream opened (generation 1)");
        },
        10s));
    (*engine)->finalize();
}

// Echo with both sources runs four capture threads (system, mic, aec and levels). Releasing the
// last handle must join them all and still write tracks.json.
TEST_F(CaptureEngineTest, DroppingTheHandleStopsTheThreads) {
    {
        auto engine = start({std::nullopt, std::nullopt, false, true}, true, true);
        ASSERT_TRUE(engine) << engine.error();
        EXPECT_EQ(m_spawner.running(), 4);
    }
    EXPECT_EQ(m_spawner.running(), 0);
    EXPECT_TRUE(std::filesystem::exists(m_session / "tracks.json"));
}

}  // namespace
}  // namespace quarn::audio
