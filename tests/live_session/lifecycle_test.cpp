// A session on the capture engine over a scripted sound system, streaming to a scripted direct
// provider: start, pause, resume, mode change, stop and save; the watchdogs; a second start; the
// recording-card feed; and sessions that follow one another.

#include <gtest/gtest.h>

#include "capture_test_support.h"
#include "live_session/live_session_fixture.h"
#include "platform/audio_backend_scripted.h"
#include "store/store.h"
#include "windows/windows.h"

namespace quarn::live_translation {
namespace {

using audio::capture_test::Feeder;
using platform::AudioFlow;
using platform::AudioRole;
using platform::ScriptedAudioBackend;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using quarn::testing::WebSocketStep;

// Fixture with a scripted sound system: a mono 48 kHz mic and stereo 48 kHz speakers, each set as
// a default. It adds helpers that read the session folder, the saved store record and what the
// scripted provider received.
class Lifecycle : public testing::LiveSessionTest {
protected:
    Lifecycle() {
        backend->add_device({"mic", "Mic", AudioFlow::capture, 1, 48000, false});
        backend->add_device({"speakers", "Speakers", AudioFlow::render, 2, 48000});
        backend->set_default(AudioFlow::capture, AudioRole::communications, "mic");
        backend->set_default(AudioFlow::render, AudioRole::multimedia, "speakers");
        set_options(options());
    }

    // Returns options bound to this fixture's backend. Tests copy them, tighten one limit or
    // watchdog, and pass the copy to set_options before starting a session.
    LifecycleOptions options() {
        LifecycleOptions options;
        options.capture.backend = backend;
        options.capture.probe_limit = 2s;
        return options;
    }
    fs::path folder(std::string_view id) { return session_folder(app().paths(), id).value(); }
    std::optional<local_store::Json> record(std::string_view id) {
        return local_store::find_record(app().paths(), "local-transcriptions", live_record_id(id)).value();
    }
    // Counts binary WebSocket messages, which carry the audio frames sent to the provider. Each
    // bool adds 0 or 1.
    std::size_t binary_frames() {
        std::size_t count = 0;
        for (const auto& message : server().received()) count += message.binary;
        return count;
    }
    // Counts text messages containing part. This is used to spot control messages such as
    // voiceEnd.
    std::size_t texts_containing(std::string_view part) {
        std::size_t count = 0;
        for (const auto& message : server().received()) count += !message.binary && message.data.find(part) != std::string::npos;
        return count;
    }

    // Shared by every options() copy, so device changes a test makes later, such as removing the
    // mic, are seen by the next start.
    std::shared_ptr<ScriptedAudioBackend> backend = std::make_shared<ScriptedAudioBackend>();
};

// One session goes through every step. Each provider connection appears as one upgrade: the start
// opens the first, the resume the second, and the mode change the third.
TEST_F(Lifecycle, StartsPausesResumesChangesModeStopsAndSavesTheLastResult) {
    // The provider answers the end of audio with its final result 2.5 s later: stop must wait for it.
    serve({WebSocketStep::await_text("voiceEnd"), WebSocketStep::silence(2500ms),
           WebSocketStep::text(testing::recognized("last words", 100, 600)), WebSocketStep::close(1000)});
    Feeder feeder(*backend, "mic", 1);
    auto started = start_session(app(), *manager, start_request("life", nlohmann::json::array({connection("mic")})));
    ASSERT_TRUE(started) << started.error();
    EXPECT_EQ(started->session_id, "life");
    EXPECT_TRUE(manager->is_active());
    EXPECT_TRUE(fs::exists(folder("life") / "session.json"));
    ASSERT_TRUE(wait_for_state("recording"));
    // At least ten frames must reach the provider before the pause, so the pause has a live stream
    // to end.
    ASSERT_TRUE(quarn::testing::eventually([&] { return binary_frames() >= 10; }));

    auto paused = pause_session(app(), *manager);
    ASSERT_TRUE(paused) << paused.error();
    EXPECT_EQ(paused->state, "paused");
    // The session is already paused, so a second pause is refused as not recording.
    EXPECT_EQ(pause_session(app(), *manager).error(), "session is not recording");
    // The pause closes the provider stream with exactly one voiceEnd, not one per frame.
    ASSERT_TRUE(quarn::testing::eventually([&] { return texts_containing("voiceEnd") == 1; }));
    std::this_thread::sleep_for(300ms);  // frames captured before the pause still drain
    // elapsed_ms follows captured audio. Once the last frames have drained it must stay fixed
    // across another 300 ms.
    const auto elapsed = manager->status().elapsed_ms;
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(manager->status().elapsed_ms, elapsed) << "no audio while paused";

    // The session id match is case-sensitive, so "LIFE" is refused for a session named "life".
    EXPECT_EQ(resume_session(app(), *manager, resume_request("LIFE", 7, nlohmann::json::array())).error(),
              "resume session id does not match");
    auto resumed = resume_session(app(), *manager, resume_request("life", 7, nlohmann::json::array({connection("mic")})));
    ASSERT_TRUE(resumed) << resumed.error();
    EXPECT_EQ(resumed->state, "recording");
    // The epoch in the reply is the one the request carried.
    EXPECT_EQ(resumed->epoch, 7u);
    ASSERT_TRUE(quarn::testing::eventually([&] { return server().upgrades().size() == 2; }));

    // The leading space in " en" is not trimmed. It comes back in the reply and is saved as the
    // record's language. The target "none" is still accepted as a mode.
    auto mode = json::decode_value<SetModeRequest>({{"sessionId", "life"}, {"sourceLanguage", " en"}, {"targetLanguage", "none"},
                                                    {"epoch", 8}, {"connections", nlohmann::json::array({connection("mic")})}});
    auto changed = set_session_mode(app(), *manager, mode.value());
    ASSERT_TRUE(changed) << changed.error();
    EXPECT_EQ(changed->source_language, " en");
    EXPECT_EQ(changed->state, "recording");
    ASSERT_TRUE(quarn::testing::eventually([&] { return server().upgrades().size() == 3; }));
    ASSERT_TRUE(quarn::testing::eventually([&] { return binary_frames() >= 30; }));

    // Stop returns at once and the manager is no longer active. A second stop then finds no
    // session, while the final result is awaited through wait_for_outcome.
    ASSERT_TRUE(stop_session(app(), *manager));
    EXPECT_FALSE(manager->is_active());
    EXPECT_EQ(stop_session(app(), *manager).error(), "no live translation session");
    const auto outcome = wait_for_outcome();
    ASSERT_TRUE(outcome.is_object()) << outcome;
    EXPECT_FALSE(outcome["autoStoppedSilence"].get<bool>());
    bool heard = false;
    for (const auto& segment : outcome["segments"]) heard |= segment["recognizedText"] == "last words";
    EXPECT_TRUE(heard) << "the final result sent 2.5 s after the end of audio is saved: " << outcome;
    const auto saved = record("life");
    ASSERT_TRUE(saved);
    // Nothing in this test sets the title, so "Weekly" comes from start_request.
    EXPECT_EQ((*saved)["title"], "Weekly");
    EXPECT_EQ((*saved)["language"], " en");
    EXPECT_EQ((*saved)["targetLanguage"], "none");
    EXPECT_EQ((*saved)["engine"], "direct");
    EXPECT_TRUE(fs::exists((*saved)["sourcePath"].get<std::string>()));
    EXPECT_TRUE(fs::exists(folder("life") / "tracks.json"));
    // Whatever states the pause, resume and mode change reported, the last two are stopping and
    // then idle.
    const auto names = states();
    ASSERT_GE(names.size(), 3u);
    EXPECT_EQ(names[names.size() - 2], "stopping");
    EXPECT_EQ(names.back(), "idle");
}

// While "first" is running, a start for "second" is answered with the running session's id and
// creates no folder for "second".
TEST_F(Lifecycle, ASecondStartAnswersTheRunningSessionAndABadOneIsRefused) {
    Feeder feeder(*backend, "mic", 1);
    ASSERT_TRUE(start_session(app(), *manager, start_request("first", nlohmann::json::array())));
    auto again = start_session(app(), *manager, start_request("second", nlohmann::json::array()));
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(again->session_id, "first");
    EXPECT_FALSE(fs::exists(folder("second")));
    auto bad = start_request("x", nlohmann::json::array());
    bad.source_language = "   ";
    EXPECT_EQ(start_session(app(), *manager, bad).error(), "session id and language pair are required");
    // Refused ids: 129 characters, empty, one with a space, one with a slash, one with a non-ASCII
    // letter, and "..".
    for (std::string id : {std::string(129, 'a'), std::string(), std::string("a b"), std::string("a/b"), std::string("é"),
                           std::string("..")}) {
        bad = start_request(id, nlohmann::json::array());
        EXPECT_EQ(start_session(app(), *manager, bad).error(), "session id and language pair are required") << id;
    }
    // Exactly 128 characters passes validation, so the length limit is inclusive. Bad requests
    // were refused even though "first" is still running, so validation comes before the
    // running-session answer.
    EXPECT_TRUE(start_session(app(), *manager, start_request(std::string(128, 'a'), nlohmann::json::array())));
    ASSERT_TRUE(wait_for_state("recording"));
    ASSERT_TRUE(quarn::testing::eventually([&] { return manager->status().elapsed_ms > 200; }));
    ASSERT_TRUE(stop_session(app(), *manager));
    EXPECT_TRUE(wait_for_outcome().is_object());
}

// While main is in front the island is only built, so that showing it later needs no page load;
// with main away the session shows it; a stop hides it.
TEST_F(Lifecycle, TheIslandWaitsBuiltWhileMainIsInViewAndShowsOtherwise) {
    Feeder feeder(*backend, "mic", 1);
    auto& windows = *m_app.windows;
    ASSERT_TRUE(windows.create_window({.label = "main", .visible = true}));
    auto island_visible = [&] { return windows.window_state(windows::kIslandLabel).value().visible; };
    // A session saves only what it recorded.
    auto recorded_a_little = [&] {
        return quarn::testing::eventually([&] { return manager->is_active() && manager->status().elapsed_ms > 200; });
    };
    ASSERT_TRUE(start_session(app(), *manager, start_request("front", nlohmann::json::array())));
    ASSERT_TRUE(windows.has_window(windows::kIslandLabel));
    // Acts as if the island page had finished loading. With main visible it must still stay
    // hidden.
    windows::on_island_page_load(app());
    EXPECT_FALSE(island_visible()) << "no show was asked for while main is in view";
    ASSERT_TRUE(recorded_a_little());
    ASSERT_TRUE(stop_session(app(), *manager));
    EXPECT_TRUE(wait_for_outcome().is_object());

    // With main hidden, the next start shows the island as soon as the session starts.
    ASSERT_TRUE(windows.hide("main"));
    ASSERT_TRUE(start_session(app(), *manager, start_request("away", nlohmann::json::array())));
    EXPECT_TRUE(island_visible());
    ASSERT_TRUE(recorded_a_little());
    ASSERT_TRUE(stop_session(app(), *manager));
    EXPECT_FALSE(island_visible());
    // Counts completions over the whole test: one for "front" and one for "away".
    EXPECT_TRUE(quarn::testing::eventually([&] { return events_of("completed").size() == 2; }, 20s));
}

// Each case removes devices or makes the render listing fail, asks for the given sources, and
// expects the exact message. The first case names both mic and speakers. The second asks only for
// system audio and names only the speakers. The third carries the backend's "Timeout" reason into
// the message. Removed devices are added back after each case, so the next case starts with both
// devices present.
TEST_F(Lifecycle, MissingDevicesAndASilentSoundServerAreNamedAndNothingStarts) {
    struct Case {
        std::vector<std::string> removed;
        std::optional<std::string> render_listing_failure;
        std::vector<std::string> sources;
        std::string error;
    };
    const Case cases[] = {
        {{"mic", "speakers"}, {}, {}, "未检测到可用的麦克风 和 扬声器/耳机，无法开始录音。请在系统「设置 → 声音」中启用音频设备后重试。"},
        {{"speakers"}, {}, {"system"}, "未检测到可用的扬声器/耳机，无法开始录音。请在系统「设置 → 声音」中启用音频设备后重试。"},
        {{}, "Timeout", {"mic", "system"},
         "无法读取音频设备：声音服务器没有响应（Timeout），无法开始录音。请确认 PulseAudio（或 PipeWire）声音服务正在运行后重试。"},
    };
    for (const auto& c : cases) {
        for (const auto& id : c.removed) backend->remove_device(id);
        backend->fail_endpoints(AudioFlow::render, c.render_listing_failure);
        auto refused = start_session(app(), *manager, start_request("s", nlohmann::json::array(), c.sources));
        ASSERT_FALSE(refused) << c.error;
        EXPECT_EQ(refused.error(), c.error);
        // None of these messages may mention Windows.
        EXPECT_EQ(refused.error().find("Windows"), std::string::npos);
        // A refused start writes nothing to disk, not even the session folder.
        EXPECT_FALSE(fs::exists(folder("s")));
        for (const auto& id : c.removed)
            backend->add_device(id == "mic" ? ScriptedAudioBackend::Device{"mic", "Mic", AudioFlow::capture, 1, 48000, false}
                                            : ScriptedAudioBackend::Device{"speakers", "Speakers", AudioFlow::render, 2, 48000});
    }
}

// An open that fails at stream creation still lets the start call succeed. The failure arrives
// afterwards as a failed state and a string outcome that carries the backend's reason.
TEST_F(Lifecycle, ACaptureThatCannotStartFailsTheSessionAtOnce) {
    backend->fail_opens(platform::OpenFailure{platform::OpenStep::create_stream, "device busy"});
    auto started = start_session(app(), *manager, start_request("s", nlohmann::json::array()));
    ASSERT_TRUE(started) << started.error();
    ASSERT_TRUE(wait_for_state("failed"));
    EXPECT_FALSE(manager->is_active());
    const auto outcome = wait_for_outcome();
    ASSERT_TRUE(outcome.is_string());
    EXPECT_NE(outcome.get<std::string>().find("device busy"), std::string::npos) << outcome;
}

// Opens that hang never report back. The start watchdog checks every 50 ms and fails the session
// once 300 ms have passed with no capture.
TEST_F(Lifecycle, ACaptureThatHangsIsFailedByTheStartWatchdog) {
    auto options = this->options();
    options.capture_start_limit = 300ms;
    options.capture_start_check = 50ms;
    set_options(options);
    backend->wedge_opens(true);
    ASSERT_TRUE(start_session(app(), *manager, start_request("s", nlohmann::json::array())));
    ASSERT_TRUE(wait_for_state("failed", 5s));
    EXPECT_EQ(wait_for_outcome(), "启动录音超时：音频设备没有响应。请检查系统声音设置或插拔音频设备后重试。");
    // Restores normal opens before the fixture is torn down.
    backend->wedge_opens(false);
}

// The feeder here supplies silent audio, so the 600 ms silence limit is reached soon after
// recording starts. The 1.2 s pause, twice that limit, must not end the session.
TEST_F(Lifecycle, SilenceStopsAndSavesTheSessionButNeverWhilePaused) {
    auto options = this->options();
    options.silence_limit = 600ms;
    options.silence_check = 50ms;
    set_options(options);
    Feeder feeder(*backend, "mic", 1, 48000, 0.0f);
    ASSERT_TRUE(start_session(app(), *manager, start_request("quiet", nlohmann::json::array())));
    ASSERT_TRUE(wait_for_state("recording"));
    ASSERT_TRUE(pause_session(app(), *manager));
    std::this_thread::sleep_for(1200ms);
    EXPECT_TRUE(manager->is_active()) << "a pause is never silence";
    // After the resume, silence is counted again and ends the session. The outcome marks it as
    // stopped for silence.
    ASSERT_TRUE(resume_session(app(), *manager, resume_request("quiet", 2, nlohmann::json::array())));
    const auto outcome = wait_for_outcome(15s);
    ASSERT_TRUE(outcome.is_object()) << outcome;
    EXPECT_TRUE(outcome["autoStoppedSilence"].get<bool>());
    EXPECT_FALSE(manager->is_active());
}

// The provider sends its result 800 ms after voiceEnd. Resuming straight after the pause must not
// close the paused stream early, so that late result still reaches the session's segments.
TEST_F(Lifecycle, ResumingSoonAfterAPauseLetsTheClosingStreamDeliver) {
    serve({WebSocketStep::await_text("voiceEnd"), WebSocketStep::silence(800ms),
           WebSocketStep::text(testing::recognized("before the pause", 0, 500)), WebSocketStep::close(1000)});
    Feeder feeder(*backend, "mic", 1);
    ASSERT_TRUE(start_session(app(), *manager, start_request("s", nlohmann::json::array({connection("mic")}))));
    ASSERT_TRUE(wait_for_state("recording"));
    ASSERT_TRUE(quarn::testing::eventually([&] { return binary_frames() >= 5; }));
    ASSERT_TRUE(pause_session(app(), *manager));
    ASSERT_TRUE(resume_session(app(), *manager, resume_request("s", 2, nlohmann::json::array({connection("mic")}))));
    EXPECT_TRUE(quarn::testing::eventually(
        [&] {
            for (const auto& segment : manager->status().segments)
                if (segment.recognized_text == "before the pause") return true;
            return false;
        },
        5s));
}

// Starts a second session while the first is still saving. It then checks that the first save's
// cleanup left the second session's capture engine in place, and that the second session still
// pauses and resumes.
TEST_F(Lifecycle, ASessionStartedWhileTheLastOneSavesKeepsItsOwnEngine) {
    Feeder feeder(*backend, "mic", 1);
    ASSERT_TRUE(start_session(app(), *manager, start_request("one", nlohmann::json::array())));
    ASSERT_TRUE(wait_for_state("recording"));
    ASSERT_TRUE(quarn::testing::eventually([&] { return manager->status().elapsed_ms > 200; }));
    ASSERT_TRUE(stop_session(app(), *manager));
    ASSERT_TRUE(start_session(app(), *manager, start_request("two", nlohmann::json::array())));
    // This outcome belongs to the first session, because the second is still recording.
    ASSERT_TRUE(wait_for_outcome().is_object()) << "the first one is saved";
    ASSERT_TRUE(quarn::testing::eventually([&] { return manager->status().state == "recording"; }));
    auto second = manager->session();
    ASSERT_TRUE(second);
    EXPECT_TRUE(second->capture().current_engine()) << "the first stop left the second engine alone";
    ASSERT_TRUE(pause_session(app(), *manager));
    std::this_thread::sleep_for(300ms);  // frames captured before the pause still drain
    const auto elapsed = manager->status().elapsed_ms;
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(manager->status().elapsed_ms, elapsed);
    auto resumed = resume_session(app(), *manager, resume_request("two", 3, nlohmann::json::array()));
    ASSERT_TRUE(resumed) << resumed.error();
    EXPECT_EQ(resumed->state, "recording");
    EXPECT_TRUE(quarn::testing::eventually([&] { return manager->status().elapsed_ms > elapsed + 100; }));
}

// Free space comes from a shared atomic so the test can shrink it mid-session. It reports 2^40
// bytes at first and 2^20 (1 MiB) after 500 ms, which the 50 ms disk check catches.
TEST_F(Lifecycle, AVolumeThatFillsStopsTheSessionAndKeepsWhatWasRecorded) {
    auto free = std::make_shared<std::atomic<std::uint64_t>>(1ull << 40);
    auto options = this->options();
    options.disk_check = 50ms;
    options.free_space = [free](const fs::path&) -> Result<std::uint64_t> { return free->load(); };
    set_options(options);
    Feeder feeder(*backend, "mic", 1);
    ASSERT_TRUE(start_session(app(), *manager, start_request("full", nlohmann::json::array())));
    ASSERT_TRUE(wait_for_state("recording"));
    std::this_thread::sleep_for(500ms);
    free->store(1 << 20);
    ASSERT_TRUE(wait_for_state("stopping", 5s));
    EXPECT_FALSE(manager->is_active());
    ASSERT_TRUE(quarn::testing::eventually([&] { return !events_of("completed").empty(); }, 20s));
    bool told = false;
    for (const auto& error : events_of("error")) told |= error["message"] == "磁盘空间不足，录音已停止，已录制的内容会被保存。";
    EXPECT_TRUE(told);
    const auto saved = record("full");
    ASSERT_TRUE(saved);
    // About 500 ms was recorded before the volume filled, so at least 400 ms must be saved.
    EXPECT_GE((*saved)["durationMs"].get<std::uint64_t>(), 400u);
}

// The provider stays silent for 60 s. With a 1 s limit on final results, the save must finish
// within 8 s of the stop and still write a record.
TEST_F(Lifecycle, AProviderThatNeverAnswersHoldsTheSaveOnlyForItsLimit) {
    auto options = this->options();
    options.final_results_limit = 1s;
    set_options(options);
    serve({WebSocketStep::silence(60s)});
    Feeder feeder(*backend, "mic", 1);
    ASSERT_TRUE(start_session(app(), *manager, start_request("mute", nlohmann::json::array({connection("mic")}))));
    ASSERT_TRUE(wait_for_state("recording"));
    std::this_thread::sleep_for(300ms);
    const auto stopped = std::chrono::steady_clock::now();
    ASSERT_TRUE(stop_session(app(), *manager));
    const auto outcome = wait_for_outcome(15s);
    ASSERT_TRUE(outcome.is_object()) << outcome;
    EXPECT_LT(std::chrono::steady_clock::now() - stopped, 8s);
    EXPECT_TRUE(record("mute"));
}

// Card audio comes in as 16-bit samples at 16 kHz and goes out in 640-byte chunks of 320 samples
// (20 ms). Samples that do not fill a chunk wait for the next block. Each chunk's position is the
// block's end time minus the samples from the chunk's start to that end.
TEST_F(Lifecycle, CardAudioFillsWholeChunksAndCarriesTheRest) {
    LiveSessionStart start;
    start.session_id = "card";
    start.folder = folder("card");
    auto session = std::make_shared<LiveSession>(start);
    auto route = std::make_shared<AudioRoute>();
    session->streams().routes[AudioSource::mic] = std::make_shared<AudioRouteSender>(route);
    const std::vector<std::int16_t> none;
    EXPECT_FALSE(feed_card_audio(*manager, none, 0)) << "no target";
    set_card_feed_target(*manager, session);
    // 700 samples at half scale make two full chunks (640 samples), with 60 samples carried over.
    std::vector<std::int16_t> block(700, 16384);
    ASSERT_TRUE(feed_card_audio(*manager, block, 1000));
    std::vector<AudioChunk> chunks;
    while (auto item = route->take()) chunks.push_back(item->chunk);
    ASSERT_EQ(chunks.size(), 2u);
    EXPECT_EQ(chunks[0].pcm.size(), 640u);
    // The block ends at 1000 ms: its chunks start 700 and 380 samples before that.
    EXPECT_EQ(chunks[0].position_ms, 956u);
    EXPECT_EQ(chunks[1].position_ms, 976u);
    // 16384 out of 32768 gives a mic level of 0.5.
    EXPECT_FLOAT_EQ(session->mic_level(), 0.5f);
    // 60 carried plus 260 new samples make exactly one 320-sample chunk with nothing left. It
    // starts 320 samples (20 ms) before 1040, so at 1020.
    ASSERT_TRUE(feed_card_audio(*manager, std::vector<std::int16_t>(260, 1), 1040));
    auto carried = route->take();
    ASSERT_TRUE(carried);
    EXPECT_EQ(static_cast<std::uint8_t>(carried->chunk.pcm[0]), 0x00);
    EXPECT_EQ(static_cast<std::uint8_t>(carried->chunk.pcm[1]), 0x40) << "the 60 samples left over come first";
    // Byte 120 is sample 60, the first new sample, whose low byte is 1.
    EXPECT_EQ(static_cast<std::uint8_t>(carried->chunk.pcm[120]), 0x01);
    EXPECT_EQ(carried->chunk.position_ms, 1020u);
    EXPECT_FALSE(route->take());
    // Once the target is cleared, feeds are refused again, even a full block.
    clear_card_feed_target(*manager);
    EXPECT_FALSE(feed_card_audio(*manager, block, 2000));
}

}  // namespace
}  // namespace quarn::live_translation
