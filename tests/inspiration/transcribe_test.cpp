// A note's memo transcribed through `inspiration_transcribe`: the checks before the engine, the
// missing model, and a stand-in whisper that completes.
#include "audio/tracks.h"
#include "inspiration/inspiration_test_support.h"
#include "local_transcription/local_transcription.h"
#include "store/store.h"
#include "stt/stt.h"
#include "support/fake_sidecars.h"

namespace quarn::inspiration::testing {
namespace {

// Fixture that writes a real WAV file as a note's memo and reads notes back from the store
// directly, so each test can compare the command's reply with what was persisted.
class Transcribe : public InspirationTest {
protected:
    // A note with two seconds of silence as its memo.
    json note_with_memo() {
        // The memo starts in a "capture-" folder under the media folder, as a fresh recording
        // would; saving the note with pendingAudioPath takes it from there.
        const fs::path capture = media() / "capture-5e0c1a2b-3c4d-4e5f-8a9b-0c1d2e3f4a5b" / "audio.wav";
        // 16 kHz, one channel, 16-bit integer samples, so 32000 zero samples make the 2000 ms that
        // the note declares.
        auto writer = audio::WavTrackWriter::create(capture, {audio::SampleFormat::Int, 16000, 1, 16});
        EXPECT_TRUE(writer);
        EXPECT_TRUE((*writer)->append(0, std::vector<std::int16_t>(32000, 0)));
        EXPECT_TRUE((*writer)->finish());
        return save({{"text", "memo"}, {"pendingAudioPath", capture.string()}, {"pendingAudioDurationMs", 2000}});
    }
    json stored_note(const std::string& id) {
        // Reads the record through the store rather than a command, so the check does not depend
        // on how any command shapes its reply.
        return **local_store::find_record(application().app.paths(), kCollection, id);
    }
};

TEST_F(Transcribe, RefusalsBeforeTheEngine) {
    EXPECT_EQ(error("inspiration_transcribe", {{"id", "inspiration:none"}}), "Inspiration not found");
    json plain = save({{"text", "no memo"}});
    EXPECT_EQ(error("inspiration_transcribe", {{"id", plain["id"]}}), "Inspiration has no audio");
    json note = note_with_memo();
    const std::string id = note["id"];
    // A saved note's memo lives in a folder named by its id without the 12-character
    // "inspiration:" prefix. Deleting only the WAV leaves the note still pointing at audio.
    fs::remove(media() / id.substr(12) / "audio.wav");
    EXPECT_EQ(error("inspiration_transcribe", {{"id", id}}), "灵感音频文件不存在");
    // None of the three refusals writes a status onto the note.
    EXPECT_EQ(stored_note(id)["transcriptStatus"], "none");
}

TEST_F(Transcribe, WithoutAModelTheNoteIsUnavailable) {
    const std::string id = note_with_memo()["id"];
    // A transcript is stored beforehand to show that a missing model changes the status and error
    // but leaves the earlier transcript in place.
    ASSERT_TRUE(local_store::patch_record(application().app.paths(), kCollection, id, {{"transcript", "earlier"}}));
    json done = ok("inspiration_transcribe", {{"id", id}});
    EXPECT_EQ(done["transcriptStatus"], "unavailable");
    EXPECT_EQ(done["transcriptError"], "本地 ASR 模型未安装，请先在设置中下载语音识别模型");
    EXPECT_EQ(done["transcript"], "earlier");
    EXPECT_EQ(stored_note(id), done);
}

TEST_F(Transcribe, TheEngineFillsTheTranscript) {
    const auto& paths = application().app.paths();
    ::quarn::testing::install_fake_sidecars(stt::runtime_dir(paths, stt::runtime_version_tag()));
    write_bytes(data() / "local-asr-models" / "whisper" / "small-q5_1" / "ggml-small-q5_1.bin", "model");
    stt::TranscribeConfig config;
    config.default_config = stt::WhisperProviderConfig{.model = stt::WhisperModel::small_q5_1};
    ASSERT_TRUE(local_transcription::save_transcribe_config(paths, config));

    const std::string id = note_with_memo()["id"];
    json done = ok("inspiration_transcribe", {{"id", id}});
    EXPECT_EQ(done["transcriptStatus"], "completed");
    // The expected text, including its run of spaces, is exactly what the engine returns for this
    // memo; a completed run also clears transcriptError.
    EXPECT_EQ(done["transcript"], "firstlast   words");
    EXPECT_TRUE(done["transcriptError"].is_null());
    EXPECT_EQ(stored_note(id), done);
}

}  // namespace
}  // namespace quarn::inspiration::testing
