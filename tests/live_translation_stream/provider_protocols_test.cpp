// Each provider protocol through a whole stream against the scripted WebSocket server: the
// upgrade it makes, the frames it sends, results into segments, and an orderly end that the
// provider's own last frame brings about.

#include <gtest/gtest.h>

#include "core/json.h"
#include "live_translation/live_test_support.h"
#include "live_translation/protocol_dashscope.h"
#include "live_translation/protocol_tencent.h"
#include "live_translation/protocol_volc.h"
#include "live_translation/volc_wire.h"
#include "live_translation/provider_stream.h"
#include "support/eventually.h"
#include "support/websocket_server.h"

namespace quarn::live_translation {
namespace {

using quarn::testing::eventually;
using quarn::testing::ScriptedWebSocketServer;
using quarn::testing::WebSocketScript;
using quarn::testing::WebSocketStep;
using namespace std::chrono_literals;

// Each chunk stands for 20 ms of routed audio, which matches the step that send_chunks adds to the
// position. The block sizes below are counted in multiples of its 640 bytes.
std::string chunk(char fill) { return std::string(640, fill); }

// A response of the interpretation service: event, subtitle text, start and end.
std::string volc_response(std::uint32_t event, std::string_view text = {}, std::uint32_t start = 0, std::uint32_t end = 0) {
    // The signed start and end fields of VolcResponse take the values. A zero value leaves fields
    // 5 and 6 out of the encoded frame. meta stays unset, so field 1 is never written.
    return testing::encode({.event = event, .text = std::string(text), .start = start, .end = end});
}

// Holds one stream per test. The session exists from construction, so send_chunks can note routed
// audio before any result arrives.
class ProviderStreams : public testing::LiveTest {
protected:
    // Aborts and waits for a stream that a failed assertion left running, so no task outlives the
    // fixture.
    void TearDown() override {
        if (m_control) {
            m_control->abort();
            EXPECT_TRUE(m_control->wait_finished(5s));
        }
    }

    // Each call builds a fresh route, its sender and a control. The stream reads audio from the
    // route that the sender feeds. TearDown and the tests wait on the control.
    void start(std::string url, std::unique_ptr<LiveProtocol> protocol) {
        m_route = std::make_shared<AudioRoute>();
        m_sender = std::make_shared<AudioRouteSender>(m_route);
        m_control = std::make_shared<StreamControl>();
        spawn_provider_stream({.app = app(),
                               .session = m_session,
                               .url = std::move(url),
                               .source = AudioSource::mic,
                               .epoch = 2,
                               .time_base = 0,
                               .route = m_route,
                               .protocol = std::move(protocol),
                               .control = m_control});
    }
    // Sends one 640-byte chunk per character, each 20 ms after the last. It notes each chunk as
    // routed, so the session's timeline keeps pace with what the provider hears.
    void send_chunks(std::string_view fills) {
        for (char fill : fills) {
            m_sender->send({chunk(fill), m_position});
            m_session->note_audio_routed(m_position);
            m_position += 20;
        }
    }
    // Collects the message of each error event that the stream posted.
    std::vector<std::string> errors() const {
        std::vector<std::string> messages;
        for (const auto& event : events_of_type("error")) messages.push_back(event["message"]);
        return messages;
    }
    // True once the newest segment is final. These tests take that as the sign that the provider's
    // results have arrived.
    bool final_segment() const {
        auto segments = m_session->segments();
        return !segments.empty() && segments.back().is_final;
    }

    std::shared_ptr<LiveSession> m_session = make_session();
    std::shared_ptr<AudioRoute> m_route;
    std::shared_ptr<AudioRouteSender> m_sender;
    std::shared_ptr<StreamControl> m_control;
    std::uint64_t m_position = 0;
};

TEST_F(ProviderStreams, DashscopeConfiguresStreamsBase64AudioAndEndsOnSessionFinished) {
    ScriptedWebSocketServer server([](const auto&) {
        return WebSocketScript::play({
            WebSocketStep::receive(),
            WebSocketStep::text(R"({"type":"session.created"})"),
            WebSocketStep::receive(),
            WebSocketStep::text(R"({"type":"conversation.item.input_audio_transcription.text","text":"hel"})"),
            WebSocketStep::receive(),
            WebSocketStep::text(R"({"type":"conversation.item.input_audio_transcription.completed","transcript":"hello"})"),
            WebSocketStep::text(R"({"type":"response.text.done","text":"你好"})"),
            WebSocketStep::receive(),
            WebSocketStep::text(R"({"type":"session.finished"})"),
        });
    });
    // The key is given with spaces around it, and the upgrade header below expects them trimmed.
    start(server.url("/api-ws/v1/realtime?model=qwen3-livetranslate"), make_dashscope_protocol(" sk-live ", {}, false));
    send_chunks("ab");
    ASSERT_TRUE(eventually([&] { return final_segment(); }));
    m_sender->send_end();
    ASSERT_TRUE(m_control->wait_finished(10s));

    const auto upgrade = server.upgrades().at(0);
    EXPECT_EQ(upgrade.header("authorization"), "Bearer sk-live");
    EXPECT_EQ(upgrade.target, "/api-ws/v1/realtime?model=qwen3-livetranslate");
    auto received = server.received();
    // Four frames are expected: the session update, one append per chunk, and the finish request
    // sent after the end of audio.
    ASSERT_EQ(received.size(), 4u);
    auto update = json::parse(received[0].data).value();
    EXPECT_EQ(update["type"], "session.update");
    EXPECT_EQ(update["session"]["translation"]["language"], "zh");
    // 640 bytes are 213 groups of three bytes, each written as the same four characters. One byte
    // is left over, and padding ends it.
    std::string base64;  // of 640 bytes of 'a'
    for (int i = 0; i < 213; ++i) base64 += "YWFh";
    EXPECT_EQ(received[1].data, R"({"audio":")" + base64 + R"(YQ==","type":"input_audio_buffer.append"})");
    EXPECT_FALSE(received[1].binary);
    EXPECT_EQ(received[3].data, R"({"type":"session.finish","event_id":"evt_finish"})");
    // No failed or retry state appears, because the session.finished frame ends the stream in
    // order.
    EXPECT_EQ(stream_states(), (std::vector<std::string>{"connecting", "connected", "closed"}));
    EXPECT_TRUE(errors().empty());
    auto segment = m_session->segments().at(0);
    EXPECT_EQ(segment.recognized_text, "hello");
    EXPECT_EQ(segment.translated_text, "你好");
    // The client closes normally once the provider has finished the session.
    EXPECT_EQ(server.client_close_codes(), std::vector<std::uint16_t>{1000});
}

TEST_F(ProviderStreams, VolcOpensASessionSendsBlocksAndEndsOnSessionFinished) {
    ScriptedWebSocketServer server([](const auto&) {
        return WebSocketScript::play({
            WebSocketStep::receive(),
            WebSocketStep::binary(volc_response(volc_event::kSessionStarted)),
            WebSocketStep::receive(),
            WebSocketStep::binary(volc_response(volc_event::kSourceSubtitleStart, "hel", 0, 0)),
            WebSocketStep::binary(volc_response(volc_event::kSourceSubtitleEnd, "hello", 40, 90)),
            WebSocketStep::binary(volc_response(volc_event::kTranslationSubtitleEnd, "你好", 40, 90)),
            WebSocketStep::receive(),
            WebSocketStep::receive(),
            WebSocketStep::binary(volc_response(volc_event::kUsageResponse)),
            WebSocketStep::binary(volc_response(volc_event::kSessionFinished)),
        });
    });
    start(server.url("/api/v3/saas/ast"), make_volc_protocol("ak-live", false));
    // Five chunks fill the first block. The sixth waits, and goes out only when the end of audio
    // flushes it.
    send_chunks("abcdef");  // one block of 3200 bytes, 640 left
    ASSERT_TRUE(eventually([&] { return final_segment(); }));
    m_sender->send_end();
    ASSERT_TRUE(m_control->wait_finished(10s));

    const auto upgrade = server.upgrades().at(0);
    EXPECT_EQ(upgrade.header("x-api-key"), "ak-live");
    EXPECT_EQ(upgrade.header("x-api-resource-id"), std::string(kVolcResourceId));
    // Only the length of the connect id is checked.
    EXPECT_EQ(upgrade.header("x-api-connect-id").value_or("").size(), 36u);
    auto received = server.received();
    // Four requests: the session start, the full block, the flushed remainder and the finish
    // request.
    ASSERT_EQ(received.size(), 4u);
    for (const auto& message : received) EXPECT_TRUE(message.binary);
    EXPECT_EQ(received[0].data.size(), 103u);
    // All requests share a 40-byte prefix. The bytes right after it tell which request each one
    // is.
    EXPECT_EQ(received[0].data.substr(40, 2), std::string("\x10\x64"));
    EXPECT_EQ(received[1].data.substr(40, 3), std::string("\x10\xC8\x01"));
    // A key and a varint length come before the block's audio, so the five chunks go out in order
    // as one field.
    EXPECT_NE(received[1].data.find("\x72\x80\x19" + chunk('a') + chunk('b') + chunk('c') + chunk('d') + chunk('e')),
              std::string::npos);
    EXPECT_NE(received[2].data.find("\x72\x80\x05" + chunk('f')), std::string::npos);
    EXPECT_EQ(received[3].data.substr(40, 2), std::string("\x10\x66"));
    // The first and last requests carry the same prefix, which shows both belong to one provider
    // session.
    EXPECT_EQ(received[3].data.substr(0, 40), received[0].data.substr(0, 40)) << "one provider session";
    EXPECT_EQ(stream_states(), (std::vector<std::string>{"connecting", "connected", "closed"}));
    EXPECT_TRUE(errors().empty());
    auto segment = m_session->segments().at(0);
    EXPECT_EQ(segment.recognized_text, "hello");
    EXPECT_EQ(segment.translated_text, "你好");
    EXPECT_EQ(segment.speaker, 1u);
    // The segment takes its end from the subtitle times (90), not from the audio position.
    EXPECT_EQ(segment.end_ms, 90u);
}

TEST_F(ProviderStreams, TencentSignsTheUrlSendsBlocksAndEndsOnTheFinalFrameAfterTheEndOfAudio) {
    ScriptedWebSocketServer server([](const auto&) {
        return WebSocketScript::play({
            WebSocketStep::text(R"({"code":0,"message":"success","voice_id":"v"})"),
            WebSocketStep::receive(),
            WebSocketStep::text(R"({"code":0,"message_id":"m1","result":{"slice_type":1,"start_time":0,"end_time":40,"voice_text_str":"hel"}})"),
            WebSocketStep::text(R"({"code":0,"message_id":"m2","result":{"slice_type":2,"start_time":10,"end_time":60,"voice_text_str":"hello"}})"),
            WebSocketStep::receive(),
            WebSocketStep::receive(),
            WebSocketStep::text(R"({"code":0,"message":"success","final":1})"),
        });
    });
    // The secret key signs the URL, but it must never appear in what is sent.
    const std::map<std::string, std::string> extra = {{"secretId", "AKIDlive"}, {"secretKey", "TopSecretKey"}, {"engineType", "16k_zh"}};
    start(server.url("/asr/v2/1259228442?voice_format=1"), make_tencent_protocol(extra).value());
    // Two chunks make one block. The third is flushed as a shorter block when the audio ends.
    send_chunks("abc");  // one block of 1280 bytes, 640 left
    // Waits for a final recognition rather than a final segment, since the script sends no
    // translation.
    ASSERT_TRUE(eventually([&] { return !m_session->segments().empty() && m_session->segments()[0].recognized_final; }));
    m_sender->send_end();
    ASSERT_TRUE(m_control->wait_finished(10s));

    auto upgrades = server.upgrades();
    ASSERT_EQ(upgrades.size(), 1u) << "the final frame after the end of audio ends the stream without a reconnect";
    const std::string& target = upgrades[0].target;
    // The engine type and expiry are appended to the given query, ahead of the id, timestamp and
    // signature.
    EXPECT_TRUE(target.starts_with("/asr/v2/1259228442?voice_format=1&engine_type=16k_zh&expired=")) << target;
    EXPECT_NE(target.find("&secretid=AKIDlive&timestamp="), std::string::npos) << target;
    EXPECT_NE(target.find("&signature="), std::string::npos) << target;
    EXPECT_EQ(target.find("TopSecretKey"), std::string::npos) << target;
    // Checks every header, as well as the target, for the secret key.
    for (const auto& [name, value] : upgrades[0].headers) EXPECT_EQ(value.find("TopSecretKey"), std::string::npos) << name;

    auto received = server.received();
    ASSERT_EQ(received.size(), 3u);
    EXPECT_TRUE(received[0].binary);
    EXPECT_EQ(received[0].data, chunk('a') + chunk('b'));
    EXPECT_EQ(received[1].data, chunk('c'));
    EXPECT_FALSE(received[2].binary);
    // The end-of-audio request is a text frame that follows the two binary blocks.
    EXPECT_EQ(received[2].data, R"({"type":"end"})");
    EXPECT_EQ(stream_states(), (std::vector<std::string>{"connecting", "connected", "closed"}));
    EXPECT_TRUE(errors().empty());
    auto segment = m_session->segments().at(0);
    EXPECT_EQ(segment.recognized_text, "hello");
    // The segment keeps the message id of the frame that made it final.
    EXPECT_EQ(segment.task_id, "m2");
    EXPECT_EQ(segment.end_ms, 60u);
}

}  // namespace
}  // namespace quarn::live_translation
