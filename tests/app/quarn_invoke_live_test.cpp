// Live sessions through `quarn invoke`: a folder that a crash left behind is listed, recovered
// into a record that the record commands read, and then neither listed nor recovered again.

#include <gtest/gtest.h>

#include <fstream>

#include <nlohmann/json.hpp>

#include "app/quarn_process.h"

namespace quarn::app {
namespace {

using nlohmann::json;
using testing::invoke;
using testing::invoke_error;
using testing::QuarnProcess;
namespace fs = std::filesystem;

// Creates every missing parent folder first, so a file several folders below the data folder can
// be written in one call; binary mode writes the bytes unchanged.
void write_file(const fs::path& path, const std::string& bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
}

// Encodes a 32-bit value as four little-endian bytes, lowest first: 64000 (0xFA00) becomes 00 FA
// 00 00.
std::string le32(std::uint32_t value) {
    std::string bytes(4, '\0');
    for (int i = 0; i < 4; ++i) bytes[i] = static_cast<char>(value >> (8 * i));
    return bytes;
}

TEST(QuarnInvokeLive, ACrashedSessionIsRecoveredIntoARecord) {
    QuarnProcess quarn;
    const fs::path folder = quarn.app_data() / "live-translations" / "recovery" / "crashed-1";
    write_file(folder / "session.json",
               R"({"sessionId":"crashed-1","title":"Standup","sourceLanguage":"en","targetLanguage":"zh",)"
               R"("startedAt":"2026-03-01T09:00:00.000Z","provider":"tencent"})");
    write_file(folder / "segments.json",
               R"([{"id":"g1","sessionId":"crashed-1","epoch":1,"source":"system","recognizedText":"good morning",)"
               R"("translatedText":"早上好","startMs":200,"endMs":900,"isFinal":true,"providerStreamId":null,"taskId":null,)"
               R"("echoOf":null,"speaker":null}])");
    // The killed run never wrote the header: 44 zero bytes, then 2 s of 16 kHz mono samples.
    std::string samples;
    // Each sample is two bytes: the low byte is i & 0xFF and the high byte is masked to 0x7F. The
    // pattern changes with i, so a shifted or dropped byte shows in the comparison below. 32000
    // samples of 2 bytes give 64000 bytes, which at 16 kHz mono is the 2000 ms that the recovery
    // must report.
    for (int i = 0; i < 32000; ++i) samples += std::string{static_cast<char>(i & 0xFF), static_cast<char>((i >> 8) & 0x7F)};
    write_file(folder / "system.wav", std::string(44, '\0') + samples);

    // Lists only the session's id, title and start time, read from session.json; the languages and
    // provider stay out of the listing.
    EXPECT_EQ(invoke(quarn, "live_translation_recoveries"),
              json::array({{{"sessionId", "crashed-1"}, {"title", "Standup"}, {"startedAt", "2026-03-01T09:00:00.000Z"}}}));
    const json result = invoke(quarn, "live_translation_recover", {{"sessionId", "crashed-1"}});
    EXPECT_EQ(result["recordId"], "local:live:crashed-1");
    EXPECT_EQ(result["durationMs"], 2000);
    // The record id is percent-encoded in the URL, with ':' as %3A and '-' as %2D.
    EXPECT_EQ(result["playbackUrl"], "local-media://localhost/local%3Alive%3Acrashed%2D1");
    // This session has only system.wav, and the result is expected to carry no "tracks" key.
    EXPECT_FALSE(result.contains("tracks"));
    const std::string playback = result["playbackPath"];
    std::ifstream in(playback, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The header takes the place of the 44 zero bytes rather than being added before them, so the
    // size stays 44 plus the sample bytes.
    ASSERT_EQ(bytes.size(), 44u + samples.size());
    EXPECT_EQ(bytes.substr(0, 4), "RIFF");
    // Bytes 40 to 43 must hold the data length, here 64000 in little-endian order; the recovery
    // computes it from the file size.
    EXPECT_EQ(bytes.substr(40, 4), le32(static_cast<std::uint32_t>(samples.size())));
    EXPECT_EQ(bytes.substr(44), samples) << "no audio lost";

    const json record = invoke(quarn, "local_transcription_get", {{"id", "local:live:crashed-1"}});
    EXPECT_EQ(record["title"], "Standup");
    EXPECT_EQ(record["engine"], "tencent_asr");
    // The transcript puts the translated text, with its prefix, on the first line and the
    // recognized text on the line after it.
    EXPECT_EQ(record["transcriptText"], "远端：早上好\ngood morning");
    // The record's source path is the same file as the recovery's playback path.
    EXPECT_EQ(record["sourcePath"], playback);
    // Once the session is saved, it is neither listed nor recoverable again; a second recover is
    // refused with an error.
    EXPECT_EQ(invoke(quarn, "live_translation_recoveries"), json::array());
    EXPECT_EQ(invoke_error(quarn, "live_translation_recover", {{"sessionId", "crashed-1"}}),
              "this recording has already been saved");

    // Finalising with synced set removes the session's capture file but keeps the recovered
    // playback file.
    EXPECT_EQ(invoke(quarn, "live_translation_finalize_local", {{"sessionId", "crashed-1"}, {"synced", true}}), nullptr);
    EXPECT_FALSE(fs::exists(folder / "system.wav"));
    EXPECT_TRUE(fs::exists(playback));
    // Discarding removes the whole session folder and the record made from it, so the get below
    // answers null.
    EXPECT_EQ(invoke(quarn, "live_translation_discard", {{"sessionId", "crashed-1"}}), nullptr);
    EXPECT_FALSE(fs::exists(folder));
    EXPECT_EQ(invoke(quarn, "local_transcription_get", {{"id", "local:live:crashed-1"}}), nullptr);
}

// A new process holds no session in memory, so stop and pause have nothing to act on.
TEST(QuarnInvokeLive, NoSessionRunsInAFreshProcess) {
    QuarnProcess quarn;
    EXPECT_EQ(invoke_error(quarn, "live_translation_stop", json::object()), "no live translation session");
    EXPECT_EQ(invoke_error(quarn, "live_translation_pause", json::object()), "no live translation session");
    EXPECT_EQ(invoke_error(quarn, "live_translation_reprocess", {{"sessionId", "a"}}),
              "重新处理暂不支持当前平台，请更新 Quarn 以获得该功能");
    // An id of ".." is refused as invalid instead of being used as a folder name.
    EXPECT_EQ(invoke_error(quarn, "live_translation_discard_recovery", {{"sessionId", ".."}}),
              "invalid live translation session id");
}

}  // namespace
}  // namespace quarn::app
