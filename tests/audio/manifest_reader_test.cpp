/*
 * Checks parse_track_manifest and read_track_manifest, which yield either a TrackManifest or an
 * error string. A manifest is accepted as an object with named members or as an array with
 * positional elements. Unknown keys are skipped and nulls of optional members count as absent.
 * Every rejection must reproduce an exact message with a one-based line and column. The file
 * reader adds errors for a missing file and for bytes that are not UTF-8.
 */
#include <gtest/gtest.h>

#include "audio/signal_test_support.h"
#include "audio/tracks.h"
#include "audio/wav_test_support.h"

namespace quarn::audio {
namespace {

// Holds the four required members with the object left open, so tests append further members or a
// closing brace.
const std::string kBase = R"({"version":1,"engine":"none","sampleRate":48000,"tracks":[])";

// Builds `levels` nested empty arrays, e.g. nested(3) is "[[[]]]".
std::string nested(int levels) { return std::string(levels, '[') + std::string(levels, ']'); }

TEST(ManifestReader, RefusesWithTheTextsAndPositionsOfTheSharedFormat) {
    // The column points at the character where parsing stopped: in [1,"none",48000] it is 16, the
    // closing bracket. Extra spaces move the duplicate-key column from 22 to 24.
    // 99999999999999999999 and -0 are reported as floats, so no integer member accepts them. Array
    // forms must have exactly 9 elements. The last row fails at column 133: the 5 characters of
    // {"x": plus the 128th opening bracket.
    const std::vector<std::pair<std::string, std::string>> rows = {
        {"", "EOF while parsing a value at line 1 column 0"},
        {"5", "invalid type: integer `5`, expected struct TrackManifest at line 1 column 1"},
        {R"("x")", R"(invalid type: string "x", expected struct TrackManifest at line 1 column 3)"},
        {R"({"version":1,"engine":"none"})", "missing field `sampleRate` at line 1 column 29"},
        {R"({"engine":"none","sampleRate":48000,"tracks":[]})", "missing field `version` at line 1 column 48"},
        {R"([1,"none",48000])", "invalid length 3, expected struct TrackManifest with 9 elements at line 1 column 16"},
        {"[]", "invalid length 0, expected struct TrackManifest with 9 elements at line 1 column 2"},
        {R"({"version":1,"version":1})", "duplicate field `version` at line 1 column 22"},
        {R"({"version":1, "version" :1})", "duplicate field `version` at line 1 column 24"},
        {R"([1,"none",48000,[["mic","mic.wav","Mic",false,16000,1]]])",
         "unknown variant `Mic`, expected `mic` or `system` at line 1 column 39"},
        {kBase + R"(,"gaps":[{"track":"mic_raw","startMs":-5,"endMs":10,"reason":"x"}]})",
         "invalid value: integer `-5`, expected u64 at line 1 column 99"},
        {R"({"version":1,"engine":"none","sampleRate":16000.0})",
         "invalid type: floating point `16000.0`, expected u32 at line 1 column 49"},
        {R"([1,"none",48000,[["mic","mic.wav","mic",false,16000,70000]]])",
         "invalid value: integer `70000`, expected u16 at line 1 column 57"},
        {kBase + "} x", "trailing characters at line 1 column 62"},
        {R"([1,"none",48000,[],[],null,null,null,[],5])", "trailing characters at line 1 column 41"},
        {R"([1,"none",48000,[],[],null,null,null,[],])", "trailing comma at line 1 column 41"},
        {R"({"tracks":null})", "invalid type: null, expected a sequence at line 1 column 14"},
        {R"({"degradedIntervalsMs":null})", "invalid type: null, expected a sequence at line 1 column 27"},
        {R"({"gaps":null})", "invalid type: null, expected a sequence at line 1 column 12"},
        {R"({"degradedIntervalsMs":[[5]]})", "invalid length 1, expected an array of length 2 at line 1 column 27"},
        {R"({"degradedIntervalsMs":[[1,2,3]]})", "trailing characters at line 1 column 30"},
        {R"({"version":99999999999999999999})", "invalid type: floating point `1e20`, expected u32 at line 1 column 31"},
        {R"({"version":1e2})", "invalid type: floating point `100.0`, expected u32 at line 1 column 14"},
        {R"({"version":-0})", "invalid type: floating point `-0.0`, expected u32 at line 1 column 13"},
        {R"({"version":0.000001})", "invalid type: floating point `1e-6`, expected u32 at line 1 column 19"},
        {R"({"version":true})", "invalid type: boolean `true`, expected u32 at line 1 column 15"},
        {R"({"version":"1"})", R"(invalid type: string "1", expected u32 at line 1 column 14)"},
        {R"({"version":[]})", "invalid type: sequence, expected u32 at line 1 column 11"},
        {R"({"version":{}})", "invalid type: map, expected u32 at line 1 column 11"},
        {R"({"version":01})", "invalid number at line 1 column 13"},
        {R"({"version":1.5e400})", "number out of range at line 1 column 18"},
        {R"({"version":1)", "EOF while parsing an object at line 1 column 12"},
        {R"({5:1})", "key must be a string at line 1 column 2"},
        {R"({"version" 1})", "expected `:` at line 1 column 12"},
        {R"({"version":1,})", "trailing comma at line 1 column 14"},
        {R"({"version":1 "engine":"none"})", "expected `,` or `}` at line 1 column 14"},
        {"{\n  \"version\": 1,\n  \"engine\": 5\n}", "invalid type: integer `5`, expected a string at line 3 column 13"},
        {R"({"version":1,"engine":"none","sampleRate":48000,"tracks":[{"id":"a"}]})",
         "missing field `file` at line 1 column 68"},
        {R"({"devices":5})", "invalid type: integer `5`, expected struct Devices at line 1 column 12"},
        {R"({"devices":{"mic":"x"}})", R"(invalid type: string "x", expected struct DeviceInfo at line 1 column 21)"},
        {R"({"gaps":[["mic_raw",1,2]]})", "invalid length 3, expected struct GapRecord with 4 elements at line 1 column 24"},
        {R"({"gaps":[{"track":"a","startMs":1,"endMs":2}]})", "missing field `reason` at line 1 column 44"},
        {R"({"tracks":[[]]})", "invalid length 0, expected struct TrackEntry with 8 elements at line 1 column 13"},
        {R"([1,"none",48000,[["mic","mic.wav",5,false,16000,1]]])",
         "invalid type: integer `5`, expected string or map at line 1 column 35"},
        {R"([1,"none",48000,[["mic","mic.wav",{"mic":5},false,16000,1]]])",
         "invalid type: integer `5`, expected unit at line 1 column 42"},
        {R"([1,"none",48000,[["mic","mic.wav",{"mic":null,"x":1},false,16000,1]]])",
         "invalid value: map, expected map with a single key at line 1 column 52"},
        {R"([1,"none",48000,[["mic","mic.wav",{"Mic":null},false,16000,1]]])",
         "unknown variant `Mic`, expected `mic` or `system` at line 1 column 40"},
        {R"({"tracks":[{"processed":1}]})", "invalid type: integer `1`, expected a boolean at line 1 column 25"},
        {R"({"engine":"\x"})", "invalid escape at line 1 column 13"},
        {"{\"engine\":\"a\tb\"}", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 13"},
        {R"({"engine":"\udc00"})", "lone leading surrogate in hex escape at line 1 column 17"},
        {R"({"engine":"\ud800x"})", "unexpected end of hex escape at line 1 column 18"},
        {R"({"engine":"ab)", "EOF while parsing a string at line 1 column 13"},
        {R"({"zzz":{"a":[1,{"b":null}],"c":"\u00e9"}})", "missing field `version` at line 1 column 41"},
        {R"({"zzz":[1,}})", "expected value at line 1 column 11"},
        {R"({"zzz":[1 2]})", "expected `,` or `]` at line 1 column 11"},
        {R"({"zzz":tru})", "expected ident at line 1 column 11"},
        {R"({"zzz":"a\q"})", "invalid escape at line 1 column 11"},
        {R"({"engine":5})", "invalid type: integer `5`, expected a string at line 1 column 11"},
        {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
        {R"({"x":)" + nested(128) + "}", "recursion limit exceeded at line 1 column 133"},
    };
    // Every row must be refused; ASSERT stops the test at the first text that parses, so later
    // rows are not checked.
    for (const auto& [text, message] : rows) {
        auto manifest = parse_track_manifest(text);
        ASSERT_FALSE(manifest) << text;
        EXPECT_EQ(manifest.error(), message) << text;
    }
}

TEST(ManifestReader, ObjectFormWithOnlyRequiredMembers) {
    auto manifest = parse_track_manifest(kBase + "}");
    ASSERT_TRUE(manifest) << manifest.error();
    // With only the required members, every optional member stays nullopt and every list stays
    // empty.
    EXPECT_EQ(*manifest, (TrackManifest{1, "none", 48000, {}, {}, std::nullopt, std::nullopt, std::nullopt, {}}));
}

TEST(ManifestReader, ArrayForms) {
    // A four-element array is accepted, the same required prefix as the object form.
    auto manifest = parse_track_manifest(R"([1,"none",48000,[]])");
    ASSERT_TRUE(manifest) << manifest.error();
    EXPECT_EQ(manifest->version, 1u);
    EXPECT_EQ(manifest->engine, "none");
    EXPECT_TRUE(manifest->tracks.empty());

    // A track array of 6 elements leaves its two trailing optional members absent; the short
    // devices array ["ep"] fills the other device fields with the values checked below.
    manifest = parse_track_manifest(
        R"([2,"gate",44100,[["mic","mic.wav","mic",false,16000,1]],[[1,2]],"s",null,[["ep"],[]],[["mic_raw",1,2,"r"]]])");
    ASSERT_TRUE(manifest) << manifest.error();
    EXPECT_EQ(manifest->tracks, (std::vector<TrackEntry>{{"mic", "mic.wav", TrackRole::Mic, false, 16000, 1, std::nullopt, std::nullopt}}));
    EXPECT_FALSE(manifest->tracks[0].bits_per_sample);
    EXPECT_FALSE(manifest->tracks[0].sample_format);
    EXPECT_EQ(manifest->degraded_intervals_ms, (std::vector<Interval>{{1, 2}}));
    EXPECT_EQ(manifest->session_id, "s");
    EXPECT_FALSE(manifest->created_at);
    EXPECT_EQ(manifest->devices, (Devices{DeviceInfo{"ep", "", false, true}, DeviceInfo{}}));
    EXPECT_EQ(manifest->gaps, (std::vector<GapRecord>{{"mic_raw", 1, 2, "r"}}));
}

TEST(ManifestReader, NullsOfOptionalMembersCountAsAbsent) {
    // Dropping the final "[]" of kBase lets this text supply its own tracks array.
    auto manifest = parse_track_manifest(
        kBase.substr(0, kBase.size() - 2) +
        R"([{"id":"mic","file":"mic.wav","role":"mic","processed":false,"sampleRate":16000,"channels":1,"bitsPerSample":null,"sampleFormat":null}],"sessionId":null,"createdAt":null,"devices":null})");
    ASSERT_TRUE(manifest) << manifest.error();
    EXPECT_FALSE(manifest->session_id);
    EXPECT_FALSE(manifest->created_at);
    EXPECT_FALSE(manifest->devices);
    EXPECT_FALSE(manifest->tracks.at(0).bits_per_sample);

    // A null device is absent, while a device object with only endpointId gets "", false and true
    // for its other fields.
    manifest = parse_track_manifest(kBase + R"(,"devices":{"mic":null,"system":{"endpointId":"x"}}})");
    ASSERT_TRUE(manifest) << manifest.error();
    EXPECT_EQ(manifest->devices, (Devices{std::nullopt, DeviceInfo{"x", "", false, true}}));
}

TEST(ManifestReader, UnknownKeysAndRoleFormsAndEscapes) {
    // Covers a leading CRLF, an unknown key with nested values, a surrogate-pair escape that
    // decodes to one emoji, both role spellings as a single-key object with a null value, an
    // unknown member inside a track and trailing whitespace.
    auto manifest = parse_track_manifest(
        "\r\n {\"zzz\": {\"deep\": [1, -2.5e3, true, null, {\"k\": \"\\\"\"}]},\n"
        R"( "version": 1, "engine": "\u00e9\uD83D\uDE00", "sampleRate": 48000, "tracks": [)"
        R"({"id":"a","file":"a.wav","role":{"system":null},"processed":true,"sampleRate":1,"channels":2,"x":[]},)"
        R"({"id":"b","file":"b.wav","role":{ "mic" : null },"processed":false,"sampleRate":1,"channels":1}]} )"
        "\t\n");
    ASSERT_TRUE(manifest) << manifest.error();
    EXPECT_EQ(manifest->engine, "é😀");
    ASSERT_EQ(manifest->tracks.size(), 2u);
    EXPECT_EQ(manifest->tracks[0].role, TrackRole::System);
    EXPECT_EQ(manifest->tracks[1].role, TrackRole::Mic);
}

TEST(ManifestReader, NestingUpToTheLimitIsAccepted) {
    // 127 nested arrays plus the outer object are accepted, one level below the row that fails
    // with the recursion limit.
    auto manifest = parse_track_manifest(R"({"x":)" + nested(127) + "," + kBase.substr(1) + "}");
    EXPECT_TRUE(manifest) << manifest.error();
}

TEST(ManifestReader, FileErrors) {
    signal_test::TempDir dir;
    // A missing file reports the operating system error text.
    EXPECT_EQ(read_track_manifest(dir.path() / "tracks.json").error(), "No such file or directory (os error 2)");
    wav_test::write_bytes(dir.path() / "tracks.json", "{\"engine\":\"\xFF\"}");
    // A 0xFF byte makes the file invalid UTF-8, which is rejected before any JSON parsing.
    EXPECT_EQ(read_track_manifest(dir.path() / "tracks.json").error(), "stream did not contain valid UTF-8");
    wav_test::write_bytes(dir.path() / "tracks.json", "{}");
    // For an empty object, the missing-member error is placed at the closing brace, column 2.
    EXPECT_EQ(read_track_manifest(dir.path() / "tracks.json").error(), "missing field `version` at line 1 column 2");
}

}  // namespace
}  // namespace quarn::audio
