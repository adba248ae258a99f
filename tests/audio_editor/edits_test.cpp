// The four edits through their commands with Debian's ffmpeg and ffprobe on generated recordings:
// what is stored, what the windows hear, what is left on disk, and bad input.

#include <set>

#include "audio_editor/editor_test_support.h"
#include "support/env_guard.h"

namespace quarn::audio_editor::testing {
namespace {

// Runs each test on the launched application EditorTest provides, with the editor commands
// registered.
class Edits : public EditorTest {};

// Every event of one job carries its id; the first is "processing", the last `last`, and every
// event between them is "processing".
void expect_one_job(const std::vector<json>& events, std::string_view last, const json& detail = nullptr) {
    // A job emits at least a start and an end event, and each event must have exactly three
    // members: jobId, phase and detail.
    ASSERT_GE(events.size(), 2u);
    const json id = events.front()["jobId"];
    for (std::size_t i = 0; i < events.size(); ++i) {
        EXPECT_EQ(events[i]["jobId"], id);
        EXPECT_EQ(events[i].size(), 3u);
        if (i + 1 < events.size()) {
            EXPECT_EQ(events[i], (json{{"jobId", id}, {"phase", "processing"}, {"detail", nullptr}}));
        }
    }
    EXPECT_EQ(events.back(), (json{{"jobId", id}, {"phase", last}, {"detail", detail}}));
}

TEST_F(Edits, TrimStoresANewFinishedRecordLastInTheCollection) {
    fs::path source = tone_with_gap("meeting.wav");
    // The gapped recording is 4 s long, and cutting from 0.5 s to 2 s leaves about 1.5 s, checked
    // both in the record and by ffprobe on the output.
    json record = edited("audio_editor_trim", {{"source", source.string()}, {"startSec", 0.5}, {"endSec", 2}});

    ASSERT_EQ(record.size(), 12u);
    EXPECT_TRUE(std::regex_match(record["id"].get<std::string>(),
                                 std::regex("local:[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));
    const std::string title = record["title"];
    EXPECT_TRUE(title.starts_with("audio-edit-clip-") && std::regex_search(title, kUuidName)) << title;
    // audio-edit-clip, a hyphen, 32 hex digits and .m4a make 15 + 1 + 32 + 4 = 52 characters.
    EXPECT_EQ(title.size(), 52u);
    EXPECT_EQ(record["sourcePath"], (edits() / title).string());
    // A new record is created and updated at the same moment, with no transcript, no segments and
    // a completed status.
    EXPECT_EQ(record["createdAt"], record["updatedAt"]);
    EXPECT_EQ(record["transcriptText"], "");
    EXPECT_EQ(record["status"], "completed");
    EXPECT_EQ(record["progressPhase"], "completed");
    EXPECT_EQ(record["engine"], "funasr");
    EXPECT_EQ(record["modelId"], "funasr-paraformer");
    EXPECT_EQ(record["segments"], json::array());
    EXPECT_NEAR(record["durationMs"].get<double>(), 1500, 100);
    EXPECT_NEAR(probed_seconds(edits() / title), 1.5, 0.1);

    // The record is appended at the end of the stored collection, its output is the only file in
    // audio-edits, and the source stays.
    EXPECT_EQ(stored().back(), record);
    EXPECT_EQ(edit_files(), std::vector<std::string>{title});
    EXPECT_TRUE(fs::exists(source));
    expect_one_job(progress(), "done");
}

TEST_F(Edits, TheAnswerListsItsMembersInTheirOrder) {
    fs::path source = tone("short.wav", 1);
    auto answer = call("audio_editor_trim", {{"source", source.string()}, {"startSec", 0}, {"endSec", 0.5}});
    ASSERT_TRUE(answer.ok) << answer.json;
    // ordered_json keeps the key order of the answer text, which the plain json type would sort.
    const auto ordered = nlohmann::ordered_json::parse(answer.json);
    std::vector<std::string> keys;
    for (const auto& item : ordered.items()) keys.push_back(item.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "title", "sourcePath", "createdAt", "updatedAt", "transcriptText",
                                              "status", "progressPhase", "engine", "modelId", "segments", "durationMs"}));
}

TEST_F(Edits, SilenceRemovalCutsTheGapAndEnhancementKeepsTheLength) {
    fs::path source = tone_with_gap("gap.wav");
    // A null thresholdDb falls back to the default -35 dB.
    json desilenced = edited("audio_editor_remove_silence", {{"source", source.string()}, {"thresholdDb", nullptr}});
    EXPECT_TRUE(desilenced["title"].get<std::string>().starts_with("audio-edit-desilenced-"));
    // Two seconds of tone and the quarter second of silence the padding keeps.
    EXPECT_NEAR(desilenced["durationMs"].get<double>(), 2250, 200);

    // Enhancement takes outName as the file name base and, cutting nothing, keeps the full 4 s.
    json enhanced = edited("audio_editor_enhance_voice", {{"source", source.string()}, {"outName", "clean"}});
    EXPECT_TRUE(std::regex_match(enhanced["title"].get<std::string>(), std::regex("clean-[0-9a-f]{32}\\.m4a")));
    EXPECT_NEAR(enhanced["durationMs"].get<double>(), 4000, 150);
    // Both edits add a record; neither replaces the other.
    EXPECT_EQ(stored().size(), 2u);
}

TEST_F(Edits, MergeJoinsRecordingsOfDifferentFormatsInOrder) {
    // A card's 16 kHz mono beside a live session's 48 kHz stereo, and names that would break a
    // list file: a quote, a line feed, non-ASCII.
    fs::path first = tone("it's 会议\n记录.wav", 1, 16000, 1);
    fs::path second = tone("live master.wav", 2, 48000, 2);
    // Sources of different rates and channel counts are joined in the order given.
    json merged = edited("audio_editor_merge", {{"sources", {first.string(), second.string()}}, {"outName", "joined"}});
    EXPECT_EQ(merged["durationMs"], 3000);  // the sources' durations added
    const fs::path output = merged["sourcePath"].get<std::string>();
    EXPECT_NEAR(probed_seconds(output), 3.0, 0.15);
    EXPECT_EQ(edit_files(), std::vector<std::string>{output.filename().string()});  // no list file left
    expect_one_job(progress(), "done");

    // The same recording twice is allowed, and a record id names its audio.
    store_record({{"id", "local:card"}, {"sourcePath", first.string()}, {"createdAt", "2026-01-01T00:00:00.000Z"}});
    // The same file twice, once through a record id and once by path: 1 s + 1 s = 2000 ms.
    json twice = edited("audio_editor_merge", {{"sources", {"local:card", first.string()}}});
    EXPECT_EQ(twice["durationMs"], 2000);
    EXPECT_TRUE(twice["title"].get<std::string>().starts_with("audio-edit-merged-"));
}

TEST_F(Edits, MergeNeedsTwoSourcesAndStopsAtTheFirstThatIsMissing) {
    fs::path a = tone("a.wav", 0.5);
    struct Case {
        json sources;
        std::string error;
    } cases[] = {
        {json::array(), "合并至少需要两个音频文件"},
        {{a.string()}, "合并至少需要两个音频文件"},
        {{a.string(), a.string(), a.string(), (media / "gone.wav").string()}, "No such file or directory (os error 2)"},
    };
    // Fewer than two sources are refused. With four, the missing fourth ends the job with the OS
    // error, which is also the last progress event's detail.
    for (const Case& c : cases) {
        auto answer = call("audio_editor_merge", {{"sources", c.sources}});
        EXPECT_FALSE(answer.ok);
        EXPECT_EQ(answer.json, json(c.error).dump());
        EXPECT_EQ(progress().back()["detail"], c.error);
    }
    EXPECT_EQ(edit_files(), std::vector<std::string>{});
}

TEST_F(Edits, OverwriteReplacesARecordsAudioAndDeletesOnlyQuarnsOwnFile) {
    // Audio that Quarn made (in its audio-edits folder) and audio the user keeps elsewhere.
    fs::path own = tone("own.wav", 2);
    // Moving the tone into audio-edits makes it a file of the application's own, which an
    // overwrite may delete.
    fs::create_directories(edits());
    fs::rename(own, edits() / "own.wav");
    own = edits() / "own.wav";
    fs::path users = tone("users.wav", 2);
    json segments = json::array({{{"id", "seg-1"}, {"text", "hello"}, {"startMs", 0}, {"endMs", 900}}});
    store_record({{"id", "local:own"}, {"title", "Standup"}, {"sourcePath", own.string()}, {"transcriptText", "hello"},
                  {"segments", segments}, {"durationMs", 2000}, {"updatedAt", "2026-01-01T00:00:00.000Z"}});
    store_record({{"id", "local:users"}, {"title", "Interview"}, {"sourcePath", users.string()}});

    // Overwrite keeps the record's id, title, transcript and segments, and swaps in new audio and
    // a new updatedAt. The old file is deleted because it lay in audio-edits.
    json replaced = edited("audio_editor_trim",
                           {{"source", "local:own"}, {"startSec", 0}, {"endSec", 1}, {"overwrite", true}});
    EXPECT_EQ(replaced["id"], "local:own");
    EXPECT_EQ(replaced["title"], "Standup");
    EXPECT_EQ(replaced["transcriptText"], "hello");
    EXPECT_EQ(replaced["segments"], segments);
    EXPECT_NE(replaced["updatedAt"], "2026-01-01T00:00:00.000Z");
    EXPECT_NEAR(replaced["durationMs"].get<double>(), 1000, 100);
    EXPECT_TRUE(fs::exists(replaced["sourcePath"].get<std::string>()));
    EXPECT_FALSE(fs::exists(own));
    EXPECT_EQ(stored()[0], replaced);  // in its place

    // For audio outside audio-edits the record still moves to the new output, but the old file is
    // kept and no record is added.
    json kept = edited("audio_editor_enhance_voice", {{"source", "local:users"}, {"overwrite", true}});
    EXPECT_NE(kept["sourcePath"], users.string());
    EXPECT_TRUE(fs::exists(users));  // the user's file is theirs
    EXPECT_EQ(stored().size(), 2u);
}

TEST_F(Edits, OverwriteOfAPathIsRefusedBeforeFfmpegRuns) {
    fs::path source = tone("a.wav", 1);
    // A plain path has no record to overwrite, so the job opens with a processing event and ends
    // with the refusal.
    auto answer = call("audio_editor_remove_silence", {{"source", source.string()}, {"overwrite", true}});
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.json, json("覆盖原音频仅支持本地录音").dump());
    // Both events carry the id of the first one.
    EXPECT_EQ(progress(), (std::vector<json>{{{"jobId", progress()[0]["jobId"]}, {"phase", "processing"}, {"detail", nullptr}},
                                             {{"jobId", progress()[0]["jobId"]}, {"phase", "error"}, {"detail", "覆盖原音频仅支持本地录音"}}}));
    EXPECT_EQ(edit_files(), std::vector<std::string>{});
    EXPECT_EQ(stored(), json::array());
}

TEST_F(Edits, BadSourcesEndInAnErrorAndLeaveNothing) {
    fs::path text = media / "notes.txt";
    write_bytes(text, "not audio at all\n");
    fs::path image = media / "pixel.png";
    auto made = platform::run_child({.program = "ffmpeg",
                                     .args = {"-y", "-v", "error", "-f", "lavfi", "-i", "color=c=red:s=8x8:d=1",
                                              "-frames:v", "1", "file:" + image.string()}});
    ASSERT_TRUE(made && made->exit.success());
    // A record whose sourcePath is null, for the missing-path case.
    store_record({{"id", "local:bare"}, {"title", "no audio path"}, {"sourcePath", nullptr}});
    struct Case {
        std::string source;
        std::string error;  // the whole text, or its start followed by "..." and a part it holds
    } cases[] = {
        {(media / "missing.wav").string(), "No such file or directory (os error 2)"},
        {"local:nope", "找不到指定的本地音频记录"},
        {"local:", "找不到指定的本地音频记录"},
        {"local:bare", "本地音频记录缺少源文件路径"},
        {media.string(), "音频路径不是文件：" + media.string()},
        {text.string(), "FFmpeg 处理音频失败：...Invalid data found when processing input"},
        {image.string(), "FFmpeg 处理音频失败：...matches no streams"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.source);
        auto answer = call("audio_editor_trim", {{"source", c.source}, {"startSec", 0}, {"endSec", 1}});
        ASSERT_FALSE(answer.ok);
        const std::string error = json::parse(answer.json);
        // A case holding "..." is checked as a prefix plus a part that must appear, so only those
        // stated parts of ffmpeg's text are compared.
        if (auto dots = c.error.find("..."); dots != std::string::npos) {
            EXPECT_TRUE(error.starts_with(c.error.substr(0, dots))) << error;
            EXPECT_NE(error.find(c.error.substr(dots + 3)), std::string::npos) << error;
        } else {
            EXPECT_EQ(error, c.error);
        }
        EXPECT_EQ(progress().back()["phase"], "error");
        EXPECT_EQ(progress().back()["detail"], error);
        EXPECT_EQ(edit_files(), std::vector<std::string>{});
    }
    // Failed trims store nothing, so only the bare record remains.
    EXPECT_EQ(stored().size(), 1u);
}

TEST_F(Edits, AnEmptySelectionIsRefusedBeforeAnythingRuns) {
    fs::path source = tone("a.wav", 1);
    // Equal bounds and reversed bounds are both refused.
    for (auto [start, end] : {std::pair{5.0, 5.0}, std::pair{3.0, 2.0}}) {
        auto answer = call("audio_editor_trim", {{"source", source.string()}, {"startSec", start}, {"endSec", end}});
        EXPECT_EQ(answer.json, json("选区无效：结束时间必须晚于开始时间").dump());
    }
    auto events = progress();
    // Each refused trim is one job of two events, and the second job's id is the first's plus one.
    ASSERT_EQ(events.size(), 4u);
    EXPECT_EQ(events[1]["detail"], "选区无效：结束时间必须晚于开始时间");
    EXPECT_EQ(events[3]["jobId"].get<std::uint32_t>(), events[1]["jobId"].get<std::uint32_t>() + 1);
    EXPECT_FALSE(fs::exists(edits()));  // not even the folder: nothing ran
}

TEST_F(Edits, OutputNamesComeFromOutNameWhenItIsAPlainName) {
    // The fake ffmpeg only creates an empty output file, so the test checks names and arguments
    // without any encoding.
    fake_ffmpeg(R"(: > "$out")");
    fs::path source = tone("a.wav", 1);
    struct Case {
        json out_name;
        std::string base;  // the file name before "-<32 hex>.m4a"
    } cases[] = {
        {nullptr, "audio-edit-clip"},      {"", "audio-edit-clip"},       {" \u3000 ", "audio-edit-clip"},
        {"a/b", "audio-edit-clip"},        {"a\\b", "audio-edit-clip"},   {"x..y", "audio-edit-clip"},
        {" My clip.m4a ", "My clip"},      {".m4a", ""},                  {"a.m4a.m4a", "a"},
        {"a.M4A", "a.M4A"},                {"会议-摘要", "会议-摘要"},
        {std::string("a\0b", 3), "audio-edit-clip"},
    };
    std::set<std::string> names;
    // Names empty after trimming, holding a path separator or .., or holding a NUL fall back to
    // audio-edit-clip. Other names lose surrounding spaces and trailing lowercase .m4a suffixes,
    // so ".m4a" leaves an empty base and "a.M4A" stays as written.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.out_name.dump());
        json record = edited("audio_editor_trim",
                             {{"source", source.string()}, {"startSec", 0}, {"endSec", 1}, {"outName", c.out_name}});
        const std::string title = record["title"];
        ASSERT_TRUE(std::regex_search(title, kUuidName)) << title;
        // The last 37 characters are the hyphen, 32 hex digits and .m4a.
        EXPECT_EQ(title.substr(0, title.size() - 37), c.base);
        // The random part makes each title unique even when the base repeats.
        EXPECT_TRUE(names.insert(title).second);
        // The last ffmpeg argument is the output path with a file: prefix.
        EXPECT_EQ(ffmpeg_args().back(), "file:" + (edits() / title).string());
        EXPECT_EQ(record["durationMs"], nullptr);  // the stand-in wrote no audio
    }
}

TEST_F(Edits, FfmpegGetsTheArgumentsOfEachEdit) {
    fake_ffmpeg(R"(: > "$out")");
    fs::path source = tone("a b's.wav", 1);
    const std::string input = "file:" + source.string();
    auto output_of = [](const json& record) { return "file:" + record["sourcePath"].get<std::string>(); };
    using Args = std::vector<std::string>;

    json trim = edited("audio_editor_trim", {{"source", source.string()}, {"startSec", 0}, {"endSec", 12.5}});
    // Trim puts -ss and -to before the input, maps the first audio stream and encodes AAC at 192k.
    // Numbers go through number_text, so 0 stays 0 and 12.5 stays 12.5.
    EXPECT_EQ(ffmpeg_args(), (Args{"-y", "-xerror", "-ss", "0", "-to", "12.5", "-i", input, "-map", "0:a:0", "-c:a", "aac",
                                   "-b:a", "192k", output_of(trim)}));
    // A negative start passes unchanged as -2, and 30.0 is written as 30; indices 3 and 5 hold the
    // -ss and -to values.
    trim = edited("audio_editor_trim", {{"source", source.string()}, {"startSec", -2}, {"endSec", 30.0}});
    EXPECT_EQ(ffmpeg_args()[3], "-2");
    EXPECT_EQ(ffmpeg_args()[5], "30");

    // minSilenceSec 2 with paddingSec 1.5 gives stop_duration 2 and stop_silence 1, the padding
    // held at half the duration.
    json silence = edited("audio_editor_remove_silence",
                          {{"source", source.string()}, {"minSilenceSec", 2}, {"paddingSec", 1.5}});
    EXPECT_EQ(ffmpeg_args(),
              (Args{"-y", "-xerror", "-i", input, "-map", "0:a:0", "-af",
                    "silenceremove=stop_periods=-1:stop_duration=2:stop_threshold=-35dB:stop_silence=1", "-c:a", "aac",
                    "-b:a", "192k", output_of(silence)}));

    json enhance = edited("audio_editor_enhance_voice", {{"source", source.string()}});
    EXPECT_EQ(ffmpeg_args(), (Args{"-y", "-xerror", "-i", input, "-map", "0:a:0", "-af",
                                   "highpass=f=80,afftdn=nf=-25,loudnorm=I=-16:TP=-1.5:LRA=11", "-c:a", "aac", "-b:a",
                                   "192k", output_of(enhance)}));

    // Merge takes one -i per source, duplicates included, and joins the first audio stream of each
    // with concat=n=3.
    json merge = edited("audio_editor_merge", {{"sources", {source.string(), source.string(), source.string()}}});
    EXPECT_EQ(ffmpeg_args(), (Args{"-y", "-xerror", "-i", input, "-i", input, "-i", input, "-filter_complex",
                                   "[0:a:0][1:a:0][2:a:0]concat=n=3:v=0:a=1[merged]", "-map", "[merged]", "-c:a", "aac",
                                   "-b:a", "192k", output_of(merge)}));
    EXPECT_EQ(merge["durationMs"], 3000);  // from the sources, not from the stand-in's empty output
}

TEST_F(Edits, DurationsFollowWhatFfprobePrints) {
    fake_ffmpeg(R"(: > "$out")");
    fs::path source = tone("a.wav", 1);
    struct Case {
        std::string printed;
        json duration;
    } cases[] = {
        {"61.2", 61200}, {"12.3456", 12345}, {"  7.5\n", 7500}, {"N/A", nullptr}, {"", nullptr}, {"-3", 0},
    };
    // Printed seconds become milliseconds with the fraction dropped (12.3456 gives 12345), with
    // surrounding whitespace ignored. N/A or empty output gives null, and a negative value gives
    // 0.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.printed);
        fake_ffprobe(fmt::format("printf '%s' '{}'", c.printed));
        json record = edited("audio_editor_trim", {{"source", source.string()}, {"startSec", 0}, {"endSec", 1}});
        EXPECT_EQ(record["durationMs"], c.duration);
    }
    // A merge adds what can be probed, and stores 0 when nothing can.
    fake_ffprobe("printf 'N/A'");
    // Two sources that cannot be probed sum to 0 rather than null.
    EXPECT_EQ(edited("audio_editor_merge", {{"sources", {source.string(), source.string()}}})["durationMs"], 0);
}

TEST_F(Edits, WithoutFfmpegTheStatusSaysSoAndEditsFailWithTheLookupsText) {
    // EnvGuard restores PATH when the test ends; meanwhile PATH names only an empty folder, so no
    // ffmpeg is found there.
    quarn::testing::EnvGuard path("PATH");
    fs::create_directories(root / "empty-bin");
    setenv("PATH", (root / "empty-bin").c_str(), 1);
    EXPECT_EQ(call("audio_editor_status", json::object()).json, R"({"ffmpegAvailable":false})");
    fs::path source = media / "kept.wav";
    write_bytes(source, "RIFF");
    auto answer = call("audio_editor_enhance_voice", {{"source", source.string()}});
    // The failure names the runtime folder and PATH as the places searched, while the source bytes
    // stay untouched and no output is written.
    EXPECT_EQ(answer.json, json("未找到 ffmpeg（已查找 " + runtime().string() + " 和 PATH），请按“离线转写设置”安装它").dump());
    EXPECT_EQ(read_bytes(source), "RIFF");
    EXPECT_EQ(edit_files(), std::vector<std::string>{});
}

TEST_F(Edits, WithFfmpegPresentEnsuringTheRuntimeInstallsNothing) {
    EXPECT_EQ(call("audio_editor_status", json::object()).json, R"({"ffmpegAvailable":true})");
    EXPECT_EQ(call("audio_editor_ensure_runtime", json::object()).json, R"({"ffmpegAvailable":true})");
    // No download progress event reaches any window when ffmpeg is already found.
    for (const auto& record : windows->records()) EXPECT_NE(record.detail, "stt-download-progress");
}

TEST_F(Edits, ADiskThatFillsEndsTheJobWithFfmpegsReasonAndNoHalfFile) {
    // A small file system as the audio-edits folder: ten seconds of AAC at 192 kb/s do not fit.
    fs::create_directories(edits());
    // A 64 KiB tmpfs over audio-edits: 10 s at 192 kb/s is about 240 KB, far more than fits.
    auto mounted = platform::run_child(
        {.program = "mount", .args = {"-t", "tmpfs", "-o", "size=64k", "tmpfs", edits().string()}}, {.timeout = 30s});
    ASSERT_TRUE(mounted && mounted->exit.success()) << (mounted ? mounted->err : mounted.error());
    // Unmounts in its destructor, so the mount is undone even when an assertion returns early.
    struct Unmount {
        fs::path folder;
        ~Unmount() { platform::run_child({.program = "umount", .args = {folder.string()}}, {.timeout = 30s}); }
    } unmount{edits()};

    fs::path source = recording("noise.wav", "anoisesrc=d=10:c=white:a=0.5");
    auto answer = call("audio_editor_enhance_voice", {{"source", source.string()}});
    ASSERT_FALSE(answer.ok);
    const std::string error = json::parse(answer.json);
    EXPECT_TRUE(error.starts_with("FFmpeg 处理音频失败：")) << error;
    EXPECT_NE(error.find("No space left on device"), std::string::npos) << error;
    EXPECT_EQ(progress().back()["detail"], error);
    // The partial output is removed and no record is stored.
    EXPECT_EQ(edit_files(), std::vector<std::string>{});
    EXPECT_EQ(stored(), json::array());
}

TEST_F(Edits, AnOutputThatCannotBeStoredIsRemoved) {
    fs::path source = tone("a.wav", 1);
    // The collection's file is a folder: the store can neither read nor write it.
    fs::create_directories(data_dir() / "local-transcriptions" / "index.json");
    auto answer = call("audio_editor_trim", {{"source", source.string()}, {"startSec", 0}, {"endSec", 0.5}});
    ASSERT_FALSE(answer.ok);
    EXPECT_EQ(progress().back()["detail"], json::parse(answer.json));
    // The output written before the store failed is deleted.
    EXPECT_EQ(edit_files(), std::vector<std::string>{});
}

}  // namespace
}  // namespace quarn::audio_editor::testing
