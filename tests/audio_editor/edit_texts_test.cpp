// The texts an edit hands ffmpeg and the text it makes of ffmpeg's standard error.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "audio_editor/audio_editor.h"

namespace quarn::audio_editor {
namespace {

// Whole numbers lose their fraction, 0.1 + 0.2 keeps all 17 significant digits, and both 1e-7 and
// 1e21 are written out in full without an exponent.
TEST(NumberText, ShortestDecimalWithoutExponent) {
    struct Case {
        double value;
        std::string text;
    } cases[] = {
        {12.0, "12"},   {0.6, "0.6"},    {0.5, "0.5"},     {1.25, "1.25"}, {-35.0, "-35"},
        {0.1 + 0.2, "0.30000000000000004"}, {0.0000001, "0.0000001"}, {30.0, "30"}, {0, "0"},
        {12.5, "12.5"}, {-2, "-2"},      {1e21, "1000000000000000000000"},
    };
    for (const Case& c : cases) EXPECT_EQ(number_text(c.value), c.text) << c.value;
}

// Defaults are a 0.6 s minimum silence, -35 dB and 0.25 s padding. The duration is held at 0.1 or
// more (0.05 gives 0.1). The padding is held at no more than half the duration (2 with 1.5 gives
// 1, 0.3 gives 0.15) and at no less than 0, so -1 and -0.0 both print 0. The threshold passes
// through as given, even a positive 5.
TEST(SilenceFilter, DefaultsAndBounds) {
    constexpr auto none = std::nullopt;
    struct Case {
        std::optional<double> threshold, min_silence, padding;
        std::string duration, threshold_text, silence;
    } cases[] = {
        {none, none, none, "0.6", "-35", "0.25"},
        {none, 0.05, none, "0.1", "-35", "0.05"},
        {none, 2, 1.5, "2", "-35", "1"},
        {none, 0.3, none, "0.3", "-35", "0.15"},
        {none, 0.7, none, "0.7", "-35", "0.25"},
        {none, none, -1, "0.6", "-35", "0"},
        {none, none, -0.0, "0.6", "-35", "0"},
        {-42.5, none, none, "0.6", "-42.5", "0.25"},
        {5, none, none, "0.6", "5", "0.25"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(silence_filter(c.threshold, c.min_silence, c.padding),
                  "silenceremove=stop_periods=-1:stop_duration=" + c.duration + ":stop_threshold=" + c.threshold_text +
                      "dB:stop_silence=" + c.silence);
    }
    // Pins the enhancement filter text to its 57 characters, the chain edits_test expects ffmpeg
    // to receive.
    EXPECT_EQ(kEnhanceFilter.size(), 57u);
}

// Feeds the text to a StderrTail and returns the lines its finish keeps.
std::vector<std::string> tail_of(std::string_view bytes) {
    StderrTail tail;
    // Fed in pieces of 7 bytes, as a pipe hands them over, splitting lines and characters.
    for (std::size_t at = 0; at < bytes.size(); at += 7) tail.feed(bytes.substr(at, 7));
    return tail.finish();
}

TEST(StderrTail, LinesAsTheRunnerKeepsThem) {
    using Lines = std::vector<std::string>;
    // Empty and whitespace-only lines are dropped, including U+3000 and a stray carriage return. A
    // lone CR ends a line just as LF does, and trailing spaces are trimmed while leading ones
    // stay.
    EXPECT_EQ(tail_of("a\n\nb\n"), (Lines{"a", "b"}));
    EXPECT_EQ(tail_of(""), Lines{});
    EXPECT_EQ(tail_of(" \t\n\u3000\r\n"), Lines{});
    EXPECT_EQ(tail_of("x\r\ny"), (Lines{"x", "y"}));  // a last line without a line end counts
    EXPECT_EQ(tail_of("size=1\rsize=2\r"), (Lines{"size=1", "size=2"}));
    EXPECT_EQ(tail_of("  x  \n"), (Lines{"  x"}));

    std::string twenty;
    for (int i = 1; i <= 20; ++i) twenty += "line " + std::to_string(i) + "\n";
    Lines last_twelve;
    for (int i = 9; i <= 20; ++i) last_twelve.push_back("line " + std::to_string(i));
    EXPECT_EQ(tail_of(twenty), last_twelve);

    // 1,000 bytes on one line: its first 800 bytes decoded, cut to 200 characters.
    std::string wide;
    for (int i = 0; i < 333; ++i) wide += "\xE4\xBD\xA0";  // 999 bytes of "你"
    wide += "z\n";
    // 800 of the 999 bytes are 266 whole three-byte characters plus two stray bytes, and the cut
    // to 200 characters drops the partial one.
    auto lines = tail_of(wide);
    ASSERT_EQ(lines.size(), 1u);
    std::string expected;
    for (int i = 0; i < 200; ++i) expected += "\xE4\xBD\xA0";
    EXPECT_EQ(lines[0], expected);
    // 800 bytes end inside a character: the part becomes U+FFFD, which is kept if it falls in the 200.
    std::string ascii(1000, 'a');
    lines = tail_of(ascii + "\n");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], std::string(200, 'a'));
    // Each invalid byte decodes to its own U+FFFD.
    EXPECT_EQ(tail_of("\xFF\xFE ok\n"), (Lines{"\xEF\xBF\xBD\xEF\xBF\xBD ok"}));
}

TEST(FfmpegFailureText, JoinsTheTailAndKeepsItsLast400Characters) {
    // With no lines the text is the fixed prefix alone; otherwise it is the prefix, a full-width
    // colon and the lines joined with " | ".
    EXPECT_EQ(ffmpeg_failure_text({}), "FFmpeg 处理音频失败");
    EXPECT_EQ(ffmpeg_failure_text({"a", "b"}), "FFmpeg 处理音频失败：a | b");
    std::vector<std::string> long_tail;
    std::string joined;
    for (int i = 0; i < 10; ++i) {
        long_tail.push_back(std::string(97, static_cast<char>('a' + i)));
        joined += (i ? " | " : "") + long_tail.back();
    }
    ASSERT_EQ(joined.size(), 997u);
    // Ten 97-character lines with nine 3-character separators join to 997 characters, so the last
    // 400 start at 597.
    EXPECT_EQ(ffmpeg_failure_text(long_tail), "FFmpeg 处理音频失败：" + joined.substr(597));
    // Characters, not bytes.
    std::string chinese;
    for (int i = 0; i < 500; ++i) chinese += "\xE4\xBD\xA0";
    std::string last400;
    for (int i = 0; i < 400; ++i) last400 += "\xE4\xBD\xA0";
    // 500 three-byte characters keep their last 400 characters, which are 1200 bytes.
    EXPECT_EQ(ffmpeg_failure_text({chinese}), "FFmpeg 处理音频失败：" + last400);
}

}  // namespace
}  // namespace quarn::audio_editor
