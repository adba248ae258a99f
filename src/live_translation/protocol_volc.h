#pragma once
// Volcengine simultaneous interpretation: protocol-buffers messages in binary frames both ways.
// Inside the module only; its parts are open for the tests and the fuzzer. The generated message
// classes stay in protocol_volc.cpp.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "core/result.h"
#include "live_translation/protocol.h"

namespace quarn::live_translation {

// The service's id of the resource the key is for, sent with every connection.
inline constexpr std::string_view kVolcResourceId = "gffu.xwcbnof_aiev.41232";

namespace volc_event {
inline constexpr std::uint32_t kStartSession = 100;
inline constexpr std::uint32_t kFinishSession = 102;
inline constexpr std::uint32_t kSessionStarted = 150;
inline constexpr std::uint32_t kSessionCanceled = 151;
inline constexpr std::uint32_t kSessionFinished = 152;
inline constexpr std::uint32_t kSessionFailed = 153;
inline constexpr std::uint32_t kUsageResponse = 154;
inline constexpr std::uint32_t kTaskRequest = 200;
inline constexpr std::uint32_t kSourceSubtitleStart = 650;
inline constexpr std::uint32_t kSourceSubtitleResponse = 651;
inline constexpr std::uint32_t kSourceSubtitleEnd = 652;
inline constexpr std::uint32_t kTranslationSubtitleStart = 653;
inline constexpr std::uint32_t kTranslationSubtitleResponse = 654;
inline constexpr std::uint32_t kTranslationSubtitleEnd = 655;
}  // namespace volc_event

// "StartSession", ..., "Unknown" for a code the table does not hold.
std::string_view volc_event_name(std::uint32_t event);

// One connection's provider session, built anew for every connection.
struct VolcSessionConfig {
    std::string session_id;  // a new UUID
    std::string mode = "s2t";
    std::string source_language;  // empty when the service detects it
    std::string target_language;
    bool auto_source = false;
};
VolcSessionConfig volc_session_config(std::string_view source_language, std::string_view target_language);

// A request with the event code and the audio bytes (none: no audio field).
std::string volc_request(const VolcSessionConfig& config, std::uint32_t event, std::string_view audio);

struct VolcResponse {
    std::uint32_t status_code = 0;
    std::string message;  // the response meta's text
    std::uint32_t event = 0;
    std::string text;  // the subtitle
    std::int32_t start_time = 0;
    std::int32_t end_time = 0;
    bool speaker_changed = false;
};
// Reads one received frame; the error texts say what in the bytes broke the reading rules.
Result<VolcResponse> decode_volc_response(std::string_view bytes);

std::unique_ptr<LiveProtocol> make_volc_protocol(std::string api_key, bool transcribe_only);

}  // namespace quarn::live_translation
