// Volcengine simultaneous interpretation: a StartSession request opens every connection, audio
// goes up in 100 ms TaskRequests, FinishSession ends it; source subtitles and their translations
// come down as they start, grow and end.

#include "live_translation/protocol_volc.h"

#include <limits>

#include <fmt/format.h>

#include "core/protobuf_wire.h"
#include "core/random.h"
#include "core/text.h"
#include "logging/logging.h"
#include "volc_frames.pb.h"

namespace quarn::live_translation {
namespace {

// Log category for this protocol's warnings.
constexpr std::string_view kLog = "live_translation::protocols::volc";
constexpr std::size_t kBlockBytes = 3200;  // 100 ms of 16 kHz 16-bit mono
// Returned as the closing grace even when there is no session and so no closing frames.
constexpr std::chrono::milliseconds kClosingGrace{5'000};
// Sent as both the uid and the did of every request.
constexpr std::string_view kClientName = "quarn-desktop";
class VolcProtocol final : public LiveProtocol {
public:
    VolcProtocol(std::string api_key, bool transcribe_only) : m_api_key(std::move(api_key)), m_transcribe_only(transcribe_only) {}

    Result<void> prepare_request(std::string_view, UpgradeRequest& request) override {
        // The key is trimmed; a blank key sends no key header, and validate reports it. add_header
        // silently drops any value containing control characters.
        const std::string_view key = core::trim_white_space(m_api_key);
        if (!key.empty()) add_header(request, "x-api-key", std::string(key));
        add_header(request, "x-api-resource-id", std::string(kVolcResourceId));
        // A new connect id for each upgrade request.
        add_header(request, "x-api-connect-id", core::new_uuid_v4());
        return {};
    }

    Result<std::vector<OpeningFrame>> opening_messages(const StreamContext& context) override {
        // Every connection gets a new session config and so a new session id; audio buffered for
        // an earlier connection is discarded.
        m_session = volc_session_config(context.session->source_language(), context.session->target_language());
        m_audio.clear();
        m_audio.reserve(kBlockBytes);
        std::vector<OpeningFrame> frames;
        // StartSession carries no audio; the second member is the error text used if this frame
        // fails.
        frames.push_back({ProviderFrame::binary(volc_request(*m_session, volc_event::kStartSession, {})), "开启火山翻译会话失败"});
        return frames;
    }

    std::vector<ProviderFrame> encode_audio(std::string_view chunk) override {
        // Audio that arrives before the first connection opens a session is dropped, not buffered.
        if (!m_session) return {};
        m_audio.append(chunk);
        std::vector<ProviderFrame> frames;
        std::size_t taken = 0;
        // Each 3200-byte block becomes one TaskRequest. For example, 5000 buffered bytes send one
        // frame and keep 1800.
        for (; m_audio.size() - taken >= kBlockBytes; taken += kBlockBytes)
            frames.push_back(ProviderFrame::binary(
                volc_request(*m_session, volc_event::kTaskRequest, std::string_view(m_audio).substr(taken, kBlockBytes))));
        m_audio.erase(0, taken);
        return frames;
    }

    ClosingMessages closing_messages() override {
        ClosingMessages closing;
        closing.grace = kClosingGrace;
        if (!m_session) return closing;
        // The remaining tail, shorter than a block, goes out as a last TaskRequest before
        // FinishSession.
        if (!m_audio.empty())
            closing.frames.push_back(ProviderFrame::binary(volc_request(*m_session, volc_event::kTaskRequest, m_audio)));
        m_audio.clear();
        closing.frames.push_back(ProviderFrame::binary(volc_request(*m_session, volc_event::kFinishSession, {})));
        return closing;
    }

    FrameOutcome handle_binary(const host::AppHandle& app, const StreamContext& context, std::string_view bytes) override {
        auto response = decode_volc_response(bytes);
        // Unreadable frames are logged and skipped; the session carries on.
        if (!response) {
            logging::warn(kLog, "volc-ast: 无法解析响应帧：{}", response.error());
            return FrameOutcome::ignored();
        }
        using namespace volc_event;
        switch (response->event) {
            case kSessionCanceled:
            case kSessionFailed: {
                // The service's message is used if there is one, else its status code.
                const std::string detail =
                    response->message.empty() ? fmt::format("状态码 {}", response->status_code) : response->message;
                return FrameOutcome::failed(fmt::format("火山翻译会话失败（{}）：{}", volc_event_name(response->event), detail));
            }
            case kSessionFinished: return FrameOutcome::finished();
            case kSourceSubtitleStart:
                // The speaker counter starts at 1 and grows on each source start flagged as a
                // speaker change, stopping at the uint32 maximum instead of wrapping.
                if (response->speaker_changed && m_speaker_index < std::numeric_limits<std::uint32_t>::max()) ++m_speaker_index;
                return subtitle(app, context, *response, true, false);
            case kSourceSubtitleResponse: return subtitle(app, context, *response, true, false);
            case kSourceSubtitleEnd: return subtitle(app, context, *response, true, true);
            case kTranslationSubtitleStart:
            // A translation start is handled as a partial result, the same as a growing
            // translation.
            case kTranslationSubtitleResponse: return subtitle(app, context, *response, false, false);
            case kTranslationSubtitleEnd: return subtitle(app, context, *response, false, true);
            // SessionStarted, UsageResponse and unknown events carry nothing to show.
            default: return FrameOutcome::ignored();
        }
    }

    Result<void> validate() override {
        if (core::trim_white_space(m_api_key).empty()) return fail("火山同声传译需要填写 Access Key");
        return {};
    }

private:
    // A subtitle event without text stands for the newest partial text of its kind.
    FrameOutcome subtitle(const host::AppHandle& app, const StreamContext& context, VolcResponse& response, bool source,
                          bool final) {
        // In transcribe-only mode, translations are dropped before they can touch the remembered
        // text.
        if (!source && m_transcribe_only) return FrameOutcome::ignored();
        std::string& last = source ? m_last_source_text : m_last_translation_text;
        // If "hel" and then "hello" arrive and the end event has no text, "hello" is emitted as
        // final. Clearing afterwards keeps the next sentence from reusing it.
        std::string text = response.text.empty() ? last : std::move(response.text);
        if (core::is_blank_text(text)) return FrameOutcome::ignored();
        if (final)
            last.clear();
        else
            last = text;
        ProviderResult result;
        result.source = context.source;
        result.epoch = context.epoch;
        // A start_time of 0 or below counts as unstamped; a non-positive end_time leaves end_ms
        // unset.
        result.start_ms = response.start_time > 0 ? on_timeline(context, static_cast<std::uint64_t>(response.start_time))
                                                  : context.unstamped_start_ms();
        if (response.end_time > 0) result.end_ms = on_timeline(context, static_cast<std::uint64_t>(response.end_time));
        result.recognized = source;
        result.final = final;
        // Every result gets an empty task id, and the current speaker counter.
        result.task_id = std::string();
        result.speaker = m_speaker_index;
        result.text = std::move(text);
        return apply_result(app, context, result);
    }

    std::string m_api_key;
    bool m_transcribe_only;
    // Set by opening_messages on every connection.
    std::optional<VolcSessionConfig> m_session;  // none before the first connection: audio is dropped
    // Audio waiting to fill a 3200-byte block.
    std::string m_audio;
    // The newest partial text of each kind; cleared when that kind's end event arrives.
    std::string m_last_source_text;
    std::string m_last_translation_text;
    std::uint32_t m_speaker_index = 1;
};

}  // namespace

// Names used in error messages; any other number is "Unknown".
std::string_view volc_event_name(std::uint32_t event) {
    using namespace volc_event;
    switch (event) {
        case kStartSession: return "StartSession";
        case kFinishSession: return "FinishSession";
        case kSessionStarted: return "SessionStarted";
        case kSessionCanceled: return "SessionCanceled";
        case kSessionFinished: return "SessionFinished";
        case kSessionFailed: return "SessionFailed";
        case kUsageResponse: return "UsageResponse";
        case kTaskRequest: return "TaskRequest";
        case kSourceSubtitleStart: return "SourceSubtitleStart";
        case kSourceSubtitleResponse: return "SourceSubtitleResponse";
        case kSourceSubtitleEnd: return "SourceSubtitleEnd";
        case kTranslationSubtitleStart: return "TranslationSubtitleStart";
        case kTranslationSubtitleResponse: return "TranslationSubtitleResponse";
        case kTranslationSubtitleEnd: return "TranslationSubtitleEnd";
        default: return "Unknown";
    }
}

VolcSessionConfig volc_session_config(std::string_view source_language, std::string_view target_language) {
    VolcSessionConfig config;
    config.session_id = core::new_uuid_v4();
    // An empty source or "auto" turns on detection and leaves source_language at its default.
    config.auto_source = source_language.empty() || source_language == "auto";
    if (!config.auto_source) config.source_language = source_language;
    // Without a target, Chinese sources go to "en" and everything else, including auto, goes to
    // "zh". A "ja" source with target "none" gets "zh".
    if (target_language.empty() || target_language == "none")
        config.target_language = source_language == "zh" ? "en" : "zh";
    else
        config.target_language = target_language;
    return config;
}

// Every request repeats the session id, user, audio format and language settings, not just
// StartSession.
std::string volc_request(const VolcSessionConfig& config, std::uint32_t event, std::string_view audio) {
    volc::TranslateRequest request;
    request.mutable_request_meta()->set_session_id(config.session_id);
    request.set_event(event);
    request.mutable_user()->set_uid(std::string(kClientName));
    request.mutable_user()->set_did(std::string(kClientName));
    volc::SourceAudio& source_audio = *request.mutable_source_audio();
    source_audio.set_format("pcm");
    // The fixed format, 16 kHz 16-bit mono PCM, is the one the 3200-byte, 100 ms block size
    // assumes.
    source_audio.set_rate(16'000);
    source_audio.set_bits(16);
    source_audio.set_channel(1);
    if (!audio.empty()) source_audio.set_binary_data(audio.data(), audio.size());
    volc::TranslateSettings& settings = *request.mutable_request();
    settings.set_mode(config.mode);
    settings.set_source_language(config.source_language);
    settings.set_target_language(config.target_language);
    settings.set_detect_source_language(config.auto_source);
    return request.SerializeAsString();
}

Result<VolcResponse> decode_volc_response(std::string_view bytes) {
    // The raw wire format is checked before protobuf parses it; a failure is returned as the
    // error.
    TRY(core::check_protobuf_wire(bytes, {1}));
    volc::TranslateResponse parsed;
    if (!parsed.ParseFromArray(bytes.data(), static_cast<int>(bytes.size()))) return fail("malformed protobuf message");
    VolcResponse response;
    response.status_code = parsed.response_meta().status_code();
    // The message and text are converted to UTF-8 lossily, so invalid bytes from the service never
    // reach the session as they are.
    response.message = core::to_utf8_lossy(parsed.response_meta().message());
    response.event = parsed.event();
    response.text = core::to_utf8_lossy(parsed.text());
    response.start_time = parsed.start_time();
    response.end_time = parsed.end_time();
    response.speaker_changed = parsed.speaker_changed();
    return response;
}

std::unique_ptr<LiveProtocol> make_volc_protocol(std::string api_key, bool transcribe_only) {
    return std::make_unique<VolcProtocol>(std::move(api_key), transcribe_only);
}

}  // namespace quarn::live_translation
