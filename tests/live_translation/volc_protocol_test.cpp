// The Volcengine protocol: request bytes as the service reads them, audio blocks, the response
// reader's rules and texts, and how subtitle events become segments.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "live_translation/live_test_support.h"
#include "live_translation/protocol_volc.h"
#include "live_translation/volc_wire.h"
#include "logging/logging.h"

namespace quarn::live_translation {
namespace {

using testing::LiveTest;

using Response = testing::VolcResponse;
using testing::bytes_field;
using testing::encode;
using testing::key;
using testing::varint;
using testing::varint_field;

// The expected bytes are fixed apart from the generated 36-character session id spliced in, which
// makes the opening request 103 bytes.
TEST(VolcRequests, TheOpeningRequestHasTheServiceLayout) {
    const VolcSessionConfig config = volc_session_config("en", "zh");
    ASSERT_EQ(config.session_id.size(), 36u);
    const std::string request = volc_request(config, volc_event::kStartSession, {});
    const std::string expected = std::string("\x0A\x26\x32\x24") + config.session_id + "\x10\x64" + "\x1A\x1E" +
                                 "\x0A\x0D" "quarn-desktop" "\x12\x0D" "quarn-desktop" + "\x22\x0C" + "\x22\x03" "pcm" +
                                 "\x38\x80\x7D" "\x40\x10" "\x48\x01" + "\x32\x0D" + "\x0A\x03" "s2t" "\x12\x02" "en" +
                                 "\x1A\x02" "zh";
    EXPECT_EQ(request.size(), 103u);
    EXPECT_EQ(request, expected);
}

// Only the request part changes with the languages. An "auto" or empty source omits the source
// language and adds a trailing field. A "none" or empty target is replaced: by "en" for a zh
// source, otherwise by "zh". Longer tags such as pt-BR are written as given.
TEST(VolcRequests, TheRequestPartFollowsTheLanguages) {
    struct Case {
        std::string source, target;
        std::string settings;  // the request sub-message (field 6) with its tag and length
    };
    const Case cases[] = {
        {"en", "zh", std::string("\x32\x0D\x0A\x03s2t\x12\x02" "en\x1A\x02zh")},
        {"auto", "ja", std::string("\x32\x0B\x0A\x03s2t\x1A\x02ja\x30\x01")},
        {"zh", "none", std::string("\x32\x0D\x0A\x03s2t\x12\x02zh\x1A\x02" "en")},
        {"auto", "none", std::string("\x32\x0B\x0A\x03s2t\x1A\x02zh\x30\x01")},
        {"", "", std::string("\x32\x0B\x0A\x03s2t\x1A\x02zh\x30\x01")},
        {"fr", "pt-BR", std::string("\x32\x10\x0A\x03s2t\x12\x02" "fr\x1A\x05pt-BR")},
    };
    for (const auto& c : cases) {
        const std::string request = volc_request(volc_session_config(c.source, c.target), volc_event::kStartSession, {});
        EXPECT_TRUE(request.ends_with(c.settings)) << c.source << " -> " << c.target;
    }
}

// The first 40 bytes, which include the session id, match the opening request. The event bytes at
// offset 40 differ for audio and finish requests. The 3200 audio bytes sit inside the request
// after their length.
TEST(VolcRequests, AudioRequestsCarryEverythingAndTheirEventInTwoBytes) {
    const VolcSessionConfig config = volc_session_config("en", "zh");
    const std::string audio(3200, '\x5a');
    const std::string request = volc_request(config, volc_event::kTaskRequest, audio);
    EXPECT_EQ(request.substr(40, 3), std::string("\x10\xC8\x01"));
    const std::string source_audio = std::string("\x22\x03pcm\x38\x80\x7D\x40\x10\x48\x01") + "\x72\x80\x19" + audio;
    EXPECT_NE(request.find("\x22\x8F\x19" + source_audio), std::string::npos);
    EXPECT_TRUE(request.starts_with(volc_request(config, volc_event::kStartSession, {}).substr(0, 40)));
    EXPECT_EQ(volc_request(config, volc_event::kFinishSession, {}).substr(40, 2), std::string("\x10\x66"));
}

class Volc : public LiveTest {
protected:
    std::unique_ptr<LiveProtocol> make(std::string key = "ak", bool transcribe_only = false) {
        return make_volc_protocol(std::move(key), transcribe_only);
    }
    void open(LiveProtocol& protocol) { ASSERT_TRUE(protocol.opening_messages(context())); }
    // Every context uses epoch 5 and the mic source, with an optional time base.
    StreamContext context(std::uint64_t time_base = 0) const { return {m_session, time_base, 5, AudioSource::mic}; }
    FrameOutcome handle(LiveProtocol& protocol, const Response& response, std::uint64_t time_base = 0) {
        return protocol.handle_binary(app(), context(time_base), encode(response));
    }
    std::shared_ptr<LiveSession> m_session = make_session();
};

// Each opening gives one 103-byte binary frame with its failure text. A new session id fills bytes
// 4 to 40 on each call, while everything after stays the same.
TEST_F(Volc, OpensEachConnectionWithANewSession) {
    auto protocol = make();
    auto first = protocol->opening_messages(context());
    ASSERT_TRUE(first);
    ASSERT_EQ(first->size(), 1u);
    EXPECT_EQ(first->at(0).failure_text, "开启火山翻译会话失败");
    EXPECT_EQ(first->at(0).frame.kind, ProviderFrame::Kind::binary);
    EXPECT_EQ(first->at(0).frame.data.size(), 103u);
    auto second = protocol->opening_messages(context());
    EXPECT_NE(first->at(0).frame.data.substr(4, 36), second->at(0).frame.data.substr(4, 36));
    EXPECT_EQ(first->at(0).frame.data.substr(40), second->at(0).frame.data.substr(40));
}

// Audio sent before any session is opened is dropped, and closing then sends nothing but keeps its
// 5-second grace.
TEST_F(Volc, SendsAudioIn100MsBlocksAndTheRestBeforeFinishing) {
    auto protocol = make();
    EXPECT_TRUE(protocol->encode_audio(std::string(6400, 'x')).empty()) << "no session yet: dropped";
    auto unopened = protocol->closing_messages();
    EXPECT_TRUE(unopened.frames.empty());
    EXPECT_EQ(unopened.grace, std::chrono::seconds(5));

    open(*protocol);
    std::vector<std::size_t> sent_after;
    // 640-byte chunks gather until 3200 bytes, so frames go out after the 5th and 10th chunk. The
    // 11th chunk's bytes ('a' + 11, which is 'l') wait for closing.
    for (int i = 1; i <= 11; ++i) {
        auto frames = protocol->encode_audio(std::string(640, static_cast<char>('a' + i)));
        for (const auto& frame : frames) {
            EXPECT_EQ(frame.kind, ProviderFrame::Kind::binary);
            EXPECT_EQ(frame.data.substr(40, 3), std::string("\x10\xC8\x01"));
            EXPECT_NE(frame.data.find("\x72\x80\x19"), std::string::npos) << "3200 bytes of audio";
            sent_after.push_back(static_cast<std::size_t>(i));
        }
    }
    EXPECT_EQ(sent_after, (std::vector<std::size_t>{5, 10}));
    // Closing sends the 640 leftover bytes as a short audio frame, then a finish request with no
    // audio that is 103 bytes like the opening one.
    auto closing = protocol->closing_messages();
    EXPECT_EQ(closing.grace, std::chrono::seconds(5));
    ASSERT_EQ(closing.frames.size(), 2u);
    EXPECT_EQ(closing.frames[0].data.substr(40, 3), std::string("\x10\xC8\x01"));
    EXPECT_TRUE(closing.frames[0].data.find("\x72\x80\x05" + std::string(640, 'l')) != std::string::npos);
    EXPECT_EQ(closing.frames[1].data.substr(40, 2), std::string("\x10\x66"));
    EXPECT_EQ(closing.frames[1].data.size(), 103u) << "no audio field";

    // A new connection starts empty: ten chunks leave nothing to send before finishing.
    protocol->encode_audio(std::string(640, 'z'));
    open(*protocol);
    for (int i = 0; i < 10; ++i) protocol->encode_audio(std::string(640, 'y'));
    EXPECT_EQ(protocol->closing_messages().frames.size(), 1u);
}

// The key is trimmed, and the three headers come in a fixed order. The connect id is 36 characters
// and new on every call, and the URL is left unchanged.
TEST_F(Volc, SetsItsHeadersWithAFreshConnectIdEachAttempt) {
    auto protocol = make("  ak-1 ");
    UpgradeRequest first{"wss://v/x", {}};
    UpgradeRequest second{"wss://v/x", {}};
    ASSERT_TRUE(protocol->prepare_request(first.url, first));
    ASSERT_TRUE(protocol->prepare_request(second.url, second));
    ASSERT_EQ(first.headers.size(), 3u);
    EXPECT_EQ(first.headers[0], (std::pair<std::string, std::string>{"x-api-key", "ak-1"}));
    EXPECT_EQ(first.headers[1], (std::pair<std::string, std::string>{"x-api-resource-id", std::string(kVolcResourceId)}));
    EXPECT_EQ(first.headers[2].first, "x-api-connect-id");
    EXPECT_EQ(first.headers[2].second.size(), 36u);
    EXPECT_NE(first.headers[2].second, second.headers[2].second);
    EXPECT_EQ(first.url, "wss://v/x");
    // An empty, blank or newline-containing key leaves out the key header, leaving only the
    // resource id and connect id.
    for (std::string key : {"", " ", "ak\nx"}) {
        UpgradeRequest bare{"wss://v/x", {}};
        ASSERT_TRUE(make(key)->prepare_request(bare.url, bare));
        ASSERT_EQ(bare.headers.size(), 2u) << key;
        EXPECT_EQ(bare.headers[0].first, "x-api-resource-id");
    }
    EXPECT_TRUE(make("k")->validate());
    // validate refuses a key that is blank after trimming.
    auto checked = make(" ")->validate();
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error(), "火山同声传译需要填写 Access Key");
}

TEST(VolcResponses, AreReadByTheWireFormatsRules) {
    // The status code and message come from the nested meta message in field 1. The other fields
    // give the event, text, times and the speaker-change flag.
    const std::string meta = bytes_field(1, "sid") + varint_field(3, 45000001) + bytes_field(4, "quota");
    auto full = decode_volc_response(bytes_field(1, meta) + varint_field(2, 653) + bytes_field(3, "raw") +
                                     bytes_field(4, "你好") + varint_field(5, 1200) + varint_field(6, 1800) + varint_field(7, 9));
    ASSERT_TRUE(full) << full.error();
    EXPECT_EQ(full->status_code, 45000001u);
    EXPECT_EQ(full->message, "quota");
    EXPECT_EQ(full->event, 653u);
    EXPECT_EQ(full->text, "你好");
    EXPECT_EQ(full->start_time, 1200);
    EXPECT_EQ(full->end_time, 1800);
    EXPECT_TRUE(full->speaker_changed);

    // Unknown fields and known ones of another wire type are skipped; large values keep their low
    // 32 bits; texts are decoded leniently.
    auto lenient = decode_volc_response(varint_field(2, (1ull << 32) + 651) + varint_field(4, 7) + key(9, 1) +
                                        std::string(8, 'x') + key(10, 5) + "abcd" + bytes_field(11, "zz") +
                                        varint_field(5, static_cast<std::uint64_t>(-5)) + bytes_field(4, "a\xff" "b"));
    ASSERT_TRUE(lenient) << lenient.error();
    EXPECT_EQ(lenient->event, 651u);
    EXPECT_EQ(lenient->start_time, -5);
    EXPECT_EQ(lenient->text, "a\xEF\xBF\xBD" "b");
    // Empty input is a valid message with every member at its default.
    auto empty = decode_volc_response("");
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->event, 0u);

    // The cases are: cut varints; ten bytes allowed but eleven too long; field number 0; wire
    // types 3, 4 and 7; lengths past the end for bytes, fixed64 and fixed32; an oversized length;
    // errors inside the meta message passed up; and field number 2^29 refused.
    const std::pair<std::string, std::string> broken[] = {
        {varint_field(2, 651).substr(0, 2) + "\x80", "truncated protobuf varint"},
        {"\x10\x80", "truncated protobuf varint"},
        {"\x10" + std::string(9, '\xff') + "\x01", ""},
        {"\x10" + std::string(10, '\xff') + "\x01", "protobuf varint too long"},
        {"\x02\x00", "invalid protobuf field number 0"},
        {key(4, 3), "unsupported protobuf wire type 3"},
        {key(4, 4), "unsupported protobuf wire type 4"},
        {key(4, 7), "unsupported protobuf wire type 7"},
        {key(4, 2) + "\x05" "abc", "truncated protobuf field"},
        {key(4, 1) + "abc", "truncated protobuf field"},
        {key(4, 5) + "abc", "truncated protobuf field"},
        {key(4, 2) + varint(~0ull), "truncated protobuf field"},
        {bytes_field(1, key(3, 3)), "unsupported protobuf wire type 3"},
        {bytes_field(1, "\x18"), "truncated protobuf varint"},
        {varint((1ull << 29) << 3), "invalid protobuf field number 536870912"},
    };
    for (const auto& [bytes, error] : broken) {
        auto decoded = decode_volc_response(bytes);
        // An empty expected error marks a case that must decode successfully.
        if (error.empty()) {
            EXPECT_TRUE(decoded) << "ten bytes are a varint";
            continue;
        }
        ASSERT_FALSE(decoded) << error;
        EXPECT_EQ(decoded.error(), error);
    }
    // Inside other length-delimited fields nothing is looked at.
    EXPECT_TRUE(decode_volc_response(bytes_field(3, key(4, 3))));
}

// SessionFailed and SessionCanceled fail with the event's name and the meta message, or with the
// status code, which is 0 when the meta is missing or empty. SessionFinished finishes, and
// Started, usage and unknown events are ignored.
TEST_F(Volc, SessionEventsBecomeOutcomes) {
    auto protocol = make();
    using namespace volc_event;
    const std::string meta_status = varint_field(3, 45000001);
    const std::pair<Response, FrameOutcome> cases[] = {
        {{.event = kSessionFailed}, FrameOutcome::failed("火山翻译会话失败（SessionFailed）：状态码 0")},
        {{.event = kSessionFailed, .meta = ""}, FrameOutcome::failed("火山翻译会话失败（SessionFailed）：状态码 0")},
        {{.event = kSessionFailed, .meta = meta_status},
         FrameOutcome::failed("火山翻译会话失败（SessionFailed）：状态码 45000001")},
        {{.event = kSessionCanceled, .meta = meta_status + bytes_field(4, "余额不足")},
         FrameOutcome::failed("火山翻译会话失败（SessionCanceled）：余额不足")},
        {{.event = kSessionFinished}, FrameOutcome::finished()},
        {{.event = kSessionStarted}, FrameOutcome::ignored()},
        {{.event = kUsageResponse, .text = "x"}, FrameOutcome::ignored()},
        {{.event = 999, .text = "x"}, FrameOutcome::ignored()},
    };
    for (const auto& [response, outcome] : cases) EXPECT_EQ(handle(*protocol, response), outcome) << response.event;
    EXPECT_TRUE(m_session->segments().empty());
    EXPECT_EQ(volc_event_name(999), "Unknown");
}

// 2980 routed plus 20 puts the routed end at 3000. Times are offset by the time base: 400 and 900
// become 10400 and 10900. The first sentence gets speaker 1, and the provider's task id is left
// empty.
TEST_F(Volc, SubtitlesBecomeSegmentsWithTheSpeakerAndTheLastPartialText) {
    auto protocol = make();
    using namespace volc_event;
    m_session->note_audio_routed(2980);
    EXPECT_EQ(handle(*protocol, {.event = kSourceSubtitleStart, .text = "hel", .start = 400, .end = 900}, 10'000),
              FrameOutcome::applied());
    auto segment = m_session->segments().at(0);
    EXPECT_EQ(segment.recognized_text, "hel");
    EXPECT_EQ(segment.start_ms, 10'400u);
    EXPECT_EQ(segment.end_ms, 10'900u);
    EXPECT_EQ(segment.speaker, 1u);
    EXPECT_EQ(segment.task_id, "");
    EXPECT_EQ(segment.epoch, 5u);
    // The end without text finishes the partial text, once.
    EXPECT_EQ(handle(*protocol, {.event = kSourceSubtitleEnd}, 10'000), FrameOutcome::applied());
    segment = m_session->segments().at(0);
    EXPECT_EQ(segment.recognized_text, "hel");
    EXPECT_TRUE(segment.recognized_final);
    EXPECT_EQ(segment.start_ms, 3000u) << "no provider time: the audio routed so far";
    // With no sentence open, a second end does nothing.
    EXPECT_EQ(handle(*protocol, {.event = kSourceSubtitleEnd}, 10'000), FrameOutcome::ignored());
    // A blank translation is ignored. A real one is applied, and its end marks the segment final.
    EXPECT_EQ(handle(*protocol, {.event = kTranslationSubtitleResponse, .text = "  "}), FrameOutcome::ignored());
    EXPECT_EQ(handle(*protocol, {.event = kTranslationSubtitleResponse, .text = "你"}), FrameOutcome::applied());
    EXPECT_EQ(handle(*protocol, {.event = kTranslationSubtitleEnd}), FrameOutcome::applied());
    auto segments = m_session->segments();
    ASSERT_EQ(segments.size(), 1u);
    EXPECT_EQ(segments[0].translated_text, "你");
    EXPECT_TRUE(segments[0].is_final);
    // A speaker change counts up from the next start on.
    EXPECT_EQ(handle(*protocol, {.event = kSourceSubtitleStart, .text = "next", .speaker_changed = true}),
              FrameOutcome::applied());
    EXPECT_EQ(handle(*protocol, {.event = kSourceSubtitleResponse, .text = "next one", .speaker_changed = true}),
              FrameOutcome::applied());
    EXPECT_EQ(m_session->segments().back().speaker, 2u);
    EXPECT_EQ(handle(*protocol, {.event = kSourceSubtitleStart, .text = "third", .speaker_changed = true}),
              FrameOutcome::applied());
    EXPECT_EQ(m_session->segments().back().speaker, 3u);
}

// With transcribe_only, all three translation events are ignored, and source text is still applied
// with an empty translation.
TEST_F(Volc, RecognitionOnlySessionsIgnoreTranslations) {
    auto protocol = make("ak", true);
    using namespace volc_event;
    for (std::uint32_t event : {kTranslationSubtitleStart, kTranslationSubtitleResponse, kTranslationSubtitleEnd})
        EXPECT_EQ(handle(*protocol, {.event = event, .text = "你好"}), FrameOutcome::ignored());
    EXPECT_EQ(handle(*protocol, {.event = kSourceSubtitleResponse, .text = "hi"}), FrameOutcome::applied());
    EXPECT_EQ(m_session->segments().at(0).translated_text, "");
}

// Each undecodable binary frame logs the decoder's error under a fixed prefix and is ignored. The
// text frame is ignored with no matching line, so exactly three errors are logged.
TEST_F(Volc, UndecodableFramesAreLoggedAndIgnored) {
    logging::LineCapture capture;
    auto protocol = make();
    EXPECT_EQ(protocol->handle_binary(app(), context(), "\x10\x80"), FrameOutcome::ignored());
    EXPECT_EQ(protocol->handle_binary(app(), context(), "\x02\x00"), FrameOutcome::ignored());
    EXPECT_EQ(protocol->handle_binary(app(), context(), key(4, 3)), FrameOutcome::ignored());
    EXPECT_EQ(protocol->handle_text(app(), context(), "{}"), FrameOutcome::ignored());
    const std::string prefix = "[WARN][quarn_app::live_translation::protocols::volc] volc-ast: 无法解析响应帧：";
    std::vector<std::string> logged;
    for (const auto& line : capture.lines())
        if (auto at = line.find(prefix); at != std::string::npos) logged.push_back(line.substr(at + prefix.size()));
    EXPECT_EQ(logged, (std::vector<std::string>{"truncated protobuf varint", "invalid protobuf field number 0",
                                                "unsupported protobuf wire type 3"}));
}

}  // namespace
}  // namespace quarn::live_translation
