// The direct protocol's frames and how its results land on the session's timeline.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "live_translation/live_test_support.h"
#include "live_translation/protocol.h"

namespace quarn::live_translation {
namespace {

using testing::LiveTest;

class DirectProtocol : public LiveTest {
protected:
    // The single segment a frame gives on a fresh session, or none when it was ignored.
    std::optional<LiveSegment> apply(const std::string& frame, std::uint64_t time_base = 0) {
        // Each call builds a fresh session, so segments() holds only what this one frame produced;
        // epoch 7 and the system source are checked against every segment in ReadsResultFrames.
        auto session = make_session();
        StreamContext context{session, time_base, 7, AudioSource::system};
        FrameOutcome outcome = m_protocol->handle_text(app(), context, frame);
        auto segments = session->segments();
        // The frame's outcome must agree with the session: applied exactly when a segment
        // appeared, ignored when none did.
        EXPECT_EQ(outcome.kind, segments.empty() ? FrameOutcome::Kind::ignored : FrameOutcome::Kind::applied) << frame;
        if (segments.empty()) return std::nullopt;
        return segments.front();
    }
    // One protocol instance serves every call in a test, so frames are read without any state from
    // other fixtures.
    std::unique_ptr<LiveProtocol> m_protocol = make_direct_protocol();
};

TEST_F(DirectProtocol, SendsAudioUnchangedAndEndsWithVoiceEnd) {
    const std::string chunk(640, '\x7f');
    // Audio goes out as a single binary frame holding the very bytes passed in.
    EXPECT_EQ(m_protocol->encode_audio(chunk), std::vector{ProviderFrame::binary(chunk)});
    auto closing = m_protocol->closing_messages();
    ASSERT_EQ(closing.frames.size(), 1u);
    // 21 is the byte length of the voiceEnd JSON text checked on the next line.
    EXPECT_EQ(closing.frames[0].data.size(), 21u);
    EXPECT_EQ(closing.frames[0], ProviderFrame::text(R"({"method":"voiceEnd"})"));
    EXPECT_EQ(closing.grace, std::chrono::seconds(3));
    // The direct protocol touches neither the URL nor the headers, and sends nothing on opening:
    // the optional is engaged but empty.
    UpgradeRequest request{"wss://x/y?k=v", {}};
    EXPECT_TRUE(m_protocol->prepare_request(request.url, request));
    EXPECT_EQ(request.url, "wss://x/y?k=v");
    EXPECT_TRUE(request.headers.empty());
    auto opening = m_protocol->opening_messages({make_session(), 0, 1, AudioSource::mic});
    ASSERT_TRUE(opening);
    EXPECT_TRUE(opening->empty());
    EXPECT_TRUE(m_protocol->validate());
    // Even the voiceEnd text itself does not count as a finishing frame.
    EXPECT_FALSE(m_protocol->is_finished(R"({"method":"voiceEnd"})"));
}

TEST_F(DirectProtocol, ReadsResultFrames) {
    const std::uint64_t unix_start = testing::session_start({}).start_unix_ms;
    struct Case {
        std::string frame;
        std::uint64_t time_base;
        // In the expected text, r/R marks a recognised result and t/T a translated one, with
        // capitals for final; "-" marks an absent end, stream, task or speaker. The last field
        // stays "-" in every case.
        std::string expected;  // "kind text start-end stream task speaker final", or "" when ignored
    };
    const std::vector<Case> cases = {
        {R"({"method":"recognizedTempResult","startTs":1200,"endTs":1800,"asr":"hi","SpeakerId":0,"streamId":"s","taskId":"t"})",
         0, "r hi 1200-1800 s t 1 -"},
        {R"({"method":"recognizedTempResult","startTs":1200,"endTs":1800,"asr":"hi","SpeakerId":0})", 60000,
         "r hi 61200-61800 - 1200 1 -"},
        {R"({"method":"recognizedResult","startTs":"1200","asr":"hi"})", 0, "R hi 1200-- - 1200 - -"},
        {R"({"method":"recognizedResult","startTs":"+1200","asr":"hi"})", 0, "R hi 1200-- - 1200 - -"},
        {R"({"method":"recognizedResult","startTs":"-5","asr":"hi"})", 10, "R hi 10-- - 0 - -"},
        {R"({"method":"recognizedResult","startTs":"1.5","asr":"hi"})", 0, "R hi 0-- - 0 - -"},
        {R"({"method":"recognizedResult","startTs":"","asr":"hi"})", 0, "R hi 0-- - 0 - -"},
        {R"({"method":"recognizedResult","startTs":12.5,"asr":"hi"})", 0, "R hi 0-- - 0 - -"},
        {R"({"method":"recognizedResult","startTs":"99999999999999999999","asr":"hi"})", 0,
         "R hi 0-- - 0 - -"},
        {R"({"method":"recognizedResult","asr":"hi","endTs":0})", 0, "R hi 0-- - 0 - -"},
        {fmt::format(R"({{"method":"translatedResult","startTs":{},"endTs":{},"trans":"嗨"}})", unix_start + 5000,
                     unix_start + 6000),
         60000, fmt::format("T 嗨 5000-6000 - {} - -", unix_start + 5000)},
        {fmt::format(R"({{"method":"translatedTempResult","startTs":{},"trans":"嗨"}})", unix_start - 1), 0,
         fmt::format("t 嗨 0-- - {} - -", unix_start - 1)},
        {R"({"method":"recognizedResult","asr":"hi","SpeakerId":2,"streamId":42,"taskId":7})", 0, "R hi 0-- 42 7 3 -"},
        {R"({"method":"recognizedResult","asr":"hi","SpeakerId":-1})", 0, "R hi 0-- - 0 - -"},
        {R"({"method":"recognizedResult","asr":"hi","SpeakerId":1.5})", 0, "R hi 0-- - 0 - -"},
        {R"({"method":"recognizedResult","asr":"hi","SpeakerId":"2"})", 0, "R hi 0-- - 0 - -"},
        {R"({"method":"recognizedResult","asr":"hi","SpeakerId":4294967295})", 0, "R hi 0-- - 0 4294967295 -"},
        {R"({"method":"recognizedResult","asr":"hi","SpeakerId":4294967296})", 0, "R hi 0-- - 0 1 -"},
        {R"({"method":"translatedResult","trans":""})", 0, ""},
        {R"({"method":"translatedResult","asr":"only recognised"})", 0, ""},
        {R"({"method":"RecognizedResult","asr":"hi"})", 0, ""},
        {R"({"method":1,"asr":"hi"})", 0, ""},
        {R"({"asr":"hi"})", 0, ""},
        {"not json", 0, ""},
        {R"(["recognizedResult"])", 0, ""},
        {R"({"method":"recognizedResult","asr":null})", 0, ""},
        {R"({"method":"recognizedResult","asr":" "})", 0, "R   0-- - 0 - -"},
        {R"({"method":"recognizedResult","asr":5})", 0, "R 5 0-- - 0 - -"},
    };
    for (const auto& c : cases) {
        auto segment = apply(c.frame, c.time_base);
        if (c.expected.empty()) {
            EXPECT_FALSE(segment) << c.frame;
            continue;
        }
        ASSERT_TRUE(segment) << c.frame;
        // A segment counts as recognised when it has recognised text or has no translation at all,
        // so the " " case reads as recognised.
        const bool recognised = !segment->recognized_text.empty() || segment->translated_text.empty();
        const char kind = recognised ? (segment->recognized_final ? 'R' : 'r') : (segment->translated_final ? 'T' : 't');
        const std::string text = recognised ? segment->recognized_text : segment->translated_text;
        const std::string shown =
            fmt::format("{} {} {}-{} {} {} {} {}", kind, text, segment->start_ms,
                        segment->end_ms ? std::to_string(*segment->end_ms) : "-", segment->provider_stream_id.value_or("-"),
                        segment->task_id.value_or("-"), segment->speaker ? std::to_string(*segment->speaker) : "-",
                        segment->is_final ? "F" : "-");
        EXPECT_EQ(shown, c.expected) << c.frame;
        EXPECT_EQ(segment->source, AudioSource::system);
        EXPECT_EQ(segment->epoch, 7u);
    }
}

TEST_F(DirectProtocol, RelativeTimesSaturateInsteadOfWrapping) {
    // 999999999999 added to UINT64_MAX-10 would overflow, so the start must clamp to UINT64_MAX.
    auto segment = apply(R"({"method":"recognizedResult","startTs":999999999999,"asr":"hi"})", UINT64_MAX - 10);
    ASSERT_TRUE(segment);
    EXPECT_EQ(segment->start_ms, UINT64_MAX);
}

TEST_F(DirectProtocol, ResultsBecomeSegmentEvents) {
    auto session = make_session();
    StreamContext context{session, 0, 1, AudioSource::mic};
    // A temporary result is sent as a single "segment" event. A final one is sent as a "segments"
    // event carrying an array, and an unknown method sends no event.
    m_protocol->handle_text(app(), context, R"({"method":"recognizedTempResult","startTs":0,"endTs":400,"asr":"he"})");
    m_protocol->handle_text(app(), context, R"({"method":"recognizedResult","startTs":0,"endTs":600,"asr":"hello"})");
    m_protocol->handle_text(app(), context, R"({"method":"unknown"})");
    auto events = this->events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0]["type"], "segment");
    EXPECT_EQ(events[0]["segment"]["recognizedText"], "he");
    EXPECT_EQ(events[1]["type"], "segments");
    ASSERT_EQ(events[1]["segments"].size(), 1u);
    EXPECT_EQ(events[1]["segments"][0]["recognizedText"], "hello");
}

}  // namespace
}  // namespace quarn::live_translation
