// The direct streaming protocol: audio goes up unchanged in binary frames, results come down as
// JSON text frames with the recognised or translated text and their times; "voiceEnd" ends it.
// Whatever else the service needs (credentials, languages) is already in the URL.

#include <charconv>
#include <limits>

#include "core/json.h"
#include "live_translation/protocol.h"

namespace quarn::live_translation {
namespace {

// Below this a time stamp counts from the start of the connection's audio; from it on it is Unix
// time in milliseconds.
constexpr std::uint64_t kUnixTimeThresholdMs = 1'000'000'000'000;
// The grace period that closing_messages returns together with the voiceEnd frame.
constexpr std::chrono::milliseconds kClosingGrace{3'000};

// An optional "+", then decimal digits only; anything else (or a value beyond u64) is 0.
std::uint64_t unsigned_field(const json::Json& frame, std::string_view key) {
    // scalar_text gives string members unchanged and numbers as their JSON dump, so both "42" and
    // 42 are read here. A fractional 1.5 dumps to "1.5" and fails the digit check below, and so
    // does "-5".
    auto text = scalar_text(frame, key);
    if (!text) return 0;
    std::string_view digits = *text;
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) return 0;
    std::uint64_t value = 0;
    // from_chars reports result_out_of_range past u64, and the check below turns that into 0. It
    // also requires every digit to be consumed, so "+42" gives 42 and "4x" never reaches it.
    auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    return error == std::errc() && end == digits.data() + digits.size() ? value : 0;
}

// Stamps below the threshold go through on_timeline: the provider timeline if there is one, else
// time_base plus the stamp, saturating at u64 max.
std::uint64_t to_session_time(std::uint64_t stamp, const StreamContext& context) {
    // A Unix stamp is made relative to the session start. With a start of 1'000'000'010'000 and a
    // stamp of 1'000'000'012'500 the result is 2500. A stamp at or before the start gives 0 rather
    // than wrapping.
    if (stamp >= kUnixTimeThresholdMs) {
        const std::uint64_t start = context.session->start_unix_ms();
        return stamp > start ? stamp - start : 0;
    }
    return on_timeline(context, stamp);
}

// The provider counts speakers from 0; ours count from 1.
std::optional<std::uint32_t> speaker_field(const json::Json& frame) {
    // An absent, negative, non-integer or over-int64 SpeakerId gives no speaker at all rather than
    // a guessed one.
    auto found = frame.find("SpeakerId");
    if (found == frame.end()) return std::nullopt;
    std::uint64_t value = 0;
    if (found->is_number_unsigned()) {
        value = found->get<std::uint64_t>();
        if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    } else if (found->is_number_integer()) {
        const auto signed_value = found->get<std::int64_t>();
        if (signed_value < 0) return std::nullopt;
        value = static_cast<std::uint64_t>(signed_value);
    } else {
        return std::nullopt;
    }
    // Only the low 32 bits are kept before the shift to 1-based numbering: 0 becomes 1 and 2
    // becomes 3. The uint32 maximum stays as it is so that adding 1 cannot wrap to 0.
    const std::uint32_t low = static_cast<std::uint32_t>(value);
    return low == std::numeric_limits<std::uint32_t>::max() ? low : low + 1;
}

struct ResultKind {
    std::string_view method;
    bool recognized;
    bool final;
};
// Maps each result method name to whether it is recognition or translation and whether it is
// final. A method not in this table is ignored by handle_text.
constexpr ResultKind kKinds[] = {
    {"recognizedResult", true, true},
    {"recognizedTempResult", true, false},
    {"translatedResult", false, true},
    {"translatedTempResult", false, false},
};

class DirectProtocol final : public LiveProtocol {
public:
    // The URL already carries everything, so no headers are added and no opening frames are sent.
    Result<void> prepare_request(std::string_view, UpgradeRequest&) override { return {}; }
    Result<std::vector<OpeningFrame>> opening_messages(const StreamContext&) override { return std::vector<OpeningFrame>{}; }
    std::vector<ProviderFrame> encode_audio(std::string_view chunk) override {
        // Each chunk becomes one binary frame as it is, with no buffering or splitting into
        // blocks.
        return {ProviderFrame::binary(std::string(chunk))};
    }
    ClosingMessages closing_messages() override {
        return {{ProviderFrame::text(R"({"method":"voiceEnd"})")}, kClosingGrace};
    }
    Result<void> validate() override { return {}; }

    FrameOutcome handle_text(const host::AppHandle& app, const StreamContext& context, std::string_view text) override {
        auto parsed = json::parse(text);
        // Non-JSON, non-object and method-less frames are ignored without touching the session.
        if (!parsed || !parsed->is_object()) return FrameOutcome::ignored();
        const json::Json& frame = *parsed;
        auto method = frame.find("method");
        if (method == frame.end() || !method->is_string()) return FrameOutcome::ignored();
        const ResultKind* kind = nullptr;
        for (const auto& candidate : kKinds)
            if (method->get_ref<const std::string&>() == candidate.method) kind = &candidate;
        if (!kind) return FrameOutcome::ignored();

        ProviderResult result;
        result.source = context.source;
        result.epoch = context.epoch;
        result.recognized = kind->recognized;
        result.final = kind->final;
        result.provider_stream_id = scalar_text(frame, "streamId");
        const std::uint64_t start_stamp = unsigned_field(frame, "startTs");
        result.start_ms = to_session_time(start_stamp, context);
        // A missing, zero or unreadable endTs leaves end_ms unset. startTs is converted even when
        // it is 0.
        if (const std::uint64_t end_stamp = unsigned_field(frame, "endTs"); end_stamp != 0)
            result.end_ms = to_session_time(end_stamp, context);
        // Recognition text is in "asr" and translation text in "trans". A missing or empty value
        // returns before apply_result, so an empty result never reaches the session.
        auto content = scalar_text(frame, kind->recognized ? "asr" : "trans");
        if (!content || content->empty()) return FrameOutcome::ignored();
        result.text = std::move(*content);
        result.task_id = scalar_text(frame, "taskId");
        // Without a taskId, the raw startTs in decimal, taken before conversion, serves as the
        // task id, so a frame lacking both gets "0".
        if (!result.task_id) result.task_id = std::to_string(start_stamp);
        result.speaker = speaker_field(frame);

        // Reports applied only when the session turned the result into at least one segment.
        return apply_result(app, context, result);
    }
};

}  // namespace

std::unique_ptr<LiveProtocol> make_direct_protocol() { return std::make_unique<DirectProtocol>(); }

}  // namespace quarn::live_translation
