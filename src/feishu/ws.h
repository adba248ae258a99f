#pragma once
// Inside the module: the long connection's side. The frame codec (one protobuf frame per binary
// WebSocket message) and the flattening of a received chat message into `bot-event`. Open for the
// tests and the fuzzer; the generated message classes stay in frame_codec.cpp.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "feishu/feishu.h"

namespace quarn::feishu::ws {

struct WsHeader {
    std::string key;
    std::string value;

    bool operator==(const WsHeader&) const = default;
};

inline constexpr std::int32_t kControlMethod = 0;  // pings and the platform's control frames
inline constexpr std::int32_t kDataMethod = 1;     // events and their acknowledgements

struct WsFrame {
    std::uint64_t seq_id = 0;
    std::uint64_t log_id = 0;
    std::int32_t service = 0;
    std::int32_t method = kControlMethod;
    std::vector<WsHeader> headers;  // in order; keys may repeat
    std::string payload;

    bool operator==(const WsFrame&) const = default;
};

// The four numbers always, every header with both its texts, the payload when it is not empty.
std::string encode_frame(const WsFrame& frame);
// One received message. Refused with what broke: "truncated protobuf varint", "protobuf varint
// too long", "truncated protobuf field", "unsupported protobuf wire type <n>", "invalid protobuf
// field number <n>". Header texts that are not UTF-8 are decoded leniently.
Result<WsFrame> decode_frame(std::string_view bytes);

// The first header whose key equals `key`, ASCII letters compared without case.
std::optional<std::string_view> find_header(const std::vector<WsHeader>& headers, std::string_view key);
// An unsigned decimal number: an optional "+" and digits, at most 2^64 - 1; nothing else.
std::optional<std::uint64_t> parse_count(std::string_view text);

// The `bot-event` payload of a chat message that reached the bot ("im.message.receive_v1"): twelve
// members, in key order, none absent. None for a payload that is not JSON or another event (both
// logged). `bot_open_id` is the bot's own id, empty when unknown.
std::optional<Json> bot_event_payload(std::string_view payload, std::string_view bot_open_id);
// bot_event_payload, emitted to every window as `bot-event`.
void handle_event(const host::AppHandle& app, std::string_view payload, std::string_view bot_open_id);

}  // namespace quarn::feishu::ws
