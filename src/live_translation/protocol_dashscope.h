#pragma once
// DashScope realtime recognition and translation: JSON text frames both ways, the audio
// Base64-encoded inside them. Inside the module only; its parts are open for the tests and the
// fuzzer.

#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "live_translation/protocol.h"

namespace quarn::live_translation {

// What one received frame says, apart from the session.
struct DashscopeEvent {
    enum class Kind { ignored, error, result };
    Kind kind = Kind::ignored;
    std::string error_detail;  // error: "code：message", either alone, or the frame's start
    bool recognized = true;    // result: recognition, else translation
    bool final = false;
    std::string text;
};
DashscopeEvent read_dashscope_event(std::string_view frame);

// The language the service translates into.
std::string dashscope_translation_language(std::string_view source, std::string_view target, bool transcribe_only);

// The "session.update" message that opens every connection.
std::string dashscope_session_update(std::string_view source, std::string_view target, std::string_view model,
                                     bool transcribe_only, std::string_view event_id);

std::unique_ptr<LiveProtocol> make_dashscope_protocol(std::string api_key, std::map<std::string, std::string> extra,
                                                      bool transcribe_only);

}  // namespace quarn::live_translation
