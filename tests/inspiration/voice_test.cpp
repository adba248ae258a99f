// The voice memo through its commands on a scripted microphone and core's manual clock: the
// slot, the level events, every sample type, rate and channel count, and each failure.
#include "audio/tracks.h"
#include "core/clock.h"
#include "inspiration/inspiration_test_support.h"
#include "inspiration/voice_capture.h"
#include "platform/audio_input_scripted.h"
#include "support/eventually.h"

namespace quarn::inspiration::testing {
namespace {

using platform::SampleType;
using namespace std::chrono_literals;

// Fixture that installs one scripted microphone for the application and swaps core's clock for a
// manual one for the test's lifetime. The capture thread advances only when the test moves that
// clock.
class Voice : public InspirationTest {
protected:
    Voice() { platform::install_audio_input(input); }
    ~Voice() override {
        // The application is finished before the scripted input is removed, so a capture still
        // running never outlives its device.
        if (launched()) finish();
        platform::install_audio_input(nullptr);
    }

    // Collects the voice events emitted to the main window, in emission order, from the window
    // recorder.
    std::vector<json> events() const {
        std::vector<json> found;
        for (const auto& record : windows->records())
            if (record.action == "emitted" && record.label == "main" && record.detail == kVoiceEvent)
                found.push_back(json::parse(record.payload));
        return found;
    }
    // Ticks the capture thread once it waits, and waits for its event.
    json tick() {
        const std::size_t before = events().size();
        // The thread may not wait yet: each step is one more tick for it.
        EXPECT_TRUE(quarn::testing::eventually([&] {
            clock.advance(100ms);
            return events().size() > before;
        }));
        // The newest event is the one this tick produced.
        return events().back();
    }
    std::vector<std::int16_t> samples_of(const fs::path& wav) {
        auto info = audio::wav::read_header(wav);
        EXPECT_TRUE(info) << info.error();
        if (!info) return {};
        std::string bytes = read_bytes(wav).substr(info->data_offset, info->data_length);
        // Two bytes per sample; an odd trailing byte is dropped, and an empty memo skips the copy.
        std::vector<std::int16_t> samples(bytes.size() / 2);
        if (!samples.empty()) std::memcpy(samples.data(), bytes.data(), samples.size() * 2);
        // Each memo is written as 16 kHz mono, whatever the device delivered.
        EXPECT_EQ(info->sample_rate, 16000u);
        EXPECT_EQ(info->channels, 1u);
        return samples;
    }
    std::vector<fs::path> capture_folders() const {
        std::vector<fs::path> found;
        if (fs::exists(media()))
            for (const auto& entry : fs::directory_iterator(media()))
                if (entry.path().filename().string().starts_with("capture-")) found.push_back(entry.path());
        return found;
    }

    // Shared so that the application and the test drive the same device.
    std::shared_ptr<platform::ScriptedAudioInput> input = std::make_shared<platform::ScriptedAudioInput>();
    core::ManualClock clock;
    // Declared after clock because members are built in declaration order, so the clock exists
    // before the scope installs it.
    core::ScopedClock scoped{clock};
};

TEST_F(Voice, RecordTickStopAndSave) {
    // Stereo at 48 kHz with float samples: the memo must be downmixed and resampled.
    input->set_config({2, 48000, SampleType::f32});
    EXPECT_EQ(ok("inspiration_voice_state"),
              json::parse(R"({"state":"idle","captureId":null,"elapsedMs":0,"level":0.0})"));
    json started = ok("inspiration_voice_start");
    EXPECT_EQ(started["state"], "recording");
    const std::string id = started["captureId"];
    EXPECT_TRUE(id.starts_with("capture-"));
    // A second start while recording returns the same capture instead of opening another.
    EXPECT_EQ(ok("inspiration_voice_start")["captureId"], id) << "one memo at a time";
    ASSERT_EQ(capture_folders().size(), 1u);
    ASSERT_TRUE(quarn::testing::eventually([&] { return input->playing(); }));

    // 100 ms of stereo: left 0.5, right 0.3.
    std::vector<float> block;
    // 4800 stereo frames at 48 kHz are 100 ms, with left and right values interleaved.
    for (int i = 0; i < 4800; ++i) block.insert(block.end(), {0.5f, 0.3f});
    ASSERT_TRUE(input->deliver(block));
    json levels = tick();
    EXPECT_EQ(levels["type"], "levels");
    // The level is the average of the two channels: (0.5 + 0.3) / 2 = 0.4.
    EXPECT_NEAR(levels["level"].get<double>(), 0.4, 0.02);
    // The filter holds back its last few values until more comes.
    EXPECT_NEAR(levels["elapsedMs"].get<double>(), 100, 3);
    std::string payload;
    // The raw payload is checked so that "type" is shown to come before "level" in the emitted
    // text.
    for (const auto& record : windows->records())
        if (record.action == "emitted" && record.detail == kVoiceEvent) payload = record.payload;
    EXPECT_TRUE(payload.starts_with(R"({"type":"levels","level":)")) << payload;
    EXPECT_EQ(ok("inspiration_voice_state")["elapsedMs"], levels["elapsedMs"]);

    json stopped = ok("inspiration_voice_stop");
    EXPECT_EQ(stopped["durationMs"], 100);
    const fs::path wav = stopped["audioPath"].get<std::string>();
    EXPECT_EQ(wav, media() / id / "audio.wav");
    auto samples = samples_of(wav);
    // 100 ms at 16 kHz is 1600 samples. The middle sample, away from the filter's edges, holds 0.4
    // × 32767 ≈ 13107.
    ASSERT_EQ(samples.size(), 1600u);
    EXPECT_NEAR(samples[800], 13107, 40);
    EXPECT_EQ(ok("inspiration_voice_state")["state"], "idle");
    // After a stop, the slot is empty, so a second stop is an error.
    EXPECT_EQ(error("inspiration_voice_stop"), "no inspiration voice capture");

    json saved = save({{"pendingAudioPath", wav.string()}, {"pendingAudioDurationMs", stopped["durationMs"]}});
    EXPECT_EQ(saved["audio"]["durationMs"], 100);
    // Saving consumes the capture folder.
    EXPECT_TRUE(capture_folders().empty());
}

TEST_F(Voice, EverySampleTypeRateAndChannelCount) {
    // 3 sample types × 4 rates × 3 channel counts make 36 recordings in one test.
    for (SampleType type : {SampleType::i16, SampleType::u16, SampleType::f32})
        for (std::uint32_t rate : {8000u, 16000u, 44100u, 48000u})
            for (std::uint16_t channels : {1, 2, 6}) {
                SCOPED_TRACE(::testing::Message() << int(type) << " " << rate << " " << channels);
                input->set_config({channels, rate, type});
                ok("inspiration_voice_start");
                ASSERT_TRUE(quarn::testing::eventually([&] { return input->playing(); }));
                // One second of a quarter of full scale, in uneven blocks.
                std::size_t frames = rate, sent = 0;
                while (sent < frames) {
                    // Block sizes vary between 1 and 1500 frames through a multiply by 7919, cut
                    // to what remains of the second.
                    const std::size_t n = std::min<std::size_t>(frames - sent, 1 + (sent * 7919) % 1500);
                    const std::size_t values = n * channels;
                    if (type == SampleType::i16) input->deliver(std::vector<std::int16_t>(values, 8192));
                    // Unsigned samples are centred on 32768, so 32768 + 8192 is the same quarter
                    // scale as i16 8192 and f32 0.25.
                    if (type == SampleType::u16) input->deliver(std::vector<std::uint16_t>(values, 32768 + 8192));
                    if (type == SampleType::f32) input->deliver(std::vector<float>(values, 0.25f));
                    sent += n;
                }
                json stopped = ok("inspiration_voice_stop");
                EXPECT_EQ(stopped["durationMs"], 1000);
                auto samples = samples_of(stopped["audioPath"].get<std::string>());
                ASSERT_EQ(samples.size(), 16000u);
                // A quarter of full scale is 0.25 × 32767 ≈ 8191.75, checked at points away from
                // both ends.
                for (std::size_t at : {1000u, 8000u, 15000u}) EXPECT_NEAR(samples[at], 8191, 8);
            }
}

TEST_F(Voice, FailuresBeforeTheCaptureStarts) {
    // Both faults are caught before a capture folder exists; a cancel with no capture simply
    // returns null.
    input->set_faults({.no_device = true});
    EXPECT_EQ(error("inspiration_voice_start"), "未找到默认麦克风输入设备");
    input->set_faults({.config = "device busy"});
    EXPECT_EQ(error("inspiration_voice_start"), "获取麦克风输入配置失败：device busy");
    EXPECT_TRUE(capture_folders().empty());
    EXPECT_EQ(ok("inspiration_voice_cancel"), nullptr);
}

TEST_F(Voice, FailuresOfTheStreamLeaveAFailedCapture) {
    struct Case {
        platform::ScriptedAudioInput::Faults faults;
        SampleType type;
        std::string error;
    };
    // In these cases the start itself succeeds. The failure arrives later as an error event from
    // the capture thread.
    const Case cases[] = {
        {{.build = "no stream"}, SampleType::f32, "创建麦克风输入流失败：no stream"},
        {{.play = "cannot play"}, SampleType::f32, "启动麦克风输入流失败：cannot play"},
        {{}, SampleType::other, "不支持的麦克风采样格式"},
    };
    for (const Case& c : cases) {
        input->set_faults(c.faults);
        input->set_config({1, 16000, c.type});
        const std::size_t before = events().size();
        const std::string id = ok("inspiration_voice_start")["captureId"];
        ASSERT_TRUE(quarn::testing::eventually([&] { return events().size() > before; }));
        EXPECT_EQ(events().back(), json({{"type", "error"}, {"message", c.error}}));
        // A failed capture keeps the slot: another start reports it as idle under the same id
        // until a stop clears it.
        json again = ok("inspiration_voice_start");
        EXPECT_EQ(again["state"], "idle");
        EXPECT_EQ(again["captureId"], id);
        // The stop returns the stream's error.
        EXPECT_EQ(error("inspiration_voice_stop"), c.error);
        EXPECT_TRUE(fs::exists(media() / id / "audio.wav")) << "stop leaves the folder";
        // The kept folder is removed by the test before the next case.
        fs::remove_all(media() / id);
    }
}

TEST_F(Voice, CancelDeletesTheFolderAndANewMemoStarts) {
    input->set_config({1, 16000, SampleType::i16});
    const std::string first = ok("inspiration_voice_start")["captureId"];
    ASSERT_TRUE(quarn::testing::eventually([&] { return input->playing(); }));
    // 1600 mono samples at 16 kHz, that is 100 ms, are discarded by the cancel.
    input->deliver(std::vector<std::int16_t>(1600, 100));
    EXPECT_EQ(ok("inspiration_voice_cancel"), nullptr);
    EXPECT_FALSE(fs::exists(media() / first));
    EXPECT_FALSE(input->playing());
    const std::string second = ok("inspiration_voice_start")["captureId"];
    EXPECT_NE(first, second);
    // Stop at once: an empty memo with a valid header.
    json stopped = ok("inspiration_voice_stop");
    EXPECT_EQ(stopped["durationMs"], 0);
    EXPECT_TRUE(samples_of(stopped["audioPath"].get<std::string>()).empty());
}

// Provides an active live session, which must block a voice memo.
class VoiceDuringLiveSession : public Voice {
protected:
    VoiceDuringLiveSession() {
        registry->provide_live_session([](const host::AppHandle&) { return std::make_shared<shell::testing::ActiveSession>(); });
    }
};

TEST_F(VoiceDuringLiveSession, IsRefused) {
    EXPECT_EQ(error("inspiration_voice_start"), "正在录音或实时转写中，请先结束后再记录语音灵感");
    EXPECT_TRUE(capture_folders().empty());
    // The refusal comes before any input stream is built.
    EXPECT_EQ(input->built(), 0u);
}

TEST_F(Voice, AMemoStillRecordingEndsWithTheApplication) {
    input->set_config({1, 48000, SampleType::f32});
    ok("inspiration_voice_start");
    ASSERT_TRUE(quarn::testing::eventually([&] { return input->playing(); }));
    // Finishing the application stops a stream that is still playing.
    finish();
    EXPECT_FALSE(input->playing());
}

}  // namespace
}  // namespace quarn::inspiration::testing
