/*
 * Checks the WAV header routines in both directions. The tests build canonical headers, read files
 * by walking their RIFF chunks, and repair size fields that are zero or stale. They also rebuild
 * all-zero headers from a format derived from the file name. Test files are assembled by hand with
 * small little-endian byte builders. Results are cross-checked against what soxi and ffprobe
 * report, so both tools must be runnable. Failures are expected to carry either the fixed "not a
 * readable WAV" text or the system's missing-file message.
 */
#include <gtest/gtest.h>

#include "audio/signal_test_support.h"
#include "audio/tracks.h"
#include "audio/wav_test_support.h"

namespace quarn::audio {
namespace {

using signal_test::TempDir;
using namespace wav_test;

// Low byte first. Each char cast keeps only the low eight bits of the shifted value.
std::string le16(std::uint16_t v) { return {static_cast<char>(v), static_cast<char>(v >> 8)}; }
// Two little-endian 16-bit halves, low half first, form the little-endian 32-bit value.
std::string le32(std::uint32_t v) { return le16(static_cast<std::uint16_t>(v)) + le16(static_cast<std::uint16_t>(v >> 16)); }
// The chunk size counts only the body. No pad byte is added for an odd body, so tests that need
// one append it themselves.
std::string chunk(std::string_view id, const std::string& body) { return std::string(id) + le32(static_cast<std::uint32_t>(body.size())) + body; }
// The RIFF size covers the "WAVE" tag plus every chunk, hence the +4.
std::string riff(const std::string& chunks) { return "RIFF" + le32(static_cast<std::uint32_t>(chunks.size() + 4)) + "WAVE" + chunks; }
std::string fmt_body(std::uint16_t tag, std::uint16_t channels, std::uint32_t rate, std::uint16_t bits) {
    // Byte rate and block align are derived from the other fields. For 48000 Hz, 2 channels and 16
    // bits they are 192000 and 4.
    return le16(tag) + le16(channels) + le32(rate) + le32(rate * channels * bits / 8) +
           le16(static_cast<std::uint16_t>(channels * bits / 8)) + le16(bits);
}
// WAVE_FORMAT_EXTENSIBLE: cbSize 22, valid bits, channel mask, then the sub-format GUID.
std::string extensible_body(std::uint8_t sub_format, std::uint16_t bits) {
    // The format is always 2 channels at 48000 Hz. The byte after the channel mask is the caller's
    // sub-format code, and the tests expect 1 to read as Int, 3 as Float and 2 to be rejected. The
    // whole fmt body is 16 + 2 + 22 = 40 bytes.
    return fmt_body(0xFFFE, 2, 48000, bits) + le16(22) + le16(bits) + le32(3) + std::string(1, static_cast<char>(sub_format)) +
           std::string("\x00\x00\x00\x00\x00\x10\x00\x80\x00\x00\xAA\x00\x38\x9B\x71", 15);
}

TEST(WavHeader, HeaderBytesFollowTheCanonicalLayout) {
    auto header = wav::header_bytes(WavSpec{SampleFormat::Int, 48000, 2, 16}, 1000);
    std::string bytes(header.begin(), header.end());
    // riff() sizes only the fmt chunk and the 8-byte data head, giving 36. With 1000 data bytes
    // the header must declare 1036, so bytes 4 to 7 are patched.
    EXPECT_EQ(bytes, riff(chunk("fmt ", fmt_body(1, 2, 48000, 16)) + "data" + le32(1000)).replace(4, 4, le32(1036)));
    auto float_header = wav::header_bytes(WavSpec{SampleFormat::Float, 16000, 1, 32}, 0);
    // Byte 20 is the low byte of the format tag, and 3 is the WAV float tag.
    EXPECT_EQ(float_header[20], 3);
    // Offset 28 holds the byte rate: 16000 × 1 channel × 4 bytes = 64000.
    EXPECT_EQ(u32_at(std::string(float_header.begin(), float_header.end()), 28), 64000u);
}

TEST(WavHeader, SizeFieldsSaturateAtTheFourGibLimit) {
    struct Row {
        std::uint64_t data;
        std::uint32_t riff;
        std::uint32_t data_field;
    };
    // The RIFF field is data + 36 and the data field is data, each capped at 0xFFFFFFFF. At data =
    // 0xFFFFFFFF − 35 the RIFF field has just saturated while the data field still holds the exact
    // size.
    for (Row row : {Row{0, 36, 0}, Row{100, 136, 100}, Row{0xFFFFFFFFull - 36, 0xFFFFFFFF, 0xFFFFFFFF - 36},
                    Row{0xFFFFFFFFull - 35, 0xFFFFFFFF, 0xFFFFFFFF - 35}, Row{0xFFFFFFFFull, 0xFFFFFFFF, 0xFFFFFFFF},
                    Row{0x200000000ull, 0xFFFFFFFF, 0xFFFFFFFF}}) {
        auto header = wav::header_bytes(WavSpec{SampleFormat::Int, 16000, 1, 16}, row.data);
        std::string bytes(header.begin(), header.end());
        EXPECT_EQ(u32_at(bytes, 4), row.riff) << row.data;
        // In the canonical 44-byte layout, offset 40 is the data chunk's size.
        EXPECT_EQ(u32_at(bytes, 40), row.data_field) << row.data;
    }
}

TEST(WavHeader, ZeroSizeHeaderReadsToTheEndAndIsRepairedOnce) {
    TempDir dir;
    fs::path path = dir.path() / "mic.wav";
    // The header declares 0 data bytes while 100 zero bytes follow it.
    write_bytes(path, pcm16_file(16000, 1, 0, 100));
    auto info = wav::read_header(path);
    ASSERT_TRUE(info) << info.error();
    EXPECT_EQ(info->declared_data_length, 0u);
    // A declared size of 0 makes the reader take the data as running to the end of the file.
    EXPECT_EQ(info->data_length, 100u);
    EXPECT_EQ(info->data_offset, 44u);
    EXPECT_EQ(soxi_view(path).frames, 0u);  // why a crashed track needs its repair

    auto repaired = wav::repair_header(path);
    ASSERT_TRUE(repaired) << repaired.error();
    // The repair yields true when it rewrote the header and false when nothing needed changing,
    // which is why the second call below is false.
    EXPECT_TRUE(*repaired);
    EXPECT_EQ(wav::read_header(path)->declared_data_length, 100u);
    EXPECT_FALSE(*wav::repair_header(path));
    // 100 bytes of 16-bit mono are 50 frames.
    EXPECT_EQ(soxi_view(path), (PeerView{16000, 1, 50}));
    EXPECT_EQ(ffprobe_view(path), (PeerView{16000, 1, 50}));
}

TEST(WavHeader, DeclaredSizeWithinTheFileIsUsed) {
    TempDir dir;
    fs::path path = dir.path() / "mic.wav";
    write_bytes(path, pcm16_file(16000, 1, 60, 100));
    // A declared 60 bytes within the 100 present is taken as is. Repair then grows it to cover all
    // 100.
    EXPECT_EQ(wav::read_header(path)->data_length, 60u);
    ASSERT_TRUE(*wav::repair_header(path));
    EXPECT_EQ(wav::read_header(path)->data_length, 100u);
}

TEST(WavHeader, ShortFileGetsDataSizeZero) {
    TempDir dir;
    fs::path path = dir.path() / "mic.wav";
    write_bytes(path, "abc");
    // A file shorter than a header comes out exactly 44 bytes long. Its data size is 0 and its
    // RIFF size is 36.
    ASSERT_TRUE(wav::rewrite_header(path, WavSpec{SampleFormat::Int, 16000, 1, 16}));
    std::string bytes = read_bytes(path);
    ASSERT_EQ(bytes.size(), 44u);
    EXPECT_EQ(u32_at(bytes, 40), 0u);
    EXPECT_EQ(u32_at(bytes, 4), 36u);
}

TEST(WavHeader, ZeroedHeaderIsRebuiltWithTheGivenSpec) {
    TempDir dir;
    fs::path path = dir.path() / "system_raw.wav";
    // All-zero bytes carry no RIFF tag, so both read_header and repair_header refuse the file.
    write_bytes(path, std::string(44 + 400, '\0'));
    auto unreadable = wav::read_header(path);
    ASSERT_FALSE(unreadable);
    EXPECT_EQ(unreadable.error(), "not a readable WAV: " + path.string());
    EXPECT_FALSE(wav::repair_header(path).has_value());

    // The spec is derived from the name alone. system_raw.wav is 48 kHz stereo 16-bit, so its 400
    // data bytes are 100 frames.
    auto spec = *wav::spec_for_track_file("system_raw.wav", dir.path());
    auto rebuilt = wav::repair_zeroed_header(path, spec);
    ASSERT_TRUE(rebuilt) << rebuilt.error();
    EXPECT_TRUE(*rebuilt);
    // A second rebuild finds a readable header and reports no change.
    EXPECT_FALSE(*wav::repair_zeroed_header(path, spec));
    EXPECT_EQ(soxi_view(path), (PeerView{48000, 2, 100}));
    EXPECT_EQ(ffprobe_view(path), (PeerView{48000, 2, 100}));

    write_bytes(dir.path() / "short.wav", std::string(43, '\0'));
    // 43 bytes cannot hold a 44-byte header. The call still succeeds but reports no rebuild.
    EXPECT_FALSE(*wav::repair_zeroed_header(dir.path() / "short.wav", spec));
}

TEST(WavHeader, FloatHeadersAreReadButNotRepaired) {
    TempDir dir;
    fs::path path = dir.path() / "float.wav";
    write_bytes(path, std::string(44 + 800, '\0'));
    // 800 bytes of 32-bit stereo are 100 frames.
    ASSERT_TRUE(wav::rewrite_header(path, WavSpec{SampleFormat::Float, 48000, 2, 32}));
    auto info = wav::read_header(path);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->sample_format, SampleFormat::Float);
    EXPECT_EQ(info->bits_per_sample, 32);
    EXPECT_EQ(soxi_view(path), (PeerView{48000, 2, 100}));
    EXPECT_EQ(ffprobe_view(path), (PeerView{48000, 2, 100}));

    std::string bytes = read_bytes(path);
    // Even with the float file's data size zeroed, repair_header reports no rewrite.
    write_bytes(path, bytes.replace(40, 4, le32(0)));
    EXPECT_FALSE(*wav::repair_header(path));
}

TEST(WavHeader, ChunkWalk) {
    struct Row {
        std::string name;
        std::string bytes;
        SampleFormat format;
        std::uint64_t data_offset;
        std::uint64_t data_length;
    };
    const std::string pcm = chunk("fmt ", fmt_body(1, 1, 16000, 16));
    // Each data offset is 12 RIFF bytes, plus every earlier chunk's 8-byte head and body, plus the
    // data chunk's own 8-byte head. For the JUNK row that is 12 + 24 + (11 + 1 pad) + 8 = 56.
    const std::vector<Row> rows = {
        {"extensible int", riff(chunk("fmt ", extensible_body(1, 16)) + chunk("data", std::string(8, '\1'))),
         SampleFormat::Int, 68, 8},
        {"extensible float", riff(chunk("fmt ", extensible_body(3, 32)) + chunk("data", std::string(8, '\1'))),
         SampleFormat::Float, 68, 8},
        {"odd chunk and its pad byte", riff(pcm + chunk("JUNK", "abc") + std::string(1, '\0') + chunk("data", "wxyz")),
         SampleFormat::Int, 56, 4},
        {"later fmt replaces earlier", riff(chunk("fmt ", fmt_body(1, 2, 8000, 16)) + pcm + chunk("data", "ab")),
         SampleFormat::Int, 68, 2},
    };
    TempDir dir;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        fs::path path = dir.path() / "walk.wav";
        write_bytes(path, row.bytes);
        auto info = wav::read_header(path);
        ASSERT_TRUE(info) << info.error();
        EXPECT_EQ(info->sample_format, row.format);
        EXPECT_EQ(info->data_offset, row.data_offset);
        EXPECT_EQ(info->data_length, row.data_length);
        // Every row's declared sizes already match the bytes present, so no repair is expected.
        EXPECT_FALSE(*wav::repair_header(path));
    }
    fs::path path = dir.path() / "odd.wav";
    write_bytes(path, rows[2].bytes);
    // The 4-byte data chunk of 16-bit mono is 2 frames. Both tools must step over the odd JUNK
    // chunk and its pad byte to find it.
    EXPECT_EQ(ffprobe_view(path), (PeerView{16000, 1, 2}));
    EXPECT_EQ(soxi_view(path), (PeerView{16000, 1, 2}));
}

TEST(WavHeader, UnreadableFiles) {
    const std::string pcm = chunk("fmt ", fmt_body(1, 1, 16000, 16));
    const std::string data = chunk("data", "abcd");
    // Besides broken framing, the reader must reject a fmt body cut to 14 bytes, format codes
    // other than int and float, and a data chunk that sits behind a 70000-byte chunk.
    const std::vector<std::pair<std::string, std::string>> rows = {
        {"too short", "RIFF1234WAV"},
        {"not RIFF", "RIFX" + riff(pcm + data).substr(4)},
        {"not WAVE", riff(pcm + data).replace(8, 4, "AVI ")},
        {"no fmt", riff(data)},
        {"no data", riff(pcm)},
        {"short fmt", riff(chunk("fmt ", fmt_body(1, 1, 16000, 16).substr(0, 14)) + data)},
        {"ADPCM", riff(chunk("fmt ", fmt_body(2, 1, 16000, 4)) + data)},
        {"extensible ADPCM", riff(chunk("fmt ", extensible_body(2, 16)) + data)},
        {"extensible too short", riff(chunk("fmt ", extensible_body(1, 16).substr(0, 24)) + data)},
        {"no channels", riff(chunk("fmt ", fmt_body(1, 0, 16000, 16)) + data)},
        {"rate 0", riff(chunk("fmt ", fmt_body(1, 1, 0, 16)) + data)},
        {"data after 64 KiB", riff(pcm + chunk("LIST", std::string(70000, 'x')) + data)},
        {"zero header", std::string(44, '\0')},
    };
    TempDir dir;
    fs::path path = dir.path() / "bad.wav";
    for (const auto& [name, bytes] : rows) {
        SCOPED_TRACE(name);
        write_bytes(path, bytes);
        auto info = wav::read_header(path);
        ASSERT_FALSE(info);
        // Every malformed file yields the same message, and repair_header fails with exactly the
        // reader's text.
        EXPECT_EQ(info.error(), "not a readable WAV: " + path.string());
        auto repaired = wav::repair_header(path);
        ASSERT_FALSE(repaired);
        EXPECT_EQ(repaired.error(), info.error());
    }
}

TEST(WavHeader, MissingFilesGiveTheSystemText) {
    TempDir dir;
    fs::path path = dir.path() / "none.wav";
    // Each of the four calls must report this exact text for a missing path, and none of them may
    // create the file.
    const std::string missing = "No such file or directory (os error 2)";
    EXPECT_EQ(wav::read_header(path).error(), missing);
    EXPECT_EQ(wav::repair_header(path).error(), missing);
    EXPECT_EQ(wav::repair_zeroed_header(path, WavSpec{SampleFormat::Int, 16000, 1, 16}).error(), missing);
    EXPECT_EQ(wav::rewrite_header(path, WavSpec{SampleFormat::Int, 16000, 1, 16}).error(), missing);
    EXPECT_FALSE(fs::exists(path));
}

TEST(WavTrackFormats, FileNamesFixTheFormat) {
    struct Row {
        std::string name;
        std::vector<std::string> siblings;
        std::optional<std::pair<std::uint32_t, std::uint16_t>> format;
    };
    // Names match case-sensitively, extension included. master.wav is stereo only beside
    // system.wav, mic_raw.wav or mic_processed.wav; beside a lone mic.wav it stays mono.
    const std::vector<Row> rows = {
        {"mic.wav", {}, std::pair{16000u, std::uint16_t{1}}},
        {"system.wav", {}, std::pair{16000u, std::uint16_t{1}}},
        {"mic_processed.wav", {}, std::pair{16000u, std::uint16_t{1}}},
        {"mic_raw.wav", {}, std::pair{48000u, std::uint16_t{1}}},
        {"system_raw.wav", {}, std::pair{48000u, std::uint16_t{2}}},
        {"master.wav", {}, std::pair{48000u, std::uint16_t{1}}},
        {"master.wav", {"mic.wav"}, std::pair{48000u, std::uint16_t{1}}},
        {"master.wav", {"system.wav"}, std::pair{48000u, std::uint16_t{2}}},
        {"master.wav", {"mic_raw.wav"}, std::pair{48000u, std::uint16_t{2}}},
        {"master.wav", {"mic_processed.wav"}, std::pair{48000u, std::uint16_t{2}}},
        {"Mic.wav", {}, std::nullopt},
        {"audio.wav", {}, std::nullopt},
        {"system_raw.WAV", {}, std::nullopt},
    };
    for (const Row& row : rows) {
        // Each row gets a fresh folder so one row's sibling files never affect the next.
        TempDir dir;
        for (const auto& sibling : row.siblings) write_bytes(dir.path() / sibling, "");
        auto spec = wav::spec_for_track_file(row.name, dir.path());
        SCOPED_TRACE(row.name);
        ASSERT_EQ(spec.has_value(), row.format.has_value());
        if (!spec) continue;
        EXPECT_EQ(*spec, (WavSpec{SampleFormat::Int, row.format->first, row.format->second, 16}));
    }
}

}  // namespace
}  // namespace quarn::audio
