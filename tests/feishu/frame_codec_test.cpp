/*
 * Pins the frame codec in ws.h. It checks golden encodings that must round-trip, and decoding
 * rules for out-of-range, repeated, unknown and malformed protobuf fields. It checks the exact
 * error text for each broken input, header lookup that ignores ASCII case, and count parsing.
 * Every stored fuzz input is passed through fuzzing::check_frame. Cases live in tables and each
 * failure message carries the case name, so a new rule is one more row.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>

#include "feishu/ws.h"
#include "frame_fuzz_input.h"

namespace quarn::feishu::ws {
namespace {

// Each integer is truncated to a char, so tests can write bytes above 0x7F without escape
// sequences.
std::string bytes(std::initializer_list<int> values) {
    std::string out;
    for (int value : values) out.push_back(static_cast<char>(value));
    return out;
}

// Two uppercase hex digits per byte, separated by single spaces, so a golden mismatch shows which
// byte differs: bytes({0x08, 0xAC}) becomes "08 AC".
std::string hex(std::string_view data) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string out;
    // unsigned char keeps bytes of 0x80 and above from turning negative before the shift.
    for (unsigned char c : data) {
        if (!out.empty()) out += ' ';
        out += kDigits[c >> 4];
        out += kDigits[c & 15];
    }
    return out;
}

TEST(FrameCodec, EncodesGoldenBytes) {
    WsFrame ping{.service = 7, .headers = {{"type", "ping"}}};
    WsFrame ack{.seq_id = 300, .log_id = 1, .service = 7, .method = kDataMethod,
                .headers = {{"type", "event"}, {"biz_rt", "0"}}, .payload = R"({"code":200})"};
    struct Case {
        std::string name;
        WsFrame frame;
        std::string expected;
    } cases[] = {
        {"all defaults: the four numbers even when 0", {}, "08 00 10 00 18 00 20 00"},
        {"a header with empty texts", {.headers = {{"", ""}}}, "08 00 10 00 18 00 20 00 2A 04 0A 00 12 00"},
        {"method -1 takes ten bytes", {.method = -1}, "08 00 10 00 18 00 20 FF FF FF FF FF FF FF FF FF 01"},
        {"a ping", ping, "08 00 10 00 18 07 20 00 2A 0C 0A 04 74 79 70 65 12 04 70 69 6E 67"},
        {"an acknowledgement",
         ack,
         "08 AC 02 10 01 18 07 20 01 2A 0D 0A 04 74 79 70 65 12 05 65 76 65 6E 74 2A 0B 0A 06 62 69 7A 5F 72 74 12 "
         "01 30 42 0C 7B 22 63 6F 64 65 22 3A 32 30 30 7D"},
    };
    // Checks both directions: the exact encoded bytes, then that decoding them gives back an equal
    // frame.
    for (const auto& c : cases) {
        const std::string encoded = encode_frame(c.frame);
        EXPECT_EQ(hex(encoded), c.expected) << c.name;
        auto decoded = decode_frame(encoded);
        ASSERT_TRUE(decoded) << c.name << ": " << decoded.error();
        EXPECT_EQ(*decoded, c.frame) << c.name;
    }
}

TEST(FrameCodec, DecodesByTheWireFormatsRules) {
    struct Case {
        std::string name;
        std::string given;
        WsFrame expected;
    } cases[] = {
        {"empty message: defaults", "", {}},
        {"service above 32 bits keeps its low 32", bytes({0x18, 0x85, 0x80, 0x80, 0x80, 0x10}), {.service = 5}},
        {"method above 32 bits keeps its low 32", bytes({0x20, 0x81, 0x80, 0x80, 0x80, 0x10}), {.method = 1}},
        {"a ten-byte varint ending in 01 sets bit 63",
         bytes({0x08, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}),
         {.seq_id = std::numeric_limits<std::uint64_t>::max()}},
        {"fields 6 and 7 of every usable wire type are skipped",
         bytes({0x30, 0x01, 0x31, 1, 2, 3, 4, 5, 6, 7, 8, 0x32, 0x01, 0x00, 0x3D, 1, 2, 3, 4, 0x10, 0x09}),
         {.log_id = 9}},
        {"a known field with another wire type is skipped as protocol buffers do",
         bytes({0x0A, 0x01, 0x05, 0x10, 0x02}), {.log_id = 2}},
        {"the second payload replaces the first", bytes({0x42, 0x01, 'a', 0x42, 0x01, 'b'}), {.payload = "b"}},
        {"two headers, in order",
         bytes({0x2A, 0x06, 0x0A, 0x01, 'k', 0x12, 0x01, 'v', 0x2A, 0x03, 0x0A, 0x01, 'k'}),
         {.headers = {{"k", "v"}, {"k", ""}}}},
        {"a later key inside a header replaces the earlier",
         bytes({0x2A, 0x06, 0x0A, 0x01, 'a', 0x0A, 0x01, 'b'}), {.headers = {{"b", ""}}}},
        {"header texts that are not UTF-8 are decoded leniently", bytes({0x2A, 0x03, 0x12, 0x01, 0xFF}),
         {.headers = {{"", "\xEF\xBF\xBD"}}}},
    };
    // Every input must decode. Expected frames name only the fields that differ from the defaults,
    // so any other field left nonzero fails the comparison.
    for (const auto& c : cases) {
        auto decoded = decode_frame(c.given);
        ASSERT_TRUE(decoded) << c.name << ": " << decoded.error();
        EXPECT_EQ(*decoded, c.expected) << c.name;
    }
}

TEST(FrameCodec, RefusesBrokenMessagesWithWhatBroke) {
    struct Case {
        std::string name;
        std::string given;
        std::string error;
    } cases[] = {
        {"ends inside a varint", bytes({0x08, 0x80}), "truncated protobuf varint"},
        {"ends inside a key", bytes({0x80}), "truncated protobuf varint"},
        {"a varint whose tenth byte goes on", bytes({0x08, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x80, 0x01}),
         "protobuf varint too long"},
        {"a payload longer than the message", bytes({0x42, 0x05, 'a'}), "truncated protobuf field"},
        {"a length near 2^64", bytes({0x42, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01, 'a'}),
         "truncated protobuf field"},
        {"a header key longer than its header, bytes left outside",
         bytes({0x2A, 0x02, 0x0A, 0x05, 'a', 'a', 'a', 'a', 'a'}), "truncated protobuf field"},
        {"a fixed64 cut short", bytes({0x31, 1, 2, 3}), "truncated protobuf field"},
        {"a fixed32 cut short", bytes({0x35, 1, 2}), "truncated protobuf field"},
        {"a group start", bytes({0x4B}), "unsupported protobuf wire type 3"},
        {"a group end", bytes({0x4C}), "unsupported protobuf wire type 4"},
        {"wire type 6", bytes({0x4E}), "unsupported protobuf wire type 6"},
        {"wire type 7 inside a header", bytes({0x2A, 0x01, 0x0F}), "unsupported protobuf wire type 7"},
        {"field number 0", bytes({0x00, 0x00}), "invalid protobuf field number 0"},
    };
    // Each broken input must fail with exactly its own text; several different faults share
    // "truncated protobuf field".
    for (const auto& c : cases) {
        auto decoded = decode_frame(c.given);
        ASSERT_FALSE(decoded) << c.name;
        EXPECT_EQ(decoded.error(), c.error) << c.name;
    }
}

TEST(FrameCodec, FindsHeadersIgnoringAsciiCase) {
    // Lookup returns the first match and folds only ASCII letters. TYPE finds event, not second;
    // typ and types miss; äb does not find ÄB.
    const std::vector<WsHeader> headers = {{"type", "event"}, {"Sum", "3"}, {"TYPE", "second"}, {"ÄB", "x"}};
    struct Case {
        std::string key;
        std::optional<std::string> value;
    } cases[] = {{"TYPE", "event"}, {"type", "event"}, {"sum", "3"}, {"typ", std::nullopt},
                 {"types", std::nullopt}, {"äb", std::nullopt}, {"ÄB", "x"}, {"seq", std::nullopt}};
    for (const auto& c : cases) {
        auto found = find_header(headers, c.key);
        EXPECT_EQ(found ? std::optional<std::string>(*found) : std::nullopt, c.value) << c.key;
    }
}

TEST(FrameCodec, ParsesCounts) {
    struct Case {
        std::string text;
        std::optional<std::uint64_t> value;
    } cases[] = {{"12", 12},
                 {"+7", 7},
                 {"0", 0},
                 {"18446744073709551615", std::numeric_limits<std::uint64_t>::max()},
                 {"18446744073709551616", std::nullopt},
                 {"99999999999999999999", std::nullopt},
                 {"", std::nullopt},
                 {"+", std::nullopt},
                 {"-1", std::nullopt},
                 {" 1", std::nullopt},
                 {"1 ", std::nullopt},
                 {"1a", std::nullopt},
                 {"++1", std::nullopt}};
    // Only digits, with at most one leading +, up to the 64-bit maximum are accepted; other signs,
    // spaces, letters and overflow give no value.
    for (const auto& c : cases) EXPECT_EQ(parse_count(c.text), c.value) << '"' << c.text << '"';
}

// Every fuzz seed, and every input the fuzzer once found troublesome (kept beside them), decodes
// and survives a second trip through the codec, or fails with one of the codec's texts.
TEST(FrameCodec, FuzzCorpusDecodesOrFailsWithACodecText) {
    // The path is pasted onto QUARN_SOURCE_DIR as a string literal, so it does not depend on the
    // working directory.
    const std::filesystem::path corpus = QUARN_SOURCE_DIR "/tests/feishu/fuzz_corpus";
    int inputs = 0;
    for (const auto& entry : std::filesystem::directory_iterator(corpus)) {
        std::ifstream in(entry.path(), std::ios::binary);
        // Binary mode keeps every byte as stored.
        const std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        ++inputs;
        auto checked = fuzzing::check_frame(data);
        EXPECT_TRUE(checked) << entry.path().filename() << ": " << checked.error();
    }
    // Keeps an empty corpus directory from letting the loop pass without checking anything.
    EXPECT_GT(inputs, 0);
}

}  // namespace
}  // namespace quarn::feishu::ws
