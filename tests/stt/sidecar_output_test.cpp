// What the engines make of their sidecars' output: transcript segments from engine segments, the
// short reasons of failed children, and run folders.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>

#include <nlohmann/json.hpp>

#include "stt/stt.h"

namespace quarn::stt {
namespace {

// Complete offsets in milliseconds win over start. start and end are in seconds and are truncated
// toward zero: 1.2345 gives 1234, and -0.0019 gives -1. 1e300 clamps to the int64 maximum.
// Incomplete offsets fall through to startMs. A fractional startMs, a string or a null counts as
// 0.
TEST(NormalizeSegment, TimesInEveryFormTheFirstThatFitsWins) {
    struct Case {
        Json value;
        std::int64_t start, end;
    };
    for (const auto& [value, start, end] : std::vector<Case>{
             {{{"text", "a"}, {"offsets", {{"from", 1500}, {"to", 2500}}}, {"start", 9}}, 1500, 2500},
             {{{"text", "a"}, {"start", 1.2345}, {"end", 2}}, 1234, 2000},
             {{{"text", "a"}, {"startMs", 10.5}}, 0, 0},
             {{{"text", "a"}, {"offsets", {{"from", 1.5}}}, {"startMs", 7}, {"endMs", 9}}, 7, 9},
             {{{"text", "a"}, {"start", -0.0019}, {"end", 1e300}}, -1, std::numeric_limits<std::int64_t>::max()},
             {{{"text", "a"}, {"start", "1"}, {"end", nullptr}}, 0, 0},
         }) {
        auto segment = normalize_segment(0, value);
        ASSERT_TRUE(segment) << value.dump();
        EXPECT_EQ((*segment)["startMs"], start) << value.dump();
        EXPECT_EQ((*segment)["endMs"], end) << value.dump();
    }
}

// The id is the position plus one, so 2 gives seg-3. The text is trimmed, including the
// ideographic space. A string speaker gives the id, the name and the raw label, but a numeric one
// leaves all three null here. Blank text, non-string text, no text, or a non-object yields no
// segment.
TEST(NormalizeSegment, TextSpeakerAndIdByPosition) {
    EXPECT_EQ(normalize_segment(2, Json{{"text", "\u3000 hi \n"}, {"speaker", "A"}}),
              (Json{{"id", "seg-3"}, {"text", "hi"}, {"startMs", 0}, {"endMs", 0}, {"speakerId", "spk-A"},
                    {"speakerName", "A"}, {"rawSpeaker", "A"}}));
    auto numbered = normalize_segment(0, Json{{"text", "x"}, {"speaker", 1}});
    ASSERT_TRUE(numbered);
    for (const char* key : {"speakerId", "speakerName", "rawSpeaker"}) EXPECT_TRUE((*numbered)[key].is_null()) << key;
    for (const Json& dropped : {Json{{"text", "   "}}, Json{{"text", 5}}, Json{{"start", 1}}, Json("text")})
        EXPECT_FALSE(normalize_segment(0, dropped)) << dropped.dump();
}

// Any invalid UTF-8 byte rejects the whole string.
TEST(BytesAsUtf8, OnlyWellFormedText) {
    EXPECT_EQ(bytes_as_utf8("ggml-small.bin"), "ggml-small.bin");
    EXPECT_FALSE(bytes_as_utf8("bad\xff"));
}

// "\r\n" ends a line, and a lone "\r" keeps only what follows it. Lines that start with size= or
// frame= are dropped as progress. The last three remaining lines are trimmed and joined with " |
// ", so the banner falls off. A line is cut to 120 characters. If nothing remains, a fixed text is
// returned.
TEST(ConversionFailureReason, KeepsTheLastErrorLinesWithoutProgress) {
    std::string long_line(300, 'e');
    struct Case {
        std::string err, reason;
    };
    for (const auto& [err, reason] : std::vector<Case>{
             {"banner\nfirst\r\nsecond\nthird\nsize=1kB\nframe=2\r\nsize=3kB\n", "first | second | third"},
             {"a\rreal error  \n\n", "real error"},
             {long_line + "\n", std::string(120, 'e')},
             {"size=1\nframe=2\n  \n", "ffmpeg 未输出原因"},
             {"", "ffmpeg 未输出原因"},
         })
        EXPECT_EQ(ffmpeg_failure_reason(err), reason) << err;
}


// Lines showing failure words, such as ERROR, failed, cannot, Invalid, "no space left" or "Out Of
// Memory", win, and the last three of them are kept, so "a failed" falls off. Otherwise the last
// three informative lines are kept; timing, system_info, ggml_init, "Load time" and "-->"
// transcript lines don't count as informative. If none remain, a fixed text is returned.
TEST(SidecarErrorReason, ErrorLinesElseInformativeLines) {
    struct Case {
        std::string err, reason;
    };
    for (const auto& [err, reason] : std::vector<Case>{
             {"loading model\nERROR: bad header\nwhisper_print_timings: total\n", "ERROR: bad header"},
             {"whisper_print_timings: 1\n[00:00.000 --> 00:01.000] hi\n", "转写组件未输出原因"},
             {"a failed\nb cannot\nc Invalid\nd no space left\nplain\n", "b cannot | c Invalid | d no space left"},
             {"one\ntwo\r\nx\rthree\nsystem_info: n\nggml_init\nLoad time 3\n[ no arrow\n",
              "two | three | [ no arrow"},
             {"", "转写组件未输出原因"},
             {"std::bad_alloc: Out Of Memory\n", "std::bad_alloc: Out Of Memory"},
         })
        EXPECT_EQ(sidecar_error_reason(err), reason) << err;
}

// Each run folder is a fresh child of the temporary directory, named "quarn-stt-" plus 36
// characters and created with mode 0700. The guard removes the folder and everything inside it
// when it goes out of scope, and two folders never share a path.
TEST(RunDir, PrivateFolderRemovedWithItsContents) {
    fs::path dir;
    {
        auto created = create_run_dir();
        ASSERT_TRUE(created) << created.error();
        RunDirGuard guard(*created);
        dir = guard.path();
        EXPECT_EQ(dir.parent_path(), fs::temp_directory_path());
        EXPECT_TRUE(dir.filename().string().starts_with("quarn-stt-"));
        EXPECT_EQ(dir.filename().string().size(), std::string("quarn-stt-").size() + 36);
        struct stat info {};
        ASSERT_EQ(::stat(dir.c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 0777, 0700u);
        fs::create_directories(dir / "inner");
        std::ofstream(dir / "inner" / "input.wav") << "RIFF";
        // value() throws if creation fails, so this line requires a second folder to be created.
        RunDirGuard other(create_run_dir().value());
        EXPECT_NE(other.path(), dir);
    }
    EXPECT_FALSE(fs::exists(dir));
}

}  // namespace
}  // namespace quarn::stt
