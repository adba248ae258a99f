#pragma once
// Tencent real-time recognition: a URL signed with HMAC-SHA1 of the credentials in the
// descriptor's extras, raw PCM up in 1280-byte binary frames, JSON results down. Inside the
// module only; its parts are open for the tests and the fuzzer.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.h"
#include "core/result.h"
#include "live_translation/protocol.h"

namespace quarn::live_translation {

struct TencentSettings {
    std::string secret_id;    // trimmed, never empty
    std::string secret_key;   // trimmed, never empty; the HMAC key, never sent
    std::string engine_type;  // trimmed, may be empty
};

// Reads "secretId", "secretKey" and "engineType" from the extras.
Result<TencentSettings> read_tencent_settings(const std::map<std::string, std::string>& extra);

// The descriptor's URL with the signed parameters: engine_type, expired (timestamp + 6 h),
// secretid, timestamp, voice_id, then the signature of host, path and those parameters.
Result<std::string> sign_tencent_url(std::string_view url, const TencentSettings& settings, std::uint64_t timestamp,
                                     std::string_view voice_id);

struct AsrResult {
    std::int32_t slice_type = 0;  // 2: the sentence is final
    std::int32_t index = 0;
    std::string voice_text_str;
    std::int64_t start_time = 0;  // milliseconds from the start of the connection's audio
    std::int64_t end_time = 0;
};
Result<void> decode(const json::Value& value, AsrResult& result);

struct AsrResponse {
    std::int32_t code = 0;
    std::string message;
    std::string message_id;
    std::optional<AsrResult> result;
    std::int32_t final = 0;  // 1: the service ended its side of the session
};
Result<void> decode(const json::Value& value, AsrResponse& response);

// One received text frame, strictly: a mistyped, fractional, out-of-range or repeated field
// makes the whole frame unreadable.
Result<AsrResponse> read_asr_response(std::string_view text);

Result<std::unique_ptr<LiveProtocol>> make_tencent_protocol(std::map<std::string, std::string> extra);

}  // namespace quarn::live_translation
