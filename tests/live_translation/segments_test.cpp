// Provider results merged into live segments, echo marking, the orderings and segments.json.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <thread>
#include <sstream>

#include <fmt/format.h>

#include "live_translation/live_test_support.h"
#include "logging/logging.h"

namespace quarn::live_translation {
namespace {

using testing::LiveTest;
// Short names for the two sources keep each step of the case tables on one line.
constexpr auto mic = AudioSource::mic;
constexpr auto sys = AudioSource::system;

// One result: R final recognition, r partial recognition, T final translation, t partial translation.
struct Step {
    AudioSource source;
    // The provider stream id. nullopt gives a segment whose id names the stream unknown.
    std::optional<std::string> stream;
    std::uint64_t start;
    // nullopt means the provider gave no end time yet; the summary prints it as -.
    std::optional<std::uint64_t> end;
    // One of R, r, T or t. Any other character maps to a partial translation, since both flags
    // stay false.
    char kind;
    std::string text;
    // Optional task id and speaker, left empty unless a case sets them.
    std::optional<std::string> task = std::nullopt;
    std::optional<std::uint32_t> speaker = std::nullopt;
};

// Maps the kind character onto two flags. R sets recognized and final, r only recognized, T only
// final, and t neither. Every result gets epoch 1 unless a test passes another.
ProviderResult result_of(const Step& step, std::uint32_t epoch = 1) {
    ProviderResult result;
    result.source = step.source;
    result.epoch = epoch;
    result.provider_stream_id = step.stream;
    result.start_ms = step.start;
    result.end_ms = step.end;
    result.recognized = step.kind == 'R' || step.kind == 'r';
    result.final = step.kind == 'R' || step.kind == 'T';
    result.task_id = step.task;
    result.speaker = step.speaker;
    result.text = step.text;
    return result;
}

// "source|stream|recognized|translated|start-end|final|task|speaker"
std::string summary(const LiveSegment& s) {
    // Empty optionals print as -, so an open end reads 50--. The F column shows is_final, which
    // the cases set only through a final translation, not a final recognition.
    return fmt::format("{}|{}|{}|{}|{}-{}|{}|{}|{}", source_name(s.source), s.provider_stream_id.value_or("-"),
                       s.recognized_text, s.translated_text, s.start_ms,
                       s.end_ms ? std::to_string(*s.end_ms) : "-", s.is_final ? "F" : "-", s.task_id.value_or("-"),
                       s.speaker ? std::to_string(*s.speaker) : "-");
}

std::vector<std::string> summaries(const std::vector<LiveSegment>& segments) {
    std::vector<std::string> out;
    for (const auto& segment : segments) out.push_back(summary(segment));
    return out;
}

struct MergeCase {
    std::string name;
    std::vector<Step> steps;
    std::vector<std::string> expected;
};

// Sessions come from LiveTest's make_session, and their segments.json goes into LiveTest's
// folder().
class Segments : public LiveTest {};

TEST_F(Segments, MergeProviderResultsByTheirRules) {
    // In the 100 ms cases the limit runs from the previous end: 1100 − 1000 = 100 revises the
    // final text, while 1101 opens a new segment. Without an end it runs from the segment's start
    // 200: 300 revises and 401 does not. A merged result can move start and end earlier, never
    // only later.
    const std::vector<MergeCase> cases = {
        {"partial then final recognition, then its translation",
         {{mic, "a", 100, 900, 'r', "hel"}, {mic, "a", 100, 1200, 'R', "hello"}, {mic, "a", 100, 1200, 'T', "你好"}},
         {"mic|a|hello|你好|100-1200|F|-|-"}},
        {"a translation first opens the segment with an empty recognised text",
         {{mic, std::nullopt, 50, std::nullopt, 'T', "你好"}},
         {"mic|-||你好|50--|-|-|-"}},
        {"an unmatched stream merges into the newest open segment of its source",
         {{sys, "a", 0, 500, 'r', "one"}, {sys, "b", 600, 900, 'r', "one two"}},
         {"system|b|one two||0-900|-|-|-"}},
        {"unless that segment's recognition is final: a new one starts",
         {{sys, "a", 0, 500, 'R', "one"}, {sys, "b", 510, 900, 'r', "two"}},
         {"system|a|one||0-500|-|-|-", "system|b|two||510-900|-|-|-"}},
        {"a translation with an unmatched stream always merges and takes the new id",
         {{sys, "a", 0, 500, 'R', "one"}, {sys, "b", 510, 900, 'T', "一"}},
         {"system|b|one|一|0-900|F|-|-"}},
        {"the same stream within 100 ms after the end revises the final text",
         {{mic, "a", 0, 1000, 'R', "first"}, {mic, "a", 1100, 1500, 'R', "first again"}},
         {"mic|a|first again||0-1500|-|-|-"}},
        {"101 ms after the end opens a new segment",
         {{mic, "a", 0, 1000, 'R', "first"}, {mic, "a", 1101, 1500, 'R', "second"}},
         {"mic|a|first||0-1000|-|-|-", "mic|a|second||1101-1500|-|-|-"}},
        {"without an end the limit counts from the start",
         {{mic, "a", 200, std::nullopt, 'R', "first"}, {mic, "a", 300, std::nullopt, 'R', "second"},
          {mic, "a", 401, std::nullopt, 'R', "third"}},
         {"mic|a|second||200--|-|-|-", "mic|a|third||401--|-|-|-"}},
        {"a partial after the final keeps the text but takes times, stream, task and speaker",
         {{mic, "a", 0, 1000, 'R', "done", "t1", 1}, {mic, "a", 20, 1050, 'r', "do", "t2", 2}},
         {"mic|a|done||0-1050|-|t2|2"}},
        {"an earlier start moves the start back, an earlier end moves the end back",
         {{mic, "a", 500, 2000, 'r', "x"}, {mic, "a", 300, 1500, 'r', "xy"}},
         {"mic|a|xy||300-1500|-|-|-"}},
        {"no task id clears it, no speaker keeps it",
         {{mic, "a", 0, 10, 'r', "x", "t1", 4}, {mic, "a", 0, 20, 'r', "xy"}},
         {"mic|a|xy||0-20|-|-|4"}},
        {"a partial translation after the final one leaves the translation",
         {{mic, "a", 0, 10, 'T', "终"}, {mic, "a", 0, 10, 't', "临"}},
         {"mic|a||终|0-10|-|-|-"}},
        {"sources never merge into each other",
         {{mic, "a", 0, 10, 'r', "m"}, {sys, "a", 0, 10, 'r', "s"}},
         {"mic|a|m||0-10|-|-|-", "system|a|s||0-10|-|-|-"}},
        {"a finished segment is no target any more",
         {{mic, "a", 0, 10, 'R', "m"}, {mic, "a", 0, 10, 'T', "M"}, {mic, "a", 5, 10, 't', "later"}},
         {"mic|a|m|M|0-10|F|-|-", "mic|a||later|5-10|-|-|-"}},
        {"recognition only: segments part by the final-recognition rule alone",
         {{sys, "a", 0, 900, 'R', "one"}, {sys, "a", 1500, 2000, 'r', "two"}, {sys, "a", 1500, 2100, 'R', "two."}},
         {"system|a|one||0-900|-|-|-", "system|a|two.||1500-2100|-|-|-"}},
        {"a final result orders the list by start, mic first on ties",
         {{sys, "s", 100, 200, 'r', "far"}, {mic, "m", 100, 200, 'r', "near"}, {mic, "m", 100, 200, 'R', "near."},
          {mic, "n", 50, 60, 'R', "early"}},
         {"mic|n|early||50-60|-|-|-", "mic|m|near.||100-200|-|-|-", "system|s|far||100-200|-|-|-"}},
    };
    // Every case starts from a fresh session and compares the summary of each segment in list
    // order. SCOPED_TRACE names the case that failed.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto session = make_session();
        for (const auto& step : c.steps) session->apply_provider_result(result_of(step));
        EXPECT_EQ(summaries(session->segments()), c.expected);
    }
}

TEST_F(Segments, NewSegmentsAreNamedAfterSessionEpochSourceAndStream) {
    auto session = make_session();
    session->apply_provider_result(result_of({mic, std::nullopt, 0, 10, 'r', "a"}, 2));
    session->apply_provider_result(result_of({sys, "st-9", 0, 10, 'r', "b"}, 3));
    auto segments = session->segments();
    ASSERT_EQ(segments.size(), 2u);
    const std::string uuid_shape = "[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}";
    // A missing stream is written as unknown and the sources as Mic and System. The session and
    // epoch come first, then a version-4 UUID shape.
    EXPECT_THAT(segments[0].id, ::testing::MatchesRegex("s1:2:Mic:unknown:" + uuid_shape));
    EXPECT_THAT(segments[1].id, ::testing::MatchesRegex("s1:3:System:st-9:" + uuid_shape));
    EXPECT_EQ(segments[0].session_id, "s1");
    EXPECT_EQ(segments[1].epoch, 3u);
    // A later epoch merging into a segment leaves the segment's own epoch.
    session->apply_provider_result(result_of({mic, std::nullopt, 0, 20, 'r', "ab"}, 5));
    EXPECT_EQ(session->segments()[0].epoch, 2u);
}

TEST_F(Segments, PartialResultsAnswerTheSegmentAndFinalOnesTheWholeList) {
    auto session = make_session();
    // A partial result answers with just the segment it touched.
    SegmentUpdate partial = session->apply_provider_result(result_of({mic, "a", 0, 10, 'r', "he"}));
    EXPECT_EQ(partial.kind, SegmentUpdate::Kind::single);
    ASSERT_EQ(partial.segments.size(), 1u);
    EXPECT_EQ(partial.segments[0].recognized_text, "he");
    session->apply_provider_result(result_of({sys, "b", 5, 10, 'r', "x"}));
    // A final result answers with the whole list, here the mic and the earlier system segment, in
    // the same order segments() gives.
    SegmentUpdate final = session->apply_provider_result(result_of({mic, "a", 0, 10, 'R', "hello"}));
    EXPECT_EQ(final.kind, SegmentUpdate::Kind::all);
    EXPECT_EQ(summaries(final.segments), summaries(session->segments()));
    EXPECT_EQ(final.segments.size(), 2u);
}

TEST_F(Segments, RecognisedSpeechRefreshesTheLastVoiceOfEitherSource) {
    auto session = make_session();
    auto before = session->last_voice();
    // The 2 ms sleep lets a refreshed time differ from before. A translation and a recognised text
    // of only a space and an ideographic space (U+3000) leave last_voice unchanged, while real
    // words move it.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    session->apply_provider_result(result_of({sys, "a", 0, 10, 't', "译文"}));
    session->apply_provider_result(result_of({sys, "a", 0, 10, 'r', " \u3000"}));
    EXPECT_EQ(session->last_voice(), before);
    session->apply_provider_result(result_of({sys, "a", 0, 10, 'r', "words"}));
    EXPECT_GT(session->last_voice(), before);
}

// ---- echo marking ----

struct EchoCase {
    std::string name;
    // Passed to make_session. With dual channel set, no mic segment is ever marked.
    bool dual_channel;
    std::vector<Step> steps;
    std::vector<bool> echo;  // per segment in list order: whether echoOf is set
};

TEST_F(Segments, MicrophoneSegmentsThatRepeatTheSystemAreMarkedWithoutDualChannel) {
    // List order puts the earlier start first, so the flags follow that order. A system segment
    // starting 16000 − 1000 = 15000 ms after the mic one still counts, but 15001 does not. Sharing
    // 2 of 5 words is 40 %, below the 60 % limit. An identical two-word text is not marked.
    const std::vector<EchoCase> cases = {
        {"a one-word system text inside a three-word mic text",
         false,
         {{sys, "s", 1000, 2000, 'R', "meeting"}, {mic, "m", 1200, 2500, 'R', "the meeting starts"}},
         {false, true}},
        {"two words are never enough",
         false,
         {{sys, "s", 1000, 2000, 'R', "meeting starts"}, {mic, "m", 1200, 2500, 'R', "meeting starts"}},
         {false, false}},
        {"dual channel never marks",
         true,
         {{sys, "s", 1000, 2000, 'R', "the meeting starts"}, {mic, "m", 1200, 2500, 'R', "the meeting starts"}},
         {false, false}},
        {"a system segment 15 s after the mic one still counts",
         false,
         {{mic, "m", 1000, 1500, 'R', "send the report"}, {sys, "s", 16000, 17000, 'R', "send the report"}},
         {true, false}},
        {"one 15.001 s after does not",
         false,
         {{mic, "m", 1000, 1500, 'R', "send the report"}, {sys, "s", 16001, 17000, 'R', "send the report"}},
         {false, false}},
        {"5 s before counts, 5.001 s before does not",
         false,
         {{sys, "s", 0, 100, 'R', "alpha beta gamma"}, {sys, "t", 1000, 1100, 'R', "delta epsilon zeta"},
          {mic, "m", 6000, 7000, 'R', "delta epsilon zeta"}, {mic, "n", 6001, 7000, 'R', "alpha beta gamma"}},
         {false, false, true, false}},
        {"less than 60 % shared is no echo",
         false,
         {{sys, "s", 0, 100, 'R', "one two three four five"}, {mic, "m", 10, 100, 'R', "one two six seven eight"}},
         {false, false}},
        {"a partial system text is no candidate",
         false,
         {{sys, "s", 0, 100, 'r', "the meeting starts"}, {mic, "m", 10, 100, 'R', "the meeting starts"}},
         {false, false}},
        {"CJK text compares character pairs",
         false,
         {{sys, "s", 0, 100, 'R', "今天开会"}, {mic, "m", 10, 100, 'R', "我们今天开会"}},
         {false, true}},
    };
    // Each case uses a fresh session built for its channel mode and checks only whether echo_of is
    // set, segment by segment.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto session = make_session(c.dual_channel);
        for (const auto& step : c.steps) session->apply_provider_result(result_of(step));
        auto segments = session->segments();
        ASSERT_EQ(segments.size(), c.echo.size());
        for (std::size_t i = 0; i < segments.size(); ++i) EXPECT_EQ(segments[i].echo_of.has_value(), c.echo[i]) << i;
    }
}

TEST_F(Segments, EchoMarksNameTheSystemSegmentAndAreRecomputedAfterEveryFinalResult) {
    auto session = make_session(false);
    session->apply_provider_result(result_of({sys, "s", 0, 100, 'R', "quarterly numbers look good"}));
    session->apply_provider_result(result_of({mic, "m", 50, 100, 'R', "quarterly numbers look good"}));
    auto segments = session->segments();
    ASSERT_EQ(segments.size(), 2u);
    // The mark holds the id of the system segment the mic segment repeats.
    EXPECT_EQ(segments[1].echo_of, segments[0].id);
    // The mic segment is revised into something else: the mark goes.
    session->apply_provider_result(result_of({mic, "m", 50, 120, 'R', "completely different words here"}));
    EXPECT_FALSE(session->segments()[1].echo_of.has_value());
}

TEST(EchoTokens, SplitTextIntoWordsOrCharacterPairs) {
    // Words are lowercased, and one-character words and lone digits are dropped: a, b, 7, d and 4
    // go, while 42 stays. CJK, kana and hangul runs become overlapping character pairs, and a pair
    // can cross a space into Latin text, as in 天o.
    const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
        {"Hello, World! a b 7", {"hello", "world"}},
        {"ÉCOLE d'été", {"école", "été"}},
        {"今天开会", {"今天", "天开", "开会"}},
        {"今天 ok", {"今天", "天o", "ok"}},
        {"カタカナ", {"カタ", "タカ", "カナ"}},
        {"한국어", {"한국", "국어"}},
        {"x", {}},
        {"", {}},
        {"\u039f\u0394\u039f\u03a3 \u03c3", {"\u03bf\u03b4\u03bf\u03c2", "\u03c3"}},  // final sigma; two bytes make a word
        {"nums 42 4", {"nums", "42"}},
    };
    for (const auto& [text, tokens] : cases) EXPECT_EQ(echo_tokens(text), tokens) << text;
}

// ---- orderings ----

TEST(SegmentOrder, LiveSegmentsByStartThenMicFirstKeepingCreationOrder) {
    // Builds a segment with only the fields the sort reads: id, source and start.
    auto seg = [](std::string id, AudioSource source, std::uint64_t start) {
        LiveSegment s;
        s.id = std::move(id);
        s.source = source;
        s.start_ms = start;
        return s;
    };
    // Expected order: start 0 first, then the two mic segments at 3 in their given order, then mic
    // before system at 5, and UINT64_MAX last.
    std::vector<LiveSegment> list = {seg("sys5", sys, 5), seg("mic5", mic, 5), seg("micA", mic, 3), seg("micB", mic, 3),
                                     seg("max", mic, UINT64_MAX), seg("zero", sys, 0)};
    sort_live_segments(list);
    std::vector<std::string> ids;
    for (const auto& s : list) ids.push_back(s.id);
    EXPECT_EQ(ids, (std::vector<std::string>{"zero", "micA", "micB", "mic5", "sys5", "max"}));
}

TEST(SegmentOrder, RecoveryEntriesStartWithTheMostRecentSession) {
    // Newest startedAt first. The equal stamps a and d keep their given order, e without the
    // trailing Z sorts after them, and the empty stamp comes last.
    std::vector<RecoverableSession> entries = {{"a", "", "2026-01-02T03:04:05.000Z"},
                                               {"b", "", ""},
                                               {"c", "", "2026-01-03T00:00:00.000Z"},
                                               {"d", "", "2026-01-02T03:04:05.000Z"},
                                               {"e", "", "2026-01-02T03:04:05.000"}};
    sort_recovery_entries(entries);
    std::vector<std::string> ids;
    for (const auto& entry : entries) ids.push_back(entry.session_id);
    EXPECT_EQ(ids, (std::vector<std::string>{"c", "a", "d", "e", "b"}));
}

// ---- written forms and segments.json ----

std::string read_file(const std::filesystem::path& file) {
    // Reads the whole file as raw bytes so the exact JSON layout can be compared.
    std::ifstream in(file, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

TEST_F(Segments, RecordFormKeepsTheFieldOrderAndTheValueFormSortsIt) {
    LiveSegment s;
    s.id = "i";
    s.session_id = "s1";
    s.epoch = 2;
    s.source = sys;
    s.recognized_text = "r";
    s.translated_text = "t";
    s.start_ms = 10;
    s.recognized_final = true;
    s.speaker = 3;
    // segment_record keeps the declared field order, while segment_value's keys come out sorted.
    // Neither writes recognized_final, and isFinal stays false although recognized_final is set.
    EXPECT_EQ(segment_record(s).dump(),
              R"({"id":"i","sessionId":"s1","epoch":2,"source":"system","recognizedText":"r","translatedText":"t",)"
              R"("startMs":10,"endMs":null,"isFinal":false,"providerStreamId":null,"taskId":null,"echoOf":null,"speaker":3})");
    EXPECT_EQ(segment_value(s).dump(),
              R"({"echoOf":null,"endMs":null,"epoch":2,"id":"i","isFinal":false,"providerStreamId":null,)"
              R"("recognizedText":"r","sessionId":"s1","source":"system","speaker":3,"startMs":10,"taskId":null,"translatedText":"t"})");
}

TEST_F(Segments, FinalResultsRewriteSegmentsJsonAndPartialOnesDoNot) {
    auto session = make_session();
    const auto file = folder() / "segments.json";
    session->apply_provider_result(result_of({mic, "a", 0, 10, 'r', "he"}));
    // Partial results never write the file, so nothing exists until the first final result.
    EXPECT_FALSE(std::filesystem::exists(file));
    session->apply_provider_result(result_of({mic, "a", 0, 10, 'R', "hello"}));
    session->apply_provider_result(result_of({sys, "b", 0, 10, 'r', "partial"}));
    const std::string text = read_file(file);
    // The file is pretty-printed with two-space indentation, and each segment's members follow the
    // record order.
    EXPECT_TRUE(text.starts_with("[\n  {\n    \"id\": \"s1:1:Mic:a:")) << text;
    EXPECT_NE(text.find("\n    \"sessionId\": \"s1\",\n    \"epoch\": 1,\n    \"source\": \"mic\",\n"), std::string::npos);
    auto read = parse_segments_file(text);
    ASSERT_TRUE(read) << read.error();
    ASSERT_EQ(read->size(), 1u);  // the partial system segment came after the last final result
    EXPECT_EQ((*read)[0].recognized_text, "hello");
    EXPECT_FALSE((*read)[0].recognized_final);  // never written

    session->apply_provider_result(result_of({sys, "b", 0, 10, 'R', "done"}));
    read = parse_segments_file(read_file(file));
    ASSERT_TRUE(read);
    EXPECT_EQ(summaries(*read), summaries([&] {
                  auto list = session->segments();
                  // Reading back loses the final flags, so the live list is compared with them
                  // cleared.
                  for (auto& s : list) s.recognized_final = s.translated_final = false;
                  return list;
              }()));
}

TEST_F(Segments, AFailedWriteIsLoggedAndChangesNothingElse) {
    std::filesystem::create_directories(folder().parent_path());
    // A plain file in the place of the session folder makes writing segments.json fail.
    std::ofstream(folder()) << "a file where the folder should be";
    auto session = make_session();
    logging::LineCapture capture;
    SegmentUpdate update = session->apply_provider_result(result_of({mic, "a", 0, 10, 'R', "hello"}));
    // The failed write changes nothing else: the update is still the whole list, the segment stays
    // in memory, and a warning is logged.
    EXPECT_EQ(update.kind, SegmentUpdate::Kind::all);
    EXPECT_EQ(session->segments().size(), 1u);
    bool logged = false;
    for (const auto& line : capture.lines())
        logged = logged || (line.find("[WARN][quarn_app::live_translation] Failed to persist recovery segments: ") != std::string::npos);
    EXPECT_TRUE(logged);
}

TEST(SegmentsFile, ReadsWhatRecoveryNeedsAndRefusesTheRest) {
    // Each case adds to base the keys it tests. isFinal is required. source takes the lowercase
    // name or a one-key object with a null value. A key given twice is refused, and speaker must
    // fit 32 unsigned bits, so 4294967296 = 2^32 fails.
    const std::string base = R"("id":"i","sessionId":"s","epoch":1,"recognizedText":"r","translatedText":"t","startMs":5)";
    struct Case {
        std::string element;
        bool ok;
    };
    const std::vector<Case> cases = {
        {"{" + base + R"(,"source":"mic","isFinal":true})", true},
        {"{" + base + R"(,"source":{"system":null},"isFinal":false,"endMs":null,"speaker":null,"extra":[1]})", true},
        {"{" + base + R"(,"source":"mic"})", false},  // no isFinal
        {"{" + base + R"(,"source":"Mic","isFinal":true})", false},
        {"{" + base + R"(,"source":{"mic":1},"isFinal":true})", false},
        {"{" + base + R"(,"source":"mic","isFinal":true,"epoch":2})", false},  // a key given twice
        {"{" + base + R"(,"source":"mic","isFinal":true,"speaker":-1})", false},
        {"{" + base + R"(,"source":"mic","isFinal":true,"speaker":4294967296})", false},
    };
    for (const auto& c : cases) {
        auto read = parse_segments_file("[" + c.element + "]");
        EXPECT_EQ(read.has_value(), c.ok) << c.element << " " << (read ? "" : read.error());
    }
    // recognizedFinal is read when present, and translated_final stays false when its key is
    // absent.
    auto read = parse_segments_file("[{" + base + R"(,"source":"mic","isFinal":true,"recognizedFinal":true}])");
    ASSERT_TRUE(read);
    EXPECT_TRUE((*read)[0].recognized_final);
    EXPECT_FALSE((*read)[0].translated_final);
}

}  // namespace
}  // namespace quarn::live_translation
