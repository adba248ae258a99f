// DashScope realtime: a session configuration opens the connection, each audio chunk goes up as
// one "input_audio_buffer.append" message, and typed events come down with partial and final
// recognitions and translations.

#include "live_translation/protocol_dashscope.h"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "core/digest.h"
#include "core/json.h"
#include "core/random.h"
#include "core/text.h"

namespace quarn::live_translation {
namespace {

// Used when the descriptor's extra map has no non-blank "asrModel"; a given model is sent trimmed.
constexpr std::string_view kDefaultModel = "qwen3-asr-flash-realtime";
// Two-letter targets in this list go to the service as they are; dashscope_translation_language
// maps every other target to "zh" or "en".
constexpr std::array<std::string_view, 21> kTranslationLanguages = {
    "zh", "en", "ja", "ko", "fr", "es", "de", "ru", "pt", "it", "ar",
    "hi", "vi", "th", "id", "ms", "tr", "el", "fa", "ur", "bn",
};
constexpr std::string_view kFinishMessage = R"({"type":"session.finish","event_id":"evt_finish"})";
// is_finished only searches for this quoted string anywhere in a received text frame, so no parse
// is needed during the closing wait.
constexpr std::string_view kFinishedMarker = R"("session.finished")";
constexpr std::chrono::milliseconds kClosingGrace{5'000};
// Upper bound for the raw-frame fallback that error_detail uses when an error event carries
// neither a code nor a message.
constexpr std::size_t kErrorFrameChars = 200;

// Looks inside a nested "error" object when there is one, otherwise at the event itself. The code
// comes from "code", else "type"; the message from the error, else the event. For example,
// {"type":"error","error":{"code":"X","message":"bad"}} gives "X：bad", while
// {"type":"error","message":"bad"} gives "error：bad".
std::string error_detail(const json::Json& event, std::string_view frame) {
    auto inner = event.find("error");
    const json::Json& error = inner != event.end() ? *inner : event;
    std::optional<std::string> code = scalar_text(error, "code");
    if (!code) code = scalar_text(error, "type");
    std::optional<std::string> message = scalar_text(error, "message");
    if (!message) message = scalar_text(event, "message");
    if (code && message) return fmt::format("{}：{}", *code, *message);
    if (code) return *code;
    if (message) return *message;
    return std::string(core::utf8_prefix(frame, kErrorFrameChars));
}

// Keys are tried in this order and the first string wins. Returning empty makes
// read_dashscope_event treat the frame as carrying no result.
std::string first_text(const json::Json& event) {
    for (const char* key : {"text", "delta", "transcript", "content"}) {
        auto found = event.find(key);
        if (found != event.end() && found->is_string()) return found->get<std::string>();
    }
    return {};
}

class DashscopeProtocol final : public LiveProtocol {
public:
    DashscopeProtocol(std::string api_key, std::map<std::string, std::string> extra, bool transcribe_only)
        : m_api_key(std::move(api_key)), m_extra(std::move(extra)), m_transcribe_only(transcribe_only) {}

    // The URL is left unchanged. The bearer header is added only for a key that is non-blank after
    // trimming; validate rejects a blank key separately.
    Result<void> prepare_request(std::string_view, UpgradeRequest& request) override {
        const std::string_view key = core::trim_white_space(m_api_key);
        if (!key.empty()) add_header(request, "authorization", fmt::format("Bearer {}", key));
        return {};
    }

    // The languages are read from the session on every connection attempt, so a reconnect sends
    // the pair in force at that moment. Each configuration gets a fresh event id.
    Result<std::vector<OpeningFrame>> opening_messages(const StreamContext& context) override {
        const std::string source = context.session->source_language();
        const std::string target = context.session->target_language();
        std::string_view model = kDefaultModel;
        if (auto found = m_extra.find("asrModel"); found != m_extra.end() && !core::is_blank_text(found->second))
            model = core::trim_white_space(found->second);
        std::vector<OpeningFrame> frames;
        frames.push_back({ProviderFrame::text(dashscope_session_update(source, target, model, m_transcribe_only,
                                                                       "evt_" + core::new_uuid_v4())),
                          "发送 Qwen 会话配置失败"});
        return frames;
    }

    // Nothing is buffered: each PCM chunk becomes exactly one base64 text frame at once.
    std::vector<ProviderFrame> encode_audio(std::string_view chunk) override {
        return {ProviderFrame::text(
            fmt::format(R"({{"audio":"{}","type":"input_audio_buffer.append"}})", core::base64_encode(chunk)))};
    }

    ClosingMessages closing_messages() override { return {{ProviderFrame::text(std::string(kFinishMessage))}, kClosingGrace}; }

    bool is_finished(std::string_view text) override { return text.find(kFinishedMarker) != std::string_view::npos; }

    // Error events are broadcast but return ignored, so the stream neither fails nor reconnects on
    // them. When transcribing only, translation events are dropped.
    FrameOutcome handle_text(const host::AppHandle& app, const StreamContext& context, std::string_view text) override {
        DashscopeEvent event = read_dashscope_event(text);
        if (event.kind == DashscopeEvent::Kind::error) {
            emit_live_error(app, context.source, fmt::format("Qwen 实时引擎错误：{}", event.error_detail));
            return FrameOutcome::ignored();
        }
        if (event.kind != DashscopeEvent::Kind::result || (m_transcribe_only && !event.recognized))
            return FrameOutcome::ignored();
        ProviderResult result;
        result.source = context.source;
        result.epoch = context.epoch;
        // DashScope events carry no timestamps, so every result is placed at the audio routed so
        // far.
        result.start_ms = context.unstamped_start_ms();
        result.recognized = event.recognized;
        result.final = event.final;
        result.task_id = std::string();
        result.text = std::move(event.text);
        return apply_result(app, context, result);
    }

    Result<void> validate() override {
        if (core::trim_white_space(m_api_key).empty()) return fail("实时翻译引擎需要填写 DashScope 兼容 API Key");
        return {};
    }

private:
    std::string m_api_key;
    std::map<std::string, std::string> m_extra;
    bool m_transcribe_only;
};

}  // namespace

// The kind stays at its default for frames that are not JSON objects or that lack a string "type".
// For example, "...input_audio_transcription.completed" is a final recognition,
// "...input_audio_transcription.text" a partial one, "response.text.delta" a partial translation,
// and "response.text.done" a final one. Any other suffix returns without a result.
DashscopeEvent read_dashscope_event(std::string_view frame) {
    DashscopeEvent event;
    auto parsed = json::parse(frame);
    if (!parsed || !parsed->is_object()) return event;
    auto type_member = parsed->find("type");
    if (type_member == parsed->end() || !type_member->is_string()) return event;
    const std::string& type = type_member->get_ref<const std::string&>();
    if (type == "error") {
        event.kind = DashscopeEvent::Kind::error;
        event.error_detail = error_detail(*parsed, frame);
        return event;
    }
    if (type.find("input_audio_transcription") != std::string::npos) {
        event.recognized = true;
        if (type.ends_with(".completed"))
            event.final = true;
        else if (!type.ends_with(".text"))
            return event;
    } else if (type.find("response.text") != std::string::npos || type.find("response.audio_transcript") != std::string::npos) {
        event.recognized = false;
        if (type.ends_with(".done"))
            event.final = true;
        else if (!type.ends_with(".delta"))
            return event;
    } else {
        return event;
    }
    event.text = first_text(*parsed);
    // A recognised type with no text member still yields no result.
    if (!event.text.empty()) event.kind = DashscopeEvent::Kind::result;
    return event;
}

// In transcribe-only mode the source language is sent, with "auto" becoming "en". Otherwise, for
// example, "ja" stays "ja", "zh-Hans" becomes "zh", and "pt-BR" becomes "en".
std::string dashscope_translation_language(std::string_view source, std::string_view target, bool transcribe_only) {
    if (transcribe_only) return source == "auto" ? "en" : std::string(source);
    if (target.size() == 2 && std::ranges::find(kTranslationLanguages, target) != kTranslationLanguages.end())
        return std::string(target);
    if (target.size() >= 2 && target.starts_with("zh")) return "zh";
    return "en";
}

std::string dashscope_session_update(std::string_view source, std::string_view target, std::string_view model,
                                     bool transcribe_only, std::string_view event_id) {
    // nlohmann's object keeps its keys sorted, which is the order the service is sent.
    json::Json session{{"input_audio_format", "pcm"},
                       {"modalities", json::Json::array({"text"})},
                       {"translation", {{"language", dashscope_translation_language(source, target, transcribe_only)}}},
                       {"voice", "Ethan"}};
    // With an automatic source that is also translated, no transcription block is sent, so the
    // model setting goes unused. The language is set only when the source is not "auto".
    if (source != "auto" || transcribe_only) {
        json::Json transcription{{"model", model}};
        if (source != "auto") transcription["language"] = source;
        session["input_audio_transcription"] = std::move(transcription);
    }
    const json::Json message{{"event_id", event_id}, {"session", std::move(session)}, {"type", "session.update"}};
    // The message is compact, and invalid UTF-8 in the languages or model is replaced rather than
    // throwing.
    return message.dump(-1, ' ', false, json::Json::error_handler_t::replace);
}

// No checks or I/O happen here; the key is only checked when validate is called.
std::unique_ptr<LiveProtocol> make_dashscope_protocol(std::string api_key, std::map<std::string, std::string> extra,
                                                      bool transcribe_only) {
    return std::make_unique<DashscopeProtocol>(std::move(api_key), std::move(extra), transcribe_only);
}

}  // namespace quarn::live_translation
