// The card's audio: packets cut from a byte stream, silence for a packet that does not decode, the
// stereo down-mix and the WAV header.

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "platform/ble_simulated_card.h"
#include "recording_card/decode.h"
#include "support/temp_dir.h"

namespace quarn::recording_card {
namespace {

TEST(CardDecode, WholePacketsAreDecodedAndTheRestWaits) {
    // The encoded audio is 240 bytes, three packets of 80 bytes.
    const auto audio = platform::encode_card_audio(platform::card_tone(0.06, 440, 0.3), 80);
    ASSERT_EQ(audio.size(), 240u);
    auto state = decoding::OpusState::create(1, false, 80);
    ASSERT_TRUE(state) << state.error();
    // 200 bytes hold two whole packets, 320 samples each, giving 640; the other 40 bytes are held
    // until the packet is complete.
    auto first = decoding::decode_opus_frames(*state, std::span(audio).first(200));
    EXPECT_EQ(first.size(), 640u);
    EXPECT_EQ(state->pending_bytes(), 40u);
    // The 40 bytes complete the held packet, which decodes to 320 samples.
    auto rest = decoding::decode_opus_frames(*state, std::span(audio).subspan(200));
    EXPECT_EQ(rest.size(), 320u);
    EXPECT_EQ(state->pending_bytes(), 0u);
    // The file decoder: two channels mixed down give the same length of mono audio.
    auto file = decoding::OpusState::for_file(80);
    ASSERT_TRUE(file);
    // Three packets give 3 × 320 = 960 mono samples after the mix-down.
    EXPECT_EQ(decoding::decode_opus_frames(*file, audio).size(), 960u);
}

TEST(CardDecode, APacketThatDoesNotDecodeIsSilenceOfItsLength) {
    struct Case {
        std::size_t frame_bytes;
        bool stereo;
        std::size_t samples;
    };
    // 80-byte packets give 640 samples, mono or stereo, and 300 stereo bytes give 1920. A 1-byte
    // packet gives no samples.
    for (const auto& c : {Case{80, false, 640}, Case{80, true, 640}, Case{300, true, 1920}, Case{1, true, 0}}) {
        auto state = decoding::OpusState::create(c.stereo ? 2 : 1, c.stereo, c.frame_bytes);
        ASSERT_TRUE(state);
        // A TOC byte of code 3 with no frame count is malformed.
        std::vector<std::uint8_t> packet(c.frame_bytes, 0xFF);
        packet[0] = 0x03;
        // The zero count byte is set only when the packet has a second byte.
        if (c.frame_bytes > 1) packet[1] = 0x00;
        const auto samples = decoding::decode_opus_frames(*state, packet);
        EXPECT_EQ(samples.size(), c.samples) << c.frame_bytes;
        EXPECT_TRUE(std::ranges::all_of(samples, [](std::int16_t s) { return s == 0; }));
    }
}

TEST(CardDecode, StereoMixesDownTowardZero) {
    const std::vector<std::int16_t> pairs{-3, 0, 32767, 32767, -32768, -32768, 5};
    // Each pair is averaged and rounded toward zero: (-3 + 0) / 2 gives -1, and equal extremes
    // stay. The unpaired trailing 5 is dropped.
    EXPECT_EQ(decoding::stereo_to_mono(pairs), (std::vector<std::int16_t>{-1, 32767, -32768}));
}

TEST(CardDecode, AWavFileOfNoSamplesIsItsHeader) {
    testing::TempDir dir("quarn-card-wav");
    const auto path = dir.path() / "empty.wav";
    ASSERT_TRUE(write_wav(path, {}));
    std::ifstream in(path, std::ios::binary);
    const std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    // With no samples, the file is the 44-byte header alone.
    ASSERT_EQ(bytes.size(), 44u);
    EXPECT_EQ(bytes.substr(0, 4), "RIFF");
    // The RIFF size is the file length minus 8: 44 − 8 = 36.
    EXPECT_EQ(bytes[4], 36);
    EXPECT_EQ(bytes.substr(8, 8), "WAVEfmt ");
    EXPECT_EQ(static_cast<unsigned char>(bytes[24]), 0x80);  // 16000 = 0x3E80
    EXPECT_EQ(static_cast<unsigned char>(bytes[25]), 0x3E);
    EXPECT_EQ(bytes.substr(36, 4), "data");
    // The data chunk's size is zero.
    EXPECT_EQ(bytes.substr(40, 4), std::string(4, '\0'));
}

}  // namespace
}  // namespace quarn::recording_card
