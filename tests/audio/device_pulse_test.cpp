// The PulseAudio backend and the device list against a private PulseAudio daemon.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <thread>

#include <nlohmann/json.hpp>

#include "audio/capture.h"
#include "audio/devices.h"
#include "support/pulse_daemon.h"
#include "support/peer.h"
#include "platform/audio_backend.h"
#include "platform/audio_backend_pulse.h"
#include "signal_test_support.h"

namespace quarn::audio {
namespace {

using namespace std::chrono_literals;
using platform::AudioFlow;
using platform::AudioRole;
using platform::CaptureKind;
using platform::DeviceChange;
using testing::PulseDaemon;
using Clock = std::chrono::steady_clock;

// No call waits on the server longer than one operation's limit, and a little for the test.
constexpr auto kBounded = platform::pulse::kOperationLimit + 1500ms;

// Runs `call` and says how long it took.
template <typename Call>
Clock::duration timed(Call&& call) {
    // The steady clock is used so that a wall-clock adjustment during the call cannot shorten or
    // stretch the measured span.
    const auto start = Clock::now();
    call();
    return Clock::now() - start;
}

// The daemon stops answering for the life of this object.
class Frozen {
public:
    // Freezing in the constructor and thawing in the destructor means a failed EXPECT inside the
    // scope still leaves the daemon answering once the scope ends, so the recovery steps after it
    // can run.
    explicit Frozen(const PulseDaemon& daemon) : m_daemon(daemon) { m_daemon.freeze(true); }
    ~Frozen() { m_daemon.freeze(false); }

private:
    // Held by reference, so the PulseDaemon must outlive this object; freeze is reached through a
    // const reference.
    const PulseDaemon& m_daemon;
};

// Each test gets its own daemon and a backend made after it. The tests expect the daemon to offer
// a source "mic" named "Mic" and the sinks "speakers" ("Speakers") and "micbus", with speakers as
// the default sink.
class PulseDevices : public ::testing::Test {
protected:
    void SetUp() override {
        // A daemon that cannot start is reported through QUARN_PEER_MISSING together with the
        // error from start.
        auto started = PulseDaemon::start();
        if (!started) QUARN_PEER_MISSING("no PulseAudio daemon for this test: " + started.error());
        m_daemon = std::move(*started);
        // This is called before the backend is made, so the backend is created only after the
        // process has been pointed at this daemon.
        m_daemon->use_in_this_process();
        m_backend = platform::make_pulse_audio_backend("quarn-test");
    }

    // Reads from the stream until `enough` frames have come or the limit passes; returns the
    // largest absolute sample seen.
    static float loudest(platform::CaptureStream& stream, std::uint64_t enough, std::chrono::seconds limit) {
        float peak = 0;
        std::uint64_t frames = 0;
        auto deadline = std::chrono::steady_clock::now() + limit;
        // Stops either at `enough` frames or at the deadline, whichever comes first. On a timeout
        // the peak gathered so far is returned and the caller's threshold check decides.
        while (frames < enough && std::chrono::steady_clock::now() < deadline) {
            auto ready = stream.wait(200ms);
            // A wait error is recorded as a failure but does not end the loop, so one bad wait
            // still lets the deadline govern.
            if (!ready) ADD_FAILURE() << ready.error();
            if (!ready || !*ready) continue;
            while (auto packet = stream.next_packet()) {
                // An empty inner value means the stream has nothing queued right now, so control
                // goes back to waiting.
                if (!*packet) break;
                frames += (*packet)->frames;
                // Silent packets still count toward `enough`, but their samples are not inspected;
                // a silent packet may carry no samples at all.
                if ((*packet)->silent) continue;
                // Samples are interleaved, so a stereo packet of 480 frames must hold 960 floats.
                EXPECT_EQ((*packet)->samples.size(), (*packet)->frames * stream.info().channels);
                for (float sample : (*packet)->samples) peak = std::max(peak, std::fabs(sample));
            }
        }
        return peak;
    }

    // Held by pointer so that a test can stop the server by resetting it.
    std::unique_ptr<PulseDaemon> m_daemon;
    std::shared_ptr<platform::AudioBackend> m_backend;
};

TEST_F(PulseDevices, ListsMicrophonesAndOutputsWithTheirDefaults) {
    // Monitor sources of sinks must not appear as inputs. Outputs keep the order speakers, then
    // micbus, and only speakers carries the default flag.
    auto list = enumerate_audio_devices(*m_backend);

    ASSERT_EQ(list.inputs.size(), 1u) << "monitors are not microphones";
    EXPECT_EQ(list.inputs[0].id, "mic");
    EXPECT_EQ(list.inputs[0].name, "Mic");
    EXPECT_TRUE(list.inputs[0].is_default);
    EXPECT_TRUE(list.inputs[0].is_default_communications);
    ASSERT_EQ(list.outputs.size(), 2u);
    EXPECT_EQ(list.outputs[0].id, "speakers");
    EXPECT_EQ(list.outputs[0].name, "Speakers");
    EXPECT_TRUE(list.outputs[0].is_default);
    EXPECT_EQ(list.outputs[1].id, "micbus");
    EXPECT_FALSE(list.outputs[1].is_default);
    EXPECT_EQ(list.default_input, "mic");
    EXPECT_EQ(list.default_output, "speakers");
}

TEST_F(PulseDevices, AMonitorAsDefaultSourceIsNoDefaultMicrophone) {
    // The default source is made the sink's monitor. Because a monitor is no microphone, the list
    // reports no default input, and opening the default microphone fails while resolving a device.
    ASSERT_EQ(m_daemon->pactl({"set-default-source", "speakers.monitor"}).exit_code, 0);

    auto list = enumerate_audio_devices(*m_backend);

    EXPECT_EQ(list.default_input, std::nullopt);
    EXPECT_FALSE(list.inputs.at(0).is_default);
    auto opened = m_backend->open_capture({std::nullopt, CaptureKind::microphone, false});
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().step, platform::OpenStep::resolve_device);
}

TEST_F(PulseDevices, WithoutAServerTheListIsEmptyAndOpeningFailsAtConnecting) {
    // Stops the server and makes a fresh backend with nothing to connect to. The fixture's
    // m_backend is left untouched.
    m_daemon.reset();
    auto backend = platform::make_pulse_audio_backend("quarn-test");

    auto list = enumerate_audio_devices(*backend);

    EXPECT_TRUE(list.inputs.empty());
    EXPECT_TRUE(list.outputs.empty());
    // With no server the JSON still carries both arrays and writes both defaults as explicit
    // nulls.
    EXPECT_EQ(to_json(list).dump(), R"({"inputs":[],"outputs":[],"defaultInput":null,"defaultOutput":null})");
    auto opened = backend->open_capture({std::nullopt, CaptureKind::loopback, false});
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().step, platform::OpenStep::connect);
    EXPECT_FALSE(opened.error().cause.empty());
}

TEST_F(PulseDevices, AServerThatStoppedAnsweringHoldsNoCallerForLong) {
    // This proves the backend had connected, so the empty results while frozen come from the
    // frozen server and not from a failure to connect.
    ASSERT_FALSE(enumerate_audio_devices(*m_backend).outputs.empty()) << "connected and answering first";
    signal_test::TempDir dir;
    {
        // Every call in this scope must return within kBounded, the backend's operation limit plus
        // 1.5 s.
        Frozen frozen(*m_daemon);
        AudioDeviceList list;
        EXPECT_LT(timed([&] { list = enumerate_audio_devices(*m_backend); }), kBounded);
        EXPECT_TRUE(list.inputs.empty() && list.outputs.empty());
        EXPECT_LT(timed([&] {
                      auto watch = m_backend->watch_devices([](DeviceChange) {});
                      // A second backend that has never connected must also register its watch
                      // without waiting. Both watches are released when the lambda returns.
                      auto other = platform::make_pulse_audio_backend("quarn-test-late")->watch_devices([](DeviceChange) {});
                  }),
                  500ms)
            << "a watch registers without waiting on the server";
        EXPECT_LT(timed([&] { EXPECT_FALSE(m_backend->open_capture({std::nullopt, CaptureKind::loopback, false})); }),
                  kBounded);
        // Initialised with a failure so it can be declared before the timed lambda assigns it.
        Result<std::shared_ptr<CaptureEngine>> engine = fail("not started");
        EXPECT_LT(timed([&] { engine = CaptureEngine::start({}, true, true, dir.path() / "s", {m_backend, 8s, {}}); }),
                  kBounded)
            << "the start fails at the first device it cannot open";
        EXPECT_FALSE(engine);
    }
    // Answering again: the next listing connects afresh.
    AudioDeviceList list;
    // After the thaw the backend must reconnect on its own. The listing is retried every 100 ms up
    // to 50 times, about 5 s, until outputs reappear.
    for (int i = 0; i < 50 && list.outputs.empty(); ++i) {
        list = enumerate_audio_devices(*m_backend);
        if (list.outputs.empty()) std::this_thread::sleep_for(100ms);
    }
    EXPECT_EQ(list.default_output, "speakers");
}

TEST(PulsePortTracker, ASwitchedOrUnpluggedPortIsADeviceChange) {
    using platform::pulse::DeviceKind;
    // Ports are tracked per device kind and index. An update reports a change only for a device
    // already seen whose port name or availability differs; a first sighting, or identical values,
    // are no change.
    platform::pulse::PortTracker ports;
    EXPECT_FALSE(ports.update(DeviceKind::sink, 1, {"analog-output-headphones", true})) << "first seen";
    EXPECT_FALSE(ports.update(DeviceKind::sink, 1, {"analog-output-headphones", true})) << "a volume change";
    EXPECT_TRUE(ports.update(DeviceKind::sink, 1, {"analog-output-headphones", false})) << "unplugged";
    EXPECT_TRUE(ports.update(DeviceKind::sink, 1, {"analog-output-speaker", true})) << "switched";
    EXPECT_FALSE(ports.update(DeviceKind::source, 1, {"analog-input-mic", true})) << "a source is another device";
    // After forget, the same index counts as a new device, so its first update is again no change.
    ports.forget(DeviceKind::sink, 1);
    EXPECT_FALSE(ports.update(DeviceKind::sink, 1, {"hdmi-output-0", true})) << "a new device under a used index";
}

TEST_F(PulseDevices, DevicesThatAppearAndVanishAndDefaultChangesAreReported) {
    // The counters are atomic because the callback and the polling below touch them concurrently.
    std::atomic<int> devices{0}, defaults{0};
    auto watch = m_backend->watch_devices([&](DeviceChange change) {
        (change == DeviceChange::devices ? devices : defaults)++;
    });
    auto wait_for = [](std::atomic<int>& counter, int at_least) {
        // The wait polls every 20 ms up to 250 times, about 5 s, and returns whether the count was
        // reached.
        for (int i = 0; i < 250 && counter < at_least; ++i) std::this_thread::sleep_for(20ms);
        return counter >= at_least;
    };

    auto loaded = m_daemon->pactl({"load-module", "module-null-sink", "sink_name=headset",
                                   "sink_properties=device.description=Headset"});
    ASSERT_EQ(loaded.exit_code, 0);
    EXPECT_TRUE(wait_for(devices, 1));
    auto listed = enumerate_audio_devices(*m_backend);
    EXPECT_TRUE(std::ranges::any_of(listed.outputs, [](auto& d) { return d.id == "headset" && d.name == "Headset"; }));

    ASSERT_EQ(m_daemon->pactl({"set-default-sink", "headset"}).exit_code, 0);
    EXPECT_TRUE(wait_for(defaults, 1));
    EXPECT_EQ(enumerate_audio_devices(*m_backend).default_output, "headset");

    int before = devices;
    // pactl load-module prints the new module's index on its first line, and unload-module needs
    // that index.
    std::string module = loaded.out.substr(0, loaded.out.find('\n'));
    ASSERT_EQ(m_daemon->pactl({"unload-module", module}).exit_code, 0);
    EXPECT_TRUE(wait_for(devices, before + 1));
    listed = enumerate_audio_devices(*m_backend);
    EXPECT_TRUE(std::ranges::none_of(listed.outputs, [](auto& d) { return d.id == "headset"; }));

    // A volume change is no device change: by the time the default change that follows it is
    // reported, nothing else has been.
    before = devices;
    ASSERT_EQ(m_daemon->pactl({"set-sink-volume", "speakers", "50%"}).exit_code, 0);
    ASSERT_EQ(m_daemon->pactl({"set-default-sink", "speakers"}).exit_code, 0);
    EXPECT_TRUE(wait_for(defaults, 2));
    EXPECT_EQ(devices, before);

    // Releasing the watch must stop its callback. after_reset is taken after the release, so any
    // later increment of devices would come from the released watch.
    watch.reset();
    int after_reset = devices;
    // Another watch hears the next change; the released one does not.
    std::atomic<int> other{0};
    auto second = m_backend->watch_devices([&](DeviceChange) { other++; });
    ASSERT_EQ(m_daemon->pactl({"load-module", "module-null-sink", "sink_name=late"}).exit_code, 0);
    EXPECT_TRUE(wait_for(other, 1));
    EXPECT_EQ(devices, after_reset) << "a released watch hears nothing";
}

TEST_F(PulseDevices, LoopbackOfTheDefaultOutputHearsWhatPlays) {
    auto speech = testing::make_speech_wav(m_daemon->dir(), "Quarn records the system audio through the loopback.");
    ASSERT_TRUE(speech) << speech.error();
    auto opened = m_backend->open_capture({std::nullopt, CaptureKind::loopback, false});
    ASSERT_TRUE(opened) << opened.error().cause;
    auto& stream = **opened;
    // The loopback with no id resolves to the default sink, Speakers, at 48 kHz stereo. A loopback
    // is never in raw mode here because none was requested.
    EXPECT_EQ(stream.info().endpoint_id, "speakers");
    EXPECT_EQ(stream.info().name, "Speakers");
    EXPECT_EQ(stream.info().sample_rate, 48000u);
    EXPECT_EQ(stream.info().channels, 2u);
    EXPECT_FALSE(stream.info().raw_mode);

    // An idle null sink delivers in long blocks: let data flow before playing.
    loudest(stream, 4800, 5s);
    // The result is kept in a variable so the playback lasts while the stream is read.
    auto player = m_daemon->launch({"paplay", "--device=speakers", speech->string()});

    // 48000 * 2 frames is two seconds at 48 kHz. A peak above 0.05 shows that the speech reached
    // the loopback.
    EXPECT_GT(loudest(stream, 48000 * 2, 10s), 0.05f);
}

TEST_F(PulseDevices, MicrophoneHearsItsBusAndRawModeIsRefusedWithAReason) {
    auto speech = testing::make_speech_wav(m_daemon->dir(), "Testing the microphone.");
    ASSERT_TRUE(speech) << speech.error();
    // Raw mode is requested but this backend declines it: raw_mode stays false and raw_refusal
    // holds the reason.
    auto opened = m_backend->open_capture({std::string("mic"), CaptureKind::microphone, true});
    ASSERT_TRUE(opened) << opened.error().cause;
    auto& stream = **opened;
    EXPECT_EQ(stream.info().endpoint_id, "mic");
    EXPECT_EQ(stream.info().channels, 1u);
    EXPECT_FALSE(stream.info().raw_mode);
    EXPECT_TRUE(stream.info().raw_refusal.has_value());

    loudest(stream, 4800, 5s);
    // The test expects sound played to the micbus sink to reach the mic source.
    auto player = m_daemon->launch({"paplay", "--device=micbus", speech->string()});

    // The stream is mono, so 48000 frames is one second.
    EXPECT_GT(loudest(stream, 48000, 10s), 0.05f);
}

TEST_F(PulseDevices, PacketTimesFollowTheClock) {
    auto opened = m_backend->open_capture({std::nullopt, CaptureKind::loopback, false});
    ASSERT_TRUE(opened) << opened.error().cause;
    auto& stream = **opened;
    std::optional<std::chrono::steady_clock::time_point> last;
    std::uint64_t frames = 0;
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (frames < 48000 && std::chrono::steady_clock::now() < deadline) {
        // A wait error is treated like a timeout via value_or(false), so only the deadline ends a
        // failing stream.
        if (!stream.wait(200ms).value_or(false)) continue;
        while (auto packet = stream.next_packet()) {
            if (!*packet) break;
            frames += (*packet)->frames;
            // An arrival time may lie at most 50 ms past the moment the packet is read.
            EXPECT_LE((*packet)->arrival, std::chrono::steady_clock::now() + 50ms) << "captured in the future";
            if (last) {
                // Consecutive arrivals may step back by at most 50 ms.
                EXPECT_GE((*packet)->arrival, *last - 50ms) << "time ran backwards";
            }
            last = (*packet)->arrival;
        }
    }
    EXPECT_GE(frames, 48000u);
}

TEST_F(PulseDevices, UnknownEndpointsFailToResolve) {
    for (auto kind : {CaptureKind::microphone, CaptureKind::loopback}) {
        // An unknown id fails to resolve for both kinds, with the cause text exactly "No such
        // entity".
        auto opened = m_backend->open_capture({std::string("no-such-device"), kind, false});
        ASSERT_FALSE(opened);
        EXPECT_EQ(opened.error().step, platform::OpenStep::resolve_device);
        EXPECT_EQ(opened.error().cause, "No such entity");
    }
    // A monitor name is refused when asked for as a microphone.
    auto monitor_as_mic = m_backend->open_capture({std::string("speakers.monitor"), CaptureKind::microphone, false});
    EXPECT_FALSE(monitor_as_mic);
}

TEST_F(PulseDevices, UnloadingTheCapturedOutputLosesTheStream) {
    auto loaded = m_daemon->pactl({"load-module", "module-null-sink", "sink_name=dock"});
    ASSERT_EQ(loaded.exit_code, 0);
    auto opened = m_backend->open_capture({std::string("dock"), CaptureKind::loopback, false});
    ASSERT_TRUE(opened) << opened.error().cause;

    // The sink's module is unloaded while its loopback stream is still open.
    ASSERT_EQ(m_daemon->pactl({"unload-module", loaded.out.substr(0, loaded.out.find('\n'))}).exit_code, 0);

    Result<bool> waited = true;
    // Waits until wait reports an error, polling every 100 ms up to 50 times, about 5 s. Queued
    // packets are drained each time so that leftover data cannot keep wait succeeding.
    for (int i = 0; i < 50 && waited; ++i) {
        waited = (*opened)->wait(100ms);
        if (!waited || !*waited) continue;
        while (auto packet = (*opened)->next_packet()) {
            if (!*packet) break;
        }
    }
    // The loss must surface as an error with a non-empty message, not as an endless timeout.
    ASSERT_FALSE(waited) << "the stream was not lost";
    EXPECT_FALSE(waited.error().empty());
}

TEST_F(PulseDevices, PlayersAndRecordersAreActiveSessionsWithTheirProcess) {
    auto speech = testing::make_speech_wav(m_daemon->dir(), "A long enough sentence to keep the player busy for a while.");
    ASSERT_TRUE(speech) << speech.error();
    auto player = m_daemon->launch({"paplay", "--device=speakers", speech->string()});

    std::vector<platform::AudioSession> sessions;
    // Polls every 20 ms up to 100 times, about 2 s, treating a failed query as no sessions, until
    // the player shows up.
    for (int i = 0; i < 100 && sessions.empty(); ++i) {
        std::this_thread::sleep_for(20ms);
        sessions = m_backend->active_sessions().value_or(std::vector<platform::AudioSession>{});
    }
    // Exactly one session is expected: the paplay render stream, reported with a positive process
    // id.
    ASSERT_EQ(sessions.size(), 1u);
    EXPECT_EQ(sessions[0].flow, AudioFlow::render);
    EXPECT_GT(sessions[0].pid, 0u);
}

}  // namespace
}  // namespace quarn::audio
