// The card's wire codec, row by row from the protocol's edge cases.

#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "recording_card/protocol.h"

namespace quarn::recording_card::protocol {
namespace {

// Converts text to the codec's byte type byte for byte; text below converts back.
Bytes bytes(std::string_view text) { return Bytes(text.begin(), text.end()); }
std::string text(const Bytes& value) { return std::string(value.begin(), value.end()); }

// A host message is "*APP#", then the body, then a closing "#". An empty body gives "*APP##", and
// record_command joins its three numbers with "#" into one such body.
TEST(CardProtocol, HostMessagesAreFramed) {
    EXPECT_EQ(text(build_app_message("battery")), "*APP#battery#");
    EXPECT_EQ(text(build_app_message("")), "*APP##");
    EXPECT_EQ(text(build_app_message("listreq#2#1")), "*APP#listreq#2#1#");
    EXPECT_EQ(text(record_command(1, 2, 1)), "*APP#record#1#2#1#");
    EXPECT_EQ(text(record_command(0, 0, 1)), "*APP#record#0#0#1#");
}

TEST(CardProtocol, KeyRecordFollowsTheProtocolVersion) {
    const Bytes long_code = bytes("ABCDEFGHIJKLMNOPQRST");
    // "*APP#appkey#" is 12 bytes, so version 24 keeps the first 16 bytes of the code to make a
    // 28-byte record with no closing hash.
    Bytes expected = bytes("*APP#appkey#ABCDEFGHIJKLMNOP");
    EXPECT_EQ(key_record(24, long_code), expected);
    EXPECT_EQ(key_record(24, long_code).size(), 28u);

    // At version 21 a short code is padded with zero bytes to the same 28 bytes.
    Bytes short_record = key_record(21, bytes("4286"));
    Bytes padded = bytes("*APP#appkey#4286");
    padded.resize(28, 0);
    EXPECT_EQ(short_record, padded);

    // At version 20 the sdkkey form carries the whole code and a closing hash: 12 + 20 + 1 = 33
    // bytes.
    EXPECT_EQ(text(key_record(20, long_code)), "*APP#sdkkey#ABCDEFGHIJKLMNOPQRST#");
    EXPECT_EQ(key_record(20, long_code).size(), 13u + long_code.size());
    EXPECT_EQ(text(key_record(0, bytes(""))), "*APP#sdkkey##");
}

struct MessageRow {
    std::string input;
    bool parses;
    std::string word;
    std::size_t parts;
};

TEST(CardProtocol, DeviceMessagesSplitAtEveryHash) {
    // Empty fields are kept, so "*DEV#list#" splits into "*DEV", "list" and an empty field. A
    // message needs "*DEV" in upper case followed by at least one hash.
    const MessageRow rows[] = {
        {"*DEV#battery#80#75#100", true, "battery", 5},
        {"*DEV#list#", true, "list", 3},
        {"*DEV#", true, "", 2},
        {"*DEV#a##b", true, "a", 4},
        {"*DEV", false, "", 0},
        {"*APP#battery#", false, "", 0},
        {"", false, "", 0},
        {"*dev#x", false, "", 0},
    };
    for (const auto& row : rows) {
        auto message = parse_device_message(bytes(row.input));
        ASSERT_EQ(message.has_value(), row.parses) << row.input;
        if (!message) continue;
        EXPECT_EQ(message->word, row.word) << row.input;
        EXPECT_EQ(message->fields.size(), row.parts) << row.input;
        EXPECT_EQ(message->fields[0], "*DEV") << row.input;
    }
    auto battery = parse_device_message(bytes("*DEV#battery#80#75#100"));
    // Indexes count from the "*DEV" field: 2 is the first number, 80, and 5 is past the end.
    EXPECT_EQ(int_field(*battery, 2), 80);
    EXPECT_EQ(int_field(*battery, 4), 100);
    EXPECT_EQ(int_field(*battery, 5), std::nullopt);
    auto list = parse_device_message(bytes("*DEV#list#"));
    EXPECT_EQ(list->fields.back(), "");
}

TEST(CardProtocol, DeviceMessagesAreCutAt2048BytesAndReadLossily) {
    // "*DEV#name#" is 10 bytes and 2036 letters follow, so the three-byte character starts at byte
    // 2046 and the 2048-byte cut keeps two of its bytes.
    std::string long_text = "*DEV#name#" + std::string(2036, 'a') + "\xE4\xB8\xAD" + "#tail";
    auto message = parse_device_message(bytes(long_text));
    ASSERT_TRUE(message);
    ASSERT_EQ(message->fields.size(), 3u) << "the tail after byte 2048 is gone";
    // The cut falls inside the three-byte character: what is left of it reads as U+FFFD.
    EXPECT_EQ(message->fields[2], std::string(2036, 'a') + "\xEF\xBF\xBD");

    // A byte that is not valid UTF-8 is replaced with U+FFFD rather than causing the message to be
    // refused.
    auto invalid = parse_device_message(bytes("*DEV#na\xFFme#1"));
    ASSERT_TRUE(invalid);
    EXPECT_EQ(invalid->word, "na\xEF\xBF\xBDme");
}

TEST(CardProtocol, IntegerFields) {
    struct Row {
        std::string field;
        std::optional<std::int64_t> value;
    };
    // One leading + or - is allowed and leading zeros are read. Spaces, a second sign, decimals
    // and any value outside the int64 range give nullopt.
    const Row rows[] = {
        {"+7", 7},
        {"-7", -7},
        {"0", 0},
        {"007", 7},
        {"9223372036854775807", std::numeric_limits<std::int64_t>::max()},
        {"-9223372036854775808", std::numeric_limits<std::int64_t>::min()},
        {"9223372036854775808", std::nullopt},
        {"-9223372036854775809", std::nullopt},
        {"+", std::nullopt},
        {"-", std::nullopt},
        {"7a", std::nullopt},
        {"", std::nullopt},
        {" 7", std::nullopt},
        {"+-7", std::nullopt},
        {"++7", std::nullopt},
        {"1.5", std::nullopt},
        {"99999999999999999999999", std::nullopt},
    };
    for (const auto& row : rows) {
        DeviceMessage message{"x", {"*DEV", "x", row.field}};
        EXPECT_EQ(int_field(message, 2), row.value) << "field '" << row.field << "'";
    }
}

// Fails the test if either parse fails, and in that case returns a default reading so the caller
// can carry on.
RecordStatusReading record(std::string_view text) {
    auto message = parse_device_message(bytes(text));
    EXPECT_TRUE(message) << text;
    auto reading = parse_record_status(*message);
    EXPECT_TRUE(reading) << text;
    return reading.value_or(RecordStatusReading{});
}

TEST(CardProtocol, RecordStatusCodesAndModes) {
    // Raw status 3 reads as index 1, while 0 and 2 read as themselves.
    EXPECT_EQ(record("*DEV#record#3#0").status_index, 1);
    EXPECT_EQ(record("*DEV#record#0").status_index, 0);
    EXPECT_EQ(record("*DEV#record#2#1").status_index, 2);
    // An out-of-range mode such as 7 or -1 gives kNoMode, while a missing or non-numeric mode
    // gives 0.
    EXPECT_EQ(record("*DEV#record#1#7").mode_index, kNoMode);
    EXPECT_EQ(record("*DEV#record#1").mode_index, 0);
    EXPECT_EQ(record("*DEV#record#1#x").mode_index, 0);
    EXPECT_EQ(record("*DEV#record#1#2").mode_index, 2);
    EXPECT_EQ(record("*DEV#record#1#-1").mode_index, kNoMode);
    // A missing, empty, non-numeric or out-of-range status rejects the whole reading.
    for (std::string_view bad : {"*DEV#record", "*DEV#record#4", "*DEV#record#-1", "*DEV#record#x", "*DEV#record#"}) {
        auto message = parse_device_message(bytes(bad));
        ASSERT_TRUE(message);
        EXPECT_FALSE(parse_record_status(*message)) << bad;
    }
}

TEST(CardProtocol, RecordStatusAudioFormats) {
    struct Row {
        std::string text;
        std::optional<AudioFormat> format;
    };
    // Builds a record message whose format is a single packed 32-bit number.
    const auto packed = [](std::uint32_t m) { return "*DEV#record#1#0#" + std::to_string(m); };
    // In the plain form, 0, 1 and 2 select 8000, 16000 and 24000 Hz; a following 1 gives two
    // channels, 0 gives one, and a missing or non-numeric value gives two. In the packed form the
    // rate in kHz sits from bit 26, a channel code in bits 23 to 25, and the frame size from bit
    // 16. So 48, 1 and 40 give 48000 Hz, one channel and 40-byte frames, while a zero rate and a
    // 10-byte frame come out as 16000 Hz and 80 bytes.
    const Row rows[] = {
        {"*DEV#record#1#0#0#1", AudioFormat{8000, 2, 80}},
        {"*DEV#record#1#0#1#0", AudioFormat{16000, 1, 80}},
        {"*DEV#record#1#0#2", AudioFormat{24000, 2, 80}},
        {"*DEV#record#1#0#2#x", AudioFormat{24000, 2, 80}},
        {packed((48u << 26) | (1u << 23) | (40u << 16)), AudioFormat{48000, 1, 40}},
        {packed((2u << 23) | (10u << 16) | 5u), AudioFormat{16000, 2, 80}},
        {packed((16u << 26) | (7u << 23) | (80u << 16)), AudioFormat{16000, 2, 80}},
        {packed((16u << 26) | (0u << 23) | (80u << 16)), AudioFormat{16000, 1, 80}},
        {packed(3), AudioFormat{16000, 1, 80}},
        {"*DEV#record#1#0#+1#1", AudioFormat{16000, 2, 80}},
        {"*DEV#record#1#0", std::nullopt},
        {"*DEV#record#1#0#", std::nullopt},
        {"*DEV#record#1#0#-1", std::nullopt},
        {"*DEV#record#1#0#4294967296", std::nullopt},
        {"*DEV#record#1#0#+", std::nullopt},
    };
    // A missing, empty, negative, sign-only or beyond-32-bit format number leaves the format
    // unset, while the reading itself still parses; record checks that.
    for (const auto& row : rows) {
        auto reading = record(row.text);
        ASSERT_EQ(reading.format.has_value(), row.format.has_value()) << row.text;
        if (!row.format) continue;
        EXPECT_EQ(reading.format->sample_rate_hz, row.format->sample_rate_hz) << row.text;
        EXPECT_EQ(reading.format->channels, row.format->channels) << row.text;
        EXPECT_EQ(reading.format->frame_bytes, row.format->frame_bytes) << row.text;
    }
}

TEST(CardProtocol, RecordStatusDurationSerialAndName) {
    // After the format come the duration in ms, the file's sn and its name, at fields 6, 7 and 8.
    auto full = record("*DEV#record#1#1#1#0#65000#12#0000000012");
    EXPECT_EQ(full.duration_ms, 65000u);
    EXPECT_EQ(full.file_sn, 12);
    EXPECT_EQ(full.file_name, "0000000012");
    // A negative duration is dropped but a negative sn is kept, and a trailing empty field gives
    // an empty name rather than none.
    auto negative = record("*DEV#record#1#1#1#0#-5#-3#");
    EXPECT_EQ(negative.duration_ms, std::nullopt);
    EXPECT_EQ(negative.file_sn, -3);
    EXPECT_EQ(negative.file_name, "");
    // A non-numeric duration and sn give none, and with no field 8 there is no name.
    auto short_one = record("*DEV#record#1#1#1#0#x#y");
    EXPECT_EQ(short_one.duration_ms, std::nullopt);
    EXPECT_EQ(short_one.file_sn, std::nullopt);
    EXPECT_EQ(short_one.file_name, std::nullopt);
}

// A stream chunk is the header, the two sizes, a closing hash, then payload bytes of 0x5A.
Bytes header(std::string_view sizes, std::size_t payload) {
    Bytes chunk = bytes("*DEV#stream#" + std::string(sizes) + "#");
    chunk.resize(chunk.size() + payload, 0x5A);
    return chunk;
}

TEST(CardProtocol, StreamBlocksCompleteExactly) {
    StreamAssembler assembler;
    // The 100 payload bytes in the header chunk already count toward the announced total of 160.
    EXPECT_FALSE(push_stream_chunk(assembler, header("160#80", 100)));
    EXPECT_EQ(assembler.total, 160u);
    // 60 more bytes make exactly 160, so the block is returned and the assembler resets.
    auto block = push_stream_chunk(assembler, Bytes(60, 1));
    ASSERT_TRUE(block);
    EXPECT_EQ(block->size(), 160u);
    EXPECT_EQ(assembler.total, 0u);

    EXPECT_FALSE(push_stream_chunk(assembler, header("160#80", 100)));
    // 100 + 61 = 161 passes 160, so the partial block is dropped and the total is reset to 0.
    EXPECT_FALSE(push_stream_chunk(assembler, Bytes(61, 1))) << "overflows the announced size";
    EXPECT_EQ(assembler.total, 0u);
    EXPECT_FALSE(push_stream_chunk(assembler, Bytes(60, 1))) << "nothing is being collected any more";

    auto whole = push_stream_chunk(assembler, header("160#80", 200));
    ASSERT_TRUE(whole);
    EXPECT_EQ(whole->size(), 200u) << "a header that already holds more than the total returns all of it";
}

TEST(CardProtocol, StreamHeadersOutsideTheRulesDropTheBlock) {
    // Rejected sizes: a zero total, one byte over the 8388608 maximum, a zero second size, 100
    // with 30, non-numbers, empty or sign-only sizes, and a value past 64 bits.
    for (std::string_view sizes : {"0#80", "8388609#1", "100#0", "100#30", "x#1", "1#", "+#1", "18446744073709551616#1"}) {
        StreamAssembler assembler;
        // Starting a valid block first shows that a bad header also discards the block being
        // collected.
        EXPECT_FALSE(push_stream_chunk(assembler, header("160#80", 10)));
        EXPECT_FALSE(push_stream_chunk(assembler, header(sizes, 10))) << sizes;
        EXPECT_EQ(assembler.total, 0u) << sizes;
        EXPECT_TRUE(assembler.buffer.empty()) << sizes;
    }
    StreamAssembler assembler;
    // 8388608 is the largest total accepted; with no payload, the block stays open.
    auto max_block = header("8388608#4096", 0);
    EXPECT_FALSE(push_stream_chunk(assembler, max_block));
    EXPECT_EQ(assembler.total, 8388608u);
    // A new header replaces the open block, and its 4 payload bytes meet its total of 4 at once.
    EXPECT_TRUE(push_stream_chunk(assembler, header("+4#2", 4))) << "a leading plus is read";

    // The four "#" must lie within the first 64 bytes.
    StreamAssembler far;
    // "*DEV#stream#" is 12 bytes, so 60 digits push the third hash to offset 72.
    Bytes late = bytes("*DEV#stream#" + std::string(60, '1') + "#1#");
    EXPECT_FALSE(push_stream_chunk(far, late));
    EXPECT_EQ(far.total, 0u);
}

TEST(CardProtocol, AdvertisementMarkerSkuAndFlags) {
    // Marker at offset 2, protocol version 20 at offset 13, 14 bytes in all: no sku.
    Bytes v20 = bytes("QRKmRise");
    // One byte after the marker is skipped, then four flag bytes are read big-endian into
    // 0xA0000001, and the version byte, 20, comes next.
    v20.insert(v20.end(), {0x00, 0xA0, 0x00, 0x00, 0x01, 20});
    ASSERT_EQ(v20.size(), 14u);
    auto read = parse_advertisement(v20);
    ASSERT_TRUE(read);
    // The device code is the first three bytes, which here overlap the marker's first letter.
    EXPECT_EQ(read->device_code, "QRK");
    EXPECT_EQ(read->protocol_version, 20);
    EXPECT_EQ(read->sku, std::nullopt);
    EXPECT_EQ(read->flags, 0xA0000001u);

    Bytes v21 = v20;
    v21.back() = 21;
    EXPECT_FALSE(parse_advertisement(v21)) << "version 21 needs 18 bytes";
    // Version 21 adds a two-byte sku and a closing "KR", for 18 bytes in all.
    v21.insert(v21.end(), {'S', '1', 'K', 'R'});
    read = parse_advertisement(v21);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->sku, "S1");
    Bytes wrong_marker = v21;
    wrong_marker[17] = 'X';
    EXPECT_FALSE(parse_advertisement(wrong_marker));

    EXPECT_FALSE(parse_advertisement(bytes("KmRis")));
    // With the marker at offset 3, the version would fall at offset 14, one past these 14 bytes.
    Bytes cut = bytes("QRCKmRise");
    cut.insert(cut.end(), {0x01, 0x80, 0x00, 0x00, 0x00});
    EXPECT_FALSE(parse_advertisement(cut)) << "too short after the marker";
    Bytes no_marker = v20;
    no_marker[3] = 'M';
    EXPECT_FALSE(parse_advertisement(no_marker));
    Bytes control = v20;
    // Device code bytes must be printable ASCII; a control byte or a byte of 0xC3 rejects the
    // advertisement.
    control[0] = 0x07;
    EXPECT_FALSE(parse_advertisement(control)) << "the device code must be printable";
    Bytes high = v20;
    high[1] = 0xC3;
    EXPECT_FALSE(parse_advertisement(high)) << "bytes outside ASCII are refused";

    // First match wins; the byte after the marker is not read.
    Bytes twice = bytes("KmRise");
    // With the marker at offset 0, 0xFF is the skipped byte, 0x20 0 0 0 are the flags and 5 is the
    // version; the second marker is never reached.
    twice.insert(twice.end(), {0xFF, 0x20, 0, 0, 0, 5});
    const Bytes again = bytes("KmRise");
    twice.insert(twice.end(), again.begin(), again.end());
    read = parse_advertisement(twice);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->device_code, "KmR");
    EXPECT_EQ(read->flags, 0x20000000u);
    EXPECT_EQ(read->protocol_version, 5);
}

}  // namespace
}  // namespace quarn::recording_card::protocol
