// Tencent real-time recognition. It only recognises; translations never come from it.

#include "live_translation/protocol_tencent.h"

#include <algorithm>
#include <chrono>

#include <boost/url/parse.hpp>
#include <fmt/format.h>

#include "core/digest.h"
#include "core/random.h"
#include "core/text.h"
#include "logging/logging.h"

namespace quarn::live_translation {
namespace {

// Log category for this protocol's warnings.
constexpr std::string_view kLog = "live_translation::protocols::tencent";
constexpr std::size_t kBlockBytes = 1280;  // 40 ms of 16 kHz 16-bit mono
// Added to the signing timestamp to form the "expired" parameter, 21600 seconds later.
constexpr std::uint64_t kSignatureLifetimeSeconds = 6 * 60 * 60;
constexpr std::chrono::milliseconds kClosingGrace{3'000};
// Tells the service that no more audio comes, so it delivers its last results and a final frame.
constexpr std::string_view kEndOfAudio = R"({"type":"end"})";

// A missing key yields an empty string, which read_tencent_settings rejects for the id and the
// key.
std::string trimmed_extra(const std::map<std::string, std::string>& extra, const std::string& key) {
    auto found = extra.find(key);
    return found == extra.end() ? std::string() : std::string(core::trim_white_space(found->second));
}

// A clock before the Unix epoch gives 0 instead of a negative cast to u64.
std::uint64_t unix_seconds_now() {
    const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();
    return seconds > 0 ? static_cast<std::uint64_t>(seconds) : 0;
}

// A fresh UUID with its hyphens removed, so every signed request gets a new voice_id.
std::string new_voice_id() {
    std::string id = core::new_uuid_v4();
    std::erase(id, '-');
    return id;
}

class TencentProtocol final : public LiveProtocol {
public:
    // The settings are already read by make_tencent_protocol; the raw extras are kept only so
    // validate can inspect them.
    TencentProtocol(TencentSettings settings, std::map<std::string, std::string> extra)
        : m_settings(std::move(settings)), m_extra(std::move(extra)) {}

    Result<void> prepare_request(std::string_view url, UpgradeRequest& request) override {
        // Each connection is signed afresh with the current time and a new voice_id. The request
        // is replaced as a whole, dropping anything set on it before.
        request = UpgradeRequest{TRY(sign_tencent_url(url, m_settings, unix_seconds_now(), new_voice_id())), {}};
        return {};
    }

    Result<std::vector<OpeningFrame>> opening_messages(const StreamContext&) override {
        // Each connection starts with an empty buffer, so audio left over from an earlier
        // connection is never sent on a new one.
        m_audio.clear();
        m_audio.reserve(kBlockBytes);
        return std::vector<OpeningFrame>{};
    }

    // Audio is sent only in whole 1280-byte blocks. For example, 1000 bytes and then 2000 bytes
    // make 3000 buffered, which sends two frames (2560 bytes) and keeps 440.
    std::vector<ProviderFrame> encode_audio(std::string_view chunk) override {
        m_audio.append(chunk);
        std::vector<ProviderFrame> frames;
        std::size_t taken = 0;
        for (; m_audio.size() - taken >= kBlockBytes; taken += kBlockBytes)
            frames.push_back(ProviderFrame::binary(m_audio.substr(taken, kBlockBytes)));
        // The consumed prefix is removed once, after the loop, instead of once per block.
        m_audio.erase(0, taken);
        return frames;
    }

    ClosingMessages closing_messages() override {
        ClosingMessages closing;
        // A tail shorter than a block is sent as it is before the end marker; exchange leaves the
        // buffer empty.
        if (!m_audio.empty()) closing.frames.push_back(ProviderFrame::binary(std::exchange(m_audio, {})));
        closing.frames.push_back(ProviderFrame::text(std::string(kEndOfAudio)));
        closing.grace = kClosingGrace;
        return closing;
    }

    // After the end of audio, the service's final frame means everything has come: waiting longer
    // or reconnecting would gain nothing.
    bool is_finished(std::string_view text) override {
        auto response = read_asr_response(text);
        // An unreadable frame or an error code never counts as the end.
        return response && response->code == 0 && response->final == 1;
    }

    FrameOutcome handle_text(const host::AppHandle& app, const StreamContext& context, std::string_view text) override {
        auto response = read_asr_response(text);
        // Unreadable frames are logged and skipped; the session carries on.
        if (!response) {
            logging::warn(kLog, "tencent-asr: 无法解析响应：{}", response.error());
            return FrameOutcome::ignored();
        }
        if (response->code != 0) {
            // The service's message is used if there is one, else the numeric code is shown in its
            // place.
            const std::string detail =
                response->message.empty() ? fmt::format("状态码 {}", response->code) : response->message;
            return FrameOutcome::failed(fmt::format("腾讯实时识别错误（{}）：{}", response->code, detail));
        }
        // The final frame carries nothing to apply; here it asks for a reconnect, while
        // is_finished reports the same frame as complete.
        if (response->final == 1) return FrameOutcome::reconnect();
        if (!response->result || core::is_blank_text(response->result->voice_text_str)) return FrameOutcome::ignored();
        const AsrResult& asr = *response->result;
        ProviderResult result;
        result.source = context.source;
        result.epoch = context.epoch;
        // A start_time of 0 or below counts as unstamped, and the context supplies the start.
        result.start_ms = asr.start_time >= 1 ? on_timeline(context, static_cast<std::uint64_t>(asr.start_time))
                                              : context.unstamped_start_ms();
        // A non-positive end_time leaves end_ms unset.
        if (asr.end_time > 0) result.end_ms = on_timeline(context, static_cast<std::uint64_t>(asr.end_time));
        result.recognized = true;
        // Only slice_type 2 is final; every other value is a partial result.
        result.final = asr.slice_type == 2;
        // The message_id is moved into the task id, since the response is not used afterwards.
        result.task_id = std::move(response->message_id);
        result.text = asr.voice_text_str;
        return apply_result(app, context, result);
    }

    // Printable ASCII only in every extra (a pasted credential often carries an invisible
    // character), then the credentials themselves.
    Result<void> validate() override {
        // Values are trimmed first, so surrounding whitespace is allowed. An inner space, a
        // control byte or any non-ASCII byte is rejected. An empty value passes here and is left
        // to read_tencent_settings.
        for (const auto& [key, value] : m_extra) {
            const bool printable = std::ranges::all_of(core::trim_white_space(value), [](char c) {
                const auto byte = static_cast<unsigned char>(c);
                return byte > 0x20 && byte < 0x7F;
            });
            if (!printable)
                return fail(fmt::format("腾讯引擎凭证 {} 包含不可见字符（复制时可能带入了隐藏字符），请删除后重新输入。", key));
        }
        // Re-reads the stored extras so that missing credentials are reported as well.
        TRY(read_tencent_settings(m_extra));
        return {};
    }

private:
    TencentSettings m_settings;
    std::map<std::string, std::string> m_extra;
    // Audio waiting to fill a 1280-byte block; cleared when a connection opens and when closing.
    std::string m_audio;
};

}  // namespace

// engineType may be empty; only the id and the key are required.
Result<TencentSettings> read_tencent_settings(const std::map<std::string, std::string>& extra) {
    TencentSettings settings{trimmed_extra(extra, "secretId"), trimmed_extra(extra, "secretKey"),
                             trimmed_extra(extra, "engineType")};
    if (settings.secret_id.empty() || settings.secret_key.empty())
        return fail("腾讯实时识别需要填写 SecretId 与 SecretKey");
    return settings;
}

Result<std::string> sign_tencent_url(std::string_view url, const TencentSettings& settings, std::uint64_t timestamp,
                                     std::string_view voice_id) {
    auto parsed = boost::urls::parse_uri(url);
    if (!parsed) return fail(fmt::format("腾讯实时识别地址无效：{}", parsed.error().message()));
    // Both ws and wss schemes are accepted.
    if (parsed->scheme_id() != boost::urls::scheme::wss && parsed->scheme_id() != boost::urls::scheme::ws)
        return fail("腾讯实时识别地址必须使用 wss://");
    const std::string_view path = parsed->encoded_path();
    // The last path segment, percent-decoded, must not be blank. "/asr/v2/" fails. A path without
    // any "/" makes rfind return npos, and npos + 1 is 0, so the whole path is tested.
    if (core::is_blank_text(core::percent_decode(path.substr(path.rfind('/') + 1))))
        return fail("腾讯实时识别地址缺少 AppID（路径需形如 /asr/v2/{appid}）");
    const std::string host = parsed->host();
    if (host.empty()) return fail("腾讯实时识别地址缺少主机名");

    // Ascending by name; the signature goes last, outside the signed text.
    const std::string query = fmt::format("engine_type={}&expired={}&secretid={}&timestamp={}&voice_id={}",
                                          core::percent_encode(settings.engine_type), timestamp + kSignatureLifetimeSeconds,
                                          core::percent_encode(settings.secret_id), timestamp, core::percent_encode(voice_id));
    // The signed text is host, path, "?" and the generated parameters, with no scheme. A query
    // already in the URL is not part of it.
    const std::string signed_text = fmt::format("{}{}?{}", host, path, query);
    // The HMAC-SHA1 digest keyed by the secret key is Base64-encoded and then percent-encoded,
    // since Base64 may contain "+", "/" and "=".
    const std::string signature = core::percent_encode(core::base64_encode(core::hmac_sha1(settings.secret_key, signed_text)));

    // A query the URL already carries stays in front, joined with "&"; a fragment never reaches
    // the server, so the parameters go before it, where they do.
    const std::string_view base = url.substr(0, url.find('#'));
    std::string_view separator = "?";
    if (parsed->has_query()) separator = base.ends_with('?') || base.ends_with('&') ? "" : "&";
    return fmt::format("{}{}{}&signature={}", base, separator, query, signature);
}

Result<void> decode(const json::Value& value, AsrResult& result) {
    // Every member is optional, so absent ones keep the struct's defaults, and a frame without
    // "result" leaves it empty.
    return json::decode_struct(value, "AsrResult",
                               {json::optional("slice_type", result.slice_type), json::optional("index", result.index),
                                json::optional("voice_text_str", result.voice_text_str),
                                json::optional("start_time", result.start_time), json::optional("end_time", result.end_time)});
}

Result<void> decode(const json::Value& value, AsrResponse& response) {
    return json::decode_struct(value, "AsrResponse",
                               {json::optional("code", response.code), json::optional("message", response.message),
                                json::optional("message_id", response.message_id), json::optional("result", response.result),
                                json::optional("final", response.final)});
}

// The strictness described in the header comes from json::decode_text with the decode overloads
// above.
Result<AsrResponse> read_asr_response(std::string_view text) { return json::decode_text<AsrResponse>(text); }

Result<std::unique_ptr<LiveProtocol>> make_tencent_protocol(std::map<std::string, std::string> extra) {
    // Credentials are read up front, so a protocol is never built without an id and a key.
    auto settings = TRY(read_tencent_settings(extra));
    return std::make_unique<TencentProtocol>(std::move(settings), std::move(extra));
}

}  // namespace quarn::live_translation
