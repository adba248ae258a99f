#pragma once
// The bridge's wire format, kept free of GTK so that it is tested without a display. A page sends
// one JSON text per call: {"cmd": name, "args": object | null, "bytes": base64, "headers": {..}};
// args and bytes exclusive. The answer goes back as {"ok": bool, "value": <JSON>}.

#include <string>
#include <string_view>

#include "core/result.h"
#include "shell/shell.h"

namespace quarn::host::gtk {

struct BridgeMessage {
    std::string command;
    shell::Body body = json::Json::object();
    shell::Headers headers;
};

// Fails with "invalid bridge message: <why>".
Result<BridgeMessage> decode_bridge_message(std::string_view text);

std::string encode_bridge_answer(const shell::ReplyOutcome& outcome);

// The pages that are Quarn's own: the app scheme's origin "app://localhost".
bool is_app_page(std::string_view uri);
// The URL a window loads for its spec's url: app paths go under the app scheme.
std::string page_url(std::string_view spec_url);
// Whether a URL may be opened outside the web views (the opener's URL scope).
bool opener_allows(std::string_view url);

}  // namespace quarn::host::gtk
