// The DashScope protocol: the session configuration, audio and closing messages, the key header,
// and how typed events become errors and segments.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "core/json.h"
#include "live_translation/live_test_support.h"
#include "live_translation/protocol_dashscope.h"

namespace quarn::live_translation {
namespace {

using testing::LiveTest;
using Extras = std::map<std::string, std::string>;

TEST(DashscopeLanguages, TranslationLanguageFollowsTheTargetOrTheSource) {
    struct Case {
        std::string source, target;
        bool transcribe_only;
        std::string expected;
    };
    const Case cases[] = {
        {"en", "ja", false, "ja"},    {"en", "ja-JP", false, "en"}, {"en", "zh-Hant", false, "zh"},
        {"en", "zh", false, "zh"},    {"en", "ZH", false, "en"},    {"en", "", false, "en"},
        {"en", "z", false, "en"},     {"en", "xx", false, "en"},    {"en", "bn", false, "bn"},
        {"auto", "none", true, "en"}, {"fr", "none", true, "fr"},   {"", "none", true, ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(dashscope_translation_language(c.source, c.target, c.transcribe_only), c.expected)
            << c.source << " -> " << c.target;
}

TEST(DashscopeSessionUpdate, IsCompactSortedAndLeavesOutWhatTheSourceDoesNotGive) {
    EXPECT_EQ(dashscope_session_update("en", "zh", "qwen3-asr-flash-realtime", false, "evt_1"),
              R"({"event_id":"evt_1","session":{"input_audio_format":"pcm","input_audio_transcription":)"
              R"({"language":"en","model":"qwen3-asr-flash-realtime"},"modalities":["text"],)"
              R"("translation":{"language":"zh"},"voice":"Ethan"},"type":"session.update"})");
    EXPECT_EQ(dashscope_session_update("auto", "en", "m", false, "evt_2"),
              R"({"event_id":"evt_2","session":{"input_audio_format":"pcm","modalities":["text"],)"
              R"("translation":{"language":"en"},"voice":"Ethan"},"type":"session.update"})");
    EXPECT_EQ(dashscope_session_update("auto", "none", "m", true, "evt_3"),
              R"({"event_id":"evt_3","session":{"input_audio_format":"pcm","input_audio_transcription":{"model":"m"},)"
              R"("modalities":["text"],"translation":{"language":"en"},"voice":"Ethan"},"type":"session.update"})");
}

class Dashscope : public LiveTest {
protected:
    std::unique_ptr<LiveProtocol> make(std::string key = "sk-1", Extras extra = {}, bool transcribe_only = false) {
        return make_dashscope_protocol(std::move(key), std::move(extra), transcribe_only);
    }
    json::Json opening(LiveProtocol& protocol) {
        auto frames = protocol.opening_messages({m_session, 0, 1, AudioSource::mic});
        EXPECT_TRUE(frames);
        EXPECT_EQ(frames->size(), 1u);
        EXPECT_EQ(frames->at(0).failure_text, "发送 Qwen 会话配置失败");
        EXPECT_EQ(frames->at(0).frame.kind, ProviderFrame::Kind::text);
        return json::parse(frames->at(0).frame.data).value();
    }
    FrameOutcome handle(LiveProtocol& protocol, std::string_view frame) {
        return protocol.handle_text(app(), {m_session, 0, 2, AudioSource::system}, frame);
    }
    std::shared_ptr<LiveSession> m_session = make_session();
};

TEST_F(Dashscope, OpensWithTheSessionLanguagesAndAFreshEventId) {
    auto protocol = make("k", {{"asrModel", "  qwen-custom  "}});
    auto first = opening(*protocol);
    EXPECT_EQ(first["session"]["input_audio_transcription"]["model"], "qwen-custom");
    EXPECT_EQ(first["session"]["input_audio_transcription"]["language"], "en");
    EXPECT_EQ(first["session"]["translation"]["language"], "zh");
    const std::string id = first["event_id"];
    EXPECT_EQ(id.size(), 40u);
    EXPECT_TRUE(id.starts_with("evt_"));
    m_session->set_languages("auto", "ja");
    auto second = opening(*protocol);
    EXPECT_NE(second["event_id"], first["event_id"]);
    EXPECT_FALSE(second["session"].contains("input_audio_transcription"));
    EXPECT_EQ(second["session"]["translation"]["language"], "ja");
    auto blank_model = make("k", {{"asrModel", " \t"}});
    m_session->set_languages("en", "zh");
    EXPECT_EQ(opening(*blank_model)["session"]["input_audio_transcription"]["model"], "qwen3-asr-flash-realtime");
}

TEST_F(Dashscope, SendsAudioAsBase64AndFinishesWithTheFixedMessage) {
    auto protocol = make();
    EXPECT_EQ(protocol->encode_audio(std::string("\x00\x01\xff", 3)),
              std::vector{ProviderFrame::text(R"({"audio":"AAH/","type":"input_audio_buffer.append"})")});
    auto closing = protocol->closing_messages();
    EXPECT_EQ(closing.grace, std::chrono::seconds(5));
    ASSERT_EQ(closing.frames.size(), 1u);
    EXPECT_EQ(closing.frames[0].data.size(), 49u);
    EXPECT_EQ(closing.frames[0], ProviderFrame::text(R"({"type":"session.finish","event_id":"evt_finish"})"));
    EXPECT_TRUE(protocol->is_finished(R"({"type":"session.finished"})"));
    EXPECT_TRUE(protocol->is_finished(R"({"type":"response.done","status":"session.finished"})"));
    EXPECT_FALSE(protocol->is_finished(R"({"type":"session.finish"})"));
}

TEST_F(Dashscope, SendsTheTrimmedKeyAsABearerHeaderAndValidatesIt) {
    UpgradeRequest request{"wss://x/y", {}};
    ASSERT_TRUE(make(" sk-1 ")->prepare_request(request.url, request));
    EXPECT_EQ(request.url, "wss://x/y");
    EXPECT_EQ(request.headers, (net::Headers{{"authorization", "Bearer sk-1"}}));
    for (std::string key : {"", "  ", "sk\r\nX-Injected: 1", "sk\x7f"}) {
        UpgradeRequest bare{"wss://x/y", {}};
        ASSERT_TRUE(make(key)->prepare_request(bare.url, bare));
        EXPECT_TRUE(bare.headers.empty()) << key;
    }
    EXPECT_TRUE(make("k")->validate());
    for (std::string key : {"", " \u3000"}) {
        auto checked = make(key)->validate();
        ASSERT_FALSE(checked);
        EXPECT_EQ(checked.error(), "实时翻译引擎需要填写 DashScope 兼容 API Key");
    }
}

TEST(DashscopeEvents, AreReadByTheirType) {
    using Kind = DashscopeEvent::Kind;
    struct Case {
        std::string frame;
        std::string expected;  // "R text" final recognition, "r" partial, "T"/"t" translation, "-" ignored
    };
    const Case cases[] = {
        {R"({"type":"conversation.item.input_audio_transcription.completed","transcript":"hello"})", "R hello"},
        {R"({"type":"conversation.item.input_audio_transcription.text","text":"hel"})", "r hel"},
        {R"({"type":"conversation.item.input_audio_transcription.failed","text":"x"})", "-"},
        {R"({"type":"response.text.done","text":"你好"})", "T 你好"},
        {R"({"type":"response.text.delta","delta":"你"})", "t 你"},
        {R"({"type":"response.audio_transcript.done","transcript":"好"})", "T 好"},
        {R"({"type":"response.audio_transcript.delta","content":"好"})", "t 好"},
        {R"({"type":"response.text.created","text":"x"})", "-"},
        {R"({"type":"input_audio_transcription.response.text.done","text":"x"})", "-"},
        {R"({"type":"response.text.done","text":5,"delta":"d"})", "T d"},
        {R"({"type":"response.text.done","text":"","delta":"d"})", "-"},
        {R"({"type":"response.text.done"})", "-"},
        {R"({"type":"session.created"})", "-"},
        {R"({"type":5})", "-"},
        {R"(["response.text.done"])", "-"},
        {"not json", "-"},
    };
    for (const auto& c : cases) {
        DashscopeEvent event = read_dashscope_event(c.frame);
        std::string shown = "-";
        if (event.kind == Kind::result)
            shown = fmt::format("{} {}", event.recognized ? (event.final ? 'R' : 'r') : (event.final ? 'T' : 't'), event.text);
        EXPECT_EQ(shown, c.expected) << c.frame;
    }
}

TEST(DashscopeEvents, ErrorsNameTheirCodeAndMessage) {
    const std::string empty_error = R"({"type":"error","error":{},"event_id":")" + std::string(300, 'e') + R"("})";
    const std::pair<std::string, std::string> cases[] = {
        {R"({"type":"error","error":{"code":"InvalidParameter","message":"bad rate"}})", "InvalidParameter：bad rate"},
        {R"({"type":"error","error":{"code":400}})", "400"},
        {R"({"type":"error"})", "error"},
        {R"({"type":"error","error":{"type":"invalid_request_error"},"message":"top"})", "invalid_request_error：top"},
        {R"({"type":"error","error":{"message":"only message"}})", "only message"},
        {R"({"type":"error","error":{"code":true,"message":null}})", R"({"type":"error","error":{"code":true,"message":null}})"},
        {empty_error, empty_error.substr(0, 200)},
    };
    for (const auto& [frame, detail] : cases) {
        DashscopeEvent event = read_dashscope_event(frame);
        EXPECT_EQ(event.kind, DashscopeEvent::Kind::error) << frame;
        EXPECT_EQ(event.error_detail, detail) << frame;
    }
}

TEST_F(Dashscope, ErrorsBecomeLiveErrorsAndResultsSegments) {
    auto protocol = make();
    m_session->note_audio_routed(1480);
    EXPECT_EQ(handle(*protocol, R"({"type":"error","error":{"code":"Throttling","message":"slow down"}})"),
              FrameOutcome::ignored());
    auto errors = events_of_type("error");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0]["message"], "Qwen 实时引擎错误：Throttling：slow down");
    EXPECT_EQ(errors[0]["source"], "system");

    EXPECT_EQ(handle(*protocol, R"({"type":"conversation.item.input_audio_transcription.completed","transcript":" hi "})"),
              FrameOutcome::applied());
    EXPECT_EQ(handle(*protocol, R"({"type":"response.text.done","text":"嗨"})"), FrameOutcome::applied());
    EXPECT_EQ(handle(*protocol, R"({"type":"response.text.done","text":""})"), FrameOutcome::ignored());
    auto segments = m_session->segments();
    ASSERT_EQ(segments.size(), 1u);
    EXPECT_EQ(segments[0].recognized_text, " hi ");
    EXPECT_EQ(segments[0].translated_text, "嗨");
    EXPECT_EQ(segments[0].start_ms, 1500u);
    EXPECT_EQ(segments[0].end_ms, std::nullopt);
    EXPECT_EQ(segments[0].task_id, "");
    EXPECT_EQ(segments[0].speaker, std::nullopt);
    EXPECT_EQ(segments[0].epoch, 2u);
    EXPECT_TRUE(segments[0].is_final);
}

TEST_F(Dashscope, RecognitionOnlySessionsIgnoreTranslations) {
    auto protocol = make("k", {}, true);
    EXPECT_EQ(handle(*protocol, R"({"type":"response.text.done","text":"嗨"})"), FrameOutcome::ignored());
    EXPECT_EQ(handle(*protocol, R"({"type":"conversation.item.input_audio_transcription.text","text":"hi"})"),
              FrameOutcome::applied());
    auto segments = m_session->segments();
    ASSERT_EQ(segments.size(), 1u);
    EXPECT_EQ(segments[0].translated_text, "");
}

}  // namespace
}  // namespace quarn::live_translation
