// Connection descriptors: reading, checking a session's list, choosing the protocol, and what the
// log shows of them.

#include <gtest/gtest.h>

#include "core/json.h"
#include "live_translation/protocol.h"
#include "logging/logging.h"

namespace quarn::live_translation {
namespace {

Result<ConnectionDescriptor> read(std::string_view text) { return json::decode_text<ConnectionDescriptor>(text); }

TEST(Descriptor, ReadsTheObjectAndTheArrayForm) {
    auto full = read(R"({"source":"system","url":"wss://x/y","provider":"volc","apiKey":"k","extra":{"a":"b"},"other":1})");
    ASSERT_TRUE(full) << full.error();
    EXPECT_EQ(full->source, AudioSource::system);
    EXPECT_EQ(full->url, "wss://x/y");
    EXPECT_EQ(full->provider, "volc");
    EXPECT_EQ(full->api_key, "k");
    EXPECT_EQ(full->extra, (std::map<std::string, std::string>{{"a", "b"}}));

    auto nulls = read(R"({"source":"mic","url":"wss://x","provider":null,"apiKey":null,"extra":null})");
    ASSERT_TRUE(nulls) << nulls.error();
    EXPECT_FALSE(nulls->provider || nulls->api_key || nulls->extra);

    auto pair = read(R"(["mic","wss://x"])");
    ASSERT_TRUE(pair) << pair.error();
    EXPECT_EQ(pair->url, "wss://x");
    EXPECT_FALSE(pair->provider);
    auto five = read(R"(["mic","wss://x","direct","k",{"m":"n"}])");
    ASSERT_TRUE(five) << five.error();
    EXPECT_EQ(five->extra->at("m"), "n");
}

TEST(Descriptor, RefusesWhatTheReaderCannotTake) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {R"({})", "missing field `source`"},
        {R"({"source":"mic"})", "missing field `url`"},
        {R"({"source":"Mic","url":"wss://x"})", "unknown variant `Mic`"},
        {R"({"source":"mic","url":"wss://x","extra":{"n":1}})", "expected a string"},
        {R"({"source":"mic","url":"wss://x","extra":{"n":null}})", "expected a string"},
        {R"({"source":"mic","url":"wss://x","extra":["a"]})", "expected a map"},
        {R"(["mic"])", "invalid length 1"},
        {R"(["mic","wss://x",null,null,null,1])", "trailing characters"},
        {R"({"source":"mic","url":"wss://x","url":"wss://y"})", "duplicate field `url`"},
    };
    for (const auto& [text, expected] : cases) {
        auto descriptor = read(text);
        ASSERT_FALSE(descriptor) << text;
        EXPECT_NE(descriptor.error().find(expected), std::string::npos) << text << ": " << descriptor.error();
    }
    auto list = json::decode_text<std::vector<ConnectionDescriptor>>(R"([["mic","wss://a"],{"source":"system"}])");
    ASSERT_FALSE(list);
    EXPECT_NE(list.error().find("missing field `url`"), std::string::npos) << list.error();
}

ConnectionDescriptor descriptor(AudioSource source, std::string url, std::optional<std::string> provider = std::nullopt,
                                std::optional<std::string> key = std::nullopt) {
    return {source, std::move(url), std::move(provider), std::move(key), std::nullopt};
}

TEST(Validation, ChecksSourcesEndpointsKeysAndProviders) {
    constexpr auto mic = AudioSource::mic;
    constexpr auto sys = AudioSource::system;
    const std::string wss = "translation connection must use wss://";
    const std::string invisible = "引擎密钥包含不可见字符（复制时可能带入了隐藏字符），请删除后重新输入。";
    struct Case {
        std::vector<ConnectionDescriptor> list;
        std::string error;  // empty: passes
    };
    const std::vector<Case> cases = {
        {{}, ""},
        {{descriptor(mic, "wss://a/x"), descriptor(sys, "wss://b/y")}, ""},
        {{descriptor(sys, "wss://a"), descriptor(sys, "wss://b")}, "duplicate System translation connection"},
        {{descriptor(mic, "wss://a"), descriptor(mic, "ws://127.0.0.1")}, "duplicate Mic translation connection"},
        {{descriptor(mic, "ws://127.0.0.1")}, ""},
        {{descriptor(mic, "ws://127.0.0.1:8080/rt")}, ""},
        {{descriptor(mic, "ws://127.9.9.9:8080/rt")}, ""},
        {{descriptor(mic, "ws://localhost")}, ""},
        {{descriptor(mic, "ws://localhost:9000/x?a=b")}, ""},
        {{descriptor(mic, "ws://[::1]:9000/")}, ""},
        {{descriptor(mic, "ws://localhost.evil/")}, wss},
        {{descriptor(mic, "ws://localhost@evil/")}, wss},
        {{descriptor(mic, "ws://127.0.0.1.evil.example/")}, wss},
        {{descriptor(mic, "ws://127.0.0.1@evil.example/")}, wss},
        {{descriptor(mic, "ws://example.com/")}, wss},
        {{descriptor(mic, "WSS://example.com/")}, wss},
        {{descriptor(mic, "https://example.com/")}, wss},
        {{descriptor(mic, "")}, wss},
        {{descriptor(mic, "wss://a", std::nullopt, "  sk-12345678  ")}, ""},
        {{descriptor(mic, "wss://a", std::nullopt, "sk 1234")}, invisible},
        {{descriptor(mic, "wss://a", std::nullopt, "sk\u200b1234")}, invisible},
        {{descriptor(mic, "wss://a", std::nullopt, "ключ")}, invisible},
        {{descriptor(mic, "wss://a", std::nullopt, "\u3000")}, ""},
        {{descriptor(mic, "wss://a", "volc")}, "火山同声传译需要填写 Access Key"},
        {{descriptor(mic, "wss://a", "volc", "ak")}, ""},
        {{descriptor(mic, "wss://a", "qwen", " ")}, "实时翻译引擎需要填写 DashScope 兼容 API Key"},
        {{descriptor(mic, "wss://a", "tencent", "k")}, "腾讯实时识别需要填写 SecretId 与 SecretKey"},
        {{descriptor(mic, "wss://a", "Volc")}, "未知的实时翻译引擎协议：Volc"},
        {{descriptor(mic, "wss://a", " volc")}, "未知的实时翻译引擎协议： volc"},
        {{descriptor(mic, "wss://a", "directx")}, "未知的实时翻译引擎协议：directx"},
        // The duplicate is found before the second descriptor's own faults.
        {{descriptor(mic, "wss://a"), descriptor(mic, "http://x", "nope")}, "duplicate Mic translation connection"},
    };
    for (const auto& c : cases) {
        auto checked = validate_connections(c.list);
        if (c.error.empty()) {
            EXPECT_TRUE(checked) << (c.list.empty() ? "" : c.list[0].url) << ": " << checked.error();
        } else {
            ASSERT_FALSE(checked) << c.error;
            EXPECT_EQ(checked.error(), c.error);
        }
    }
}

TEST(Validation, LogsEachEndpointWithoutItsKeyOrQuerySecrets) {
    logging::LineCapture capture;
    ASSERT_TRUE(validate_connections({
        {AudioSource::mic, "wss://user:pw@rt.example.com/v1?model=fast-2&token=abc123&sig=XYZ", "direct",
         " sk-SECRETKEY99 ", std::nullopt},
        {AudioSource::system, "wss://rt.example.com/v2?appkey=K1&model=", std::nullopt, std::nullopt, std::nullopt},
    }));
    std::vector<std::string> lines;
    for (const auto& line : capture.lines())
        if (line.find("Live translation endpoint attached") != std::string::npos) lines.push_back(line);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_TRUE(lines[0].ends_with(
        "[INFO][quarn_app::live_translation] Live translation endpoint attached: source=Mic provider=direct "
        "url=wss://user:REDACTED@rt.example.com/v1?model=fast-2 key=set(len 14)"))
        << lines[0];
    EXPECT_TRUE(lines[1].ends_with("source=System provider=backend url=wss://rt.example.com/v2?model= key=none")) << lines[1];
    for (const auto& line : capture.lines())
        for (std::string_view secret : {"sk-", "SECRET", "abc123", "XYZ", "K1", "pw@"})
            EXPECT_EQ(line.find(secret), std::string::npos) << line;
}

TEST(Protocols, AreChosenByTheExactProviderId) {
    for (std::optional<std::string> id : std::vector<std::optional<std::string>>{
             std::nullopt, "", "direct", "backend", "quarn_backend", "ilivedata_direct"}) {
        auto protocol = create_protocol(descriptor(AudioSource::mic, "wss://a", id), false);
        ASSERT_TRUE(protocol) << id.value_or("(none)") << ": " << protocol.error();
        EXPECT_EQ((*protocol)->closing_messages().frames, (std::vector{ProviderFrame::text(R"({"method":"voiceEnd"})")}));
    }
    // Each provider's own object: told apart by the frames that end its audio.
    const std::pair<std::string, std::string> providers[] = {
        {"qwen", R"({"type":"session.finish","event_id":"evt_finish"})"},
        {"dashscope", R"({"type":"session.finish","event_id":"evt_finish"})"},
        {"tencent", R"({"type":"end"})"},
    };
    for (const auto& [id, last_frame] : providers) {
        ConnectionDescriptor with_extras = descriptor(AudioSource::mic, "wss://a/1", id, "k");
        with_extras.extra = std::map<std::string, std::string>{{"secretId", "i"}, {"secretKey", "s"}};
        auto protocol = create_protocol(with_extras, false);
        ASSERT_TRUE(protocol) << id << ": " << protocol.error();
        EXPECT_EQ((*protocol)->closing_messages().frames.back().data, last_frame) << id;
    }
    auto volc = create_protocol(descriptor(AudioSource::mic, "wss://a", "volc"), false);
    ASSERT_TRUE(volc);
    EXPECT_TRUE((*volc)->closing_messages().frames.empty()) << "nothing opened yet";
    // Missing Tencent credentials fail the creation with the settings reader's text.
    auto tencent = create_protocol(descriptor(AudioSource::mic, "wss://a/1", "tencent"), false);
    ASSERT_FALSE(tencent);
    EXPECT_EQ(tencent.error(), "腾讯实时识别需要填写 SecretId 与 SecretKey");
    for (std::string id : {"VOLC", "volc ", "directs", "ilivedata"}) {
        auto protocol = create_protocol(descriptor(AudioSource::mic, "wss://a", id), true);
        ASSERT_FALSE(protocol) << id;
        EXPECT_EQ(protocol.error(), "未知的实时翻译引擎协议：" + id);
    }
}

}  // namespace
}  // namespace quarn::live_translation
