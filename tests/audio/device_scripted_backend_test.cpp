// The scripted backend that capture tests drive: packets, lost devices, failing and wedged opens.

#include <gtest/gtest.h>

#include <future>

#include "platform/audio_backend_scripted.h"

namespace quarn::platform {
namespace {

using namespace std::chrono_literals;

// Each test starts with a mono 48 kHz microphone that supports raw mode and a stereo 44.1 kHz HDMI
// output. The microphone is the communications default for capture and HDMI the multimedia default
// for render.
class ScriptedBackend : public ::testing::Test {
protected:
    void SetUp() override {
        m_backend.add_device({"mic", "Mic", AudioFlow::capture, 1, 48000, true});
        m_backend.add_device({"hdmi", "HDMI", AudioFlow::render, 2, 44100});
        m_backend.set_default(AudioFlow::capture, AudioRole::communications, "mic");
        m_backend.set_default(AudioFlow::render, AudioRole::multimedia, "hdmi");
    }

    ScriptedAudioBackend m_backend;
};

TEST_F(ScriptedBackend, DefaultsOpenByKindAndPacketsComeInOrderWithTheirFlags) {
    // A loopback with no id resolves to the render default, HDMI, and takes its rate and channel
    // count.
    auto opened = m_backend.open_capture({std::nullopt, CaptureKind::loopback, false});
    ASSERT_TRUE(opened);
    auto& stream = **opened;
    EXPECT_EQ(stream.info().endpoint_id, "hdmi");
    EXPECT_EQ(stream.info().sample_rate, 44100u);
    EXPECT_EQ(stream.info().channels, 2u);
    auto at = std::chrono::steady_clock::now();

    // With nothing pushed, wait returns false after its timeout rather than an error.
    EXPECT_EQ(stream.wait(10ms), Result<bool>(false));
    m_backend.push_packet("hdmi", {{0.5f, -0.5f}, 1, false, false, false, at});
    m_backend.push_packet("hdmi", {{}, 441, true, true, true, at + 10ms});

    // Packets come out in the order pushed, each keeping its samples, frame count, flags and
    // arrival time.
    ASSERT_EQ(stream.wait(1s), Result<bool>(true));
    auto first = stream.next_packet();
    ASSERT_TRUE(first && *first);
    EXPECT_EQ(std::vector<float>((*first)->samples.begin(), (*first)->samples.end()), (std::vector<float>{0.5f, -0.5f}));
    EXPECT_EQ((*first)->arrival, at);
    auto second = stream.next_packet();
    ASSERT_TRUE(second && *second);
    EXPECT_TRUE((*second)->silent);
    EXPECT_TRUE((*second)->lost);
    EXPECT_TRUE((*second)->timestamp_error);
    EXPECT_EQ((*second)->frames, 441u);
    auto none = stream.next_packet();
    // An empty queue yields success holding no packet, unlike a lost stream, which yields an
    // error.
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none);
}

TEST_F(ScriptedBackend, RawModeIsGrantedOnlyWhereTheDeviceHasIt) {
    auto mic = m_backend.open_capture({std::string("mic"), CaptureKind::microphone, true});
    ASSERT_TRUE(mic);
    EXPECT_TRUE((*mic)->info().raw_mode);
    EXPECT_FALSE((*mic)->info().raw_refusal);
    // A device added without the raw-mode flag opens in normal mode and reports a refusal.
    m_backend.add_device({"webcam", "Webcam", AudioFlow::capture});
    auto webcam = m_backend.open_capture({std::string("webcam"), CaptureKind::microphone, true});
    ASSERT_TRUE(webcam);
    EXPECT_FALSE((*webcam)->info().raw_mode);
    EXPECT_TRUE((*webcam)->info().raw_refusal);
}

TEST_F(ScriptedBackend, ARemovedDeviceLosesItsStreamsAndNotifies) {
    std::vector<DeviceChange> changes;
    auto watch = m_backend.watch_devices([&](DeviceChange change) { changes.push_back(change); });
    auto opened = m_backend.open_capture({std::string("mic"), CaptureKind::microphone, false});
    ASSERT_TRUE(opened);

    // Removing the device loses its open stream, so wait and next_packet both return errors.
    // Clearing the default afterwards notifies watchers a second time, in call order.
    m_backend.remove_device("mic");
    m_backend.set_default(AudioFlow::capture, AudioRole::communications, std::nullopt);

    EXPECT_FALSE((*opened)->wait(1s));
    EXPECT_FALSE((*opened)->next_packet());
    EXPECT_EQ(changes, (std::vector{DeviceChange::devices, DeviceChange::default_device}));
    auto again = m_backend.open_capture({std::nullopt, CaptureKind::microphone, false});
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().step, OpenStep::resolve_device);
}

TEST_F(ScriptedBackend, OpensFailAsScriptedAndAMicrophoneIsNoOutput) {
    // A capture device cannot be opened as a loopback.
    EXPECT_FALSE(m_backend.open_capture({std::string("mic"), CaptureKind::loopback, false}));
    // Until cleared, fail_opens makes every open fail with the scripted step and cause.
    m_backend.fail_opens(OpenFailure{OpenStep::start_stream, "Access denied"});
    auto failed = m_backend.open_capture({std::nullopt, CaptureKind::microphone, false});
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().step, OpenStep::start_stream);
    EXPECT_EQ(failed.error().cause, "Access denied");
    m_backend.fail_opens(std::nullopt);
    EXPECT_TRUE(m_backend.open_capture({std::nullopt, CaptureKind::microphone, false}));
    // Only the one successful open is counted: neither the loopback refusal nor the scripted
    // failures add to opened().
    EXPECT_EQ(m_backend.opened(), 1u);
}

TEST_F(ScriptedBackend, AWedgedOpenWaitsUntilReleased) {
    // While wedged, open_capture blocks, so it runs on another thread. It is still pending after
    // 100 ms and must complete within 5 s once released.
    m_backend.wedge_opens(true);
    auto pending = std::async(std::launch::async,
                              [&] { return m_backend.open_capture({std::nullopt, CaptureKind::microphone, false}); });

    EXPECT_EQ(pending.wait_for(100ms), std::future_status::timeout);
    m_backend.wedge_opens(false);
    ASSERT_EQ(pending.wait_for(5s), std::future_status::ready);
    EXPECT_TRUE(pending.get());
    EXPECT_TRUE(m_backend.wait_for_opened(1, 1s));
}

}  // namespace
}  // namespace quarn::platform
