// The Tencent protocol: its settings and their check, the signed URL (worked signatures computed
// apart from this code), audio blocks, the end of audio, and how responses become outcomes.

#include <gtest/gtest.h>

#include <thread>

#include <fmt/format.h>

#include "live_translation/live_test_support.h"
#include "live_translation/protocol_tencent.h"
#include "logging/logging.h"

namespace quarn::live_translation {
namespace {

using testing::LiveTest;
using Extras = std::map<std::string, std::string>;

// The credentials carry spaces and a tab at their ends, which the settings reader must trim; the
// "/" and "+" in the id also test percent-encoding.
const Extras kExtras = {{"secretId", " AKIDexample/+id "}, {"secretKey", "SecretKeyExample\t"}, {"engineType", "16k_zh"}};
const std::string kUrl = "wss://asr.cloud.tencent.com/asr/v2/1259228442";

// The engine defaults to empty, which is still signed as "engine_type=".
TencentSettings settings(std::string id, std::string key, std::string engine = {}) {
    return {std::move(id), std::move(key), std::move(engine)};
}

// A refused creation is reported as a test failure, together with its error text.
std::unique_ptr<LiveProtocol> make(const Extras& extra = kExtras) {
    auto protocol = make_tencent_protocol(extra);
    EXPECT_TRUE(protocol) << protocol.error();
    return std::move(*protocol);
}

// The query of a URL as name=value pairs, in order.
std::vector<std::pair<std::string, std::string>> query_of(std::string_view url) {
    // The text after the first '?' is split at each '&', and each pair is split at its first '='.
    // For "u?a=1&b=2" this gives {a,1},{b,2}.
    std::vector<std::pair<std::string, std::string>> pairs;
    std::string_view query = url.substr(url.find('?') + 1);
    while (!query.empty()) {
        const std::string_view pair = query.substr(0, query.find('&'));
        const auto equals = pair.find('=');
        pairs.emplace_back(std::string(pair.substr(0, equals)), std::string(pair.substr(equals + 1)));
        // The last pair has no trailing '&', so min() empties the view instead of stepping past
        // its end.
        query.remove_prefix(std::min(query.size(), pair.size() + 1));
    }
    return pairs;
}

// Both credentials are required after trimming, and the reader and make_tencent_protocol refuse
// with the same text. The ideographic space U+3000 counts as blank, like ASCII space.
TEST(TencentSettingsReader, TrimsAndRequiresBothCredentials) {
    auto read = read_tencent_settings(kExtras);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->secret_id, "AKIDexample/+id");
    EXPECT_EQ(read->secret_key, "SecretKeyExample");
    EXPECT_EQ(read->engine_type, "16k_zh");
    const std::string missing = "腾讯实时识别需要填写 SecretId 与 SecretKey";
    // The cases are: no extras, id only, key only, a blank id, and a key that is only an
    // ideographic space.
    for (const Extras& extra : {Extras{}, Extras{{"secretId", "a"}}, Extras{{"secretKey", "b"}},
                                Extras{{"secretId", " "}, {"secretKey", "b"}}, Extras{{"secretId", "a"}, {"secretKey", "\u3000"}}}) {
        auto failed = read_tencent_settings(extra);
        ASSERT_FALSE(failed);
        EXPECT_EQ(failed.error(), missing);
        auto created = make_tencent_protocol(extra);
        ASSERT_FALSE(created);
        EXPECT_EQ(created.error(), missing);
    }
    // A blank engine type is not an error; it is trimmed to empty.
    auto blank_engine = read_tencent_settings({{"secretId", "a"}, {"secretKey", "b"}, {"engineType", "  "}});
    ASSERT_TRUE(blank_engine);
    EXPECT_EQ(blank_engine->engine_type, "");
}

// validate checks every extra, including ones the protocol does not read such as "region". A
// space, a zero-width space, non-ASCII letters, a control byte and DEL are refused, and the
// message names the extra's key.
TEST(TencentValidation, RefusesInvisibleCharactersNamingTheExtra) {
    EXPECT_TRUE(make()->validate());
    for (std::string bad : {"a b", "a\u200bb", "ключ", "a\x01", "a\x7f"}) {
        auto protocol = make({{"secretId", "id"}, {"secretKey", "key"}, {"region", bad}});
        auto checked = protocol->validate();
        ASSERT_FALSE(checked) << bad;
        EXPECT_EQ(checked.error(), "腾讯引擎凭证 region 包含不可见字符（复制时可能带入了隐藏字符），请删除后重新输入。");
    }
    // Whitespace at the ends of the credentials passes because it is trimmed, and an empty unknown
    // extra passes.
    EXPECT_TRUE(make({{"secretId", " id "}, {"secretKey", "key\n"}, {"other", ""}})->validate());
}

// The parameters come in a fixed order: engine_type, expired, secretid, timestamp, voice_id, then
// signature. expired is timestamp plus 21600 (1700000000 gives 1700021600), and "/" and "+" in the
// id become %2F and %2B.
TEST(TencentSignature, MatchesTheWorkedExamples) {
    auto first = sign_tencent_url(kUrl, settings("AKIDexample/+id", "SecretKeyExample", "16k_zh"), 1'700'000'000,
                                  "0123456789abcdef0123456789abcdef");
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ(*first, kUrl +
                          "?engine_type=16k_zh&expired=1700021600&secretid=AKIDexample%2F%2Bid&timestamp=1700000000"
                          "&voice_id=0123456789abcdef0123456789abcdef&signature=yBE0faa3XhhYTL4J8PzTjnDuBHU%3D");
    // An empty engine type still names its parameter; the signature's "+" is encoded too.
    auto second = sign_tencent_url(kUrl, settings("AKID", "k"), 0, "00000000000000000000000000000000");
    ASSERT_TRUE(second);
    EXPECT_EQ(*second, kUrl +
                           "?engine_type=&expired=21600&secretid=AKID&timestamp=0"
                           "&voice_id=00000000000000000000000000000000&signature=%2BrP8KrMPmpYddBTJx9LVQ1KwWLM%3D");
    // ws is signed like wss.
    auto plain = sign_tencent_url("ws://asr.cloud.tencent.com/asr/v2/1259228442", settings("AKID", "k"), 0,
                                  "00000000000000000000000000000000");
    // Same inputs, same signature as the wss form.
    ASSERT_TRUE(plain);
    EXPECT_TRUE(plain->ends_with("&signature=%2BrP8KrMPmpYddBTJx9LVQ1KwWLM%3D")) << *plain;
}

// A query already on the endpoint is kept and joined with '&', so the result has exactly one '?'.
TEST(TencentSignature, JoinsAQueryTheEndpointAlreadyCarriesWithAnAmpersand) {
    const auto tencent = settings("AKID", "k");
    const std::string voice(32, '0');
    auto joined = sign_tencent_url(kUrl + "?voice_format=1&needvad=1", tencent, 0, voice);
    ASSERT_TRUE(joined);
    EXPECT_TRUE(joined->starts_with(kUrl + "?voice_format=1&needvad=1&engine_type=&expired=21600&")) << *joined;
    EXPECT_EQ(std::count(joined->begin(), joined->end(), '?'), 1);
    // The given query is not signed: the signature is that of the bare endpoint.
    EXPECT_TRUE(joined->ends_with("&signature=%2BrP8KrMPmpYddBTJx9LVQ1KwWLM%3D")) << *joined;
    // A bare trailing '?' does not produce "?&"; the parameters follow it directly.
    auto empty_query = sign_tencent_url(kUrl + "?", tencent, 0, voice);
    ASSERT_TRUE(empty_query);
    EXPECT_TRUE(empty_query->starts_with(kUrl + "?engine_type=&")) << *empty_query;
    // A fragment is dropped entirely, and the parameters go where the query would be.
    auto fragment = sign_tencent_url(kUrl + "#part", tencent, 0, voice);
    ASSERT_TRUE(fragment);
    EXPECT_TRUE(fragment->starts_with(kUrl + "?engine_type=&")) << *fragment;
    EXPECT_EQ(fragment->find('#'), std::string::npos);
}

// A wrong scheme, a trailing slash, an app id made only of encoded spaces, a missing path and a
// missing host each get their own message.
TEST(TencentSignature, RefusesUnusableEndpoints) {
    const auto tencent = settings("AKID", "k");
    const std::string app_id = "腾讯实时识别地址缺少 AppID（路径需形如 /asr/v2/{appid}）";
    const std::pair<std::string, std::string> cases[] = {
        {"https://asr.cloud.tencent.com/asr/v2/1", "腾讯实时识别地址必须使用 wss://"},
        {"wss://asr.cloud.tencent.com/asr/v2/1259228442/", app_id},
        {"wss://asr.cloud.tencent.com/asr/v2/%20%20", app_id},
        {"wss://asr.cloud.tencent.com", app_id},
        {"wss:///asr/v2/1", "腾讯实时识别地址缺少主机名"},
    };
    for (const auto& [url, error] : cases) {
        auto signed_url = sign_tencent_url(url, tencent, 0, "v");
        ASSERT_FALSE(signed_url) << url;
        EXPECT_EQ(signed_url.error(), error) << url;
    }
    // Text the URL parser rejects gets a fixed prefix followed by the parser's own message, so
    // only the prefix is compared.
    for (std::string url : {"not a url", "", "wss://host/a b"}) {
        auto signed_url = sign_tencent_url(url, tencent, 0, "v");
        ASSERT_FALSE(signed_url) << url;
        EXPECT_TRUE(signed_url.error().starts_with("腾讯实时识别地址无效：")) << signed_url.error();
    }
}

// prepare_request signs anew on each call. The 1100 ms sleep puts the two calls in different
// seconds, so timestamp, expired, voice_id and signature must all differ, while engine_type and
// secretid stay the same.
TEST(TencentSignature, EverySigningIsFreshAndNeverCarriesTheSecretKey) {
    auto protocol = make();
    UpgradeRequest first{kUrl, {{"x", "y"}}};
    ASSERT_TRUE(protocol->prepare_request(kUrl, first));
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    UpgradeRequest second{kUrl, {}};
    ASSERT_TRUE(protocol->prepare_request(kUrl, second));
    // The request is rebuilt, so headers passed in are not kept.
    EXPECT_TRUE(first.headers.empty()) << "the signed request replaces the given one";
    const auto a = query_of(first.url);
    const auto b = query_of(second.url);
    ASSERT_EQ(a.size(), 6u);
    const std::vector<std::string> names = {"engine_type", "expired", "secretid", "timestamp", "voice_id", "signature"};
    for (std::size_t i = 0; i < names.size(); ++i) {
        EXPECT_EQ(a[i].first, names[i]);
        EXPECT_EQ(b[i].first, names[i]);
        if (i == 0 || i == 2) {
            EXPECT_EQ(a[i].second, b[i].second);
        } else {
            EXPECT_NE(a[i].second, b[i].second) << names[i];
        }
    }
    EXPECT_EQ(a[2].second, "AKIDexample%2F%2Bid");
    // Expiry is always 21600 seconds after the timestamp.
    EXPECT_EQ(std::stoull(a[1].second), std::stoull(a[3].second) + 21600);
    EXPECT_EQ(a[4].second.size(), 32u);
    // The voice id is 32 lowercase hexadecimal digits.
    EXPECT_EQ(a[4].second.find_first_not_of("0123456789abcdef"), std::string::npos);
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
    // The timestamp is the current system time in seconds, allowing 5 seconds of drift.
    EXPECT_LE(std::abs(static_cast<long long>(std::stoull(b[3].second)) - now.count()), 5);
    for (const auto& url : {first.url, second.url}) {
        EXPECT_EQ(url.find("SecretKeyExample"), std::string::npos) << url;
        EXPECT_TRUE(url.starts_with(kUrl + "?")) << url;
    }
}

// Audio is buffered and sent only in whole 1280-byte blocks. 2000 bytes send one block and keep
// 720. Adding 500 makes 1220, still short of a block, so nothing is sent.
TEST(TencentAudio, GoesUpInBlocksOf1280BytesAndEndsWithTheRestAndAnEndMessage) {
    auto protocol = make();
    // This protocol sends nothing when a connection opens.
    ASSERT_TRUE(protocol->opening_messages({nullptr, 0, 1, AudioSource::mic}).value().empty());
    auto frames = protocol->encode_audio(std::string(2000, 'a'));
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0], ProviderFrame::binary(std::string(1280, 'a')));
    EXPECT_TRUE(protocol->encode_audio(std::string(500, 'b')).empty());
    // Closing flushes the 1220 leftover bytes as one binary frame, then the end message, with a
    // 3-second grace.
    auto closing = protocol->closing_messages();
    EXPECT_EQ(closing.grace, std::chrono::seconds(3));
    ASSERT_EQ(closing.frames.size(), 2u);
    EXPECT_EQ(closing.frames[0], ProviderFrame::binary(std::string(720, 'a') + std::string(500, 'b')));
    EXPECT_EQ(closing.frames[1], ProviderFrame::text(R"({"type":"end"})"));

    // A new connection drops what the broken one left; nothing left means only the end message.
    EXPECT_EQ(protocol->encode_audio(std::string(3000, 'c')).size(), 2u);
    ASSERT_TRUE(protocol->opening_messages({nullptr, 0, 1, AudioSource::mic}));
    EXPECT_EQ(protocol->closing_messages().frames, std::vector{ProviderFrame::text(R"({"type":"end"})")});
}

// Missing members are allowed and result may be absent or null. Wrong types, fractions, values
// outside i32, duplicate keys and non-object roots are refused.
TEST(TencentResponses, AreReadStrictly) {
    auto full = read_asr_response(
        R"({"code":0,"message":"success","voice_id":"v","message_id":"m_1","final":0,)"
        R"("result":{"slice_type":2,"index":3,"start_time":120,"end_time":980,"voice_text_str":"你好","word_size":0}})");
    ASSERT_TRUE(full) << full.error();
    EXPECT_EQ(full->message_id, "m_1");
    ASSERT_TRUE(full->result);
    EXPECT_EQ(full->result->voice_text_str, "你好");
    EXPECT_EQ(full->result->end_time, 980);
    auto empty = read_asr_response("{}");
    ASSERT_TRUE(empty);
    EXPECT_FALSE(empty->result);
    EXPECT_TRUE(read_asr_response(R"({"result":null})"));
    const std::pair<std::string, std::string> unreadable[] = {
        {R"({"code":"0"})", "invalid type: string \"0\", expected i32"},
        {R"({"message":5})", "invalid type: integer `5`, expected a string"},
        {R"({"message":null})", "invalid type: null, expected a string"},
        {R"({"final":1.5})", "expected i32"},
        {R"({"code":2147483648})", "invalid value: integer `2147483648`, expected i32"},
        {R"({"code":0,"code":0})", "duplicate field `code`"},
        {R"({"result":{"start_time":"1"}})", "expected i64"},
        {R"({"result":5})", "expected struct AsrResult"},
        {"true", "expected struct AsrResponse"},
        {"5", "expected struct AsrResponse"},
        {"not json", ""},
    };
    // Errors are matched as substrings; "not json" pairs with an empty string, so it only has to
    // fail.
    for (const auto& [frame, error] : unreadable) {
        auto read = read_asr_response(frame);
        ASSERT_FALSE(read) << frame;
        EXPECT_NE(read.error().find(error), std::string::npos) << frame << ": " << read.error();
    }
}

class TencentFrames : public LiveTest {
protected:
    FrameOutcome handle(std::string_view frame, std::uint64_t time_base = 0) {
        // The context carries the fixture's session, the given time base, epoch 4 and the mic
        // source.
        return m_protocol->handle_text(app(), {m_session, time_base, 4, AudioSource::mic}, frame);
    }
    std::unique_ptr<LiveProtocol> m_protocol = make();
    std::shared_ptr<LiveSession> m_session = make_session();
};

// A nonzero code fails with the code and message, and an empty message is replaced by a
// status-code text. final 1 with code 0 asks for a reconnect even when a text is present. Absent,
// null or blank results (including U+3000) and unreadable frames are ignored. None of these cases
// touch the segments or emit events.
TEST_F(TencentFrames, BecomeOutcomesAndRecognitions) {
    struct Case {
        std::string frame;
        FrameOutcome outcome;
    };
    const Case cases[] = {
        {R"({"code":4002,"message":"鉴权失败"})", FrameOutcome::failed("腾讯实时识别错误（4002）：鉴权失败")},
        {R"({"code":-1,"message":""})", FrameOutcome::failed("腾讯实时识别错误（-1）：状态码 -1")},
        {R"({"code":0,"final":1,"result":{"slice_type":2,"voice_text_str":"x"}})", FrameOutcome::reconnect()},
        {R"({"code":0})", FrameOutcome::ignored()},
        {R"({"code":0,"result":null})", FrameOutcome::ignored()},
        {R"({"code":0,"result":{"slice_type":2,"voice_text_str":" \u3000"}})", FrameOutcome::ignored()},
        {R"({"code":"0","result":{"voice_text_str":"x"}})", FrameOutcome::ignored()},
    };
    for (const auto& c : cases) EXPECT_EQ(handle(c.frame), c.outcome) << c.frame;
    EXPECT_TRUE(m_session->segments().empty());
    EXPECT_TRUE(events().empty());
}

TEST_F(TencentFrames, PartialAndFinalSentencesLandOnTheTimeline) {
    // 4980 routed plus the fixed 20 ms puts the routed end at 5000.
    m_session->note_audio_routed(4980);  // 5000 ms routed
    EXPECT_EQ(handle(R"({"message_id":"m1","result":{"slice_type":1,"start_time":100,"end_time":700,"voice_text_str":" hel"}})",
                     1000),
              FrameOutcome::applied());
    auto segments = m_session->segments();
    ASSERT_EQ(segments.size(), 1u);
    // Provider times are offset by the time base: 100 and 700 become 1100 and 1700.
    EXPECT_EQ(segments[0].recognized_text, " hel") << "untrimmed";
    EXPECT_FALSE(segments[0].recognized_final);
    EXPECT_EQ(segments[0].start_ms, 1100u);
    EXPECT_EQ(segments[0].end_ms, 1700u);
    EXPECT_EQ(segments[0].task_id, "m1");
    EXPECT_EQ(segments[0].speaker, std::nullopt);
    EXPECT_EQ(segments[0].epoch, 4u);
    // The final slice replaces the open partial segment even though its message id differs, so
    // there is still one segment.
    EXPECT_EQ(handle(R"({"message_id":"m2","result":{"slice_type":2,"start_time":100,"end_time":900,"voice_text_str":"hello"}})",
                     1000),
              FrameOutcome::applied());
    segments = m_session->segments();
    ASSERT_EQ(segments.size(), 1u);
    EXPECT_EQ(segments[0].recognized_text, "hello");
    EXPECT_TRUE(segments[0].recognized_final);
    EXPECT_EQ(segments[0].end_ms, 1900u);
    // Without provider times the result lands at the audio routed so far, with no end.
    EXPECT_EQ(handle(R"({"result":{"slice_type":1,"start_time":0,"end_time":0,"voice_text_str":"next"}})"),
              FrameOutcome::applied());
    segments = m_session->segments();
    ASSERT_EQ(segments.size(), 2u);
    EXPECT_EQ(segments[1].start_ms, 5000u);
    EXPECT_EQ(segments[1].end_ms, std::nullopt);
    EXPECT_EQ(segments[1].task_id, "");
    EXPECT_EQ(segments[1].translated_text, "");
    // Sums are held at the largest value.
    EXPECT_EQ(handle(R"({"result":{"slice_type":2,"start_time":9000,"end_time":9500,"voice_text_str":"far"}})",
                     UINT64_MAX - 10),
              FrameOutcome::applied());
    EXPECT_EQ(m_session->segments().back().end_ms, UINT64_MAX);
    // The four applied frames produced two single-segment events and two whole-list events.
    EXPECT_EQ(events_of_type("segment").size(), 2u);
    EXPECT_EQ(events_of_type("segments").size(), 2u);
}

// The reader's error follows a fixed warning prefix from the Tencent protocol module.
TEST_F(TencentFrames, AnUnreadableFrameIsLoggedAndIgnored) {
    logging::LineCapture capture;
    EXPECT_EQ(handle(R"({"code":"0"})"), FrameOutcome::ignored());
    bool logged = false;
    for (const auto& line : capture.lines())
        logged |= line.find("[WARN][quarn_app::live_translation::protocols::tencent] tencent-asr: 无法解析响应：invalid type") !=
                  std::string::npos;
    EXPECT_TRUE(logged);
}

// Only code 0 with final 1 counts as finished. An error carrying final, a string "1" and
// unparseable text do not end the wait.
TEST(TencentClosing, TheFinalFrameEndsTheWaitInsteadOfStartingAReconnect) {
    auto protocol = make();
    EXPECT_TRUE(protocol->is_finished(R"({"code":0,"message":"success","final":1})"));
    EXPECT_FALSE(protocol->is_finished(R"({"code":0,"final":0,"result":{"voice_text_str":"x"}})"));
    EXPECT_FALSE(protocol->is_finished(R"({"code":4008,"message":"timeout","final":1})")) << "an error is still reported";
    EXPECT_FALSE(protocol->is_finished(R"({"final":"1"})"));
    EXPECT_FALSE(protocol->is_finished("not json"));
}

}  // namespace
}  // namespace quarn::live_translation
